/*
 * Checks which sensor readings FanEngine counts when it looks for the hottest one, and which
 * driver calls it makes on the way. The tests fill a FakeDriver with keys, open an engine on it
 * and compare maxTempC with an exact value; zero is the answer when no sensor counts. Where every
 * case needs a clean set of sensors, a test builds a driver of its own instead of using the
 * fixture's.
 */
#include "fan/temperature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "fan/fan_engine.h"

namespace tavrin::fan {
namespace {

using smc::Bytes;
using testing::FakeDriver;

// 16.16 fixed point as the sensors hold it: 4 value bytes in an 8-byte key.
Bytes fixedPoint(double celsius) {
  // Whole degrees land in the high 16 bits and the fraction in the low 16: 45.5 becomes 2981888,
  // or 0x002D8000, stored as 00 80 2D 00. The input must be at least 0 and below 65536, or the
  // cast has no defined result.
  auto w = static_cast<std::uint32_t>(celsius * 65536.0);
  return {static_cast<std::uint8_t>(w),
          static_cast<std::uint8_t>(w >> 8),
          static_cast<std::uint8_t>(w >> 16),
          static_cast<std::uint8_t>(w >> 24),
          0,
          0,
          0,
          0};
}

// Float sensors come first, then the fixed-point ones, which is the order the traces are compared
// in. An index below FLT_TEMPS.size() therefore names a float sensor.
std::vector<std::string> allSensorKeys() {
  std::vector<std::string> keys(FLT_TEMPS.begin(), FLT_TEMPS.end());
  keys.insert(keys.end(), IOFT_TEMPS.begin(), IOFT_TEMPS.end());
  return keys;
}

class MaxTempTest : public ::testing::Test {
 protected:
  MaxTempTest() { drv.setByte("FNum", 1); }

  // Opens a new engine on every call and drops the calls made while opening, so the trace holds
  // only those of the reading. The check on the engine is not fatal because ASSERT macros need a
  // function that returns void.
  float maxTemp() {
    auto e = FanEngine::open(drv.iokit());
    EXPECT_TRUE(e);
    drv.clearCalls();
    return e->maxTempC();
  }

  FakeDriver drv;
};

// ElementsAre compares position by position, so a reordered list fails too. The ceiling is no cap
// on readings: a later test gets 120 back unchanged.
TEST(TemperatureConstants, HoldTheSensorListsAndTheCeiling) {
  EXPECT_THAT(allSensorKeys(),
              ::testing::ElementsAre("TCDX", "TCHP", "TCMb", "Tp01", "Tp05", "Tp09", "TPDX", "TB0T",
                                     "TG0B", "TG0H", "TG0V"));
  EXPECT_EQ(TEMP_CEILING_C, 100.0f);
}

TEST_F(MaxTempTest, NoSensorReadable_IsZeroAfterAskingForAllElevenInOrder) {
  EXPECT_EQ(maxTemp(), 0.0f);
  std::vector<std::string> expected;
  // A missing key shows call 9 alone; the next test shows call 5 following it for keys that are
  // there.
  for (auto& k : allSensorKeys()) expected.push_back(k + ":9");
  EXPECT_EQ(drv.trace(), expected);
}

TEST_F(MaxTempTest, EveryCall_ReadsEveryKey_EvenAfterAHotOne) {
  for (auto& k : FLT_TEMPS) drv.setFloat(std::string(k), 40.0f);
  for (auto& k : IOFT_TEMPS) drv.setKey(std::string(k), fixedPoint(40.0));
  // TCDX is the first key asked for, so a search that stopped at a hot sensor would leave a short
  // trace.
  drv.setFloat("TCDX", 120.0f);
  auto e = FanEngine::open(drv.iokit());
  ASSERT_TRUE(e);
  // The second pass uses the same engine and must repeat every call, so no reading is carried
  // over.
  for (int call = 0; call < 2; ++call) {
    drv.clearCalls();
    EXPECT_EQ(e->maxTempC(), 120.0f);
    std::vector<std::string> expected;
    for (auto& k : allSensorKeys()) {
      expected.push_back(k + ":9");
      expected.push_back(k + ":5");
    }
    EXPECT_EQ(drv.trace(), expected);
  }
}

TEST_F(MaxTempTest, EachSensorCountsOnItsOwn) {
  auto keys = allSensorKeys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    FakeDriver d;
    // Steps of 5.25 are exact in both encodings and give each sensor its own value inside the
    // window: the ninth key, TG0B, gets 30 + 8 * 5.25 = 72.
    float t = 30.0f + static_cast<float>(i) * 5.25f;
    if (i < FLT_TEMPS.size())
      d.setFloat(keys[i], t);
    else
      d.setKey(keys[i], fixedPoint(t));
    auto e = FanEngine::open(d.iokit());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->maxTempC(), t);
  }
}

