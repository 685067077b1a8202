#include "server/control_server.h"

#include <asio/ip/address_v4.hpp>
#include <utility>

#include "server/request_routes.h"

namespace tavrin::server {

ControlServer::ControlServer(control::FanController& c, platform::BackgroundExecutor& background)
    : ctl_(c), background_(background.executor()) {}

asio::ip::tcp::acceptor ControlServer::bind(const asio::any_io_executor& ex) {
  return Listener::bind(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), PORT));
}

void ControlServer::start(asio::ip::tcp::acceptor bound) {
  // Assigned only once the listener is up, so that a failed start leaves nothing behind.
  listener_ = Listener::open(
      [c = &ctl_](std::span<const std::uint8_t> chunk) { return makeReply(chunk, *c); },
      background_, std::move(bound));
}

}  // namespace tavrin::server
