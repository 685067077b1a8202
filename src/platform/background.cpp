/*
 * Lends out a fixed-size thread pool that ends with its owner.
 */
#include "platform/background.h"

namespace tavrin::platform {

BackgroundExecutor::BackgroundExecutor(std::size_t threads) : pool_(threads) {}

BackgroundExecutor::~BackgroundExecutor() {
  // Without this, join() would first wait for queued work to run.
  pool_.stop();
  pool_.join();
}

asio::any_io_executor BackgroundExecutor::executor() {
  return pool_.get_executor();
}

}  // namespace tavrin::platform
