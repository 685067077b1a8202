#pragma once

#include <asio/any_io_executor.hpp>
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

  // Binds and listens; connections wait in the kernel's backlog until `serve`. Raises the
  // listener's error (std::system_error) unchanged and stores nothing.
  void bind();
  // Starts serving what `bind` bound; once only.
  void serve();
  // `bind`, then `serve`.
  void start();

 private:
  control::FanController& ctl_;
  asio::any_io_executor background_;
  std::optional<Listener> listener_;
};

}  // namespace tavrin::server
