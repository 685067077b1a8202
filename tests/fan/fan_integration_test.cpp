// The engine against the real simulator over the Linux driver seam. Each process must run in
// a network namespace of its own: the simulator's sockets are per namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fan/fan_engine.h"
#include "fan/temperature.h"
#include "os/iokit.h"
#include "simulator.h"

namespace tavrin::fan {
namespace {

using nlohmann::json;

std::string simulatorPath() {
  const char* p = std::getenv("TAVRIN_VSMC");
  return p ? p : "";
}

std::optional<std::string> ctl(const std::string& args) {
  return testing::SimulatorProcess::ctl(simulatorPath(), args);
}

// Key name to its `ctl get` object.
std::map<std::string, json> dump() {
  std::map<std::string, json> keys;
  auto out = ctl("dump");
  EXPECT_TRUE(out.has_value());
  if (!out) return keys;
  for (auto& k : json::parse(*out)) keys[k.at("key").get<std::string>()] = k;
  return keys;
}

float floatOf(const json& key) {
  return key.at("value").get<float>();
}

struct Preset {
  const char* name;
  std::int64_t count;
  const char* modeSuffix;  // of the machine's mode keys
  int fansInDump;
  float hottest;
};

class AgainstSimulator : public ::testing::TestWithParam<Preset> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(simulatorPath().empty()) << "TAVRIN_VSMC names no simulator";
    sim_.emplace(simulatorPath(),
                 std::vector<std::string>{"--preset", GetParam().name, "--frozen"});
    ASSERT_TRUE(sim_->ready()) << sim_->error();
  }
  void TearDown() override { sim_.reset(); }

  std::optional<testing::SimulatorProcess> sim_;
};

TEST_P(AgainstSimulator, CountModeFormReadingsAndHottestSensor_AgreeWithTheDump) {
  const Preset& p = GetParam();
  auto engine = FanEngine::open(platform::systemIOKit());
  ASSERT_TRUE(engine);
  auto keys = dump();

  // Count and mode form, as the dump shows the machine.
  std::int64_t dumpedCount = keys.contains("FNum") ? keys["FNum"].at("value").get<int>() : 0;
  std::string dumpedSuffix = keys.contains("F0md") ? "md" : "Md";
  EXPECT_EQ(engine->count(), dumpedCount);
  EXPECT_EQ(dumpedSuffix, p.modeSuffix);
  EXPECT_EQ(engine->count(), p.count);

  // Every fan the machine has reads as the dump says, counted or not.
  int fans = 0;
  while (keys.contains("F" + std::to_string(fans) + "Ac")) ++fans;
  EXPECT_EQ(fans, p.fansInDump);
  for (int i = 0; i < fans; ++i) {
    SCOPED_TRACE("fan " + std::to_string(i));
    std::string f = "F" + std::to_string(i);
    std::string modeKey = f + p.modeSuffix;
    FanReading r = engine->reading(i);
    EXPECT_EQ(r.index, i);
    EXPECT_EQ(r.actual, floatOf(keys[f + "Ac"]));
    EXPECT_EQ(r.target, floatOf(keys[f + "Tg"]));
    EXPECT_EQ(r.min, floatOf(keys[f + "Mn"]));
    EXPECT_EQ(r.max, floatOf(keys[f + "Mx"]));
    EXPECT_EQ(r.mode, keys[modeKey].at("value").get<int>());
    EXPECT_EQ(engine->minRPM(i), r.min);
    EXPECT_EQ(engine->maxRPM(i), r.max);
  }

  // The hottest sensor among those of the expected size, inside the window.
  float hottest = 0.0f;
  auto consider = [&](std::string_view name, std::uint32_t size) {
    auto it = keys.find(std::string(name));
    if (it == keys.end() || it->second.at("size").get<std::uint32_t>() != size) return;
    float t = floatOf(it->second);
    if (t > 0.0f && t < 150.0f && t > hottest) hottest = t;
  };
  for (auto k : FLT_TEMPS) consider(k, 4);
  for (auto k : IOFT_TEMPS) consider(k, 8);
  EXPECT_EQ(engine->maxTempC(), hottest);
  // The fixed-point sensor of the wrong size is hotter; it must not count.
  EXPECT_EQ(engine->maxTempC(), p.hottest);
}

TEST_P(AgainstSimulator, BoostAndAuto_LandInTheSimulatorsKeys) {
  const Preset& p = GetParam();
  auto engine = FanEngine::open(platform::systemIOKit());
  ASSERT_TRUE(engine);
  const std::string mode = p.modeSuffix;
  auto before = dump();

  // Fan 0 within its limits, the last fan far above its maximum.
  int last = p.fansInDump - 1;
  for (const auto& [fan, rpm] : {std::pair{0, 3000.0f}, std::pair{last, 50000.0f}}) {
    const BoostWrites w = engine->boostWrites(fan, rpm);
    EXPECT_TRUE(w.mode && w.target) << "fan " << fan;
  }
  auto forced = dump();
  std::string f0 = "F0", fl = "F" + std::to_string(last);
  EXPECT_EQ(floatOf(forced[f0 + "Tg"]), 3000.0f);
  EXPECT_EQ(forced[f0 + mode].at("value").get<int>(), 1);
  EXPECT_EQ(floatOf(forced[fl + "Tg"]), floatOf(before[fl + "Mx"]));
  EXPECT_EQ(forced[fl + mode].at("value").get<int>(), 1);
  EXPECT_EQ(engine->reading(0).mode, 1);

  // Only the counted fans go back; with no count, nothing is written.
  for (std::int64_t i = 0; i < engine->count(); ++i) EXPECT_TRUE(engine->auto_(i));
  auto after = dump();
  for (int i = 0; i < p.fansInDump; ++i) {
    SCOPED_TRACE("fan " + std::to_string(i));
    std::string f = "F" + std::to_string(i);
    bool counted = i < engine->count();
    EXPECT_EQ(after[f + mode].at("value").get<int>(),
              counted ? 0 : forced[f + mode].at("value").get<int>());
    EXPECT_EQ(after[f + "Tg"].at("hex"), counted ? json("00000000") : forced[f + "Tg"].at("hex"));
  }
  engine->auto_(0);
  engine->auto_(last);
  auto released = dump();
  for (const std::string& f : {f0, fl}) {
    EXPECT_EQ(released[f + mode].at("value").get<int>(), 0);
    EXPECT_EQ(released[f + "Tg"].at("hex"), "00000000");
  }
}

// The two-fan machine's hottest plausible sensor is TCDX at 45 °C; its TG0V reads 48 at the
// wrong size.
INSTANTIATE_TEST_SUITE_P(Presets, AgainstSimulator,
                         ::testing::Values(Preset{"two-fan", 2, "md", 2, 45.0f},
                                           Preset{"upper-mode-key", 2, "Md", 2, 45.0f},
                                           Preset{"no-fnum", 0, "md", 2, 45.0f},
                                           Preset{"three-fan", 3, "md", 3, 45.0f}),
                         [](const auto& i) {
                           std::string n = i.param.name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace tavrin::fan
