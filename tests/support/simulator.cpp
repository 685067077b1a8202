/*
 * Runs the simulator as a child process for integration tests. The constructor first makes sure
 * that none answers yet, then starts one and polls it with the "stats" control command until it
 * replies; the destructor stops it. Control commands are short-lived child processes whose output
 * is read through a pipe.
 */
#include "simulator.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace tavrin::testing {
namespace {

// Starts argv[0] with its standard output on `outFd` (or /dev/null).
pid_t spawn(const std::vector<std::string>& args, int outFd, bool quiet) {
  // The pointers refer to the strings in args, which must stay alive until posix_spawn returns.
  // args[0] is used as a path, with no PATH search.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::optional<std::string> SimulatorProcess::ctl(const std::string& path, const std::string& args) {
  std::vector<std::string> argv{path, "ctl"};
  std::istringstream words(args);
  for (std::string w; words >> w;) argv.push_back(w);
  int fds[2];
  // Close-on-exec keeps the child from inheriting both pipe ends; its standard output is a
  // duplicate without that flag. The parent closes its own write end before reading, or the loop
  // below would never see the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = spawn(argv, fds[1], true);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The child is waited for only after its output is drained, since it could block on a full pipe
  // and never exit.
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

SimulatorProcess::SimulatorProcess(std::string path, std::vector<std::string> args)
    : path_(std::move(path)) {
  // On this path pid_ stays -1, so the destructor leaves the other simulator alone.
  if (ctl("stats")) {
    error_ = "a simulator already runs in this network namespace";
    return;
  }
  args.insert(args.begin(), path_);
  pid_ = spawn(args, -1, false);
  if (pid_ < 0) {
    error_ = "cannot start " + path_;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Asks about every 20 ms for up to 10 seconds. After a timeout pid_ is still set, so the
  // destructor ends the child.
  while (!ctl("stats")) {
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "the simulator did not come up";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SimulatorProcess::~SimulatorProcess() {
  // This check matters: kill with pid -1 would signal every process that the caller may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace tavrin::testing
