#include "platform/main_loop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <csignal>

namespace tavrin::platform {

namespace {

struct SignalState {
  SignalState(asio::io_context& io, int signo, std::function<void()> h)
      : set(io, signo), handler(std::move(h)) {}
  asio::signal_set set;
  std::function<void()> handler;
};

void await(const std::weak_ptr<SignalState>& weak) {
  auto s = weak.lock();
  if (!s) return;
  s->set.async_wait([weak](const asio::error_code& ec, int) {
    auto held = weak.lock();
    if (ec || !held) return;  // the source was dropped
    held->handler();
    await(weak);
  });
}

}  // namespace

MainLoop::MainLoop() = default;

std::shared_ptr<void> MainLoop::signalSource(int signo, std::function<void()> handler) {
  // Ignored first, so an arrival before the source is listening cannot kill the process.
  std::signal(signo, SIG_IGN);
  auto state = std::make_shared<SignalState>(io_, signo, std::move(handler));
  asio::post(io_, [weak = std::weak_ptr<SignalState>(state)] { await(weak); });
  asio::io_context* io = &io_;
  // The signal set belongs to the loop's thread: it is dropped there too.
  SignalState* raw = state.get();
  return std::shared_ptr<void>(raw, [io, owned = std::move(state)](void*) mutable {
    asio::post(*io, [last = std::move(owned)]() mutable {
      last->set.cancel();
      last.reset();
    });
  });
}

void MainLoop::run() {
  auto guard = asio::make_work_guard(io_);
  for (;;) {
    io_.run();
    io_.restart();
  }
}

}  // namespace tavrin::platform
