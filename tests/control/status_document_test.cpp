/*
 * Checks the daemon's status document on two levels: built from a StatusInput filled in by hand,
 * and asked of a running controller over the fake driver. The first level fixes how values, names,
 * member order and error texts are written; the second fixes which driver calls a status costs and
 * what it says in the listed states. Both use expectMembersOf(), so a member added to or dropped
 * from a version fails on both levels. Where no version is passed, version 1 is meant.
 */
#include "control/status_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/version.h"
#include "controller_fixture.h"
#include "smc/smc_param.h"

namespace tavrin::control::test {
namespace {

using nlohmann::json;
using ::testing::UnorderedElementsAre;

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
// -2^63 is a power of two, so a float holds it exactly; it is the lowest speed that still
// converts.
constexpr std::int64_t INT64_LOWEST = std::numeric_limits<std::int64_t>::min();

// -0.5 becomes 0, so a slightly negative reading does not pass for a missing one. A reading of
// -1.0 and an unusable one are written alike.
TEST(SpeedValue, TruncatesTowardZeroAndWritesMinusOneWithoutAnIntegerValue) {
  // The largest float below 2^63, which is 2^63 - 2^39. The next float up is 2^63 itself, one more
  // than std::int64_t can hold, so it has to become -1: converting it would be undefined
  // behaviour.
  const float belowTwo63 = std::nextafter(9223372036854775808.0f, 0.0f);
  const struct {
    float rpm;
    std::int64_t written;
  } cases[] = {
      {1234.9f, 1234},
      {-0.5f, 0},
      {-1.0f, -1},
      {0.0f, 0},
      {-1234.9f, -1234},
      {-9223372036854775808.0f, INT64_LOWEST},
      {belowTwo63, static_cast<std::int64_t>(belowTwo63)},
      {9223372036854775808.0f, -1},
      {1e30f, -1},
      {-1e30f, -1},
      {INF, -1},
      {-INF, -1},
      {NaN, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(speedValue(c.rpm), c.written) << c.rpm;
}

// Mode 2 is known but has only "?" for a name, which is not the "unknown" of 4, 255 and -1.
TEST(ModeName, NamesTheFourKnownModesAndNothingElse) {
  const struct {
    std::int64_t mode;
    const char* name;
  } cases[] = {{0, "auto"},    {1, "manual"},    {2, "?"},       {3, "system"},
               {4, "unknown"}, {255, "unknown"}, {-1, "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(modeName(c.mode), c.name) << c.mode;
}

// Cuts the number out of the raw text instead of parsing it, since a parser would hide how many
// digits were written.
std::string maxTempText(float celsius) {
  StatusInput in;
  in.maxTempC = celsius;
  in.root = true;
  const std::string doc = statusDocument(in);
  const auto at = doc.find("\"maxTempC\":");
  // EXPECT, because ASSERT can be used only in a function that returns void.
  EXPECT_NE(at, std::string::npos) << doc;
  // 11 is the length of the member's name with its quotes and colon; the value runs to the next
  // comma or closing brace.
  const auto from = at + 11;
  return doc.substr(from, doc.find_first_of(",}", from) - from);
}

// 45.25 is exact in binary and so a true tie, rounded up to 45.3. 149.96 carries over to 150.0,
// and a whole number keeps its ".0". Widened to a double, 45.3f would be written
// 45.29999923706055.
TEST(StatusDocument, MaxTempIsOneDecimalInSinglePrecisionWrittenShortest) {
  const struct {
    float celsius;
    const char* text;
  } cases[] = {{45.25f, "45.3"}, {45.24f, "45.2"},  {45.3f, "45.3"},    {63.5f, "63.5"},
               {0.0f, "0.0"},    {100.0f, "100.0"}, {149.96f, "150.0"}, {0.04f, "0.0"}};
  for (const auto& c : cases) EXPECT_EQ(maxTempText(c.celsius), c.text) << c.celsius;
}

TEST(StatusDocument, EveryTenthReadsBackAsItsSinglePrecisionValue) {
  // Covers 0.0 to 149.9. The value is rounded here and again inside the document, so rounding a
  // rounded value must not move it.
  for (int k = 0; k < 1500; ++k) {
    const float rounded = roundToTenth(static_cast<float>(k) / 10.0f);
    const std::string text = maxTempText(rounded);
    ASSERT_EQ(std::stof(text), rounded) << text;
    ASSERT_LE(text.size(), 5u) << text;  // "149.9" at most: no widened digits
  }
}

// The readings show the conversions at work: 1234.9 is written 1234, 45.25 as 45.3 and mode 1 as
// "manual". endedBy stays unset, as for a session in progress, and version 2 writes it as null.
StatusInput oneForcedFan() {
  StatusInput in;
  in.fans = {{fan::FanReading{0, 1234.9f, 2500.0f, 1200.0f, 6000.0f, 1}, std::nullopt}};
  in.maxTempC = 45.25f;
  in.controlling = true;
  in.root = false;
  in.machine = {"F%dMd", true};
  return in;
}

// Version 1 is closed: a new member belongs in the version 2 sets below, not here.
const std::set<std::string> V1_MEMBERS{"fans", "maxTempC", "controlling",
                                       "root", "helper",   "version"};
const std::set<std::string> V1_FAN{"index", "actual", "target", "min", "max", "mode"};
const std::set<std::string> V2_MEMBERS{"fans",    "maxTempC",  "controlling", "root",
                                       "helper",  "version",   "machine",     "daemonVersion",
                                       "endedBy", "overriding"};
const std::set<std::string> V2_FAN{"index", "actual", "target", "min", "max", "mode", "error"};

std::set<std::string> keysOf(const json& object) {
  std::set<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.insert(k);
  return keys;
}

// Exactly the members of the version: nothing added to version 1, in any state.
void expectMembersOf(StatusVersion version, const json& doc) {
  const bool v2 = version == StatusVersion::V2;
  EXPECT_EQ(keysOf(doc), v2 ? V2_MEMBERS : V1_MEMBERS) << doc;
  EXPECT_EQ(doc["version"], v2 ? 2 : 1);
  // Needed besides the comparison above, because nlohmann compares numbers by value and would
  // accept 1.0 as 1.
  EXPECT_TRUE(doc["version"].is_number_integer());
  for (const json& fan : doc["fans"]) EXPECT_EQ(keysOf(fan), v2 ? V2_FAN : V1_FAN) << fan;
}

TEST(StatusDocument, Version1HasExactlyItsSixMembersAndSixPerFan) {
  StatusInput in = oneForcedFan();
  // Version 1 does not tell the error, the override or the end. Setting all three makes a leak
  // show up as an extra member.
  in.fans[0].error = "F0Md write refused: not privileged (0xe00002c1)";
  in.overriding = true;
  in.endedBy = EndReason::Sleep;
  const json doc = json::parse(statusDocument(in));
  expectMembersOf(StatusVersion::V1, doc);
  EXPECT_EQ(doc["controlling"], true);
  EXPECT_EQ(doc["root"], false);
  EXPECT_EQ(doc["helper"], "tavrin-fan");
  EXPECT_EQ(doc["fans"][0], json::parse(R"({"index":0,"actual":1234,"target":2500,"min":1200,
                                            "max":6000,"mode":"manual"})"));
}

TEST(StatusDocument, Version2AddsTheMachineTheReleaseTheEndTheOverrideAndEachFansError) {
  const json doc = json::parse(statusDocument(oneForcedFan(), StatusVersion::V2));
  expectMembersOf(StatusVersion::V2, doc);
  EXPECT_EQ(doc["daemonVersion"], std::string(platform::RELEASE_VERSION));
  EXPECT_EQ(doc["endedBy"], nullptr) << "in control";
  EXPECT_EQ(doc["overriding"], false);
  EXPECT_EQ(doc["machine"], json::parse(R"({"modeKey":"F%dMd","ftst":true})"));
  ASSERT_EQ(doc["fans"].size(), 1u);
  EXPECT_EQ(doc["fans"][0], json::parse(R"({"index":0,"actual":1234,"target":2500,"min":1200,
                                            "max":6000,"mode":"manual","error":null})"));
  StatusInput overriding = oneForcedFan();
  overriding.overriding = true;
  EXPECT_EQ(json::parse(statusDocument(overriding, StatusVersion::V2))["overriding"], true);
}

TEST(StatusDocument, Version2IsVersion1WithItsMembersAfterThem) {
  StatusInput in = oneForcedFan();
  in.fans.push_back({fan::FanReading{1, -1.0f, -1.0f, -1.0f, -1.0f, 255}, std::nullopt});
  in.machine = {"F%dmd", false};
  // The whole text is compared, so order and spacing count too. Speeds of -1 stay -1, and mode 255
  // gives "unknown".
  EXPECT_EQ(statusDocument(in),
            R"({"fans":[{"index":0,"actual":1234,"target":2500,"min":1200,"max":6000,)"
            R"("mode":"manual"},{"index":1,"actual":-1,"target":-1,"min":-1,)"
            R"("max":-1,"mode":"unknown"}],"maxTempC":45.3,"controlling":true,)"
            R"("root":false,"helper":"tavrin-fan","version":1})");
  // Each fan gains error after mode, and the four new members follow version. Apart from these and
  // the version number, the text is that of version 1.
  EXPECT_EQ(statusDocument(in, StatusVersion::V2),
            R"({"fans":[{"index":0,"actual":1234,"target":2500,"min":1200,"max":6000,)"
            R"("mode":"manual","error":null},{"index":1,"actual":-1,"target":-1,"min":-1,)"
            R"("max":-1,"mode":"unknown","error":null}],"maxTempC":45.3,"controlling":true,)"
            R"("root":false,"helper":"tavrin-fan","version":2,)"
            R"("machine":{"modeKey":"F%dmd","ftst":false},"daemonVersion":")" +
                std::string(platform::RELEASE_VERSION) + R"(","endedBy":null,"overriding":false})");
}

// The text with a quote and an accented letter checks the escaping: it has to come back from the
// parser unchanged.
TEST(StatusDocument, WritesAFansErrorAsTextAndItsAbsenceAsNull) {
  const struct {
    std::optional<std::string> error;
    json written;
  } cases[] = {
      {std::nullopt, nullptr},
      {"F0Md write refused: not privileged (0xe00002c1)",
       "F0Md write refused: not privileged (0xe00002c1)"},
      {"F0Tg write refused: SMC result 0x86", "F0Tg write refused: SMC result 0x86"},
      {"mode taken back by the system", "mode taken back by the system"},
      {"quote \" and \u00e9", "quote \" and \u00e9"},
  };
  for (const auto& c : cases) {
    StatusInput in = oneForcedFan();
    in.fans.push_back({fan::FanReading{1, 1300.0f, 1300.0f, 1300.0f, 6200.0f, 0}, std::nullopt});
    in.fans[0].error = c.error;
    const json doc = json::parse(statusDocument(in, StatusVersion::V2));
    EXPECT_EQ(doc["fans"][0]["error"], c.written) << c.written;
    EXPECT_EQ(doc["fans"][1]["error"], nullptr) << "only the fan it names";
  }
}

TEST(StatusDocument, IsEmptyObjectWhenAnErrorTextIsNotUtf8_InTheVersionThatWritesIt) {
  StatusInput in = oneForcedFan();
  // The bytes 0xff and 0xfe occur in no valid UTF-8, and nlohmann's dump() throws on such text by
  // default. The caller gets "{}", still valid JSON, and no exception.
  in.fans[0].error = std::string("\xff\xfe");
  EXPECT_EQ(statusDocument(in, StatusVersion::V2), "{}");
  // Version 1 does not write the error, so the same input still gives a full document.
  expectMembersOf(StatusVersion::V1, json::parse(statusDocument(in)));
}

TEST_F(ControllerTest, StatusJSON_ReportsLiveReadingsInFanOrder) {
  drv.setFloat("F0Ac", 1234.9f);
  drv.setFloat("F1Ac", -0.5f);
  drv.setFloat("TCDX", 45.25f);
  start();
  ctl->set({{1, 3000}});
  drv.clearCalls();
  const std::string text = ctl->statusJSON();
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << "compact";
  const json doc = json::parse(text);
  ASSERT_EQ(doc["fans"].size(), 2u);
  EXPECT_EQ(doc["fans"][0]["index"], 0);
  EXPECT_EQ(doc["fans"][0]["actual"], 1234);
  EXPECT_EQ(doc["fans"][0]["mode"], "auto");
  EXPECT_EQ(doc["fans"][1]["index"], 1);
  EXPECT_EQ(doc["fans"][1]["actual"], 0);
  EXPECT_EQ(doc["fans"][1]["target"], 3000);
  EXPECT_EQ(doc["fans"][1]["mode"], "manual");
  // The parsed value is the double 45.3, which is not equal to 45.3f, so both are compared in
  // single precision.
  EXPECT_EQ(static_cast<float>(doc["maxTempC"].get<double>()), 45.3f);
  EXPECT_EQ(doc["controlling"], true);
  EXPECT_EQ(doc["root"], true);  // the fixture's platform
  // Reads only: fan 0's keys, fan 1's, then the sensors.
  EXPECT_TRUE(drv.writes().empty());
  const auto trace = drv.trace();
  // Two fans with five keys each give at least 10 calls. ASSERT also keeps front() and back() off
  // an empty list.
  ASSERT_GE(trace.size(), 10u);
  EXPECT_EQ(trace.front().substr(0, 4), "F0Ac");
  EXPECT_EQ(trace.back().substr(0, 4), "TG0V");
}

TEST_F(ControllerTest, StatusJSON_GivesTheMachineFactsOfConstructionWithoutAskingTheDriver) {
  const struct {
    const char* modeSuffix;
    bool ftst;
    json machine;
  } cases[] = {
      {"md", false, json::parse(R"({"modeKey":"F%dmd","ftst":false})")},
      {"Md", false, json::parse(R"({"modeKey":"F%dMd","ftst":false})")},
      {"Md", true, json::parse(R"({"modeKey":"F%dMd","ftst":true})")},
      {"md", true, json::parse(R"({"modeKey":"F%dmd","ftst":true})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine.dump());
    // A new fake for each round, so that keys of the round before, such as Ftst or the other
    // spelling of the mode key, are gone.
    drv = testing::FakeDriver();
    drv.setByte("FNum", 2);
    drv.addFan(0, 1200, 6000, 1200, c.modeSuffix);
    drv.addFan(1, 1000, 5000, 1000, c.modeSuffix);
    setTemp(50.0f);
    // The key's presence makes ftst true, even with the value 0.
    if (c.ftst) drv.setByte("Ftst", 0);
    start();
    const json doc = json::parse(ctl->statusJSON(StatusVersion::V2));
    EXPECT_EQ(doc["machine"], c.machine);
    EXPECT_EQ(doc["daemonVersion"], std::string(platform::RELEASE_VERSION));
    for (const auto& f : doc["fans"]) EXPECT_EQ(f["error"], nullptr);
    // The facts are the construction's: the status reads the fans' keys and the sensors only.
    for (const std::string& call : drv.trace()) {
      EXPECT_FALSE(call.starts_with("Ftst")) << call;
      // Looks for the spelling this machine does not have: with "md" keys, a request for F0Md
      // would mean that the status probes again.
      EXPECT_FALSE(call.starts_with(std::string("F0") + (c.modeSuffix[0] == 'm' ? "Md" : "md")))
          << call;
    }
    // Destroyed before the next round replaces the driver it was opened on.
    ctl.reset();
  }
}

TEST_F(ControllerTest, StatusJSON_WritesUnusableReadingsAsMinusOne) {
  drv.removeKey("F0Ac");                // unreadable
  drv.setKey("F0Tg", {0x00, 0x40}, 2);  // too short
  drv.setFloat("F0Mn", NaN);            // not finite
  drv.setFloat("F0Mx", 1e30f);          // beyond 64-bit
  drv.setFloat("F1Ac", -INF);
  drv.failCall("F1md", smc::SMC_CMD_READ, platform::kIOReturnError);
  drv.removeKey("TCDX");  // no plausible sensor
  start();
  const json doc = json::parse(ctl->statusJSON());
  EXPECT_EQ(doc["fans"][0], json::parse(R"({"index":0,"actual":-1,"target":-1,"min":-1,
                                            "max":-1,"mode":"auto"})"));
  EXPECT_EQ(doc["fans"][1]["actual"], -1);
  EXPECT_EQ(doc["fans"][1]["max"], 5000);
  EXPECT_EQ(doc["fans"][1]["mode"], "unknown");
  // Without a plausible sensor the temperature is 0, not the -1 of the speeds.
  EXPECT_EQ(doc["maxTempC"], 0);
}

// The root seam is asked for each document, whichever version; the rest of the document is
// unaffected.
TEST_F(ControllerTest, StatusJSON_AsksTheRootSeamForEveryDocument) {
  start();
  // The answer changes in both directions, so a value kept from an earlier document would show.
  for (const bool given : {true, false, true}) {
    for (const StatusVersion version : {StatusVersion::V1, StatusVersion::V2}) {
      SCOPED_TRACE(::testing::Message() << given << " v" << (version == StatusVersion::V2 ? 2 : 1));
      root = given;
      const int asked = rootAsked;
      const json doc = json::parse(ctl->statusJSON(version));
      EXPECT_EQ(rootAsked, asked + 1);
      EXPECT_EQ(doc["root"], given);
      EXPECT_EQ(doc["fans"].size(), 2u);
    }
  }
}

// A state the daemon can be in when a status is asked for.
struct StateCase {
  const char* name;
  // May be left empty, like the one after it: the test checks before calling, since calling an
  // empty std::function throws.
  std::function<void(ControllerTest&)> reach;  // before start()
  std::function<void(ControllerTest&)> then;   // after it
  bool controlling;
  bool overriding;
};

class StatusInEveryState : public ControllerTest,
                           public ::testing::WithParamInterface<StateCase> {};

// Each version has exactly its members in every state, and version 2 asks the driver for
// nothing more than version 1.
TEST_P(StatusInEveryState, EachVersionHasItsMembersAndBothCostTheSameDriverCalls) {
  const StateCase& c = GetParam();
  if (c.reach) c.reach(*this);
  start();
  if (c.then) c.then(*this);
  drv.clearCalls();
  const json v1 = json::parse(ctl->statusJSON());
  const auto v1Calls = drv.trace();
  // The record starts afresh, so each list holds the calls of one status and the two can be
  // compared in order.
  drv.clearCalls();
  const json v2 = json::parse(ctl->statusJSON(StatusVersion::V2));
  EXPECT_EQ(drv.trace(), v1Calls);
  EXPECT_TRUE(drv.writes().empty());
  expectMembersOf(StatusVersion::V1, v1);
  expectMembersOf(StatusVersion::V2, v2);
  EXPECT_EQ(v1["controlling"], c.controlling);
  EXPECT_EQ(v2["controlling"], c.controlling);
  EXPECT_EQ(v2["overriding"], c.overriding);
  EXPECT_EQ(v1["root"], root.load());
  // What both say, they say alike.
  for (const char* member : {"maxTempC", "controlling", "root", "helper"})
    EXPECT_EQ(v1[member], v2[member]) << member;
  for (std::size_t i = 0; i < v1["fans"].size(); ++i) {
    // Taking error out of a copy leaves the six members of version 1, which must then have equal
    // values.
    json fan = v2["fans"][i];
    fan.erase("error");
    EXPECT_EQ(v1["fans"][i], fan);
  }
}

// Refuses the mode and target writes of both fans but leaves reads working, so a status can still
// be complete.
void refuseForcing(ControllerTest& f) {
  for (const char* key : {"F0md", "F1md", "F0Tg", "F1Tg"})
    f.drv.failCall(key, smc::SMC_CMD_WRITE, platform::kIOReturnNotPrivileged);
}

INSTANTIATE_TEST_SUITE_P(
    States, StatusInEveryState,
    ::testing::Values(StateCase{"Automatic", {}, {}, false, false},
                      StateCase{"Manual",
                                {},
                                [](ControllerTest& f) {
                                  f.ctl->set({{0, 2500}});
                                },
                                true,
                                false},
                      StateCase{"Override",
                                {},
                                [](ControllerTest& f) {
                                  f.ctl->set({{0, 2500}});
                                  f.setTemp(101.0f);
                                  f.tick();
                                },
                                true,
                                true},
                      StateCase{"Asleep",
                                {},
                                [](ControllerTest& f) {
                                  f.ctl->set({{0, 2500}});
                                  f.ctl->willSleep();
                                  f.ctl->set({{0, 2500}});  // refused until the wake
                                },
                                false,
                                false},
                      StateCase{"Locked",
                                {},
                                [](ControllerTest& f) {
                                  refuseForcing(f);
                                  // The writes that would force the fans are refused although the
                                  // daemon is root; controlling stays true, even after a tick.
                                  f.ctl->set({{0, 2500}, {1, 3000}});
                                  f.tick();
                                },
                                true,
                                false},
                      StateCase{"NotRoot", [](ControllerTest& f) { f.root = false; },
                                [](ControllerTest& f) {
                                  refuseForcing(f);
                                  f.ctl->set({{0, 2500}});
                                },
                                true, false}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace tavrin::control::test
