/*
 * Checks the simulated machine: the keys a preset publishes, which names count as read-only, and
 * how temperatures, fan speeds and firmware targets develop. Tests change a key by putting back an
 * edited copy, advance the machine with step, and read the keys again. Time passes in those calls
 * alone, so 300 s of heating need no real waiting. The Physics fixture makes a new two-fan machine
 * for each of its tests, so no heat or fan mode carries over from one to the next.
 */
#include "machine.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::vsmc {
namespace {

// Reads the first four bytes, as 16.16 fixed point for TYPE_IOFT and as the bits of a float
// otherwise: fixed-point bits of 3309568 divided by 65536 give 50.5. A missing key records a
// failure and yields -1, and the calling test goes on with that value.
float floatOf(const Machine& m, std::string_view name) {
  const Key* k = m.find(name);
  EXPECT_NE(k, nullptr) << name;
  if (k == nullptr) return -1;
  std::uint32_t bits = 0;
  std::memcpy(&bits, k->bytes.data(), 4);
  if (k->type == TYPE_IOFT) return static_cast<float>(bits / 65536.0);
  return std::bit_cast<float>(bits);
}

// The key must exist, since the result of find is dereferenced at once. A copy is edited and put
// back because find gives a const pointer; type and size stay as they were.
void setFloat(Machine& m, std::string_view name, float v) {
  Key k = *m.find(name);
  std::memcpy(k.bytes.data(), &v, 4);
  m.put(k);
}

void setByte(Machine& m, std::string_view name, std::uint8_t v) {
  Key k = *m.find(name);
  k.bytes[0] = v;
  m.put(k);
}

std::string fanPrefix(int i) {
  std::string f("F");
  f += std::to_string(i);
  return f;
}

struct PresetCase {
  std::string name;
  std::optional<int> fnum;  // absent: no FNum key
  int fans;
  std::string modeSuffix;
  int startMode = 0;  // 0 automatic, 3 the thermal service's
};

class Presets : public ::testing::TestWithParam<PresetCase> {};

TEST_P(Presets, DescribeTheirMachine) {
  const PresetCase& c = GetParam();
  auto m = Machine::preset(c.name);
  ASSERT_TRUE(m);
  const Key* fnum = m->find("FNum");
  if (c.fnum) {
    ASSERT_NE(fnum, nullptr);
    EXPECT_EQ(fnum->type, TYPE_UI8);
    EXPECT_EQ(fnum->size, 1u);
    EXPECT_EQ(fnum->bytes[0], *c.fnum);
  } else {
    EXPECT_EQ(fnum, nullptr);
  }
  // A machine spells its mode key one way, so the other spelling must be absent for every index
  // checked.
  std::string other = c.modeSuffix == "md" ? "Md" : "md";
  // Runs one index past the last fan: with two fans F2 must have no keys, and with none F0 must
  // have none.
  for (int i = 0; i < c.fans + 1; ++i) {
    std::string f = fanPrefix(i);
    bool present = i < c.fans;
    const Key* mode = m->find(f + c.modeSuffix);
    EXPECT_EQ(mode != nullptr, present) << f;
    EXPECT_EQ(m->find(f + other), nullptr) << f;
    for (const char* s : {"Ac", "Tg", "Mn", "Mx"}) {
      const Key* k = m->find(f + s);
      // Ends the test on a mismatch, because the checks below dereference k.
      ASSERT_EQ(k != nullptr, present) << f << s;
      if (present) {
        EXPECT_EQ(k->type, TYPE_FLT);
        EXPECT_EQ(k->size, 4u);
      }
    }
    if (present) {
      EXPECT_EQ(mode->bytes[0], c.startMode) << "starts automatic";
      EXPECT_GE(floatOf(*m, f + "Mn"), 1000);
      EXPECT_LE(floatOf(*m, f + "Mn"), 1500);
      EXPECT_GE(floatOf(*m, f + "Mx"), 5500);
      EXPECT_LE(floatOf(*m, f + "Mx"), 6500);
    }
  }
  if (c.fans >= 2) {
    EXPECT_NE(floatOf(*m, "F0Mn"), floatOf(*m, "F1Mn"));
    EXPECT_NE(floatOf(*m, "F0Mx"), floatOf(*m, "F1Mx"));
  }
  // Sensors like a real machine: one missing, one of an unexpected size.
  EXPECT_EQ(m->find("TCMb"), nullptr);
  for (const char* s : {"TCDX", "TCHP", "Tp01", "Tp05", "Tp09", "TPDX", "TB0T"}) {
    ASSERT_NE(m->find(s), nullptr) << s;
    EXPECT_EQ(m->find(s)->type, TYPE_FLT);
    EXPECT_EQ(m->find(s)->size, 4u);
  }
  for (const char* s : {"TG0B", "TG0H"}) {
    ASSERT_NE(m->find(s), nullptr) << s;
    EXPECT_EQ(m->find(s)->type, TYPE_IOFT);
    EXPECT_EQ(m->find(s)->size, 8u);
  }
  // Same prefix as the 8-byte sensors above but 4 bytes long, so a size cannot be told from the
  // name.
  ASSERT_NE(m->find("TG0V"), nullptr);
  EXPECT_EQ(m->find("TG0V")->size, 4u);
}

INSTANTIATE_TEST_SUITE_P(
    All, Presets,
    ::testing::Values(PresetCase{"two-fan", 2, 2, "md"}, PresetCase{"one-fan", 1, 1, "md"},
                      PresetCase{"three-fan", 3, 3, "md"}, PresetCase{"upper-mode-key", 2, 2, "Md"},
                      PresetCase{"no-fans", 0, 0, "md"},
                      PresetCase{"no-fnum", std::nullopt, 2, "md"},
                      PresetCase{"protected", 2, 2, "Md", 3}, PresetCase{"locked", 2, 2, "md"}),
    [](const auto& param) {
      // GoogleTest takes letters, digits and underscores in a parameter's name, so two-fan becomes
      // twofan.
      std::string n = param.param.name;
      std::erase(n, '-');
      return n;
    });

// The count equals the eight cases listed above; a ninth preset fails here until the number is
// raised, and needs a PresetCase to be covered.
TEST(Presets, UnknownNameGivesNothing) {
  EXPECT_FALSE(Machine::preset("four-fan"));
  EXPECT_EQ(Machine::presetNames().size(), 8u);
}

// Names are judged without a machine. A fan key needs digits between the F and its suffix: F12Ac
// is read-only, FAc and FxAc are not.
TEST(KeyAccess, ReadOnlyKeysAreTheFanCountMeasurementsAndSensors) {
  for (const char* k : {"FNum", "F0Ac", "F1Mn", "F2Mx", "F12Ac", "TCDX", "TG0V", "Tzzz"})
    EXPECT_TRUE(readOnlyKey(k)) << k;
  for (const char* k : {"F0Tg", "F0md", "F1Md", "FAc", "FxAc", "Zzzz", "F0Sf"})
    EXPECT_FALSE(readOnlyKey(k)) << k;
}

// Drives the model in steps of 0.1 s, as the server does.
class Physics : public ::testing::Test {
 protected:
  Machine m = *Machine::preset("two-fan");
  // Rounds to whole steps, so run(0.1) is one step and run(120) is 1200, and returns the die
  // temperature after the last one.
  double run(double seconds) {
    for (long i = 0; i < std::lround(seconds * 10); ++i) m.step(0.1);
    return m.dieTemp();
  }
  // Mode and target are both written before the next step, so the firmware gets no turn in
  // between. The md suffix is the two-fan preset's.
  void force(float rpm) {
    for (int i = 0; i < 2; ++i) {
      std::string f = fanPrefix(i);
      setByte(m, f + "md", 1);
      setFloat(m, f + "Tg", rpm);
    }
  }
};

TEST_F(Physics, ForcedLowSpeedUnderFullLoadPasses100WithinAMinute) {
  run(120);  // settle at the default load under the firmware
  m.setLoad(1.0);
  force(0);
  // Simulated seconds until 100 degrees. The loop's limit of 120 makes a machine that stays cooler
  // fail the check below instead of looping forever.
  double seconds = 0;
  while (floatOf(m, "TCDX") < 100.0f && seconds < 120) seconds += 0.1, run(0.1);
  EXPECT_LT(seconds, 60.0);
  EXPECT_GT(seconds, 5.0) << "heats up gradually";
}

TEST_F(Physics, FullSpeedCoolsAnOverheatedMachine) {
  m.setLoad(1.0);
  force(0);
  run(120);
  ASSERT_GT(floatOf(m, "TCDX"), 110.0f);
  force(7000);  // beyond the maximum: the fans spin at their maximum
  run(60);
  EXPECT_LT(floatOf(m, "TCDX"), 95.0f);
  EXPECT_NEAR(floatOf(m, "F0Ac"), 5800, 20);
  EXPECT_NEAR(floatOf(m, "F1Ac"), 6200, 20);
}

TEST_F(Physics, ActualSpeedFollowsTheTargetAtABoundedRate) {
  force(4200);
  run(1.0);
  // The figures fit fans that start near 1200 and 1300 RPM and gain about 1000 RPM per second; the
  // 4 s that follow are more than the remaining 2000 RPM need.
  EXPECT_NEAR(floatOf(m, "F0Ac"), 2200, 30);
  EXPECT_NEAR(floatOf(m, "F1Ac"), 2300, 30);
  run(4.0);
  EXPECT_NEAR(floatOf(m, "F0Ac"), 4200, 30);
  EXPECT_NE(floatOf(m, "F0Ac"), 4200.0f) << "a little noise";
  EXPECT_EQ(floatOf(m, "F0Tg"), 4200.0f) << "a forced target stays as written";
}

TEST_F(Physics, FirmwareMovesTargetsAlongTheCurveBetweenTheLimits) {
  m.setLoad(0.0);
  run(300);
  EXPECT_EQ(floatOf(m, "F0Tg"), 1200.0f) << "a cool machine idles at the minimum";
  m.setLoad(1.0);
  run(300);
  float t0 = floatOf(m, "F0Tg"), t1 = floatOf(m, "F1Tg");
  EXPECT_GT(t0, 3000.0f);
  EXPECT_LE(t0, 5800.0f);
  EXPECT_GT(t1, t0) << "the second fan has the higher limits";
  EXPECT_LT(floatOf(m, "TCDX"), 100.0f) << "the firmware copes with full load";
  m.setLoad(0.3);
  run(300);
  EXPECT_LT(floatOf(m, "F0Tg"), t0);
}

TEST_F(Physics, ModeZeroHandsAForcedFanBackToTheFirmware) {
  m.setLoad(1.0);
  run(300);
  float firmware = floatOf(m, "F0Tg");
  force(1200);
  run(1);
  // Clears the forced target first, so the value read after one step must have come from the
  // firmware. The wide tolerance allows for the temperature having moved during the second at 1200
  // RPM.
  setFloat(m, "F0Tg", 0);
  setByte(m, "F0md", 0);
  run(0.1);
  EXPECT_NEAR(floatOf(m, "F0Tg"), firmware, 300);
}

TEST_F(Physics, AsleepTheMachineMakesNoHeatAndCoolsTowardTheAmbient) {
  m.setLoad(1.0);
  const double awake = run(120);
  m.setAsleep(true);
  const double asleep = run(120);
  EXPECT_LT(asleep, awake - 20.0);
  // Spelled out in full because plain Physics names the fixture here; qualified lookup finds the
  // class declared directly in the namespace before one in its unnamed namespace.
  EXPECT_GT(asleep, ::tavrin::vsmc::Physics::AMBIENT_C);
  m.setAsleep(false);
  EXPECT_GT(run(120), asleep + 20.0) << "awake, the load heats it again";
}

TEST_F(Physics, SensorsKeepTheirSizesAndStayPlausible) {
  run(30);
  EXPECT_EQ(m.find("TG0B")->size, 8u);
  EXPECT_EQ(m.find("TG0V")->size, 4u);
  for (const char* s : {"TCDX", "TCHP", "Tp01", "TB0T", "TG0B", "TG0H"}) {
    EXPECT_GT(floatOf(m, s), 25.0f) << s;
    EXPECT_LT(floatOf(m, s), 100.0f) << s;
  }
  EXPECT_LT(floatOf(m, "TB0T"), floatOf(m, "TCDX")) << "the battery runs cooler";
}

TEST_F(Physics, RemovedKeysStayRemoved) {
  ASSERT_TRUE(m.remove("TCDX"));
  ASSERT_TRUE(m.remove("F1Ac"));
  // Fifty steps that update sensors and fan speeds must not bring a removed key back.
  run(5);
  EXPECT_EQ(m.find("TCDX"), nullptr);
  EXPECT_EQ(m.find("F1Ac"), nullptr);
}

TEST(MachineWithoutFans, HeatsUpWithoutFailing) {
  Machine m = *Machine::preset("no-fans");
  for (int i = 0; i < 3000; ++i) m.step(0.1);
  EXPECT_GT(m.dieTemp(), 60.0);
  EXPECT_LT(m.dieTemp(), 150.0);
}

}  // namespace
}  // namespace tavrin::vsmc
