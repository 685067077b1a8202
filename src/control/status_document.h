#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fan/fan_engine.h"

namespace tavrin::control {

// A speed as the document writes it: truncated toward zero; -1 when it has no integer value
// (not finite, or outside the signed 64-bit range).
std::int64_t speedValue(float rpm);

// One decimal place in single precision, halves away from zero.
float roundToTenth(float celsius);

std::string_view modeName(std::int64_t mode);

// The compact JSON text for these readings, or "{}" when it cannot be written.
std::string statusDocument(const std::vector<fan::FanReading>& fans, float maxTempC,
                           bool controlling, bool root);

}  // namespace tavrin::control
