#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {

// A tavrin-vsmc process for integration tests. Its sockets are per network namespace, so each
// test binary that uses one runs in a namespace of its own.
class SimulatorProcess {
 public:
  // Starts `path` with `args` (its standard output discarded) and waits until it answers; a
  // simulator that already runs in this namespace is not used.
  SimulatorProcess(std::string path, std::vector<std::string> args);
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;
  ~SimulatorProcess();  // SIGTERM, then waits for it

  // Empty when it started and answers; otherwise what went wrong.
  const std::string& error() const { return error_; }
  bool ready() const { return error_.empty(); }

  // `tavrin-vsmc ctl ARGS` (split at spaces): its standard output, absent unless it exits 0.
  std::optional<std::string> ctl(const std::string& args) const { return ctl(path_, args); }
  static std::optional<std::string> ctl(const std::string& path, const std::string& args);

 private:
  std::string path_;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace tavrin::testing
