// The presets on the simulated Mac's thermal model, driven as the daemon and the client drive
// it (a poll every 2 s), in simulated time: quiet stays clear of the daemon's 100 °C override
// under full load, and cool keeps the peak below the firmware's own curve.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "curve.h"
#include "machine.h"

namespace tavrin::cli {
namespace {

using vsmc::Machine;

double floatKey(const Machine& m, const std::string& name) {
  const vsmc::Key* k = m.find(name);
  std::uint32_t bits = 0;
  std::memcpy(&bits, k->bytes.data(), 4);  // little-endian, as the machine stores it
  return std::bit_cast<float>(bits);
}

void write(Machine& m, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  m.write(*m.find(vsmc::keyCode(name)), bytes.data());
}

void force(Machine& m, std::size_t fan, std::optional<double> rpm) {
  const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(rpm.value_or(0)));
  std::vector<std::uint8_t> target(4);
  std::memcpy(target.data(), &bits, 4);
  write(m, smc::fanKey(fan, "Tg"), target);
  write(m, smc::fanKey(fan, "md"), {static_cast<std::uint8_t>(rpm ? 1 : 0)});
}

struct Outcome {
  double peakC = 0;
  double fullLoadC = 0;  // at the end of the full load
};

// 60 s idle, 180 s at full load, 60 s idle, in the model's 0.1 s steps; no curve: automatic.
Outcome run(std::optional<std::string_view> preset) {
  Machine m = *Machine::preset("two-fan", 0.0, 1);
  std::optional<CurveFollower> follower;
  if (preset) {
    const std::vector<std::string_view> name = {*preset};
    follower.emplace(std::get<Curve>(parseCurve(name)), Quietness{});
  }
  Outcome r;
  for (int tick = 0; tick < 3000; ++tick) {
    m.setLoad(tick >= 600 && tick < 2400 ? 1.0 : 0.0);
    if (follower && tick % 20 == 0) {
      std::vector<FanNow> fans;
      for (std::size_t i = 0; i < m.fanCount(); ++i) {
        fans.push_back({{floatKey(m, smc::fanKey(i, "Mn")), floatKey(m, smc::fanKey(i, "Mx"))},
                        floatKey(m, smc::fanKey(i, "Ac"))});
      }
      const CurveChoice c = follower->follow(floatKey(m, "TCDX"), fans, 2.0);
      if (c.changed) {
        for (std::size_t i = 0; i < c.speeds.size(); ++i) force(m, i, c.speeds[i]);
      }
    }
    m.step(0.1);
    r.peakC = std::max(r.peakC, floatKey(m, "TCDX"));
    if (tick == 2399) r.fullLoadC = floatKey(m, "TCDX");
  }
  return r;
}

TEST(CurvePresetsOnTheModel, QuietStaysClearOfTheOverrideAndCoolBeatsTheFirmwaresPeak) {
  const Outcome automatic = run(std::nullopt);
  const Outcome quiet = run("quiet");
  const Outcome balanced = run("balanced");
  const Outcome cool = run("cool");
  EXPECT_LT(quiet.peakC, 95.0);  // with room for a warmer room than the model's 25 °C
  EXPECT_GT(quiet.fullLoadC, automatic.fullLoadC);  // quiet is slower than the firmware
  EXPECT_LT(balanced.peakC, 95.0);
  EXPECT_LT(cool.peakC, automatic.peakC - 1.0);
  RecordProperty("peaks", testing::PrintToString(std::vector<double>{automatic.peakC, quiet.peakC,
                                                                     balanced.peakC, cool.peakC}));
}

}  // namespace
}  // namespace tavrin::cli
