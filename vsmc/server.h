#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "machine.h"
#include "wire/unix_socket.h"
#include "wire/vsmc_wire.h"

namespace tavrin::vsmc {

using platform::abstractAddress;
using platform::UniqueFd;

using platform::wire::CTL_SOCKET;
using platform::wire::DRIVER_SOCKET;
using platform::wire::POWER_SOCKET;

struct ServerOptions {
  std::string frameSocket = DRIVER_SOCKET;
  std::string ctlSocket = CTL_SOCKET;
  std::string powerSocket = POWER_SOCKET;
  bool frozen = false;
  bool handleSignals = true;   // SIGTERM and SIGINT end `run`
  std::FILE* trace = nullptr;  // one JSON line per structure call
  std::chrono::milliseconds tick{100};
};

// Serves the driver, control and power sockets from one thread with poll(2). All three are
// bound and listening once `bind` returns, so a client may connect from then on; power clients
// waiting for a simulator have been knocked on by then.
class Server {
 public:
  static std::optional<Server> bind(Machine machine, ServerOptions options, std::string* error);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // Serves until a handled signal or `stop`.
  void run();
  // Safe from any thread.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::vsmc
