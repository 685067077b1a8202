#include "ctl.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "frame.h"
#include "machine.h"
#include "sleep.h"

namespace tavrin::vsmc {
namespace {

using Args = std::vector<std::string>;

// One row of the table: a command, the commands that prepare for it and the reply it must give.
// The name becomes part of the test's name, so it has to be unique and made of letters and digits.
struct CtlCase {
  std::string name;
  std::vector<Args> before;  // commands run first, each expected to succeed
  Args args;
  bool ok;
  std::string text;  // exact output
};

class ControlCommands : public ::testing::TestWithParam<CtlCase> {};

TEST_P(ControlCommands, PrintExactlyThis) {
  const CtlCase& c = GetParam();
  // Each case starts from a fresh preset, so what one command changes cannot reach another case.
  Machine m = *Machine::preset("two-fan");
  // A failed preparation ends the case here, since the reply to the main command would then mean
  // nothing.
  for (const auto& b : c.before) ASSERT_TRUE(runCtl(m, b).ok) << b[0];
  CtlReply r = runCtl(m, c.args);
  EXPECT_EQ(r.ok, c.ok);
  EXPECT_EQ(r.text, c.text);
}

// Error replies start with this prefix and end with a newline. Successful ones are a line of JSON
// without it.
const std::string E = "tavrin-vsmc: ";

INSTANTIATE_TEST_SUITE_P(
    Ctl, ControlCommands,
    ::testing::Values(
        CtlCase{"GetFloat",
                {},
                {"get", "F0Mx"},
                true,
                R"({"key":"F0Mx","type":"flt ","size":4,"hex":"0040b545","value":5800})"
                "\n"},
        CtlCase{"GetByte",
                {},
                {"get", "FNum"},
                true,
                R"({"key":"FNum","type":"ui8 ","size":1,"hex":"02","value":2})"
                "\n"},
        CtlCase{"GetFixedPoint",
                {},
                {"get", "TG0B"},
                true,
                R"({"key":"TG0B","type":"ioft","size":8,"hex":"0000290000000000","value":41})"
                "\n"},
        CtlCase{"GetAbsent", {}, {"get", "TCMb"}, false, E + "no key 'TCMb'\n"},
        CtlCase{"GetBadName", {}, {"get", "F0"}, false, E + "no key 'F0'\n"},
        CtlCase{"SetFloatPrintsTheKey",
                {},
                {"set", "F0Tg", "2500.25"},
                true,
                R"({"key":"F0Tg","type":"flt ","size":4,"hex":"00441c45","value":2500.25})"
                "\n"},
        CtlCase{"SetFloatPrintsShortestDecimal",
                {},
                {"set", "F0Tg", "0.1"},
                true,
                R"({"key":"F0Tg","type":"flt ","size":4,"hex":"cdcccc3d","value":0.1})"
                "\n"},
        CtlCase{"SetReadOnlyKeyWorksForTests",
                {},
                {"set", "TCDX", "105"},
                true,
                R"({"key":"TCDX","type":"flt ","size":4,"hex":"0000d242","value":105})"
                "\n"},
        CtlCase{"SetFixedPoint",
                {},
                {"set", "TG0H", "45.5"},
                true,
                R"({"key":"TG0H","type":"ioft","size":8,"hex":"00802d0000000000","value":45.5})"
                "\n"},
        CtlCase{"SetHex",
                {},
                {"set", "F0md", "--hex", "01"},
                true,
                R"({"key":"F0md","type":"ui8 ","size":1,"hex":"01","value":1})"
                "\n"},
        CtlCase{"SetHexOfWrongLength",
                {},
                {"set", "F0Tg", "--hex", "0102"},
                false,
                E + "F0Tg takes exactly 4 bytes of hex\n"},
        CtlCase{"SetByteOutOfRange",
                {},
                {"set", "F0md", "256"},
                false,
                E + "F0md: '256' is not a 'ui8 ' value\n"},
        CtlCase{"SetNoNumber",
                {},
                {"set", "F0Tg", "fast"},
                false,
                E + "F0Tg: 'fast' is not a 'flt ' value\n"},
        CtlCase{"SetTypeWithoutDecimal",
                {{"add", "Zch8", "ch8*", "2", "6869"}},
                {"set", "Zch8", "1"},
                false,
                E + "Zch8: type 'ch8*' has no decimal form; use --hex\n"},
        CtlCase{"SetKeyTooSmallForItsType",
                {{"add", "Zflt", "flt", "2", "0000"}},
                {"set", "Zflt", "1"},
                false,
                E + "Zflt: a 'flt ' value needs 4 bytes, Zflt has 2\n"},
        CtlCase{"AddPadsTheTypeAndDecodesIt",
                {},
                {"add", "Zu16", "ui16", "2", "3412"},
                true,
                R"({"key":"Zu16","type":"ui16","size":2,"hex":"3412","value":4660})"
                "\n"},
        CtlCase{"AddSignedAndFlag",
                {{"add", "Zs16", "si16", "2", "feff"}},
                {"get", "Zs16"},
                true,
                R"({"key":"Zs16","type":"si16","size":2,"hex":"feff","value":-2})"
                "\n"},
        CtlCase{"AddReplaces",
                {{"add", "F0Tg", "flt", "8", "0000000000000000"}},
                {"get", "F0Tg"},
                true,
                R"({"key":"F0Tg","type":"flt ","size":8,"hex":"0000000000000000","value":0})"
                "\n"},
        CtlCase{"AddUnknownTypeDecodesToNull",
                {},
                {"add", "Zch8", "ch8*", "2", "6869"},
                true,
                R"({"key":"Zch8","type":"ch8*","size":2,"hex":"6869","value":null})"
                "\n"},
        CtlCase{"NotANumberDecodesToNull",
                {},
                {"set", "F0Tg", "--hex", "0000c07f"},
                true,
                R"({"key":"F0Tg","type":"flt ","size":4,"hex":"0000c07f","value":null})"
                "\n"},
        CtlCase{"NamesAreEscapedInJson",
                {},
                {"add", "Q\"\\x", "ui8", "1", "07"},
                true,
                R"({"key":"Q\"\\x","type":"ui8 ","size":1,"hex":"07","value":7})"
                "\n"},
        CtlCase{"AddOversized",
                {},
                {"add", "Zbig", "hex_", "33", "00"},
                false,
                E + "a size is 1 to 32: '33'\n"},
        CtlCase{
            "RemoveThenGet", {{"remove", "F0Tg"}}, {"get", "F0Tg"}, false, E + "no key 'F0Tg'\n"},
        CtlCase{"RemoveAbsent", {}, {"remove", "TCMb"}, false, E + "no key 'TCMb'\n"},
        CtlCase{"FailRule", {}, {"fail", "*", "write", "result=0x86"}, true, "{\"ok\":true}\n"},
        CtlCase{"FailBadCommand",
                {},
                {"fail", "F0Tg", "erase", "error"},
                false,
                E + "the command is info, read or write: 'erase'\n"},
        CtlCase{"FailBadOutcome",
                {},
                {"fail", "F0Tg", "read", "result=0x100"},
                false,
                E + "the failure is error or result=0xNN: 'result=0x100'\n"},
        CtlCase{"HoldShownIdle", {}, {"hold"}, true, "{\"armed\":false,\"held\":0}\n"},
        CtlCase{"HoldArmed", {}, {"hold", "F0Tg", "write", "0.5"}, true, "{\"ok\":true}\n"},
        CtlCase{"HoldShownArmed",
                {{"hold", "*", "read", "2"}},
                {"hold"},
                true,
                "{\"armed\":true,\"held\":0}\n"},
        CtlCase{"HoldBadCommand",
                {},
                {"hold", "F0Tg", "erase", "1"},
                false,
                E + "the command is info, read or write: 'erase'\n"},
        CtlCase{"HoldNoDuration",
                {},
                {"hold", "F0Tg", "write", "0"},
                false,
                E + "a hold is above 0 and at most 60 seconds: '0'\n"},
        CtlCase{"HoldTooLong",
                {},
                {"hold", "F0Tg", "write", "61"},
                false,
                E + "a hold is above 0 and at most 60 seconds: '61'\n"},
        CtlCase{"HoldMissingSeconds",
                {},
                {"hold", "F0Tg", "write"},
                false,
                E + "usage: ctl hold [KEY|* info|read|write SECONDS]\n"},
        CtlCase{"FailRateOutOfRange",
                {},
                {"fail-rate", "1.5"},
                false,
                E + "a probability is 0 to 1: '1.5'\n"},
        CtlCase{"Delay", {}, {"delay", "300"}, true, "{\"ok\":true}\n"},
        CtlCase{"DelayNotWhole",
                {},
                {"delay", "2.5"},
                false,
                E + "usage: ctl delay MS, whole milliseconds from 0 to 10000\n"},
        CtlCase{"DelayTooLong",
                {},
                {"delay", "10001"},
                false,
                E + "usage: ctl delay MS, whole milliseconds from 0 to 10000\n"},
        CtlCase{
            "LoadOutOfRange", {}, {"load", "2"}, false, E + "usage: ctl load X, X from 0 to 1\n"},
        CtlCase{"Stats",
                {},
                {"stats"},
                true,
                R"({"info":0,"read":0,"write":0,"failed":0})"
                "\n"},
        CtlCase{
            "Unknown", {}, {"frobnicate"}, false, E + "unknown control command 'frobnicate'\n"}),
    [](const auto& param) { return param.param.name; });

