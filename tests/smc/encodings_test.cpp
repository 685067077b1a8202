/*
 * Checks the conversions between raw key bytes and numbers: floats read from and written to four
 * little-endian bytes, and the unsigned 16.16 fixed-point form. Both decoders take an optional
 * byte string, use its first four bytes and answer -1 when there are fewer. The float encoder and
 * decoder are then run against each other over fixed and pseudo-random bit patterns.
 */
#include "smc/encodings.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace tavrin::smc {
namespace {

TEST(ToFloat, AbsentOrShortValues_DecodeToMinusOne) {
  const std::optional<Bytes> cases[] = {std::nullopt, Bytes{}, Bytes{0x00, 0x40, 0x1C}};
  for (const auto& c : cases) EXPECT_EQ(toFloat(c), -1.0f);
}

TEST(ToFloat, DecodesFirstFourBytesLittleEndian_IgnoringTheRest) {
  EXPECT_EQ(toFloat(Bytes{0x00, 0x40, 0x1C, 0x45}), 2500.0f);
  EXPECT_EQ(toFloat(Bytes{0x00, 0x40, 0x1C, 0x45, 0xFF}), 2500.0f);
  EXPECT_TRUE(std::isinf(toFloat(Bytes{0x00, 0x00, 0x80, 0x7F})));
}

TEST(FloatBytes, EncodesTheBitPatternLeastSignificantFirst) {
  // 2500 is 1.220703125 times 2^11, whose bit pattern is 0x451C4000, so 0x00 comes first and 0x45
  // last.
  EXPECT_EQ(floatBytes(2500.0f), (Bytes{0x00, 0x40, 0x1C, 0x45}));
  EXPECT_EQ(floatBytes(0.0f), (Bytes{0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(floatBytes(-1.0f), (Bytes{0x00, 0x00, 0x80, 0xBF}));
}

// NaN payloads and signalling NaNs must survive too, so compare bit patterns.
TEST(FloatBytes, RoundTripsEveryBitPatternThroughToFloat) {
  // The fixed seed yields the same patterns on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::uint32_t> patterns = {0x00000000, 0x80000000, 0x7F800000, 0xFF800000,
                                         0x7FC00000, 0x7F800001, 0xFFFFFFFF, 0x00000001};
  for (int i = 0; i < 200000; ++i) patterns.push_back(static_cast<std::uint32_t>(rng()));
  for (std::uint32_t w : patterns) {
    float x = std::bit_cast<float>(w);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(toFloat(floatBytes(x))), w) << std::hex << w;
  }
}

TEST(Ioft, DecodesUnsignedSixteenDotSixteen) {
  struct Case {
    std::optional<Bytes> value;
    float expected;
  };
  // The first four bytes form a little-endian integer that is divided by 65536: 0x002D8000 gives
  // 45 + 0x8000/65536 = 45.5.
  const Case cases[] = {
      {Bytes{0x00, 0x80, 0x2D, 0x00}, 45.5f},
      {Bytes{0x00, 0x80, 0x2D, 0x00, 0x00, 0x00, 0x00, 0x00}, 45.5f},
      {Bytes{0x00, 0x40, 0x34, 0x00, 0x12, 0x34, 0x56, 0x78}, 52.25f},
      {Bytes{0xFF, 0xFF, 0xFF, 0xFF}, 65536.0f},  // 65535 + 65535/65536 rounds up
      {Bytes{0x01, 0x00, 0x00, 0x00}, 1.0f / 65536.0f},
      {std::nullopt, -1.0f},
      {Bytes{0x00, 0x80, 0x2D}, -1.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(ioft(c.value), c.expected);
}

}  // namespace
}  // namespace tavrin::smc
