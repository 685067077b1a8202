#include "app/before_sleep.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tavrin::app {

void handBackBeforeSleep(const std::function<void()>& handBack, platform::SleepAck ack,
                         std::chrono::milliseconds limit) {
  struct Shared {
    platform::SleepAck ack;
    std::mutex m;
    std::condition_variable cv;
    bool handedBack = false;
  };
  auto shared = std::make_shared<Shared>();
  shared->ack = std::move(ack);
  // The deadline waits beside the hand-back, which may be held by a driver that does not answer.
  std::thread deadline([shared, limit] {
    std::unique_lock lock(shared->m);
    if (!shared->cv.wait_for(lock, limit, [&] { return shared->handedBack; }))
      shared->ack.acknowledge();
  });
  handBack();
  shared->ack.acknowledge();
  {
    std::lock_guard lock(shared->m);
    shared->handedBack = true;
  }
  shared->cv.notify_one();
  deadline.join();
}

}  // namespace tavrin::app