TEST(ControlCommands, DumpListsEveryKeyAsGetDoesInNameOrder) {
  Machine m = *Machine::preset("three-fan");
  CtlReply r = runCtl(m, {"dump"});
  // The checks below use the end of the text and parse it, so a failed command has to stop the
  // test here.
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.text.back(), '\n');
  auto doc = nlohmann::json::parse(r.text);
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), m.keys().size());
  // The expected text is rebuilt from single get replies, so dump and get cannot drift apart in
  // format.
  std::string expected = "[", previous;
  for (const auto& entry : doc) {
    std::string key = entry["key"];
    // previous starts out empty, which sorts before any key name. The comparison is strict, so it
    // catches a duplicate as well as a wrong order.
    EXPECT_LT(previous, key);
    std::string get = runCtl(m, {"get", key}).text;
    if (!previous.empty()) expected += ",";
    // A get reply ends in a newline; leaving out that last character lets the objects be joined by
    // commas inside the array.
    expected.append(get, 0, get.size() - 1);
    previous = key;
  }
  EXPECT_EQ(r.text, expected + "]\n");
}

TEST(ControlCommands, SetTakesEffectOnTheDriversNextRead) {
  Machine m = *Machine::preset("two-fan");
  ASSERT_TRUE(runCtl(m, {"set", "FNum", "3"}).ok);
  // The frame is built by hand and goes straight to the handler, with no key-information call
  // before it. FNum is a single byte, so the new value is found in bytes[0].
  smc::SMCParam read;
  read.key = keyCode("FNum");
  read.data8 = smc::SMC_CMD_READ;
  EXPECT_EQ(handleFrame(m, 0, read).answer.bytes[0], 3);
}

