#pragma once

#include <array>
#include <string_view>

namespace tavrin::fan {

inline constexpr std::array<std::string_view, 8> FLT_TEMPS{"TCDX", "TCHP", "TCMb", "Tp01",
                                                           "Tp05", "Tp09", "TPDX", "TB0T"};
inline constexpr std::array<std::string_view, 3> IOFT_TEMPS{"TG0B", "TG0H", "TG0V"};
inline constexpr float TEMP_CEILING_C = 100.0f;
// What maxTempC answers when no sensor gives a plausible reading; no plausible reading is 0.
inline constexpr float NO_SENSOR_C = 0.0f;

}  // namespace tavrin::fan
