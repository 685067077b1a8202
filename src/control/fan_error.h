#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "smc/smc.h"

namespace tavrin::control {

// A forcing write of a fan that did not take: its key as written and how it ended.
struct RefusedWrite {
  std::string key;
  smc::Outcome outcome;

  bool operator==(const RefusedWrite&) const = default;
};

// "F0md write refused: not privileged (0xe00002c1)" for a driver return code,
// "F0Tg write refused: SMC result 0x86" for the SMC's result byte.
std::string refusalText(const RefusedWrite& refused);

inline constexpr std::string_view TAKEN_BACK = "mode taken back by the system";
inline constexpr std::string_view LIMITS_UNREAD = "limits could not be read: nothing written";
inline constexpr std::string_view STILL_AUTO = "mode still auto after its write answered success";
inline constexpr std::string_view HAND_BACK_NOT_TAKEN = "hand-back not taken: ";

// What the forcing of a fan met in this control session.
struct ForcingFacts {
  std::optional<RefusedWrite> refused;  // its last refused forcing write
  bool unwritten = false;               // its last forcing wrote nothing
};

// Why a fan that the daemon is forcing is not forced: its last refused forcing write, or a
// forcing that wrote nothing, or else its mode read back as the system's or as automatic after
// writes that took; nothing when none of these.
std::optional<std::string> forcedFanError(const ForcingFacts& facts, std::int64_t mode);

// Why a fan whose hand-back is owed, read in `mode`, is not back: the hand-back's write that
// did not take, or else the mode it still reads; nothing once it reads automatic.
std::optional<std::string> handBackError(const std::optional<RefusedWrite>& refused,
                                         std::int64_t mode);

}  // namespace tavrin::control
