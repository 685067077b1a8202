#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "server/request_routes.h"

namespace tavrin::server {

inline constexpr std::size_t RECEIVE_LIMIT = 8192;

namespace detail {

// Running out of descriptors: the pending connection stays queued and the next accept would
// fail at once, so wait a little before trying again.
inline bool outOfDescriptors(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF{50};

// One accepted connection: one receive, one send of the whole reply, then closed.
struct Connection {
  explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  void close() {
    std::error_code ignored;
    socket.close(ignored);
  }
  asio::ip::tcp::socket socket;
  std::array<std::uint8_t, RECEIVE_LIMIT> buffer;
  std::string reply;
};

// The accept loop. Completions hold it weakly, so that nothing is served once its owner is
// gone; the mutex keeps the acceptor's operations apart from the owner's close.
template <class Controller>
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop<Controller>> {
 public:
  AcceptLoop(std::shared_ptr<Controller> ctl, asio::any_io_executor ex,
             const asio::ip::tcp::endpoint& at)
      : ctl_(std::move(ctl)), ex_(ex), acceptor_(ex, at), backoff_(ex) {}

  void begin() {
    std::lock_guard lock(m_);
    acceptNext();
  }

  void close() {
    std::lock_guard lock(m_);
    open_ = false;
    std::error_code ignored;
    acceptor_.close(ignored);
    backoff_.cancel();
  }

 private:
  void acceptNext() {  // with m_ held
    acceptor_.async_accept(
        ex_, [weak = this->weak_from_this()](std::error_code ec, asio::ip::tcp::socket s) {
          if (auto self = weak.lock()) self->accepted(ec, std::move(s));
        });
  }

  void accepted(std::error_code ec, asio::ip::tcp::socket s) {
    // The next accept goes out first, so that other workers take new connections while this
    // one is served.
    {
      std::lock_guard lock(m_);
      if (!open_) return;
      if (ec && outOfDescriptors(ec)) {
        backoff_.expires_after(ACCEPT_BACKOFF);
        backoff_.async_wait([weak = this->weak_from_this()](std::error_code) {
          auto self = weak.lock();
          if (!self) return;
          std::lock_guard relock(self->m_);
          if (self->open_) self->acceptNext();
        });
      } else {
        // Any other failure belongs to one connection (aborted before it was accepted, or a
        // network error of its own); the listener goes on.
        acceptNext();
      }
    }
    if (!ec) serve(std::make_shared<Connection>(std::move(s)));
  }

  void serve(std::shared_ptr<Connection> conn) {
    // The request has nearly always arrived by the time its connection is accepted: take it
    // here, without a round through the reactor and another worker. Only a receive that would
    // block waits; that wait holds no worker.
    std::error_code ec;
    conn->socket.non_blocking(true, ec);
    const std::size_t n = conn->socket.read_some(asio::buffer(conn->buffer), ec);
    if (ec != asio::error::would_block) {
      received(conn, n);
      return;
    }
    conn->socket.async_read_some(asio::buffer(conn->buffer), [weak = this->weak_from_this(), conn](
                                                                 std::error_code, std::size_t got) {
      if (auto self = weak.lock()) {
        self->received(conn, got);
      } else {
        conn->close();
      }
    });
  }

  // The one receive is over. A failed or ended receive still gets the status document, from
  // what arrived.
  void received(const std::shared_ptr<Connection>& conn, std::size_t n) {
    if (!open_) {
      conn->close();
      return;
    }
    std::optional<std::span<const std::uint8_t>> chunk;
    if (n > 0) chunk.emplace(conn->buffer.data(), n);
    conn->reply = makeReply(chunk, *ctl_);
    // The reply nearly always fits the socket's send buffer at once; only what is left waits.
    std::error_code ec;
    const std::size_t sent = conn->socket.write_some(asio::buffer(conn->reply), ec);
    if (ec == asio::error::would_block || (!ec && sent < conn->reply.size())) {
      asio::async_write(conn->socket, asio::buffer(conn->reply) + sent,
                        [conn](std::error_code, std::size_t) { conn->close(); });
      return;
    }
    conn->close();
  }

  const std::shared_ptr<Controller> ctl_;
  const asio::any_io_executor ex_;
  std::mutex m_;
  std::atomic<bool> open_{true};
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
};

}  // namespace detail

// A listening endpoint whose connections run on `ex`, one request each, answered by
// makeReply over `ctl`. Move-only; destroying it closes the listener at once.
template <class Controller>
class Endpoint {
 public:
  // Binds with address reuse and listens; raises the bind or listen error (std::system_error).
  static Endpoint open(std::shared_ptr<Controller> ctl, asio::any_io_executor ex,
                       const asio::ip::tcp::endpoint& at) {
    Endpoint e(std::make_shared<detail::AcceptLoop<Controller>>(std::move(ctl), ex, at));
    e.loop_->begin();
    return e;
  }

  Endpoint(Endpoint&&) noexcept = default;
  Endpoint& operator=(Endpoint&& other) noexcept {
    if (this != &other) {
      if (loop_) loop_->close();
      loop_ = std::move(other.loop_);
    }
    return *this;
  }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint() {
    if (loop_) loop_->close();
  }

 private:
  explicit Endpoint(std::shared_ptr<detail::AcceptLoop<Controller>> loop)
      : loop_(std::move(loop)) {}
  std::shared_ptr<detail::AcceptLoop<Controller>> loop_;
};

}  // namespace tavrin::server
