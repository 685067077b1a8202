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

// Which document a status request gets: version 1 by default, with exactly its six members and
// six per fan; version 2 when asked for, with the facts the doctor and the client use besides.
enum class StatusVersion { V1, V2 };

// Everything the document says, gathered by the controller.
struct StatusInput {
  std::vector<FanStatus> fans;
  float maxTempC = 0.0f;
  bool controlling = false;
  bool root = false;
  // Version 2 only.
  MachineFacts machine;
  std::optional<EndReason> endedBy;  // none while in control
  bool overriding = false;           // the last tick drove every fan to maximum
};

// The compact JSON text for these facts, or "{}" when it cannot be written.
std::string statusDocument(const StatusInput& input, StatusVersion version = StatusVersion::V1);

}  // namespace tavrin::control
