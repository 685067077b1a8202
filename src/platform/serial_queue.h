#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

namespace tavrin::platform {

// Runs bodies one at a time, in submission order. `async` bodies and timer handlers run on a
// thread of the queue's own, named after the label (as far as the system allows); a `sync`
// body runs on the caller's thread, holding the queue for its turn.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Finishes what was submitted, then joins the thread. Safe from any thread: from a body of
  // the queue itself (a body dropping the queue's last owner) the thread is left to finish the
  // work on its own.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const;
  bool isCurrent() const;  // true inside a body of this queue, wherever it runs

  void async(std::function<void()> body);

  // Runs `body` on the calling thread once every body submitted before it has run, excluding
  // every other body while it runs, and hands back its result. On an idle queue that is at
  // once: no thread is woken. Calling it from a body of the same queue would wait forever:
  // that aborts loudly, in every build.
  template <class F>
  auto sync(F&& body) -> std::invoke_result_t<F&>;

  // For completions of I/O objects on context() (the timers): the returned handler submits
  // `body` with `async` each time it runs. It holds the queue weakly.
  std::function<void()> inTurn(std::function<void()> body);

  asio::io_context& context();

  struct State;

 private:
  // The queue for one body: waits for its turn on construction, lets the next one go on
  // destruction. Holds the state, so a body that drops the queue itself finishes safely.
  class Turn {
   public:
    explicit Turn(const std::shared_ptr<State>& s);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    friend class SerialQueue;
    std::shared_ptr<State> s_;
    const Turn* outer_;  // the sync body this thread was running before this one, if any
  };

  void failIfCurrent() const;

  // The sync bodies this thread is running, innermost first (a body of one queue may sync
  // onto another).
  static thread_local const Turn* innermostTurn_;

  std::shared_ptr<State> s_;
  std::thread thread_;
};

template <class F>
auto SerialQueue::sync(F&& body) -> std::invoke_result_t<F&> {
  failIfCurrent();
  Turn turn(s_);
  return body();
}

}  // namespace tavrin::platform
