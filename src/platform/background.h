#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>

namespace tavrin::platform {

// The shared background executor: a small pool of worker threads that runs work concurrently.
// It is never a controller's serial queue.
class BackgroundExecutor {
 public:
  explicit BackgroundExecutor(std::size_t threads = 4);
  ~BackgroundExecutor();  // stops and joins the workers
  BackgroundExecutor(const BackgroundExecutor&) = delete;
  BackgroundExecutor& operator=(const BackgroundExecutor&) = delete;

  asio::any_io_executor executor();

 private:
  asio::thread_pool pool_;
};

}  // namespace tavrin::platform
