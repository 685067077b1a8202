#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tavrin::server {

inline constexpr std::size_t RECEIVE_LIMIT = 8192;
// A connection that has sent nothing for this long is closed without a reply.
inline constexpr std::chrono::seconds IDLE_LIMIT{5};
// After a reply, input still coming is read and thrown away for at most this long and this
// much before the connection is closed, so that the close does not reset the reply away.
inline constexpr std::chrono::seconds DRAIN_TIME{1};
inline constexpr std::size_t DRAIN_BYTES = std::size_t{64} * 1024;

// The reply bytes for the one chunk a connection delivered (absent when none came). Called on
// the connection's worker, possibly on several workers at once.
using ReplyFunction = std::function<std::string(std::optional<std::span<const std::uint8_t>>)>;

// A listening endpoint whose connections run on `ex`, one request each, answered by `reply`.
// A connection waiting for its request or draining after its reply holds no buffer and no
// worker; when descriptors run out, the one that has waited longest is closed to make room.
// Move-only; destroying it closes the listener and every waiting connection at once, and
// nothing is served afterwards.
class Listener {
 public:
  // Binds with address reuse and listens; raises the bind or listen error (std::system_error).
  // One accept loop takes the connections and serves each on its own worker, one after
  // another: a reply that waits (on the controller, say) holds up every connection behind it,
  // accepted or not, until it is made. Other workers of `ex` serve the connections whose
  // request arrived late, and the drains.
  static Listener open(ReplyFunction reply, const asio::any_io_executor& ex,
                       const asio::ip::tcp::endpoint& at);
  // The same in two steps: `bind` binds with address reuse and listens on `ex`, raising the
  // bind or listen error (std::system_error); connections that arrive before `open` serves
  // the socket wait in its backlog.
  static asio::ip::tcp::acceptor bind(const asio::any_io_executor& ex,
                                      const asio::ip::tcp::endpoint& at);
  static Listener open(ReplyFunction reply, const asio::any_io_executor& ex,
                       asio::ip::tcp::acceptor bound);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

 private:
  class AcceptLoop;
  explicit Listener(std::shared_ptr<AcceptLoop> loop);
  void closeLoop() noexcept;
  std::shared_ptr<AcceptLoop> loop_;
};

}  // namespace tavrin::server
