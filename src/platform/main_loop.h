#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/lifetime.h"

namespace tavrin::platform {

// A signal source's lifetime: delivery lasts while this is held.
using SignalSource = Lifetime;

// Every signal whose default action ends the process and that can be caught, except the
// synchronous ones, which the thread that caused one receives at once, blocked or not (the
// faults SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, on macOS also SIGEMT, and SIGABRT),
// and SIGPIPE (a write to a peer that has gone; the daemon ignores it): the daemon ends on
// each of them as on SIGTERM. SIGTERM first, then SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
// SIGALRM, SIGPROF, SIGVTALRM, SIGXCPU and SIGXFSZ; on Linux also SIGIO (ignored by default on
// macOS), SIGPWR, SIGSTKFLT and SIGRTMIN..SIGRTMAX, which leaves out the real-time signals the
// C library keeps for itself.
std::vector<int> terminatingSignals();

// The main thread's loop: runs main-queue work, one item at a time, until a handler stops it.
class MainLoop {
 public:
  MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Blocks `signals` in the calling thread and so in every thread it starts afterwards. Called
  // first thing in the process, it makes a signal that arrives before its source exists wait
  // for `run` instead of taking its default effect.
  static void blockSignals(std::span<const int> signals);

  // A signal source: each arrival runs `handler` on this loop as ordinary code (it may block,
  // log and stop the loop). A signal blocked as above is taken by `run`, also one that arrived
  // before the source existed. Delivery lasts while the returned handle is held; drop it on
  // the loop's thread, or once `run` has returned.
  // Absent when the system refuses a handler for the signal, which then stays blocked.
  std::optional<SignalSource> signalSource(int signo, std::function<void()> handler);

  // Takes the sources' signals on this thread and runs the loop until `stop`; then blocks
  // those signals again, so that one arriving while the process winds down waits until it
  // has ended.
  void run();
  void stop();  // from a handler: `run` returns once that handler has finished

  asio::io_context& context() { return io_; }

 private:
  asio::io_context io_;
  std::vector<int> signals_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tavrin::platform
