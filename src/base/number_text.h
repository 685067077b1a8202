#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

// Decimal text to a floating-point number and back, the same on every platform and standard
// library. Reading takes the whole text in plain decimal or exponent notation ("2500",
// "-1.5", "25e2", ".5", "inf", "nan"): no leading "+", no spaces, no hexadecimal, nothing
// after the number. A number beyond the type's range, too large or rounded away to zero, is
// refused, as is an empty text.
std::optional<float> parseFloat(std::string_view text);
std::optional<double> parseDouble(std::string_view text);

// The shortest text that reads back as exactly this value: plain notation when it is no
// longer than the exponent form ("45.3", "2500", "0.001", "16777216"), else the exponent form
// ("1e+10", "1.5e-07"); "inf", "-inf", "nan" for the others. Byte for byte what the
// standard library's shortest std::to_chars writes.
std::string shortestText(float value);
std::string shortestText(double value);

// `value` with one decimal, rounded to the nearest tenth unless that would cross `threshold`:
// a value below the threshold never reads as the threshold or more ("99.9" for 99.97 below
// 100), and one at or above it never reads as less.
std::string tenthsOnItsSide(double value, double threshold);

}  // namespace tavrin::platform
