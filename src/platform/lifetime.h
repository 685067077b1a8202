#pragma once

#include <memory>
#include <utility>

namespace tavrin::platform {

// The lifetime of something that, once started, runs on its own: a repeating timer's firings,
// a signal source's deliveries. It runs while this is held; resetting or dropping it ends it,
// also from inside its own handler (that run is its last). Move-only: one owner says when.
class Lifetime {
 public:
  Lifetime() = default;
  explicit Lifetime(std::shared_ptr<void> running) : running_(std::move(running)) {}
  Lifetime(Lifetime&&) = default;
  Lifetime& operator=(Lifetime&&) = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
  ~Lifetime() = default;

  void reset() { running_.reset(); }
  bool active() const { return running_ != nullptr; }

 private:
  std::shared_ptr<void> running_;
};

}  // namespace tavrin::platform
