#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "server/listener_clock.h"

namespace tavrin::server {

// The reply bytes for the one chunk a connection delivered (empty when none came). Called on
// the connection's worker, possibly on several workers at once.
using ReplyFunction = std::function<std::string(std::span<const std::uint8_t>)>;

// A listening endpoint whose connections run on `ex`, one request each, answered by
// `replyFor`. A connection waiting for its request or draining after its reply holds no buffer
// and no worker; when descriptors run out, the one that has waited longest is closed to make
// room. Move-only; destroying it closes the listener and every waiting connection at once, and
// nothing is served afterwards.
class Listener {
 public:
  // The socket alone, bound with address reuse and listening on `ex`; raises the bind or
  // listen error (std::system_error). Connections wait in its backlog until `open` serves it.
  static asio::ip::tcp::acceptor bind(const asio::any_io_executor& ex,
                                      const asio::ip::tcp::endpoint& at);
  // A listener on `bound`, accepting at once; raises (std::system_error) when the socket cannot
  // be made non-blocking or the kernel refuses the waiting room its readiness set. One accept loop
  // takes the connections and serves each on the worker that took it, one after another: a reply
  // that waits (on the controller, say) holds up every connection behind it, accepted or not, until
  // it is made. Other workers of `ex` serve the connections whose request arrived late, and the
  // drains. The waiting connections' deadlines and the accept's back-off run on `clock`.
  static Listener open(ReplyFunction replyFor, const asio::any_io_executor& ex,
                       asio::ip::tcp::acceptor bound,
                       const ListenerClock& clock = steadyListenerClock());

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

 private:
  class Loop;
  explicit Listener(std::shared_ptr<Loop> loop);
  void closeLoop() noexcept;
  std::shared_ptr<Loop> loop_;
};

}  // namespace tavrin::server
