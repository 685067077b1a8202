/*
 * Turns single socket calls on one connection into small results, so that callers need not sort
 * out errno themselves. An accepted descriptor passes through receive, sendWhatFits and endReply;
 * discard then carries on from the count endReply returned. No state is kept between calls, and
 * closing stays with the caller, except that prepare closes a descriptor it could not set up.
 */
#include "server/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/log.h"

namespace tavrin::server::connection {
namespace {

bool wouldBlock(int e) {
  return e == EAGAIN || e == EWOULDBLOCK;
}

#if defined(__linux__)
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // the socket has SO_NOSIGPIPE
#endif

}  // namespace

int accept(int listener) {
#if defined(__linux__)
  return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
  const int fd = ::accept(listener, nullptr, nullptr);
  return fd >= 0 && prepare(fd) ? fd : -1;
#endif
}

DescriptorCalls systemDescriptorCalls() {
  return {
      [](int fd) { return ::fcntl(fd, F_GETFL); },
      [](int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); },
      [](int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC); },
  };
}

bool prepare(int fd, const DescriptorCalls& calls) {
  const auto ready = [&] {
    if (calls.closeOnExec(fd) < 0) return false;
    const int flags = calls.getFlags(fd);
    return flags >= 0 && calls.setFlags(fd, flags | O_NONBLOCK) >= 0;
  };
  if (!ready()) {
    // Saved because close and the logging may overwrite errno, which the caller of accept still
    // inspects.
    const int error = errno;
    ::close(fd);
    platform::log(std::string("TavrinFanHelper: connection closed \u2014 not made non-blocking: ") +
                  std::system_category().message(error));
    errno = error;
    return false;
  }
#if defined(SO_NOSIGPIPE)
  // macOS has no MSG_NOSIGNAL: the socket itself is told not to raise SIGPIPE.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return true;
}

bool outOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // poll also reports hang-ups and errors that were not asked for, so an ended peer counts as
  // readable.
  return ::poll(&p, 1, 0) == 1;
}

std::optional<std::size_t> receive(int fd, std::span<std::uint8_t> buffer) {
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n < 0 && wouldBlock(errno)) return std::nullopt;
  // An empty buffer would also give 0 and look like an ended connection.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<std::size_t> sendWhatFits(int fd, std::string_view bytes) {
  const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), SEND_FLAGS);
  // May be a part only: if 10 of 100 bytes are taken, the caller still has 90 to send.
  if (sent >= 0) return static_cast<std::size_t>(sent);
  if (wouldBlock(errno)) return 0;
  return std::nullopt;
}

std::optional<std::size_t> endReply(int fd, bool moreComing) {
  std::array<std::uint8_t, RECEIVE_LIMIT> scratch;
  const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
  if (n == 0) return std::nullopt;                                        // the client has closed
  if (n < 0 && (!wouldBlock(errno) || !moreComing)) return std::nullopt;  // failed, or none unread
  ::shutdown(fd, SHUT_WR);
  // Bytes read by the probe above count towards the drain limit.
  return discard(fd, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::optional<std::size_t> discard(int fd, std::size_t discarded) {
  std::array<std::uint8_t, RECEIVE_LIMIT> scratch;
  // A total of exactly 65536 still reads on; 65537 ends the drain as absent.
  while (discarded <= DRAIN_BYTES) {
    const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
    if (n > 0) {
      discarded += static_cast<std::size_t>(n);
    } else if (n < 0 && wouldBlock(errno)) {
      return discarded;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::server::connection
