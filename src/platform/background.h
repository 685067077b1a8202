#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>

namespace tavrin::platform {

// The shared background executor: a small pool of worker threads that runs work concurrently,
// and one standby thread beside it for work that must go on while every worker is held up.
// Neither is ever a controller's serial queue.
class BackgroundExecutor {
 public:
  explicit BackgroundExecutor(std::size_t threads = 4);
  ~BackgroundExecutor();  // stops and joins the workers
  BackgroundExecutor(const BackgroundExecutor&) = delete;
  BackgroundExecutor& operator=(const BackgroundExecutor&) = delete;

  asio::any_io_executor executor();
  asio::any_io_executor standby();

 private:
  asio::thread_pool pool_;
  asio::thread_pool standby_{1};
};

}  // namespace tavrin::platform
