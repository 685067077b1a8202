#include "platform/main_loop.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <csignal>

namespace tavrin::platform {

namespace {

struct SignalState {
  SignalState(asio::io_context& io, std::function<void()> h) : set(io), handler(std::move(h)) {}
  asio::signal_set set;
  std::function<void()> handler;
};

void await(const std::weak_ptr<SignalState>& weak) {
  auto s = weak.lock();
  if (!s) return;
  // One wait delivers one signal. The callback holds only a weak pointer, so a pending wait does
  // not keep a dropped source alive; held keeps the state in place while the handler runs.
  s->set.async_wait([weak](const asio::error_code& ec, int) {
    auto held = weak.lock();
    if (ec || !held) return;  // the source was dropped
    held->handler();
    await(weak);
  });
}

sigset_t setOf(std::span<const int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals) sigaddset(&set, signo);
  return set;
}

}  // namespace

std::vector<int> terminatingSignals() {
  std::vector<int> signals{SIGTERM, SIGINT,  SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,
                           SIGALRM, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ};
#ifdef __linux__
  signals.push_back(SIGIO);  // macOS ignores it by default
#endif
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGRTMIN
  // Calls into the C library on glibc, which takes the lowest few for its threads.
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) signals.push_back(signo);
#endif
  return signals;
}

MainLoop::MainLoop() = default;

void MainLoop::blockSignals(std::span<const int> signals) {
  const sigset_t set = setOf(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::optional<SignalSource> MainLoop::signalSource(int signo, std::function<void()> handler) {
  // The set's own handler is in place from here on. The signal is not set to ignored first:
  // that would discard one that is already pending.
  auto state = std::make_shared<SignalState>(io_, std::move(handler));
  asio::error_code ec;
  state->set.add(signo, ec);
  // A signal the system keeps for itself (a debugger's or valgrind's real-time signal, say)
  // stays blocked: it waits and ends nothing.
  if (ec) return std::nullopt;
  signals_.push_back(signo);
  asio::post(io_, [weak = std::weak_ptr<SignalState>(state)] { await(weak); });
  return SignalSource(std::move(state));
}

void MainLoop::run() {
  const sigset_t set = setOf(signals_);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  {
    auto guard = asio::make_work_guard(io_);
    while (!stopped_.load()) {
      io_.run();
      io_.restart();
    }
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void MainLoop::stop() {
  // The flag goes first: were io_ stopped before it, run could still read false, restart the
  // context and wait on.
  stopped_.store(true);
  io_.stop();
}

}  // namespace tavrin::platform
