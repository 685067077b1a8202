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

// Why a fan that the daemon is forcing is not forced: its last refused forcing write, or else
// its mode read back as the system's; nothing when neither.
std::optional<std::string> forcedFanError(const std::optional<RefusedWrite>& refused,
                                          std::int64_t mode);

}  // namespace tavrin::control
