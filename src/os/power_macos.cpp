// The power notifications on macOS: the system power domain's, on a dispatch queue of their own.
#include <IOKit/IOKitLib.h>
#include <IOKit/IOMessage.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <dispatch/dispatch.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "os/power.h"

namespace tavrin::platform {
namespace {

// The root power domain's port, shared with the tokens: one answered after the registration
// has ended acknowledges nothing.
struct Root {
  std::mutex m;
  io_connect_t port = 0;
  bool open = false;

  void allow(intptr_t notification) {
    std::lock_guard lock(m);
    if (open) IOAllowPowerChange(port, notification);
  }
};

class SystemPower final : public PowerNotifications {
 public:
  explicit SystemPower(PowerHandlers handlers) : handlers_(std::move(handlers)) {}
  SystemPower(const SystemPower&) = delete;
  SystemPower& operator=(const SystemPower&) = delete;

  bool open() {
    queue_ = dispatch_queue_create("com.tavrin.fanhelper.power", DISPATCH_QUEUE_SERIAL);
    if (queue_ == nullptr) return false;
    const io_connect_t port =
        IORegisterForSystemPower(this, &notify_, &SystemPower::onMessage, &notifier_);
    if (port == 0) return false;
    {
      std::lock_guard lock(root_->m);
      root_->port = port;
      root_->open = true;
    }
    IONotificationPortSetDispatchQueue(notify_, queue_);
    return true;
  }

  ~SystemPower() override {
    if (notifier_ != 0) IODeregisterForSystemPower(&notifier_);
    if (notify_ != nullptr) IONotificationPortDestroy(notify_);
    // A message already on the queue is handled before this object goes.
    if (queue_ != nullptr) {
      dispatch_sync_f(queue_, nullptr, [](void*) {});
      dispatch_release(queue_);
    }
    std::lock_guard lock(root_->m);
    if (root_->open) IOServiceClose(root_->port);
    root_->open = false;
  }

 private:
  static void onMessage(void* refcon, io_service_t /*service*/, uint32_t type, void* argument) {
    auto* self = static_cast<SystemPower*>(refcon);
    const auto notification = reinterpret_cast<intptr_t>(argument);
    // IOKit's message constants are signed: compared as the callback's unsigned type.
    if (type == static_cast<uint32_t>(kIOMessageCanSystemSleep)) {
      // Idle sleep is never vetoed.
      self->root_->allow(notification);
    } else if (type == static_cast<uint32_t>(kIOMessageSystemWillSleep)) {
      SleepAck ack([weak = std::weak_ptr<Root>(self->root_), notification] {
        if (auto root = weak.lock()) root->allow(notification);
      });
      if (self->handlers_.willSleep) self->handlers_.willSleep(std::move(ack));
    } else if (type == static_cast<uint32_t>(kIOMessageSystemHasPoweredOn)) {
      if (self->handlers_.hasWoken) self->handlers_.hasWoken();
    }
  }

  PowerHandlers handlers_;
  std::shared_ptr<Root> root_ = std::make_shared<Root>();
  dispatch_queue_t queue_ = nullptr;
  IONotificationPortRef notify_ = nullptr;
  io_object_t notifier_ = 0;
};

}  // namespace

std::unique_ptr<PowerNotifications> systemPowerNotifications(PowerHandlers handlers) {
  auto power = std::make_unique<SystemPower>(std::move(handlers));
  if (!power->open()) return nullptr;
  return power;
}

}  // namespace tavrin::platform
