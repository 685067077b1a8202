#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/manual_session.h"
#include "fan/fan_engine.h"

namespace tavrin::control {

// A speed as the document writes it: truncated toward zero; -1 when it has no integer value
// (not finite, or outside the signed 64-bit range).
std::int64_t speedValue(float rpm);

// One decimal place in single precision, halves away from zero.
float roundToTenth(float celsius);

std::string_view modeName(std::int64_t mode);

// How the document names why control ended ("heartbeat", "auto", ...).
std::string_view endName(EndReason why);

// One fan as the document shows it: its readings, and why a fan being forced is not, if known.
struct FanStatus {
  fan::FanReading reading;
  std::optional<std::string> error;
};

// What the daemon learnt of the machine at construction.
struct MachineFacts {
  std::string modeKey;  // the mode key's template, "F%dmd" or "F%dMd"
  bool ftst = false;    // the machine has "Ftst"
};

// Everything the document says, gathered by the controller.
struct StatusInput {
  std::vector<FanStatus> fans;
  float maxTempC = 0.0f;
  bool controlling = false;
  bool root = false;
  MachineFacts machine;
  std::optional<EndReason> endedBy;  // none while in control
};

// The compact JSON text for these facts, or "{}" when it cannot be written.
std::string statusDocument(const StatusInput& input);

}  // namespace tavrin::control
