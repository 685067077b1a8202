#include "frame.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "codec.h"
#include "machine.h"

namespace tavrin::vsmc {
namespace {

constexpr std::uint32_t ROOT = 0;
constexpr std::uint32_t USER = 501;

// The claimed size and the bytes are independent, so a case can claim 2 bytes while carrying 4.
// The bytes are copied without a length check, so pass at most the 32 that the block holds.
smc::SMCParam request(std::string_view key, std::uint8_t cmd, std::uint32_t size = 0,
                      std::vector<std::uint8_t> bytes = {}) {
  smc::SMCParam p;
  p.key = keyCode(key);
  p.data8 = cmd;
  p.keyInfo.dataSize = size;
  std::copy(bytes.begin(), bytes.end(), p.bytes.begin());
  return p;
}

// Reads the machine's store directly instead of sending a read frame, so the check doesn't depend
// on the handler under test. The word for a missing key can't be mistaken for hex digits.
std::string hexOfKey(const Machine& m, std::string_view name) {
  const Key* k = m.find(name);
  return k ? hexOf(k->bytes.data(), k->size) : "absent";
}

Machine twoFan() {
  return *Machine::preset("two-fan");
}

struct Case {
  std::string name;
  std::uint32_t uid;
  smc::SMCParam request;
  std::uint32_t ret;
  std::uint8_t result;
  std::uint32_t answeredSize;
  std::uint32_t answeredType;
  std::string answeredHex;  // first answeredSize bytes of the answer's value, "" for none
  std::string checkKey;     // a key whose stored value is then
  std::string storedHex;
  std::string preset = "two-fan";
};

class DriverSemantics : public ::testing::TestWithParam<Case> {};

TEST_P(DriverSemantics, AnswersLikeTheDriver) {
  const Case& c = GetParam();
  Machine m = *Machine::preset(c.preset);
  FrameAnswer a = handleFrame(m, c.uid, c.request);
  EXPECT_EQ(a.ret, c.ret);
  if (c.ret == 0) {
    EXPECT_EQ(a.answer.result, c.result);
    EXPECT_EQ(a.answer.keyInfo.dataSize, c.answeredSize);
    EXPECT_EQ(a.answer.keyInfo.dataType, c.answeredType);
    EXPECT_EQ(a.answer.key, c.request.key);
    EXPECT_EQ(hexOf(a.answer.bytes.data(), c.answeredHex.size() / 2), c.answeredHex);
  }
  if (!c.checkKey.empty()) {
    EXPECT_EQ(hexOfKey(m, c.checkKey), c.storedHex);
  }
}

// 3000.0f is 0x453B8000, stored with its lowest byte first.
const std::vector<std::uint8_t> F3000 = {0x00, 0x80, 0x3B, 0x45};  // 3000.0f

INSTANTIATE_TEST_SUITE_P(
    Frames, DriverSemantics,
    ::testing::Values(
        Case{"InfoOfFNum", ROOT, request("FNum", 9), 0, 0, 1, TYPE_UI8, "", "", ""},
        Case{"InfoOfFloatKey", USER, request("F1Mx", 9), 0, 0, 4, TYPE_FLT, "", "", ""},
        Case{"InfoOfOddSizedSensor", USER, request("TG0V", 9), 0, 0, 4, TYPE_IOFT, "", "", ""},
        Case{"InfoOfAbsentSensor", USER, request("TCMb", 9), 0, 0x84, 0, 0, "", "", ""},
        Case{"ReadOfMaximum", USER, request("F0Mx", 5, 4), 0, 0, 4, TYPE_FLT, "0040b545", "", ""},
        Case{"ReadOfFixedPoint", USER, request("TG0B", 5, 8), 0, 0, 8, TYPE_IOFT,
             "0000290000000000", "", ""},
        Case{"ReadOfUnknownKey", ROOT, request("Zzzz", 5, 4), 0, 0x84, 0, 0, "", "", ""},
        Case{"WriteOfTargetAsRoot", ROOT, request("F0Tg", 6, 4, F3000), 0, 0, 4, TYPE_FLT, "",
             "F0Tg", "00803b45"},
        Case{"WriteStoresOnlyTheKeysSize", ROOT, request("F1md", 6, 1, {0x01, 0xFF, 0xFF}), 0, 0, 1,
             TYPE_UI8, "", "F1md", "01"},
        Case{"WriteAsUserIsNotPrivileged", USER, request("F0Tg", 6, 4, F3000), 0xE00002C1, 0, 0, 0,
             "", "F0Tg", "00009644"},
        Case{"WriteAsUserOfUnknownKeyIsNotPrivileged", USER, request("Zzzz", 6, 4), 0xE00002C1, 0,
             0, 0, "", "", ""},
        Case{"WriteOfFanCountIsRefused", ROOT, request("FNum", 6, 1, {5}), 0, 0x86, 1, TYPE_UI8, "",
             "FNum", "02"},
        Case{"WriteOfActualSpeedIsRefused", ROOT, request("F1Ac", 6, 4, F3000), 0, 0x86, 4,
             TYPE_FLT, "", "F1Ac", "0080a244"},
        Case{"WriteOfMinimumIsRefused", ROOT, request("F0Mn", 6, 4, F3000), 0, 0x86, 4, TYPE_FLT,
             "", "F0Mn", "00009644"},
        Case{"WriteOfMaximumIsRefused", ROOT, request("F0Mx", 6, 4, F3000), 0, 0x86, 4, TYPE_FLT,
             "", "F0Mx", "0040b545"},
        Case{"WriteOfSensorIsRefused", ROOT, request("TCDX", 6, 4, F3000), 0, 0x86, 4, TYPE_FLT, "",
             "TCDX", "00003442"},
        Case{"WriteOfWrongSizeIsRefused", ROOT, request("F0Tg", 6, 2, F3000), 0, 0x87, 4, TYPE_FLT,
             "", "F0Tg", "00009644"},
        Case{"WriteOfUnknownKey", ROOT, request("Zzzz", 6, 4, F3000), 0, 0x84, 0, 0, "", "Zzzz",
             "absent"},
        Case{"UnknownCommand", ROOT, request("FNum", 7), 0, 0x82, 0, 0, "", "", ""},
        // The locked preset: mode and target keys refuse root's writes too; reads work.
        Case{"LockedModeWriteAsRootIsNotPrivileged", ROOT, request("F0md", 6, 1, {0x01}),
             0xE00002C1, 0, 0, 0, "", "F0md", "00", "locked"},
        Case{"LockedModeWriteOfAutomaticIsNotPrivileged", ROOT, request("F1md", 6, 1, {0x00}),
             0xE00002C1, 0, 0, 0, "", "F1md", "00", "locked"},
        Case{"LockedTargetWriteAsRootIsNotPrivileged", ROOT, request("F1Tg", 6, 4, F3000),
             0xE00002C1, 0, 0, 0, "", "F1Tg", "0080a244", "locked"},
        Case{"LockedTargetWriteAsUserIsNotPrivileged", USER, request("F0Tg", 6, 4, F3000),
             0xE00002C1, 0, 0, 0, "", "F0Tg", "00009644", "locked"},
        Case{"LockedModeReadsAsUsual", USER, request("F1md", 5, 1), 0, 0, 1, TYPE_UI8, "00", "", "",
             "locked"},
        Case{"LockedTargetReadsAsUsual", ROOT, request("F0Tg", 5, 4), 0, 0, 4, TYPE_FLT, "00009644",
             "", "", "locked"},
        Case{"LockedMachinesOtherKeysAnswerAsUsual", ROOT, request("F0Mx", 6, 4, F3000), 0, 0x86, 4,
             TYPE_FLT, "", "F0Mx", "0040b545", "locked"},
        Case{"CommandZero", USER, request("F0Tg", 0, 4, F3000), 0, 0x82, 0, 0, "", "F0Tg",
             "00009644"}),
    [](const auto& param) { return param.param.name; });

// Key names are case-sensitive: this preset has F1Md, and asking for F0md must give the
// unknown-key result instead of matching an upper-case key.
TEST(UpperModeKeyPreset, WritesItsModeKeyAndKnowsNoLowerCaseOne) {
  Machine m = *Machine::preset("upper-mode-key");
  EXPECT_EQ(handleFrame(m, ROOT, request("F0md", 9)).answer.result, 0x84);
  FrameAnswer a = handleFrame(m, ROOT, request("F1Md", 6, 1, {1}));
  EXPECT_EQ(a.ret, 0u);
  EXPECT_EQ(a.answer.result, 0);
  EXPECT_EQ(hexOfKey(m, "F1Md"), "01");
}

struct FaultCase {
  std::string name;
  // Rules are set in the listed order. A rule without a key applies to every key for its command.
  std::vector<std::tuple<std::optional<std::string>, Command, Fault>> rules;
  std::uint32_t uid;
  smc::SMCParam request;
  std::uint32_t ret;
  std::uint8_t result;
  // Checked in every case, including the one that asks about FNum, so a fault can't change the
  // target unnoticed.
  std::string storedTarget;  // F0Tg afterwards
};

class InjectedFailures : public ::testing::TestWithParam<FaultCase> {};

TEST_P(InjectedFailures, OverrideTheDriver) {
  const FaultCase& c = GetParam();
  Machine m = twoFan();
  // Rules name keys as text, but the machine wants key codes; a missing key has to stay missing to
  // mean every key.
  for (const auto& [key, cmd, fault] : c.rules)
    m.setFault(key ? std::optional(keyCode(*key)) : std::nullopt, cmd, fault);
  FrameAnswer a = handleFrame(m, c.uid, c.request);
  EXPECT_EQ(a.ret, c.ret);
  if (c.ret == 0) {
    EXPECT_EQ(a.answer.result, c.result);
  }
  EXPECT_EQ(hexOfKey(m, "F0Tg"), c.storedTarget);
}

// The first member makes the call itself fail, which shows as return 0xE00002BC. When it is false,
// the call returns 0 and the second member becomes the result byte.
const Fault ERROR{true, 0};
const Fault RESULT_86{false, 0x86};
// Reports success although the write is dropped, so a client can tell only by reading the key
// back.
const Fault RESULT_00{false, 0x00};

// A matching fault replaces the normal handling, so the target keeps its 1200 (00009644) even
// where the answer claims success. The two cases whose rule doesn't match store 3000 (00803b45).
INSTANTIATE_TEST_SUITE_P(Faults, InjectedFailures,
                         ::testing::Values(FaultCase{"ErrorOnTheKeysWrite",
                                                     {{"F0Tg", Command::Write, ERROR}},
                                                     ROOT,
                                                     request("F0Tg", 6, 4, F3000),
                                                     0xE00002BC,
                                                     0,
                                                     "00009644"},
                                           FaultCase{"ResultOnTheKeysWriteStoresNothing",
                                                     {{"F0Tg", Command::Write, RESULT_86}},
                                                     ROOT,
                                                     request("F0Tg", 6, 4, F3000),
                                                     0,
                                                     0x86,
                                                     "00009644"},
                                           FaultCase{"RuleForAnotherCommandDoesNotApply",
                                                     {{"F0Tg", Command::Read, ERROR}},
                                                     ROOT,
                                                     request("F0Tg", 6, 4, F3000),
                                                     0,
                                                     0,
                                                     "00803b45"},
                                           FaultCase{"RuleForAnotherKeyDoesNotApply",
                                                     {{"F1Tg", Command::Write, ERROR}},
                                                     ROOT,
                                                     request("F0Tg", 6, 4, F3000),
                                                     0,
                                                     0,
                                                     "00803b45"},
                                           FaultCase{"EveryKeyRuleApplies",
                                                     {{std::nullopt, Command::Info, ERROR}},
                                                     USER,
                                                     request("FNum", 9),
                                                     0xE00002BC,
                                                     0,
                                                     "00009644"},
                                           FaultCase{"KeysOwnRuleWinsOverEveryKey",
                                                     {{std::nullopt, Command::Write, ERROR},
                                                      {"F0Tg", Command::Write, RESULT_00}},
                                                     ROOT,
                                                     request("F0Tg", 6, 4, F3000),
                                                     0,
                                                     0,
                                                     "00009644"}),
                         [](const auto& param) { return param.param.name; });

TEST(FailureControl, HealRemovesRulesAndFailRate) {
  Machine m = twoFan();
  m.setFault(std::nullopt, Command::Read, ERROR);
  // At rate 1.0 every call would fail, so one success afterwards is enough to prove that the rate
  // was cleared.
  m.setFailRate(1.0, 7);
  m.heal();
  EXPECT_EQ(handleFrame(m, ROOT, request("FNum", 5, 1)).ret, 0u);
  // The read rule doesn't touch info calls, so this one depends on the fail rate alone, while the
  // read above needs both to be gone.
  EXPECT_EQ(handleFrame(m, ROOT, request("FNum", 9)).ret, 0u);
}

TEST(FailureControl, FailRateFailsAboutThatShareOfCalls) {
  Machine m = twoFan();
  m.setFailRate(0.25, 42);
  int failed = 0;
  for (int i = 0; i < 4000; ++i) failed += handleFrame(m, ROOT, request("FNum", 9)).ret != 0;
  // 4000 calls at 0.25 give 1000 expected failures with a standard deviation of about 27, so a
  // margin of 120 is more than four deviations wide.
  EXPECT_NEAR(failed, 1000, 120);
  EXPECT_EQ(m.stats.failed, static_cast<std::uint64_t>(failed));
}

TEST(CallCounters, CountEachCommandAndTheFailedCalls) {
  Machine m = twoFan();
  handleFrame(m, ROOT, request("FNum", 9));
  handleFrame(m, ROOT, request("Zzzz", 9));
  handleFrame(m, ROOT, request("FNum", 5, 1));
  handleFrame(m, USER, request("F0Tg", 6, 4));
  handleFrame(m, ROOT, request("F0Tg", 6, 4));
  // Command 3 is neither info, read nor write, so it must raise none of the counters below.
  handleFrame(m, ROOT, request("F0Tg", 3));
  EXPECT_EQ(m.stats.info, 2u);
  EXPECT_EQ(m.stats.read, 1u);
  EXPECT_EQ(m.stats.write, 2u);
  // Only the user's write has a non-zero return. The unknown key and the unknown command are
  // answered with a result byte, and those calls don't count as failed.
  EXPECT_EQ(m.stats.failed, 1u);
}

TEST(Wire, MalformedFramesCloseTheConnection) {
  Machine m = twoFan();
  // Lengths just beside 80 catch off-by-one checks, and 160 shows that two whole frames in one
  // buffer are refused as well.
  for (std::size_t size : {0u, 1u, 79u, 81u, 160u}) {
    std::vector<std::uint8_t> frame(size, 0);
    EXPECT_FALSE(handleWire(m, ROOT, frame)) << size;
  }
}

TEST(Wire, AnswerIsLittleEndianReturnThenBlock) {
  Machine m = twoFan();
  smc::SMCParam r = request("F0Tg", 6, 4, F3000);
  std::vector<std::uint8_t> frame(80);
  // The block goes on the wire as it lies in memory, so this copy relies on the struct being
  // exactly 80 bytes.
  std::memcpy(frame.data(), &r, 80);
  auto denied = handleWire(m, USER, frame);
  ASSERT_TRUE(denied);
  // 0xE00002C1 with its lowest byte first.
  EXPECT_EQ(hexOf(denied->data(), 4), "c10200e0");
  auto info = handleWire(m, ROOT, [] {
    smc::SMCParam q = request("FNum", 9);
    std::vector<std::uint8_t> f(80);
    std::memcpy(f.data(), &q, 80);
    return f;
  }());
  ASSERT_TRUE(info);
  EXPECT_EQ(hexOf(info->data(), 4), "00000000");
  EXPECT_EQ(hexOf(info->data() + 4, 4), "6d754e46");  // the key code, as sent
  // The block starts after the 4-byte return value, and the size field lies 28 bytes into it. FNum
  // is one byte long, so the field's low byte is 1.
  EXPECT_EQ((*info)[4 + 28], 1);                      // keyInfo.dataSize
}

TEST(Trace, LinesCarryTheCallAndForWritesTheValueBytes) {
  Machine m = twoFan();
  // This request claims size 0 but its trace line shows 4, so for an info call the traced size
  // comes from the answer. For the read and the write below it is the size the request claimed.
  smc::SMCParam info = request("F0Tg", 9);
  EXPECT_EQ(traceLine(1, 0, info, handleFrame(m, 0, info)),
            R"({"seq":1,"uid":0,"cmd":9,"key":"F0Tg","dataSize":4,"ret":0,"result":0})");
  smc::SMCParam write = request("F0Tg", 6, 4, F3000);
  // The return value is printed as an unsigned decimal: 3758097089 is 0xE00002C1. A refused write
  // still shows its bytes, and the whole 32-byte field at that: 8 digits of value and 56 zeros.
  EXPECT_EQ(traceLine(2, 65534, write, handleFrame(m, 65534, write)),
            R"({"seq":2,"uid":65534,"cmd":6,"key":"F0Tg","dataSize":4,"ret":3758097089,)"
            R"("result":0,"bytes":"00803b45)" +
                std::string(56, '0') + "\"}");
  // The literal is split because a hex escape takes in every hex digit that follows; joined,
  // "\xffab" would be read as one escape.
  smc::SMCParam odd = request(
      "\x01\xff"
      "ab",
      5, 2);
  // Bytes that can't be printed become question marks, which keeps the line valid JSON. Result 132
  // is 0x84, the unknown key.
  EXPECT_EQ(traceLine(3, 0, odd, handleFrame(m, 0, odd)),
            R"({"seq":3,"uid":0,"cmd":5,"key":"??ab","dataSize":2,"ret":0,"result":132})");
}

}  // namespace
}  // namespace tavrin::vsmc