TEST(ControlCommands, FailAndHealSteerTheDriver) {
  Machine m = *Machine::preset("two-fan");
  smc::SMCParam info;
  info.key = keyCode("F0Ac");
  info.data8 = smc::SMC_CMD_KEY_INFO;
  ASSERT_TRUE(runCtl(m, {"fail", "F0Ac", "info", "error"}).ok);
  EXPECT_EQ(handleFrame(m, 0, info).ret, RET_ERROR);
  // The new rule takes the place of the error rule for the same key and command. The call itself
  // now returns 0 and the failure shows only in the result byte.
  ASSERT_TRUE(runCtl(m, {"fail", "F0Ac", "info", "result=0x84"}).ok);
  EXPECT_EQ(handleFrame(m, 0, info).ret, 0u);
  // The second call gets the same answer as the first: a rule stays until it is replaced or healed
  // and is not used up.
  EXPECT_EQ(handleFrame(m, 0, info).answer.result, 0x84);
  ASSERT_TRUE(runCtl(m, {"heal"}).ok);
  // With a probability of 1 the failure is certain, so the expectation does not depend on chance.
  ASSERT_TRUE(runCtl(m, {"fail-rate", "1", "9"}).ok);
  EXPECT_EQ(handleFrame(m, 0, info).ret, RET_ERROR);
  // Healing also ends the failure rate: the next frame is answered normally, with the float's size
  // of 4.
  ASSERT_TRUE(runCtl(m, {"heal"}).ok);
  EXPECT_EQ(handleFrame(m, 0, info).answer.keyInfo.dataSize, 4u);
  // Five info frames were handled: one with an error, two with a result byte, one failed by rate
  // and one after healing. Only the two that returned RET_ERROR count as failed. The counters run
  // on through both heals.
  EXPECT_EQ(runCtl(m, {"stats"}).text, "{\"info\":5,\"read\":0,\"write\":0,\"failed\":2}\n");
}

