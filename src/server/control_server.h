#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

#include "control/fan_controller.h"
#include "platform/background.h"
#include "server/listener.h"

namespace tavrin::server {

// The loopback HTTP endpoint: 127.0.0.1:`PORT` only, one request per connection.
class ControlServer {
 public:
  static constexpr std::uint16_t PORT = 53844;

  // Does no network work. Connections are served on `background`; `ctl` outlives the work
  // that `background` runs.
  ControlServer(control::FanController& ctl, platform::BackgroundExecutor& background);

  // 127.0.0.1:`PORT`, bound and listening on `ex` (the background executor's), before any
  // controller exists: a second daemon fails here, having touched no fan. Raises the
  // listener's error (std::system_error) unchanged. Connections wait in the backlog until
  // `start` serves the socket.
  static asio::ip::tcp::acceptor bind(const asio::any_io_executor& ex);

  // Creates and starts the listener on `bound`; stores nothing when that raises (see
  // Listener::open).
  void start(asio::ip::tcp::acceptor bound);

 private:
  control::FanController& ctl_;
  asio::any_io_executor background_;
  std::optional<Listener> listener_;
};

}  // namespace tavrin::server
