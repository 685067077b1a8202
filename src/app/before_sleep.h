#pragma once

#include <chrono>
#include <functional>

#include "os/power.h"

namespace tavrin::app {

// The system waits for this before it sleeps: no later than this after its notification, the
// daemon lets it, whatever the driver does.
inline constexpr std::chrono::milliseconds SLEEP_ACK_LIMIT{2000};

// Runs `handBack` on the calling thread, then acknowledges; if `handBack` is still running
// `limit` after the call, acknowledges then (the hand-back finishes when it can, after wake at
// the latest). Returns once `handBack` has: false when no thread could watch the limit, and
// the system waited for the hand-back however long it took.
bool handBackBeforeSleep(const std::function<void()>& handBack, platform::SleepAck ack,
                         std::chrono::milliseconds limit = SLEEP_ACK_LIMIT);

}  // namespace tavrin::app
