#include "server/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/unix_socket.h"

namespace tavrin::server {
namespace {

// Running out of descriptors: the pending connection stays queued and the next accept would
// fail at once, so wait a little before trying again.
bool outOfDescriptors(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

bool wouldBlock(int e) {
  return e == EAGAIN || e == EWOULDBLOCK;
}

constexpr std::chrono::milliseconds ACCEPT_BACKOFF{50};

// Takes a waiting connection off the listening socket, non-blocking and without SIGPIPE on
// its sends; -1 (errno set) when there is none or it failed. A plain descriptor: one that is
// served at once never needs the reactor.
int acceptWaiting(int listener) {
#if defined(__linux__)
  return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
  return fd;
#endif
}

#if defined(__linux__)
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // the socket has SO_NOSIGPIPE
#endif

// A connection whose receive or send has to wait, handed to the reactor for that.
struct Connection {
  explicit Connection(asio::any_io_executor ex) : socket(ex) {}
  // False when the reactor refuses the descriptor; it then stays with `fd`.
  bool adopt(platform::UniqueFd& fd) {
    std::error_code ec;
    socket.assign(asio::ip::tcp::v4(), fd.get(), ec);
    if (ec) return false;
    fd.release();
    return true;
  }
  void close() {
    std::error_code ignored;
    socket.close(ignored);
  }
  asio::ip::tcp::socket socket;
  std::array<std::uint8_t, RECEIVE_LIMIT> buffer;
  std::string reply;
};

}  // namespace

// The accept loop: one receive per connection, one send of the whole reply, then closed.
// Completions hold it weakly, so that nothing is served once its owner is gone; the mutex
// keeps the acceptor's operations apart from the owner's close.
class Listener::AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(ReplyFunction reply, asio::any_io_executor ex, const asio::ip::tcp::endpoint& at)
      : reply_(std::move(reply)), ex_(ex), acceptor_(ex, at), backoff_(ex) {}

  void begin() {
    std::lock_guard lock(m_);
    std::error_code ignored;
    acceptor_.non_blocking(true, ignored);
    waitForConnection();
  }

  void close() {
    std::lock_guard lock(m_);
    open_ = false;
    std::error_code ignored;
    acceptor_.close(ignored);
    backoff_.cancel();
  }

 private:
  // With m_ held and the loop open. Absent when no connection could be taken; a wait for
  // the next one (or, out of descriptors, a retry after the back-off) is then set.
  platform::UniqueFd acceptNext() {
    platform::UniqueFd fd(acceptWaiting(acceptor_.native_handle()));
    if (fd) return fd;
    if (outOfDescriptors(errno)) {
      backoff_.expires_after(ACCEPT_BACKOFF);
      backoff_.async_wait([weak = weak_from_this()](std::error_code) {
        if (auto self = weak.lock()) self->acceptAndServe();
      });
    } else {
      // None is waiting yet, or this one failed on its own (aborted before it was accepted,
      // or a network error of its own): the listener goes on.
      waitForConnection();
    }
    return fd;
  }

  void waitForConnection() {  // with m_ held
    acceptor_.async_wait(asio::socket_base::wait_read, [weak = weak_from_this()](std::error_code) {
      if (auto self = weak.lock()) self->acceptAndServe();
    });
  }

  void acceptAndServe() {
    platform::UniqueFd fd;
    {
      std::lock_guard lock(m_);
      if (!open_) return;
      fd = acceptNext();
    }
    if (fd) serve(std::move(fd));
  }

  void serve(platform::UniqueFd fd) {
    // The connection after this one is taken first and goes to another worker, so that
    // accepting goes on while this one is served (and while it waits for the controller).
    {
      std::lock_guard lock(m_);
      if (!open_) return;
      if (platform::UniqueFd next = acceptNext()) {
        asio::post(ex_, [weak = weak_from_this(), next = std::move(next)]() mutable {
          if (auto self = weak.lock()) self->serve(std::move(next));
        });
      }
    }
    // The request has nearly always arrived with its connection: read it here. Only a
    // receive that would block goes to the reactor; that wait holds no worker.
    std::array<std::uint8_t, RECEIVE_LIMIT> chunk;
    const ssize_t n = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
    if (n < 0 && wouldBlock(errno)) {
      receiveLater(std::move(fd));
      return;
    }
    reply(std::move(fd), std::span(chunk.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
  }

  void receiveLater(platform::UniqueFd fd) {
    auto conn = std::make_shared<Connection>(ex_);
    if (!conn->adopt(fd)) return;
    conn->socket.async_read_some(asio::buffer(conn->buffer),
                                 [weak = weak_from_this(), conn](std::error_code, std::size_t n) {
                                   std::error_code ec;
                                   platform::UniqueFd back(conn->socket.release(ec));
                                   auto self = weak.lock();
                                   if (ec || !self) {
                                     conn->close();
                                     return;
                                   }
                                   self->reply(std::move(back), std::span(conn->buffer.data(), n));
                                 });
  }

  // The one receive is over. A failed or ended receive still gets the status document, from
  // what arrived.
  void reply(platform::UniqueFd fd, std::span<const std::uint8_t> received) {
    if (!open_) return;
    std::optional<std::span<const std::uint8_t>> chunk;
    if (!received.empty()) chunk = received;
    std::string bytes = reply_(chunk);
    // The reply nearly always fits the socket's send buffer at once; only what is left waits.
    const ssize_t sent = ::send(fd.get(), bytes.data(), bytes.size(), SEND_FLAGS);
    if (sent == static_cast<ssize_t>(bytes.size()) || (sent < 0 && !wouldBlock(errno))) return;
    auto conn = std::make_shared<Connection>(ex_);
    if (!conn->adopt(fd)) return;
    conn->reply = std::move(bytes);
    asio::async_write(
        conn->socket,
        asio::buffer(conn->reply) + static_cast<std::size_t>(std::max<ssize_t>(sent, 0)),
        [conn](std::error_code, std::size_t) { conn->close(); });
  }

  const ReplyFunction reply_;
  const asio::any_io_executor ex_;
  std::mutex m_;
  std::atomic<bool> open_{true};
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
};

Listener Listener::open(ReplyFunction reply, asio::any_io_executor ex,
                        const asio::ip::tcp::endpoint& at) {
  Listener l(std::make_shared<AcceptLoop>(std::move(reply), ex, at));
  l.loop_->begin();
  return l;
}

Listener::Listener(std::shared_ptr<AcceptLoop> loop) : loop_(std::move(loop)) {}

Listener::Listener(Listener&&) noexcept = default;

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (loop_) loop_->close();
    loop_ = std::move(other.loop_);
  }
  return *this;
}

Listener::~Listener() {
  if (loop_) loop_->close();
}

}  // namespace tavrin::server