TEST_F(MaxTempTest, PlausibleWindowIsOpenAtZeroAnd150) {
  struct Case {
    float value;
    // When false, the expected reading is 0, so the NaN case never compares NaN with itself.
    bool counts;
  };
  const Case cases[] = {
      {149.9f, true},
      {0.001f, true},
      {std::numeric_limits<float>::denorm_min(), true},
      {std::nextafter(150.0f, 0.0f), true},
      {150.0f, false},
      {150.1f, false},
      {0.0f, false},
      {-0.0f, false},
      {-12.0f, false},
      {-1.0f, false},
      {std::numeric_limits<float>::infinity(), false},
      {-std::numeric_limits<float>::infinity(), false},
      {std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The same value as a float sensor and, where it can be, as a fixed-point one.
    drv.setFloat("Tp05", c.value);
    EXPECT_EQ(maxTemp(), c.counts ? c.value : 0.0f);
    drv.removeKey("Tp05");
  }
  // Fixed point cannot go below zero, but it can reach far above the window.
  for (double v : {150.0, 200.5, 65535.0}) {
    SCOPED_TRACE(v);
    drv.setKey("TG0H", fixedPoint(v));
    EXPECT_EQ(maxTemp(), 0.0f);
  }
  drv.setKey("TG0H", fixedPoint(0.0));
  EXPECT_EQ(maxTemp(), 0.0f);
  drv.setKey("TG0H", fixedPoint(149.5));
  EXPECT_EQ(maxTemp(), 149.5f);
}

TEST_F(MaxTempTest, SizeDecidesWhetherASensorCounts) {
  const Bytes float45{0x00, 0x00, 0x34, 0x42};  // 45.0
  const Bytes fixed45_5{0x00, 0x80, 0x2D, 0x00, 0x00, 0x00, 0x00, 0x00};
  struct Case {
    const char* name;
    const char* key;
    Bytes bytes;
    // Given apart from the bytes, so a key can claim size 16 while only 8 bytes are supplied.
    std::uint32_t size;
    float expected;
  };
  const Case cases[] = {
      {"float of size 4", "TCHP", float45, 4, 45.0f},
      {"float of size 8", "TCHP", {0x00, 0x00, 0x34, 0x42, 0, 0, 0, 0}, 8, 0.0f},
      {"float of size 2", "TCHP", {0x34, 0x42}, 2, 0.0f},
      {"float of size 5", "TCHP", {0x00, 0x00, 0x34, 0x42, 0}, 5, 0.0f},
      {"fixed point of size 8", "TG0B", fixed45_5, 8, 45.5f},
      {"fixed point of size 4", "TG0B", {0x00, 0x80, 0x2D, 0x00}, 4, 0.0f},
      {"fixed point of size 16", "TG0B", fixed45_5, 16, 0.0f},
      // The trailing four bytes of a fixed-point key are not part of the value.
      {"fixed point, tail ignored",
       "TG0V",
       {0x00, 0x80, 0x2D, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
       8,
       45.5f},
      // Float bytes in a fixed-point key are decoded as fixed point: 0x42340000 is 16948.0.
      {"float bytes in a fixed-point key", "TG0V", {0x00, 0x00, 0x34, 0x42, 0, 0, 0, 0}, 8, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDriver d;
    d.setKey(c.key, c.bytes, c.size);
    auto e = FanEngine::open(d.iokit());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->maxTempC(), c.expected);
  }
}

TEST_F(MaxTempTest, HottestPlausibleSensorWins) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, float>> floats;
    std::vector<std::pair<const char*, double>> fixed;
    float expected;
  };
  const Case cases[] = {
      {"float beats fixed point", {{"TCDX", 41.0f}, {"TB0T", 63.5f}}, {{"TG0H", 52.25}}, 63.5f},
      {"fixed point beats floats", {{"TCDX", 41.0f}, {"Tp09", 63.5f}}, {{"TG0V", 88.25}}, 88.25f},
      {"first float hottest", {{"TCDX", 99.0f}, {"TCMb", 98.0f}, {"TPDX", 97.0f}}, {}, 99.0f},
      // A broken sensor above the window must not mask the real ones.
      {"implausible hotter one skipped",
       {{"TCHP", 70.0f}, {"Tp01", 180.0f}},
       {{"TG0B", 200.0}},
       70.0f},
      {"ties", {{"Tp01", 55.5f}, {"Tp05", 55.5f}}, {{"TG0B", 55.5}}, 55.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDriver d;
    for (auto& [k, v] : c.floats) d.setFloat(k, v);
    for (auto& [k, v] : c.fixed) d.setKey(k, fixedPoint(v));
    auto e = FanEngine::open(d.iokit());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->maxTempC(), c.expected);
  }
}

TEST_F(MaxTempTest, FailingSensorsAreSkipped_TheRestStillCount) {
  drv.setFloat("TCDX", 95.0f);
  drv.setFloat("TCHP", 60.0f);
  drv.setKey("TG0B", fixedPoint(90.0));
  drv.setKey("TG0H", fixedPoint(50.0));
  // Both failing sensors are hotter than the working ones, so a leaked value would show as 95 or
  // 90 instead of 60. TCDX fails at call 5, TG0B already at call 9.
  drv.failCall("TCDX", 5, platform::kIOReturnError);
  drv.failCall("TG0B", 9, platform::kIOReturnError);
  EXPECT_EQ(maxTemp(), 60.0f);
}

}  // namespace
}  // namespace tavrin::fan
