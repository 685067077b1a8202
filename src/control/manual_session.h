#pragma once

#include <cstdint>
#include <map>
#include <set>

namespace tavrin::control {

using DesiredMap = std::map<std::int64_t, float>;

// What lives only while a client is in control: the controller holds one while in control
// and none otherwise, so "controlling" is whether it holds one.
struct ManualSession {
  DesiredMap desired;               // never empty: the speeds re-applied on each tick
  std::set<std::int64_t> autoFans;  // the fans that the last set handed back
  double lastBeat = 0.0;            // on the boot clock
  bool sensorSeen = false;          // a plausible sensor was read in this session
  bool overriding = false;          // the thermal override was in force at the last tick
};

// Why control ended, or the start-up hand-back that ends what a predecessor left.
enum class EndReason { Auto, Heartbeat, Temperature, Set, Start, Shutdown, Sleep };

}  // namespace tavrin::control
