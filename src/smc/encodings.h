#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tavrin::smc {

using Bytes = std::vector<std::uint8_t>;

// Absent, or fewer than 4 bytes, decodes to -1.0.
float toFloat(const std::optional<Bytes>& value);
// Exactly 4 bytes, least significant first.
Bytes floatBytes(float x);
// Unsigned 16.16 fixed point from the first 4 bytes; absent or short gives -1.0.
float ioft(const std::optional<Bytes>& value);

}  // namespace tavrin::smc
