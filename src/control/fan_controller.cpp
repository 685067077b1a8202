#include "control/fan_controller.h"

#include <utility>

namespace tavrin::control {

FanController::FanController(fan::FanEngine e, ControllerPlatform p)
    : engine(std::move(e)), platform_(std::move(p)), fanCount_(engine.count()) {}

std::shared_ptr<FanController> FanController::create(platform::IOKit io, ControllerPlatform p) {
  auto e = fan::FanEngine::open(std::move(io));
  if (!e || e->count() < 1) return nullptr;  // dropping the engine closes the connection
  std::shared_ptr<FanController> c(new FanController(std::move(*e), std::move(p)));
  c->self_ = c;
  c->q.sync([&c] { c->engine.autoAll(); });
  return c;
}

void FanController::revertAll() {
  engine.autoAll();
  controlling = false;
  desired.clear();
  autoFans.clear();
}

void FanController::set(const DesiredMap& request) {
  q.sync([&] {
    if (shutDown) return;
    DesiredMap newDesired;
    std::set<std::int64_t> newAuto;
    for (const auto& [i, rpm] : request) {
      if (i < 0 || i >= engine.count()) continue;
      if (rpm <= 0.0f) {
        engine.auto_(i);
        newAuto.insert(i);
      } else {
        // Not-a-number lands here too; the engine decides what that writes.
        engine.boost(i, rpm);
        newDesired[i] = rpm;
      }
    }
    desired = std::move(newDesired);
    autoFans = std::move(newAuto);
    controlling = !desired.empty();
    lastBeat = platform_.clock();
  });
}

void FanController::heartbeat() {
  q.sync([this] {
    if (shutDown || !controlling) return;
    lastBeat = platform_.clock();
  });
}

void FanController::auto_() {
  q.sync([this] {
    if (shutDown) return;
    revertAll();
  });
}

void FanController::shutdownToAuto() {
  q.sync([this] {
    revertAll();
    // The process is about to exit: a command slipping in now would leave a fan forced
    // with nobody watching it.
    shutDown = true;
  });
}

}  // namespace tavrin::control
