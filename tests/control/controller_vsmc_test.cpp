// A controller over the virtual AppleSMC, through this machine's real driver backend. Run in a
// network namespace of its own: the simulator's sockets are per namespace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "control/fan_controller.h"
#include "controller_fixture.h"
#include "os/iokit.h"
#include "simulator.h"

namespace tavrin::control::test {
namespace {

using nlohmann::json;

std::string vsmcPath;  // from the command line

// Runs one command of the simulator's control tool and parses its output. A failed command is
// recorded without ending the test and gives a null json, so reading a number out of it then
// throws, which GoogleTest reports as a failure too.
json ctl(const std::string& args) {
  auto out = testing::SimulatorProcess::ctl(vsmcPath, args);
  if (!out) ADD_FAILURE() << "ctl " << args << " failed";
  return out ? json::parse(*out) : json();
}

double value(const std::string& key) {
  return ctl("get " + key)["value"].get<double>();
}

// Compared exactly, as doubles: the tests use whole numbers, which a float key holds without
// rounding.
struct Fan {
  double mode, target;
  bool operator==(const Fan&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and prints both fans when an EXPECT_EQ fails.
std::ostream& operator<<(std::ostream& os, const Fan& f) {
  return os << "{mode " << f.mode << ", target " << f.target << "}";
}
// Two separate reads, not one snapshot. They agree because the simulator is frozen and the
// controller writes only when the test calls it or fires its timer.
Fan fan(int i) {
  const std::string f = "F" + std::to_string(i);
  return {value(f + "md"), value(f + "Tg")};
}

TEST(ControllerOverSimulator, WhatReachesTheFans) {
  ASSERT_FALSE(vsmcPath.empty()) << "usage: controller_vsmc_test PATH-TO-tavrin-vsmc";
  // Frozen: keys change only by the controller's writes and by ctl.
  testing::SimulatorProcess sim(vsmcPath, {"--frozen"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  // Fan 0 starts forced at 3000, so the {0, 0} expected after construction can only come from the
  // controller's own writes.
  ctl("set F0md 1");
  ctl("set F0Tg 3000");

  ManualClock clock(100.0);
  // Made without a clock, so only fire() may be used: it runs every held timer regardless of
  // deadlines, and the clock has to be advanced separately.
  ManualTimers timers;
  LogLines logs;
  auto c = openController(platform::systemIOKit(), {clock.fn(), timers.factory(), logs.fn()});
  ASSERT_NE(c, nullptr);
  c->start();
  EXPECT_EQ(c->fanCount(), 2);
  EXPECT_EQ(fan(0), (Fan{0, 0}));  // construction hands every fan back
  EXPECT_EQ(fan(1), (Fan{0, 0}));

  c->set({{0, 2500}, {1, 9000}});
  EXPECT_EQ(fan(0), (Fan{1, 2500}));
  EXPECT_EQ(fan(1), (Fan{1, 6200}));  // clamped to the fan's maximum

  // The request has not changed, yet the next tick must put 2500 back over the 1234.
  ctl("set F0Tg 1234");  // something else moved it
  clock.advance(1.0);
  timers.fire();
  EXPECT_EQ(fan(0), (Fan{1, 2500}));

  // At 100 °C the tick overrides the request: fan 0 leaves its 2500 for 5800, while fan 1 already
  // stands at its maximum.
  ctl("set TCDX 100");
  clock.advance(1.0);
  timers.fire();
  EXPECT_EQ(fan(0), (Fan{1, 5800}));
  EXPECT_EQ(fan(1), (Fan{1, 6200}));
  const json status = json::parse(c->statusJSON(StatusVersion::V2));
  EXPECT_EQ(status["maxTempC"], 100.0);
  EXPECT_EQ(status["controlling"], true);
  EXPECT_EQ(status["overriding"], true);
  EXPECT_EQ(status["fans"][0]["target"], 5800);

  // No new set() is made, so fan 0's return to 2500 shows that the request outlived the override.
  ctl("set TCDX 45");
  clock.advance(1.0);
  timers.fire();
  EXPECT_EQ(fan(0), (Fan{1, 2500}));
  EXPECT_EQ(fan(1), (Fan{1, 6200}));  // its request of 9000, clamped again

  c->shutdownToAuto();
  EXPECT_EQ(fan(0), (Fan{0, 0}));
  EXPECT_EQ(fan(1), (Fan{0, 0}));
  // Counted after the shutdown's own writes. An equal count later proves that the commands and the
  // tick wrote nothing, not even a value already in place, which comparing fan states would miss.
  const auto writes = ctl("stats")["write"].get<int>();
  c->set({{0, 3000}});
  c->heartbeat();
  timers.fire();
  EXPECT_EQ(ctl("stats")["write"].get<int>(), writes);
  EXPECT_EQ(fan(0), (Fan{0, 0}));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{}) << "the override is the status's to say";
}

// Comparing whole sets of names catches an extra member as well as a lacking one, whatever their
// order.
std::set<std::string> keysOf(const json& object) {
  std::set<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.insert(k);
  return keys;
}

TEST(ControllerOverSimulator, EveryPreset_GetsTheMembersOfEachVersionAndItsMachineFacts) {
  ASSERT_FALSE(vsmcPath.empty()) << "usage: controller_vsmc_test PATH-TO-tavrin-vsmc";
  const struct {
    const char* preset;
    std::size_t fans;
    json machine;
  } cases[] = {
      {"two-fan", 2, json::parse(R"({"modeKey":"F%dmd","ftst":false})")},
      {"one-fan", 1, json::parse(R"({"modeKey":"F%dmd","ftst":false})")},
      {"three-fan", 3, json::parse(R"({"modeKey":"F%dmd","ftst":false})")},
      {"upper-mode-key", 2, json::parse(R"({"modeKey":"F%dMd","ftst":false})")},
      {"protected", 2, json::parse(R"({"modeKey":"F%dMd","ftst":true})")},
      {"locked", 2, json::parse(R"({"modeKey":"F%dmd","ftst":false})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    // Lives for one round of the loop, so each preset's simulator is gone before the next one
    // starts. The controller is declared last and thus destroyed first, before the clock, timers
    // and log that its callbacks point into.
    testing::SimulatorProcess sim(vsmcPath, {"--frozen", "--preset", c.preset});
    ASSERT_TRUE(sim.ready()) << sim.error();
    ManualClock clock(100.0);
    ManualTimers timers;
    LogLines logs;
    // Hides the function ctl() for the rest of the loop body.
    auto ctl = openController(platform::systemIOKit(), {clock.fn(), timers.factory(), logs.fn()});
    ASSERT_NE(ctl, nullptr);
    // Without an argument the status is version 1. Version 2 keeps all of its members and adds
    // four, plus "error" for each fan.
    const json v1 = json::parse(ctl->statusJSON());
    EXPECT_EQ(keysOf(v1), (std::set<std::string>{"fans", "maxTempC", "controlling", "root",
                                                 "helper", "version"}));
    EXPECT_EQ(v1["version"], 1);
    ASSERT_EQ(v1["fans"].size(), c.fans);
    for (const json& f : v1["fans"])
      EXPECT_EQ(keysOf(f),
                (std::set<std::string>{"index", "actual", "target", "min", "max", "mode"}));
    const json v2 = json::parse(ctl->statusJSON(StatusVersion::V2));
    EXPECT_EQ(keysOf(v2),
              (std::set<std::string>{"fans", "maxTempC", "controlling", "root", "helper", "version",
                                     "machine", "daemonVersion", "endedBy", "overriding"}));
    EXPECT_EQ(v2["version"], 2);
    EXPECT_EQ(v2["machine"], c.machine);
    ASSERT_EQ(v2["fans"].size(), c.fans);
    for (const json& f : v2["fans"])
      EXPECT_EQ(keysOf(f), (std::set<std::string>{"index", "actual", "target", "min", "max", "mode",
                                                  "error"}));
    ctl->shutdownToAuto();
  }
}

}  // namespace
}  // namespace tavrin::control::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already removed its own flags from argv, so the path is argv[1] even when a
  // filter is given.
  if (argc > 1) tavrin::control::test::vsmcPath = argv[1];
  return RUN_ALL_TESTS();
}
