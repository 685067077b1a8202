/*
 * Converts between floats and the byte vectors that SMC reads and writes carry, using a 32-bit
 * word put together least significant byte first.
 */
#include "smc/encodings.h"

#include <bit>

namespace tavrin::smc {
namespace {

std::optional<std::uint32_t> word(const std::optional<Bytes>& value) {
  if (!value || value->size() < 4) return std::nullopt;
  const Bytes& b = *value;
  // Bytes past the fourth are ignored: 00 00 20 41 gives 0x41200000, which toFloat returns as
  // 10.0.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

float toFloat(const std::optional<Bytes>& value) {
  auto w = word(value);
  return w ? std::bit_cast<float>(*w) : -1.0f;
}

Bytes floatBytes(float x) {
  auto w = std::bit_cast<std::uint32_t>(x);
  return {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
          static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
}

float ioft(const std::optional<Bytes>& value) {
  auto w = word(value);
  if (!w) return -1.0f;
  // Both halves convert exactly; only the sum rounds.
  float whole = static_cast<float>(*w >> 16);
  // Bytes 00 80 01 00 give the word 0x00018000: high half 1, low half 32768, so 1.5.
  float fraction = static_cast<float>(*w & 0xFFFFu) * (1.0f / 65536.0f);
  return fraction + whole;
}

}  // namespace tavrin::smc
