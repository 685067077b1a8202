#pragma once

#include <asio/io_context.hpp>
#include <functional>
#include <memory>

namespace tavrin::platform {

// The main thread's loop: runs main-queue work, one item at a time, forever.
class MainLoop {
 public:
  MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // A signal source: the signal's default disposition is set to ignored, then each arrival
  // runs `handler` on this loop as ordinary code (it may block, log and exit). Delivery lasts
  // while the returned handle is held.
  std::shared_ptr<void> signalSource(int signo, std::function<void()> handler);

  [[noreturn]] void run();  // never returns
  asio::io_context& context() { return io_; }

 private:
  asio::io_context io_;
};

}  // namespace tavrin::platform
