#include "app/before_sleep.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tavrin::app {
namespace {

// One "will sleep": its token, answered by whichever comes first, and the deadline's timer.
struct Pending {
  platform::SleepAck ack;
  std::mutex m;
  platform::Timer deadline;

  void stopDeadline() {
    std::lock_guard lock(m);
    deadline.reset();
  }
};

// The exception's own words where it has them.
std::string whatOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

PowerWork::PowerWork(Steps steps, platform::Log log, platform::TimerFactory timers,
                     std::chrono::milliseconds limit)
    : steps_(std::move(steps)), log_(std::move(log)), timers_(std::move(timers)), limit_(limit) {}

void PowerWork::willSleep(platform::SleepAck ack) {
  auto pending = std::make_shared<Pending>();
  pending->ack = std::move(ack);
  {
    // The limit counts from the notification, not from the turn of its hand-back. The timer
    // holds the notification weakly: the hand-back's end lets both go.
    std::lock_guard lock(pending->m);
    pending->deadline = timers_(deadlines_, limit_, limit_, [weak = std::weak_ptr(pending)] {
      if (const auto p = weak.lock()) {
        p->ack.acknowledge();
        p->stopDeadline();  // once is enough
      }
    });
  }
  worker_.async([this, pending] {
    std::exception_ptr failed;
    try {
      if (steps_.handBack) steps_.handBack();
    } catch (...) {
      failed = std::current_exception();
    }
    // Whatever came of it, the system is not kept waiting any longer.
    pending->ack.acknowledge();
    pending->stopDeadline();
    if (failed)
      log_("TavrinFanHelper: hand-back before sleep failed: " + whatOf(failed) +
           " \u2014 sleep allowed");
  });
}

void PowerWork::hasWoken() {
  worker_.async([this] {
    try {
      if (steps_.woken) steps_.woken();
    } catch (...) {
      log_("TavrinFanHelper: handling of the wake failed: " + whatOf(std::current_exception()));
    }
  });
}

}  // namespace tavrin::app
