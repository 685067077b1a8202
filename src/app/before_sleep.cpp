#include "app/before_sleep.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavrin::app {

bool handBackBeforeSleep(const std::function<void()>& handBack, platform::SleepAck ack,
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
  std::thread deadline;
  try {
    deadline = std::thread([shared, limit] {
      std::unique_lock lock(shared->m);
      if (!shared->cv.wait_for(lock, limit, [&] { return shared->handedBack; }))
        shared->ack.acknowledge();
    });
  } catch (const std::system_error&) {
    // Out of threads: a late sleep is better than one with fans forced.
    handBack();
    shared->ack.acknowledge();
    return false;
  }
  handBack();
  shared->ack.acknowledge();
  {
    std::lock_guard lock(shared->m);
    shared->handedBack = true;
  }
  shared->cv.notify_one();
  deadline.join();
  return true;
}

}  // namespace tavrin::app
