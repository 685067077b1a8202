#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace tavrin::platform {

// Runs bodies one at a time, in submission order, on a thread of its own named after the
// label (as far as the system allows).
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();  // finishes what was submitted, then joins the thread
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  bool isCurrent() const;  // true on the queue's own thread

  void async(std::function<void()> body);

  // Blocks until `body` has run on the queue and hands back its result. Calling it from the
  // queue itself would wait forever: debug builds abort loudly instead.
  template <class F>
  auto sync(F&& body) -> std::invoke_result_t<F&>;

  asio::io_context& context() { return io_; }

 private:
  void assertNotCurrent() const;

  std::string label_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

template <class F>
auto SerialQueue::sync(F&& body) -> std::invoke_result_t<F&> {
  assertNotCurrent();
  using R = std::invoke_result_t<F&>;
  std::packaged_task<R()> task(std::ref(body));
  auto result = task.get_future();
  async([&task] { task(); });
  return result.get();
}

}  // namespace tavrin::platform
