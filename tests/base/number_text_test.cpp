/*
 * Pins down the number texts in both directions: shortestText must write what std::to_chars
 * writes, and parseFloat and parseDouble must read such text back to the same value. Fixed tables
 * cover the notation switch, range limits, signed zero and refusals, while seeded random bit
 * patterns cover the values between them. Where the library has floating-point <charconv>, its own
 * result is compared too; elsewhere the tables alone carry the expected texts. The last test
 * covers tenthsOnItsSide, which rounds for display without moving a reading across a threshold.
 */
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrin::platform {
namespace {

struct FloatText {
  float value;
  std::string_view text;
};

// What std::to_chars writes for each, taken from libstdc++: the texts the status document,
// the client's requests and the simulator have always carried.
TEST(ShortestText, WritesTheStandardLibrarysShortestFormOfAFloat) {
  // The shorter of plain and exponent notation wins, and plain wins a tie. 0.001 takes five
  // characters either way and stays plain; 1e-4 would need six as 0.0001, so it becomes 1e-04.
  // Likewise 100000 is longer than 1e+05, but 1234567 is shorter than 1.234567e+06.
  const std::vector<FloatText> cases = {
      {45.3f, "45.3"},
      {2500.0f, "2500"},
      {-1.5f, "-1.5"},
      {0.1f, "0.1"},
      {0.001f, "0.001"},
      {1e-4f, "1e-04"},
      {1e-7f, "1e-07"},
      {99.95f, "99.95"},
      {100.0f, "100"},
      {1e5f, "1e+05"},
      {1234567.0f, "1234567"},
      {65535.99f, "65535.99"},
      {16777216.0f, "16777216"},
      // Plain notation writes a whole number's exact digits, not the shortest padded with 0.
      {123456792.0f, "123456792"},
      {4294967296.0f, "4294967296"},
      {1e10f, "1e+10"},
      {1e16f, "1e+16"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      // Powers of two whose correctly rounded digits miss on the narrow side below.
      {std::ldexp(1.0f, -96), "1.2621775e-29"},
      {std::ldexp(1.0f, 87), "1.5474251e+26"},
      {std::ldexp(1.0f, 90), "1.2379401e+27"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
  };
  // Comparing texts rather than values lets NaN be checked at all, and tells -0 from 0.
  for (const auto& c : cases) EXPECT_EQ(shortestText(c.value), c.text) << c.text;
}

TEST(ShortestText, WritesTheStandardLibrarysShortestFormOfADouble) {
  // 2^60 shows the exact-digits rule at this width: plain notation takes 19 characters against 21
  // for 1.152921504606847e+18, so plain wins and has to carry the true digits, not
  // 1152921504606847000.
  const std::vector<std::pair<double, std::string_view>> cases = {
      {45.3, "45.3"},
      {0.1, "0.1"},
      {2500.0, "2500"},
      {1e-5, "1e-05"},
      {1e21, "1e+21"},
      {1e22, "1e+22"},
      {1e23, "1e+23"},
      {123456789012345680.0, "123456789012345680"},
      {9007199254740992.0, "9007199254740992"},
      {std::ldexp(1.0, 60), "1152921504606846976"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(shortestText(value), text) << text;
}

// Any bit pattern: the text reads back as the same value and, where the standard library has
// floating-point std::to_chars, it is byte for byte what that writes.
template <class T, class Bits>
void checkRandomValues(int count) {
  // The seed is fixed and the standard defines this generator's sequence, so a failing value comes
  // up again on the next run and on other platforms.
  std::mt19937_64 random(20261218);
  int checked = 0;
  while (checked < count) {
    // Drawing bits instead of a uniform real spreads the values over the whole exponent range,
    // subnormals included. For float the cast keeps the low 32 bits of each draw.
    const T value = std::bit_cast<T>(static_cast<Bits>(random()));
    // Infinities and NaNs are redrawn without being counted, so exactly count finite values are
    // tested. NaN could not pass the equality check below.
    if (!std::isfinite(value)) continue;
    ++checked;
    const std::string text = shortestText(value);
    // The text must be read at the width it was written for: the shortest text of a float is only
    // precise enough to find that float again, and as a double it usually names another value.
    if constexpr (sizeof(T) == 4) {
      ASSERT_EQ(parseFloat(text), value) << text;
    } else {
      ASSERT_EQ(parseDouble(text), value) << text;
    }
#if defined(__cpp_lib_to_chars)
    char expected[64];
    const auto written = std::to_chars(expected, expected + sizeof expected, value);
    // std::to_chars writes no terminating zero, so the length has to come from the returned
    // pointer.
    ASSERT_EQ(text, std::string_view(expected, static_cast<std::size_t>(written.ptr - expected)));
#endif
  }
}

TEST(ShortestText, EveryFloatReadsBackAsItself) {
  checkRandomValues<float, std::uint32_t>(40000);
}

TEST(ShortestText, EveryDoubleReadsBackAsItself) {
  checkRandomValues<double, std::uint64_t>(20000);
}

struct ReadCase {
  std::string_view text;
  std::optional<float> value;  // absent: refused
};

TEST(ParseFloat, ReadsPlainDecimalsAndExponentsAndRefusesEverythingElse) {
  const float inf = std::numeric_limits<float>::infinity();
  // The limits are set by rounding. -7e-46 is just under half of the smallest subnormal, about
  // 1.4e-45, so it would round to zero and is refused, while 1e-45 rounds up to that subnormal.
  // 3.4028236e38 lies past the midpoint above the largest float and overflows. 0e99 is a true zero
  // and is accepted.
  const std::vector<ReadCase> cases = {
      {"2500", 2500.0f},
      {"-1.5", -1.5f},
      {"25e2", 2500.0f},
      {"2.5E+3", 2500.0f},
      {".5", 0.5f},
      {"1.", 1.0f},
      {"00001", 1.0f},
      {"0", 0.0f},
      {"-0", -0.0f},
      {"0e99", 0.0f},
      {"1e-45", std::numeric_limits<float>::denorm_min()},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"inf", inf},
      {"-infinity", -inf},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e", std::nullopt},
      {"1_0", std::nullopt},
      {"0x10", std::nullopt},
      {"2500rpm", std::nullopt},
      // Out of range: too large, or so small that it would round to zero.
      {"1e39", std::nullopt},
      {"3.4028236e38", std::nullopt},
      {"-1e39", std::nullopt},
      {"1e-50", std::nullopt},
      {"-7e-46", std::nullopt},
      {"0.000000000000000000000000000000000000000000000001", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<float> got = parseFloat(c.text);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << "'" << c.text << "'";
    if (got) {
      EXPECT_EQ(*got, *c.value) << c.text;
      // -0 and 0 compare equal, so the sign needs a check of its own.
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.value)) << c.text;
    }
#if defined(__cpp_lib_to_chars)
    // The forms std::from_chars takes, and only those.
    float standard = 0;
    const char* const end = c.text.data() + c.text.size();
    const auto [ptr, ec] = std::from_chars(c.text.data(), end, standard);
    // std::from_chars succeeds on a valid prefix: for "2500rpm" it reports no error and stops at
    // the r. Only a parse that also reaches the end counts as accepted.
    EXPECT_EQ(ec == std::errc{} && ptr == end, got.has_value()) << "'" << c.text << "'";
#endif
  }
  // NaN equals nothing, itself included, so it cannot sit in the table. The fallback of 0 makes a
  // refusal fail here as well.
  EXPECT_TRUE(std::isnan(parseFloat("nan").value_or(0.0f)));
}

// 1e39 and 1e-50, both refused as floats, are ordinary doubles; the refusals move out to 1e309 and
// 1e-400. The syntax stays as strict, as "+1" shows.
TEST(ParseDouble, HasTheRangeOfADouble) {
  EXPECT_EQ(parseDouble("1e39"), 1e39);
  EXPECT_EQ(parseDouble("1e-50"), 1e-50);
  EXPECT_EQ(parseDouble("1.7976931348623157e308"), std::numeric_limits<double>::max());
  EXPECT_EQ(parseDouble("1e309"), std::nullopt);
  EXPECT_EQ(parseDouble("1e-400"), std::nullopt);
  EXPECT_EQ(parseDouble("+1"), std::nullopt);
}

struct Tenths {
  double value, threshold;
  const char* text;
};

// A value equal to the threshold belongs to the upper side. 99.97 is nearest to 100.0, but that
// would show it as having reached 100, so it becomes 99.9. With a threshold of 99.93, the value
// 99.93 is nearest to 99.9, which lies below, so it goes up to 100.0.
TEST(TenthsOnItsSide, RoundsToTheNearestTenthWithoutCrossingTheThreshold) {
  for (const Tenths& c : {
           // The readings come from a float sensor value.
           Tenths{static_cast<double>(99.97f), 100, "99.9"},
           Tenths{static_cast<double>(99.96f), 100, "99.9"},
           Tenths{static_cast<double>(99.95f), 100, "99.9"},
           Tenths{static_cast<double>(99.94f), 100, "99.9"},
           Tenths{std::nextafter(100.0, 0.0), 100, "99.9"},
           Tenths{100, 100, "100.0"},
           Tenths{static_cast<double>(100.04f), 100, "100.0"},
           Tenths{static_cast<double>(100.06f), 100, "100.1"},
           // Away from the threshold: the nearest tenth.
           Tenths{45.26, 100, "45.3"},
           Tenths{45.24, 100, "45.2"},
           Tenths{-3.26, 100, "-3.3"},
           // A threshold between two tenths.
           Tenths{99.92, 99.93, "99.9"},
           Tenths{99.93, 99.93, "100.0"},
       }) {
    EXPECT_EQ(tenthsOnItsSide(c.value, c.threshold), c.text) << c.value << " / " << c.threshold;
  }
}

}  // namespace
}  // namespace tavrin::platform
