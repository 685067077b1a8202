/*
 * Owns two thread pools; the destructor tells both to stop before joining either, so work still
 * queued by then may never run.
 */
#include "platform/background.h"

namespace tavrin::platform {

BackgroundExecutor::BackgroundExecutor(std::size_t threads) : pool_(threads) {}

BackgroundExecutor::~BackgroundExecutor() {
  standby_.stop();
  pool_.stop();
  standby_.join();
  pool_.join();
}

asio::any_io_executor BackgroundExecutor::executor() {
  return pool_.get_executor();
}

asio::any_io_executor BackgroundExecutor::standby() {
  return standby_.get_executor();
}

}  // namespace tavrin::platform
