#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

namespace tavrin::platform {

// A FIFO lock whose `sync` runs on the caller's thread, as a serial dispatch queue's
// synchronous dispatch does.
//
// Bodies run one at a time, in submission order. `async` bodies and those submitted through
// `inTurn` (the timers' firings) run on a thread of the queue's own, named after the label (as far
// as the system allows); a `sync` body runs on the caller's thread, holding the queue for its turn.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Finishes what was submitted, then joins the thread. Never from a body of the queue itself.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // True inside a body of this queue, wherever it runs; a body that syncs onto another queue
  // is inside that one only until it returns.
  bool isCurrent() const;

  // Runs `body` on the queue's own thread in its turn; the caller does not wait (the power
  // work hands each notification on so).
  void async(std::function<void()> body);

  // Runs `body` on the calling thread once every body submitted before it has run, excluding
  // every other body while it runs, and hands back its result. On an idle queue that is at
  // once: no thread is woken. Calling it from a body of the same queue would wait forever:
  // that aborts loudly, in every build.
  template <class F>
  auto sync(F&& body) -> std::invoke_result_t<F&>;

  // For completions of I/O objects on context() (the timers): the returned handler submits
  // `body` to the queue's own thread each time it runs. It holds the queue weakly.
  std::function<void()> inTurn(std::function<void()> body);

  asio::io_context& context();

  struct State;

 private:
  // The queue for one sync body: waits for its turn on construction, lets the next one go on
  // destruction.
  class Turn {
   public:
    explicit Turn(State& s);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    State& s_;
    const State* outer_;  // the queue this thread was in before, if any
  };

  void failIfCurrent() const;

  std::shared_ptr<State> s_;
  std::thread thread_;
};

template <class F>
auto SerialQueue::sync(F&& body) -> std::invoke_result_t<F&> {
  failIfCurrent();
  Turn turn(*s_);
  return body();
}

}  // namespace tavrin::platform
