// The loopback limit the daemon is measured against: one thread, one epoll set, and per
// connection nothing but accept4, one read, one write of a fixed reply and close. No parsing,
// no policy, no second thread: what is left is the kernel's own cost of a TCP request.
// Usage: minimal_server PORT
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// The same bytes as the daemon's /heartbeat reply.
constexpr std::string_view REPLY =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
    "Connection: close\r\n\r\n{\"ok\":true}";

// False when the request has not arrived yet; otherwise the connection is answered and closed.
bool answer(int fd) {
  std::array<char, 8192> request;
  const ssize_t got = ::read(fd, request.data(), request.size());
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (got > 0) (void)::send(fd, REPLY.data(), REPLY.size(), MSG_NOSIGNAL);
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: minimal_server PORT\n");
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::perror("minimal_server: listen");
    return 1;
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::array<epoll_event, 64> ready;
  for (;;) {
    const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[static_cast<std::size_t>(i)].data.fd;
      if (fd != listener) {
        answer(fd);  // closing it leaves the epoll set too
        continue;
      }
      for (;;) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) break;  // none left (or a failure of that one connection)
        // The request has nearly always arrived with the connection; otherwise wait for it.
        if (!answer(c)) {
          epoll_event wait{};
          wait.events = EPOLLIN;
          wait.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &wait);
        }
      }
    }
  }
}