TEST(ControlCommands, HoldIsMetOnceByTheCallItNames) {
  Machine m = *Machine::preset("two-fan");
  ASSERT_TRUE(runCtl(m, {"hold", "F0Tg", "write", "1.5"}).ok);
  const auto write = static_cast<std::uint8_t>(Command::Write);
  const auto read = static_cast<std::uint8_t>(Command::Read);
  EXPECT_EQ(m.takeHold(keyCode("F0Tg"), read), std::nullopt) << "another command";
  EXPECT_EQ(m.takeHold(keyCode("F1Tg"), write), std::nullopt) << "another key";
  EXPECT_EQ(m.takeHold(keyCode("F0Tg"), write), 1.5);
  EXPECT_EQ(m.takeHold(keyCode("F0Tg"), write), std::nullopt) << "used up";
  ASSERT_TRUE(runCtl(m, {"hold", "*", "read", "2"}).ok);
  EXPECT_EQ(m.takeHold(keyCode("TCDX"), read), 2.0) << "every key";
}

TEST(PowerCommands, PrintTheSleepAsItGoes) {
  Machine m = *Machine::preset("two-fan");
  SystemSleep sleep(m);
  sleep.connected(1);
  const struct {
    double at;
    Args args;
    bool ok;
    std::string text;
  } steps[] = {
      {0,
       {"power"},
       true,
       R"({"state":"awake","clients":1,"lastAckMs":null,"forcedAsleepS":[0,0]})"
       "\n"},
      {0,
       {"set", "F1md", "1"},
       true,
       R"({"key":"F1md","type":"ui8 ","size":1,"hex":"01","value":1})"
       "\n"},
      {0, {"sleep", "2.5"}, true, "{\"ok\":true}\n"},
      {0.1,
       {"power"},
       true,
       R"({"state":"waiting","clients":1,"lastAckMs":null,"forcedAsleepS":[0,0]})"
       "\n"},
      {0.1, {"sleep", "1"}, false, E + "a sleep is under way already\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args[0]);
    CtlReply r = runCtl(m, s.args, &sleep, s.at);
    EXPECT_EQ(r.ok, s.ok);
    EXPECT_EQ(r.text, s.text);
  }
  sleep.received(1, {platform::wire::PowerKind::Allow, 1}, 0.1234567);
  for (int i = 0; i < 7; ++i) m.stepService(0.1);
  EXPECT_EQ(runCtl(m, {"power"}, &sleep, 0.8).text,
            R"({"state":"asleep","clients":1,"lastAckMs":123.457,"forcedAsleepS":[0,0.7]})"
            "\n");
}

TEST(PowerCommands, RefuseBadArgumentsAndASimulatorWithoutSleep) {
  Machine m = *Machine::preset("two-fan");
  SystemSleep sleep(m);
  const std::string usage =
      E + "usage: ctl sleep SECONDS [--idle], SECONDS above 0 and at most 86400\n";
  for (const Args& bad :
       {Args{"sleep"}, Args{"sleep", "0"}, Args{"sleep", "-1"}, Args{"sleep", "86401"},
        Args{"sleep", "x"}, Args{"sleep", "1", "--now"}, Args{"sleep", "1", "--idle", "2"}}) {
    CtlReply r = runCtl(m, bad, &sleep, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, usage) << bad.size();
  }
  EXPECT_EQ(runCtl(m, {"power", "now"}, &sleep, 0).text, E + "usage: ctl power\n");
  EXPECT_EQ(runCtl(m, {"power"}).text, E + "this simulator plays no sleep\n");
  EXPECT_EQ(sleep.state(), PowerState::Awake);
}

TEST(ControlWire, WordsSurviveTheRoundTrip) {
  // The cases include an empty last word and words that contain spaces, so an encoding that splits
  // at blanks or drops a trailing empty word would fail.
  for (const Args& args : {Args{"stats"}, Args{"fail", "*", "read", "error"},
                           Args{"set", "F0Tg", ""}, Args{"add", "A B ", "flt ", "4", "00"}}) {
    EXPECT_EQ(decodeCtlRequest(encodeCtlRequest(args)), args);
  }
  // This request has no terminator at all, yet it must decode to the one word and not lose it.
  EXPECT_EQ(decodeCtlRequest("stats"), Args{"stats"}) << "a missing last NUL is forgiven";
}

}  // namespace
}  // namespace tavrin::vsmc
