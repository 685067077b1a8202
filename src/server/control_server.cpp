#include "server/control_server.h"

#include <asio/ip/address_v4.hpp>
#include <utility>

#include "server/request_routes.h"

namespace tavrin::server {

ControlServer::ControlServer(control::FanController& c, platform::BackgroundExecutor& background)
    : ctl_(c), background_(background.executor()) {}

void ControlServer::bind() {
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), PORT);
  // Assigned only once the listener is up, so that a failed bind leaves nothing behind.
  listener_ = Listener::bind(
      [c = &ctl_](std::span<const std::uint8_t> chunk) { return makeReply(chunk, *c); },
      background_, loopback);
}

void ControlServer::serve() {
  listener_->serve();
}

void ControlServer::start() {
  bind();
  serve();
}

}  // namespace tavrin::server
