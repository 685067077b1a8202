#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavrin::server {

// The reply bytes for one received chunk (absent when none came). Never fails. `Controller`
// is FanController in the daemon; tests pass a recording stand-in with the same operations:
// auto_(), heartbeat(), set(DesiredMap), statusJSON(), fanCount().
template <class Controller>
std::string makeReply(std::optional<std::span<const std::uint8_t>> chunk, Controller& ctl);

}  // namespace tavrin::server
