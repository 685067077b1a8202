/*
 * Runs FanEngine against a FakeDriver that holds keys in memory, and checks the results, the bytes
 * written and the exact order of driver calls. Each test sets up keys and faults, opens an engine,
 * clears the call log where construction's own calls would get in the way, then acts and compares.
 * Trace entries read as key, colon and command number: 9 asks for key information, 5 reads, 6
 * writes. Keys that construction probes must be in place before the engine is opened, since the
 * fan count, the mode key form and the presence of Ftst are settled there.
 */
#include "fan/fan_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "smc/smc_param.h"

namespace tavrin::fan {
namespace {

using smc::Bytes;
using smc::SMC_CMD_KEY_INFO;
using smc::SMC_CMD_READ;
using smc::SMC_CMD_WRITE;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeDriver;
using ::testing::IsEmpty;

// NaN is unequal even to itself, so a test that expects one particular float where NaN is possible
// compares bit patterns.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
// Used where only the fact of a failure matters; tests that check which code is kept use a more
// specific one.
constexpr platform::kern_return_t FAIL = platform::kIOReturnError;

// The 32 value bytes a write request carries for a short value.
Bytes padded(Bytes value) {
  // Fills with zeros at the end: {1} becomes a 1 followed by 31 zeros, and an empty value becomes
  // 32 zeros, which is how the tests spell the writes of a hand-back.
  value.resize(32, 0);
  return value;
}

// The part of a recorded write that is compared as a whole: key and full payload. The data size
// sent with the write is left out, so a test that cares about it reads it from the driver's own
// record.
struct Written {
  std::string key;
  Bytes bytes;
  bool operator==(const Written&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Written. Without it a mismatch would not show key and bytes in this form.
void PrintTo(const Written& w, std::ostream* os) {
  *os << w.key << " [";
  // The cast makes each byte print as a number instead of a character.
  for (auto b : w.bytes) *os << ' ' << int(b);
  *os << " ]";
}

// Both writes of a forcing took.
bool took(BoostWrites w) {
  // Looks at the two outcomes only, not at `made`; tests in which the limits rule a forcing out
  // check that flag themselves.
  return w.mode && w.target;
}

// The mode key that the engine reads for fan 0, from the calls it makes.
std::string modeKeyOfFanZero(const FanEngine& e, FakeDriver& drv) {
  // Emptying the log makes the first entry belong to the call below. Callers must therefore finish
  // their own checks of the trace before they use this helper.
  drv.clearCalls();
  e.mode(0);
  const auto trace = drv.trace();
  // An entry such as "F0md:9" is cut to its first four characters, "F0md". With no call at all the
  // answer is empty, which matches no expected key.
  return trace.empty() ? "" : trace.front().substr(0, 4);
}

// A two-fan machine with lower-case mode keys, as most machines have it.
class FanEngineTest : public ::testing::Test {
 protected:
  // Sets up the machine only and opens no engine, so a test can still change or remove keys that
  // construction will probe.
  FanEngineTest() {
    drv.setByte("FNum", 2);
    for (int i = 0; i < 2; ++i) addFan(i, "md");
  }

  // The four speeds differ from one another, so a value taken from the wrong key shows up in a
  // comparison. The suffix is "md" or "Md", the two forms of the mode key.
  void addFan(int i, const std::string& modeSuffix) {
    std::string f = "F" + std::to_string(i);
    drv.setFloat(f + "Ac", 1234.0f);
    drv.setFloat(f + "Tg", 2500.0f);
    drv.setFloat(f + "Mn", 1200.0f);
    drv.setFloat(f + "Mx", 6000.0f);
    drv.setByte(f + modeSuffix, 0);
  }

  // Opens the engine and forgets the construction's own calls.
  FanEngine engine() {
    auto e = FanEngine::open(drv.iokit());
    // A fatal ASSERT can only be used in a function that returns void, so this one has to be an
    // EXPECT.
    EXPECT_TRUE(e);
    drv.clearCalls();
    return std::move(*e);
  }

  // Keeps the order in which the writes were made, which the tests compare along with the bytes.
  std::vector<Written> written() const {
    std::vector<Written> out;
    for (auto& w : drv.writes()) out.push_back({w.key, w.bytes});
    return out;
  }

  // As a fixture member it is new for each test and outlives an engine held in a local variable of
  // the test body.
  FakeDriver drv;
};

// ---- construction -------------------------------------------------------------------------

struct ConstructionCase {
  // Becomes part of the generated test's name, so it must be unique within the table and made of
  // letters, digits and underscores.
  const char* name;
  std::optional<Bytes> fnum;  // absent: no such key
  // The size reported for FNum. When unset, no size is given to the driver; a size of 0 makes the
  // engine count no fans even though the key holds a byte.
  std::optional<std::uint32_t> fnumSize;
  std::optional<Bytes> f0md;  // absent: no such key
  std::int64_t count;
  const char* modeKey;                   // fan 0's
  // This member and the next have defaults, so a row can stop after the mode key. A row that needs
  // F0Md to be missing has to end in two explicit empty values, because leaving them out means the
  // key exists.
  std::optional<Bytes> ftst = {};        // absent: no such key, as on most machines
  std::optional<Bytes> f0Md = Bytes{0};  // asked only when the SMC says F0md does not exist
};

// Derives from the plain test class and not from FanEngineTest, so each case starts with no keys
// and holds just those its row names.
class Construction : public ::testing::TestWithParam<ConstructionCase> {};

// The expected trace is built from the same row as the machine, so each combination of present and
// absent keys also pins down which calls are made and which are left out.
TEST_P(Construction, CountFromFirstFNumByte_ModeFormFromTheModeKeysTheSMCHolds) {
  const auto& c = GetParam();
  FakeDriver drv;
  if (c.fnum) drv.setKey("FNum", *c.fnum, c.fnumSize);
  if (c.f0md) drv.setKey("F0md", *c.f0md);
  if (c.f0Md) drv.setKey("F0Md", *c.f0Md);
  if (c.ftst) drv.setKey("Ftst", *c.ftst);

  auto e = FanEngine::open(drv.iokit());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->count(), c.count);
  EXPECT_EQ(e->hasFtst(), c.ftst.has_value());

  std::vector<std::string> expected;
  expected.push_back("FNum:9");
  // A reported size of 0 ends the read after the key information. The fallback of 1 only has to be
  // nonzero: an unset size means the value is read.
  if (c.fnum && c.fnumSize.value_or(1) != 0) expected.push_back("FNum:5");
  expected.push_back("F0md:9");
  if (c.f0md) {
    expected.push_back("F0md:5");
  } else {
    // The upper-case key is asked about only after the lower-case one was found missing, so a
    // machine with F0md must show no F0Md call at all.
    expected.push_back("F0Md:9");
    if (c.f0Md) expected.push_back("F0Md:5");
  }
  // One probe, and on a machine without the key nothing but its key information.
  expected.push_back("Ftst:9");
  if (c.ftst) expected.push_back("Ftst:5");
  EXPECT_THAT(drv.trace(), ElementsAreArray(expected));
  EXPECT_THAT(drv.writes(), IsEmpty());
  // Comes last because the helper clears the call log that the checks above depend on.
  EXPECT_EQ(modeKeyOfFanZero(*e, drv), c.modeKey);
}

// The high-byte rows guard against sign extension: 0x82 must count as 130, not -126, and 0xFF as
// 255, not -1. The row with bytes 3, 7, 9, 1 must count 3, so the later bytes are ignored. Rows
// with zero fans still expect a mode key form, since the probe does not depend on the count.
INSTANTIATE_TEST_SUITE_P(
    FanEngine, Construction,
    ::testing::Values(
        ConstructionCase{"TwoFans_LowerMode", Bytes{2}, {}, Bytes{0}, 2, "F0md"},
        ConstructionCase{"FNumAbsent_CountsZero", {}, {}, Bytes{0}, 0, "F0md"},
        ConstructionCase{"FNumSizeZero_CountsZero", Bytes{5}, 0u, Bytes{0}, 0, "F0md"},
        ConstructionCase{"FNumHighByte_IsUnsigned", Bytes{0x82}, {}, Bytes{0}, 130, "F0md"},
        ConstructionCase{"FNumAllOnes_Is255", Bytes{0xFF}, {}, {}, 255, "F0Md"},
        ConstructionCase{"FNumLongerValue_FirstByteOnly", Bytes{3, 7, 9, 1}, {}, {}, 3, "F0Md"},
        ConstructionCase{"F0mdAbsent_UpperMode", Bytes{1}, {}, {}, 1, "F0Md"},
        ConstructionCase{"F0mdAnyBytes_LowerMode", Bytes{1}, {}, Bytes{0xFF, 0xEE}, 1, "F0md"},
        ConstructionCase{"NoFans_StillProbesF0md", Bytes{0}, {}, Bytes{3}, 0, "F0md"},
        ConstructionCase{"NoFansNoProbe_UpperMode", {}, {}, {}, 0, "F0Md"},
        ConstructionCase{"FtstPresent_SystemCanHoldTheFans", Bytes{2}, {}, {}, 2, "F0Md", Bytes{0}},
        ConstructionCase{
            "NeitherModeKey_StaysWithTheLowerCaseForm", Bytes{2}, {}, {}, 2, "F0md", {}, {}},
        ConstructionCase{
            "FtstAnyValue_SystemCanHoldTheFans", Bytes{2}, {}, {}, 2, "F0Md", Bytes{1}}),
    [](const auto& p) { return std::string(p.param.name); });

// The construction's reads on a driver that fails: a failed read decides nothing and is tried
// again 100 ms later, for up to 5 s. Time is the test's: each pause moves the clock on by its
// length (plus whatever a slow try costs), and the driver heals after a given pause.
struct RetryCase {
  // Also the generated test's name, with the same limits on uniqueness and characters.
  const char* name;
  // The machine: 2 fans unless `fnum` says otherwise; lower-case mode keys unless `upper`.
  bool upper;
  // Both an input and an expectation: it decides whether Ftst is set up and what hasFtst must
  // answer.
  bool ftst;
  // Without a value the FNum key does not exist, which is a definite answer of no fans and not a
  // failed read.
  std::optional<std::uint8_t> fnum;
  // Applied once, after the machine's keys are set up and before the engine is opened.
  void (*fault)(FakeDriver&);
  int healAfter;  // pauses until the driver heals; -1: never
  // Added to the clock with each pause. At 0, fifty pauses of 0.1 s use up the 5 s; at 0.9 each
  // round costs 1.0 s, so five pauses do.
  double secondsPerTry;
  // What comes of it: an engine with `count`, fan 0's mode key and `hasFtst`, or none.
  bool opened;
  // The exact number of pauses expected. The tries number one more, because the first is made
  // before any pause.
  int pauses;
  std::int64_t count;
  const char* modeKey;
};

// The pause count is at least 1 whenever it is compared with this, so the driver is not healed.
constexpr int NEVER = -1;

// Key information is the first call of a key's read, so failing it stops the read before any value
// is fetched.
void failInfo(FakeDriver& d, const char* key) {
  d.failCall(key, SMC_CMD_KEY_INFO, platform::kIOReturnTimeout);
}

// The rows separate a key that is reported missing, which decides something, from a read that
// failed, which does not. A result byte of 0x85 on F0md counts as a failed read and is tried again
// instead of leading to F0Md. In the last two rows the fan count is a definite zero, so a key that
// keeps failing costs no pause and the engine still opens.
const RetryCase RETRY_CASES[] = {
    {"FNumFailsOnce_CountsTheFansOnTheSecondTry", false, false, 2,
     [](FakeDriver& d) { failInfo(d, "FNum"); }, 1, 0, true, 1, 2, "F0md"},
    {"FNumReadCallFailsTwentyTimes_CountsTheFansAfterTwentyPauses", false, false, 2,
     [](FakeDriver& d) { d.failCall("FNum", SMC_CMD_READ, FAIL); }, 20, 0, true, 20, 2, "F0md"},
    {"FNumFailsForEver_NoEngineAfterFiftyPauses", false, false, 2,
     [](FakeDriver& d) { failInfo(d, "FNum"); }, NEVER, 0, false, 50, 0, ""},
    {"F0mdFailsOnce_KeepsTheLowerCaseForm", false, false, 2,
     [](FakeDriver& d) { failInfo(d, "F0md"); }, 1, 0, true, 1, 2, "F0md"},
    {"F0mdAnswersAnotherResultByteOnce_KeepsTheLowerCaseForm", false, false, 2,
     [](FakeDriver& d) { d.answerResult("F0md", SMC_CMD_KEY_INFO, 0x85); }, 1, 0, true, 1, 2,
     "F0md"},
    {"F0mdFailsForEverWithAnUpperCaseKeyToo_NoEngine", false, false, 2,
     [](FakeDriver& d) {
       // Makes the wrong fallback possible: if a failing F0md were taken as missing, this key
       // would answer and an engine would open with the upper-case form.
       d.setByte("F0Md", 0);
       failInfo(d, "F0md");
     },
     NEVER, 0, false, 50, 0, ""},
    {"F0mdNotFoundAndF0MdFailsTwice_TakesTheUpperCaseForm", true, false, 2,
     [](FakeDriver& d) { d.failCall("F0Md", SMC_CMD_READ, FAIL); }, 2, 0, true, 2, 2, "F0Md"},
    {"F0mdNotFoundAndF0MdFailsForEver_NoEngine", true, false, 2,
     [](FakeDriver& d) { failInfo(d, "F0Md"); }, NEVER, 0, false, 50, 0, ""},
    {"FtstFailsOnce_StillFindsIt", true, true, 2, [](FakeDriver& d) { failInfo(d, "Ftst"); }, 1, 0,
     true, 1, 2, "F0Md"},
    {"FtstFailsForEver_NoEngine", true, true, 2, [](FakeDriver& d) { failInfo(d, "Ftst"); }, NEVER,
     0, false, 50, 0, ""},
    {"EveryCallFailsForAWhile_EveryKeyDecidedOnceItHeals", true, true, 2,
     [](FakeDriver& d) { d.failCall("*", SMC_CMD_KEY_INFO, FAIL); }, 30, 0, true, 30, 2, "F0Md"},
    {"SlowTriesThatFail_GiveUpWhenFiveSecondsHavePassed", false, false, 2,
     [](FakeDriver& d) { failInfo(d, "FNum"); }, NEVER, 0.9, false, 5, 0, ""},
    {"NoFansAndF0mdFailing_NeedsNoMoreTries", false, false, 0,
     [](FakeDriver& d) { failInfo(d, "F0md"); }, NEVER, 0, true, 0, 0, "F0md"},
    {"FNumNotFoundAndFtstFailing_NeedsNoMoreTries", false, false, std::nullopt,
     [](FakeDriver& d) { failInfo(d, "Ftst"); }, NEVER, 0, true, 0, 0, "F0md"},
};

class ConstructionRetry : public ::testing::TestWithParam<RetryCase> {};

// Uses a clock and a pause function of its own, so the whole 5 s limit is played through without
// any real waiting.
TEST_P(ConstructionRetry, DecidesOnlyFromDefiniteAnswers_RetryingFailedReads100msApartFor5s) {
  const RetryCase& c = GetParam();
  FakeDriver drv;
  if (c.fnum) drv.setByte("FNum", *c.fnum);
  // Both fans are set up even when the row says there are none, so the count can only come from
  // FNum.
  for (int i = 0; i < 2; ++i) drv.addFan(i, 1200, 6000, 1200, c.upper ? "Md" : "md");
  if (c.ftst) drv.setByte("Ftst", 0);
  c.fault(drv);

  // Starting away from zero shows that the limit is measured from the opening. Taken as elapsed
  // time, 100 s would end the tries at once.
  double now = 100.0;
  std::vector<std::chrono::milliseconds> pauses;
  KeyRetry retry{[&now] { return now; },
                 [&](std::chrono::milliseconds d) {
                   pauses.push_back(d);
                   now += static_cast<double>(d.count()) / 1000.0 + c.secondsPerTry;
                   // Healing happens inside the pause, so the try that follows is the first to
                   // succeed. With a value of 20, twenty tries fail and the twenty-first opens the
                   // engine.
                   if (static_cast<int>(pauses.size()) == c.healAfter) drv.heal();
                 }};
  auto e = FanEngine::open(drv.iokit(), retry);

  EXPECT_EQ(static_cast<bool>(e), c.opened);
  // Compares the length of every pause as well as their number.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(static_cast<std::size_t>(c.pauses),
                                                           KeyRetry::PAUSE));
  EXPECT_THAT(drv.writes(), IsEmpty());
  if (!e) {
    EXPECT_EQ(e.failure(), OpenFailure::KeysUnread);
    EXPECT_EQ(drv.closeCount(FakeDriver::CONNECTION), 1) << "the connection is given up";
    // Without an engine there is no count or mode key to check, and dereferencing the empty result
    // would be undefined.
    return;
  }
  EXPECT_EQ(e->count(), c.count);
  EXPECT_EQ(e->hasFtst(), c.ftst);
  EXPECT_EQ(modeKeyOfFanZero(*e, drv), c.modeKey);
}

INSTANTIATE_TEST_SUITE_P(FanEngine, ConstructionRetry, ::testing::ValuesIn(RETRY_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FanEngineOpen, RetryReadsOnlyTheKeysStillUndecided) {
  FakeDriver drv;
  drv.setByte("FNum", 2);
  drv.addFan(0, 1200, 6000, 1200);
  drv.setByte("Ftst", 0);
  failInfo(drv, "F0md");
  // The clock stands still, so the time limit cannot end the tries; only the heal in the first
  // pause does.
  KeyRetry retry{[] { return 0.0; }, [&](std::chrono::milliseconds) { drv.heal(); }};
  ASSERT_TRUE(FanEngine::open(drv.iokit(), retry));
  // The first pass settles FNum and Ftst and leaves F0md open, without asking for F0Md. The second
  // pass asks for F0md alone.
  EXPECT_THAT(drv.trace(),
              ElementsAre("FNum:9", "FNum:5", "F0md:9", "Ftst:9", "Ftst:5", "F0md:9", "F0md:5"));
}

TEST(FanEngineOpen, NoDriver_IsAbsentAndReadsNothing) {
  FakeDriver drv;
  drv.setNoService();
  EXPECT_FALSE(FanEngine::open(drv.iokit()));
  EXPECT_THAT(drv.structCalls(), IsEmpty());
}

TEST(FanEngineOpen, DroppingTheEngine_ClosesTheConnectionOnce) {
  FakeDriver drv;
  drv.setByte("FNum", 1);
  {
    // Declared in the outer scope so that it outlives the engine it is moved from.
    std::optional<FanEngine> moved;
    {
      auto e = FanEngine::open(drv.iokit());
      ASSERT_TRUE(e);
      moved.emplace(std::move(*e));
    }  // the engine moved from is gone
    // Destroying the moved-from engine must leave the connection open, since the other engine now
    // owns it. The one close comes when that engine goes out of scope.
    EXPECT_EQ(drv.closeCount(FakeDriver::CONNECTION), 0);
  }
  EXPECT_EQ(drv.closeCount(FakeDriver::CONNECTION), 1);
}

// ---- key names ----------------------------------------------------------------------------

TEST_F(FanEngineTest, KeyNames_CarryTheIndexInPlainDecimal) {
  // Names longer than four bytes reach the driver as their last four (F10Ac as 10Ac).
  struct Case {
    std::int64_t index;
    std::vector<std::string> keys;
  };
  // Fan 254 would have the key F254Ac, of which 54Ac is left. FNum stays at 2 here, so the larger
  // indexes also show that a reading is attempted whatever the count says.
  const Case cases[] = {
      {0, {"F0Ac", "F0Tg", "F0Mn", "F0Mx", "F0md"}},
      {1, {"F1Ac", "F1Tg", "F1Mn", "F1Mx", "F1md"}},
      {9, {"F9Ac", "F9Tg", "F9Mn", "F9Mx", "F9md"}},
      {10, {"10Ac", "10Tg", "10Mn", "10Mx", "10md"}},
      {254, {"54Ac", "54Tg", "54Mn", "54Mx", "54md"}},
  };
  auto e = engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    drv.clearCalls();
    e.reading(c.index);
    std::vector<std::string> seen;
    // Keys that exist produce two calls and missing ones only the key information, so keeping just
    // that command gives one entry per key in both cases.
    for (auto& call : drv.structCalls())
      if (call.request.data8 == SMC_CMD_KEY_INFO)
        seen.push_back(FakeDriver::keyName(call.request.key));
    EXPECT_EQ(seen, c.keys);
  }
}

TEST_F(FanEngineTest, FanTen_WritesKeyCodesOfTheLastFourBytes) {
  // Replaces the fixture's count of 2, so that index 10 belongs to a fan the machine has.
  drv.setByte("FNum", 11);
  drv.setFloat("F10Mn", 1000.0f);
  drv.setFloat("F10Mx", 5000.0f);
  drv.setFloat("F10Tg", 0.0f);
  drv.setByte("F10md", 0);
  auto e = engine();
  EXPECT_TRUE(took(e.boostWrites(10, 3000.0f)));
  auto w = drv.writes();
  ASSERT_EQ(w.size(), 2u);
  // Calls 0 to 3 read the two limits, 4 asks about the mode key and 5 writes it, 6 asks about the
  // target key and 7 writes it. The code packs the four characters with the first in the highest
  // byte: '1' is 0x31, '0' is 0x30, 'm' is 0x6D and 'd' is 0x64.
  EXPECT_EQ(drv.structCalls()[5].request.key, 0x31306D64u);  // "10md"
  EXPECT_EQ(drv.structCalls()[7].request.key, 0x31305467u);  // "10Tg"
}

// ---- reading ------------------------------------------------------------------------------

TEST_F(FanEngineTest, Reading_MakesFiveReadsInOrder_EachFieldFromItsOwnKey) {
  // All five values differ from each other and from what the fixture set, so neither a swapped key
  // nor a leftover default can pass.
  drv.setFloat("F1Ac", 1811.5f);
  drv.setFloat("F1Tg", 2000.0f);
  drv.setFloat("F1Mn", 1300.0f);
  drv.setFloat("F1Mx", 5800.0f);
  drv.setByte("F1md", 1);
  auto e = engine();
  FanReading r = e.reading(1);
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(r.actual, 1811.5f);
  EXPECT_EQ(r.target, 2000.0f);
  EXPECT_EQ(r.min, 1300.0f);
  EXPECT_EQ(r.max, 5800.0f);
  EXPECT_EQ(r.mode, 1);
  EXPECT_THAT(drv.trace(), ElementsAre("F1Ac:9", "F1Ac:5", "F1Tg:9", "F1Tg:5", "F1Mn:9", "F1Mn:5",
                                       "F1Mx:9", "F1Mx:5", "F1md:9", "F1md:5"));
  EXPECT_THAT(drv.writes(), IsEmpty());
}

TEST_F(FanEngineTest, Reading_UsesTheUpperCaseModeKeyWhenTheProbeFoundNone) {
  // The form is probed on fan 0 and then used for every fan, so both fans' keys are changed, and
  // the check is made on fan 1, which was not probed.
  drv.removeKey("F0md");
  drv.removeKey("F1md");
  drv.setByte("F0Md", 0);
  drv.setByte("F1Md", 3);
  auto e = engine();
  EXPECT_EQ(e.reading(1).mode, 3);
  EXPECT_EQ(drv.trace().back(), "F1Md:5");
}

// Ways a speed key can fail to give four bytes, and ways it still can.
struct Damage {
  const char* name;
  void (*apply)(FakeDriver&, const std::string& key);
  // True when the reading must show -1 for the damaged speed, false when it must still show 2500.
  bool unreadable;
};

// The bytes 00 40 1C 45 are the float 2500.0 with the low byte first. The rows that stay readable
// therefore give the same number as an undamaged key: a fifth byte is ignored, and a reported size
// of 8 does no harm as long as four bytes arrive.
const Damage DAMAGES[] = {
    {"absent", [](FakeDriver& d, const std::string& k) { d.removeKey(k); }, true},
    {"two bytes",
     [](FakeDriver& d, const std::string& k) {
       d.setKey(k, {0x00, 0x40});
     },
     true},
    {"three bytes",
     [](FakeDriver& d, const std::string& k) {
       d.setKey(k, {0x00, 0x40, 0x1C});
     },
     true},
    {"key info fails", [](FakeDriver& d, const std::string& k) { d.failCall(k, 9, FAIL); }, true},
    {"read fails", [](FakeDriver& d, const std::string& k) { d.failCall(k, 5, FAIL); }, true},
    // Neither the reported size nor the answer's result byte is looked at.
    {"five bytes",
     [](FakeDriver& d, const std::string& k) {
       d.setKey(k, {0x00, 0x40, 0x1C, 0x45, 0xFF});
     },
     false},
    {"size 8",
     [](FakeDriver& d, const std::string& k) {
       d.setKey(k, {0x00, 0x40, 0x1C, 0x45}, 8);
     },
     false},
    // The read call went through, but the SMC answered that it failed.
    {"result byte set", [](FakeDriver& d, const std::string& k) { d.answerResult(k, 5, 0x84); },
     true},
};

TEST_F(FanEngineTest, Reading_ASpeedWithoutFourBytesIsMinusOne_OthersStayIntact) {
  const char* suffixes[] = {"Ac", "Tg", "Mn", "Mx"};
  for (const auto& damage : DAMAGES) {
    for (int field = 0; field < 4; ++field) {
      SCOPED_TRACE(std::string(damage.name) + " on " + suffixes[field]);
      // A new driver for each combination keeps one row's damage out of the next; the fixture's
      // driver is not used here.
      FakeDriver d;
      d.setByte("FNum", 1);
      d.setByte("F0md", 1);
      for (const char* s : suffixes) d.setFloat(std::string("F0") + s, 2500.0f);
      // May come before the opening, because construction reads no speed keys.
      damage.apply(d, std::string("F0") + suffixes[field]);
      auto e = FanEngine::open(d.iokit());
      ASSERT_TRUE(e);
      FanReading r = e->reading(0);
      // Must keep the order of `suffixes`, since one index runs through both arrays.
      float got[] = {r.actual, r.target, r.min, r.max};
      for (int f = 0; f < 4; ++f)
        EXPECT_EQ(got[f], f == field && damage.unreadable ? -1.0f : 2500.0f) << suffixes[f];
      EXPECT_EQ(r.mode, 1);
      // The reading goes on after a failed key.
      EXPECT_EQ(FakeDriver::keyName(d.structCalls().back().request.key), "F0md");
    }
  }
}

TEST_F(FanEngineTest, Reading_ModeIsTheFirstByteUnsigned_Or255WhenUnreadable) {
  struct Case {
    const char* name;
    void (*apply)(FakeDriver&);
    std::int64_t mode;
  };
  // The byte 0xC8 must come out as 200, not as the -56 a signed byte would give.
  const Case cases[] = {
      {"auto", [](FakeDriver& d) { d.setByte("F1md", 0); }, 0},
      {"forced", [](FakeDriver& d) { d.setByte("F1md", 1); }, 1},
      {"high byte", [](FakeDriver& d) { d.setByte("F1md", 0xC8); }, 200},
      {"longer value",
       [](FakeDriver& d) {
         d.setKey("F1md", {3, 1, 1});
       },
       3},
      {"absent", [](FakeDriver& d) { d.removeKey("F1md"); }, 255},
      {"key info fails", [](FakeDriver& d) { d.failCall("F1md", 9, FAIL); }, 255},
      {"read fails", [](FakeDriver& d) { d.failCall("F1md", 5, FAIL); }, 255},
  };
  // One engine serves all rows. The mode key form was settled on F0md, so removing F1md later does
  // not change which key is asked for.
  auto e = engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drv.heal();
    // Puts back a key that an earlier row removed or gave a longer value; the heal before it is
    // there for scripted failures.
    drv.setByte("F1md", 0);
    c.apply(drv);
    FanReading r = e.reading(1);
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(r.actual, 1234.0f);
  }
}

TEST_F(FanEngineTest, Reading_AlwaysAsksTheDriverAfresh) {
  auto e = engine();
  EXPECT_EQ(e.reading(0).actual, 1234.0f);
  drv.setFloat("F0Ac", 2222.0f);
  drv.setByte("F0md", 1);
  FanReading r = e.reading(0);
  EXPECT_EQ(r.actual, 2222.0f);
  EXPECT_EQ(r.mode, 1);
  // Two readings of five keys with two calls each. Keeping the key information from the first
  // reading would already lower this number.
  EXPECT_EQ(drv.trace().size(), 20u);
}

TEST_F(FanEngineTest, MinAndMaxRPM_ReadOnlyTheirOwnKey) {
  auto e = engine();
  EXPECT_EQ(e.minRPM(1), 1200.0f);
  EXPECT_THAT(drv.trace(), ElementsAre("F1Mn:9", "F1Mn:5"));
  drv.clearCalls();
  EXPECT_EQ(e.maxRPM(1), 6000.0f);
  EXPECT_THAT(drv.trace(), ElementsAre("F1Mx:9", "F1Mx:5"));
  // Two bytes are too short for a float, and the key below is gone; both come back as -1, the same
  // answer as in a full reading.
  drv.setKey("F1Mn", {0x00, 0x40});
  drv.removeKey("F1Mx");
  EXPECT_EQ(e.minRPM(1), -1.0f);
  EXPECT_EQ(e.maxRPM(1), -1.0f);
}

// ---- boost --------------------------------------------------------------------------------

struct BoostCase {
  const char* name;
  std::optional<float> min;  // absent: key unreadable
  std::optional<float> max;
  float requested;
  // The value expected on the wire, after both limits have been applied to the request.
  float written;
};

// FanEngineTest is already a test class, so the parameter comes from the interface class;
// TestWithParam would bring in a second test base.
class BoostClamp : public FanEngineTest, public ::testing::WithParamInterface<BoostCase> {};

// Runs on fan 1, so the result also depends on that fan's own limits being read.
TEST_P(BoostClamp, WritesModeOneThenTheClampedTarget) {
  const auto& c = GetParam();
  if (c.min)
    drv.setFloat("F1Mn", *c.min);
  else
    drv.removeKey("F1Mn");
  if (c.max)
    drv.setFloat("F1Mx", *c.max);
  else
    drv.removeKey("F1Mx");
  auto e = engine();
  EXPECT_TRUE(took(e.boostWrites(1, c.requested)));
  EXPECT_THAT(written(), ElementsAre(Written{"F1md", padded({1})},
                                     Written{"F1Tg", padded(smc::floatBytes(c.written))}));
  // Bit for bit: -1 and NaN must not pass for each other.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(smc::toFloat(drv.value("F1Tg"))),
            std::bit_cast<std::uint32_t>(c.written));
}

// The outcomes match capping to the maximum first and raising to the minimum second. With a
// minimum of 2000 and a maximum of 1500, a request of 1700 is capped to 1500 and then raised to
// 2000. A NaN request ends at the maximum, 6000, or at the minimum when that is the higher one.
INSTANTIATE_TEST_SUITE_P(
    FanEngine, BoostClamp,
    ::testing::Values(BoostCase{"WithinLimits", 1200.0f, 6000.0f, 3000.0f, 3000.0f},
                      BoostCase{"AboveMax_Capped", 1200.0f, 6000.0f, 9000.0f, 6000.0f},
                      BoostCase{"BelowMin_Raised", 1200.0f, 6000.0f, 500.0f, 1200.0f},
                      BoostCase{"AtMax", 1200.0f, 6000.0f, 6000.0f, 6000.0f},
                      BoostCase{"AtMin", 1200.0f, 6000.0f, 1200.0f, 1200.0f},
                      BoostCase{"Zero_RaisedToMin", 1200.0f, 6000.0f, 0.0f, 1200.0f},
                      BoostCase{"MinZero_IsALimit", 0.0f, 6000.0f, 3000.0f, 3000.0f},
                      BoostCase{"MinAboveMax_MinWinsLow", 2000.0f, 1500.0f, 1000.0f, 2000.0f},
                      BoostCase{"MinAboveMax_MinWinsBetween", 2000.0f, 1500.0f, 1700.0f, 2000.0f},
                      BoostCase{"MinAboveMax_MinWinsHigh", 2000.0f, 1500.0f, 9000.0f, 2000.0f},
                      BoostCase{"NaNRequest_WritesMax", 1200.0f, 6000.0f, NaN, 6000.0f},
                      BoostCase{"NaNRequest_MinAboveMax_WritesMin", 2000.0f, 1500.0f, NaN, 2000.0f},
                      BoostCase{"InfiniteRequest_Capped", 1200.0f, 6000.0f,
                                std::numeric_limits<float>::infinity(), 6000.0f}),
    [](const auto& p) { return std::string(p.param.name); });

// Limits that cannot bound the request: nothing is written and boost answers false, whatever
// was asked for, so no target that was not clamped to both limits ever reaches the fan.
struct UnusableLimitsCase {
  const char* name;
  // Raw bytes instead of a float, so that a row can also describe a value too short to be one.
  std::optional<Bytes> min;  // absent: key unreadable
  std::optional<Bytes> max;
};

class BoostRefused : public FanEngineTest,
                     public ::testing::WithParamInterface<UnusableLimitsCase> {};

TEST_P(BoostRefused, WritesNothingAndAnswersFalse) {
  const auto& c = GetParam();
  for (auto [key, value] : {std::pair{"F1Mn", c.min}, std::pair{"F1Mx", c.max}}) {
    if (value)
      drv.setKey(key, *value);
    else
      drv.removeKey(key);
  }
  auto e = engine();
  // A low, an ordinary and a very high request as well as NaN, to show that the refusal depends on
  // the limits alone.
  for (float requested : {1.0f, 2500.0f, 99999.0f, NaN}) {
    SCOPED_TRACE(requested);
    EXPECT_FALSE(e.boostWrites(1, requested).made);
  }
  EXPECT_THAT(drv.writes(), IsEmpty());
  // The target and the mode still hold the fixture's values, so the fan was left as it was.
  EXPECT_EQ(smc::toFloat(drv.value("F1Tg")), 2500.0f);
  EXPECT_EQ(drv.value("F1md"), Bytes{0});
}

// The same limits as the fixture's, so that a row with one bad limit is refused for that limit and
// not for the other.
const Bytes USUAL_MIN = smc::floatBytes(1200.0f);
const Bytes USUAL_MAX = smc::floatBytes(6000.0f);

// Zero is treated differently on the two sides: a maximum of 0 is refused here, while a minimum of
// 0 is accepted as a limit in the clamping table.
INSTANTIATE_TEST_SUITE_P(
    FanEngine, BoostRefused,
    ::testing::Values(UnusableLimitsCase{"MaxUnreadable", USUAL_MIN, {}},
                      UnusableLimitsCase{"MaxShort", USUAL_MIN, Bytes{0x00, 0x40}},
                      UnusableLimitsCase{"MaxZero", USUAL_MIN, smc::floatBytes(0.0f)},
                      UnusableLimitsCase{"MaxNegative", USUAL_MIN, smc::floatBytes(-300.0f)},
                      UnusableLimitsCase{"MaxNaN", USUAL_MIN, smc::floatBytes(NaN)},
                      UnusableLimitsCase{"MaxInfinite", USUAL_MIN,
                                         smc::floatBytes(std::numeric_limits<float>::infinity())},
                      UnusableLimitsCase{"MinUnreadable", {}, USUAL_MAX},
                      UnusableLimitsCase{"MinShort", Bytes{0x00}, USUAL_MAX},
                      UnusableLimitsCase{"MinNegative", smc::floatBytes(-5.0f), USUAL_MAX},
                      UnusableLimitsCase{"MinNaN", smc::floatBytes(NaN), USUAL_MAX},
                      UnusableLimitsCase{"MinMinusInfinite",
                                         smc::floatBytes(-std::numeric_limits<float>::infinity()),
                                         USUAL_MAX},
                      UnusableLimitsCase{"BothUnreadable", {}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(FanEngineTest, Boost_ReadsMinThenMax_ThenWritesModeBeforeTarget) {
  auto e = engine();
  EXPECT_TRUE(took(e.boostWrites(1, 3000.0f)));
  // Both limits are read before the first write, so limits that rule the forcing out can still
  // leave the fan untouched.
  EXPECT_THAT(drv.trace(), ElementsAre("F1Mn:9", "F1Mn:5", "F1Mx:9", "F1Mx:5", "F1md:9", "F1md:6",
                                       "F1Tg:9", "F1Tg:6"));
  // The write goes out with the key's own size, not the value's length.
  auto w = drv.writes();
  EXPECT_EQ(w[0].dataSize, 1u);
  EXPECT_EQ(w[1].dataSize, 4u);
  EXPECT_EQ(drv.value("F1md"), Bytes{1});
}

TEST_F(FanEngineTest, Boost_UpperCaseModeKey) {
  drv.removeKey("F0md");
  drv.removeKey("F1md");
  drv.setByte("F0Md", 0);
  drv.setByte("F1Md", 0);
  auto e = engine();
  EXPECT_TRUE(took(e.boostWrites(1, 3000.0f)));
  EXPECT_THAT(written(), ElementsAre(Written{"F1Md", padded({1})},
                                     Written{"F1Tg", padded(smc::floatBytes(3000.0f))}));
}

// A write that did not take keeps what refused it: the driver's return code or the SMC's
// result byte, for whoever reports it.
TEST_F(FanEngineTest, BoostWrites_TellsHowEachOfTheTwoWritesEnded) {
  constexpr smc::Outcome DONE{};
  // A failed driver call carries the driver's return code, with the result byte at 0.
  constexpr smc::Outcome NOT_PRIVILEGED{smc::Outcome::Failed, platform::kIOReturnNotPrivileged, 0};
  // Here the driver call itself succeeded and the SMC's result byte holds the refusal, so checking
  // the return code alone would take it for a success.
  constexpr smc::Outcome READ_ONLY{smc::Outcome::Failed, platform::kIOReturnSuccess, 0x86};
  struct Case {
    const char* name;
    void (*script)(FakeDriver&);
    smc::Outcome mode, target;
  };
  const Case cases[] = {
      {"both take", [](FakeDriver&) {}, DONE, DONE},
      {"mode write not privileged",
       [](FakeDriver& d) { d.failCall("F1md", SMC_CMD_WRITE, platform::kIOReturnNotPrivileged); },
       NOT_PRIVILEGED, DONE},
      {"target write refused by the SMC",
       [](FakeDriver& d) { d.answerResult("F1Tg", SMC_CMD_WRITE, 0x86); }, DONE, READ_ONLY},
  };
  auto e = engine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's script; otherwise its failure would carry over into this one.
    drv.heal();
    c.script(drv);
    BoostWrites w = e.boostWrites(1, 3000.0f);
    EXPECT_TRUE(w.made);
    EXPECT_EQ(w.mode, c.mode);
    EXPECT_EQ(w.target, c.target);
  }
}

TEST_F(FanEngineTest, Mode_ReadsOnlyTheModeKey_255WhenUnreadable) {
  drv.setByte("F1md", 3);
  auto e = engine();
  EXPECT_EQ(e.mode(1), 3);
  EXPECT_THAT(drv.trace(), ElementsAre("F1md:9", "F1md:5"));
  drv.removeKey("F1md");
  EXPECT_EQ(e.mode(1), 255);
}

TEST_F(FanEngineTest, UnlockAndLock_WriteOneOrZeroToFtst) {
  // Has to come before the opening, because hasFtst reports what the probe found then.
  drv.setByte("Ftst", 0);
  auto e = engine();
  ASSERT_TRUE(e.hasFtst());
  EXPECT_TRUE(e.unlock());
  EXPECT_EQ(drv.value("Ftst"), Bytes{1});
  EXPECT_TRUE(e.lock());
  EXPECT_EQ(drv.value("Ftst"), Bytes{0});
  EXPECT_THAT(written(), ElementsAre(Written{"Ftst", padded({1})}, Written{"Ftst", padded({0})}));
  // Set only now, so that the two successful writes above come first and the log still holds
  // exactly those.
  drv.failCall("Ftst", SMC_CMD_WRITE, FAIL);
  EXPECT_FALSE(e.unlock());
  EXPECT_FALSE(e.lock());
}

TEST_F(FanEngineTest, Boost_WithoutModeKey_StillWritesTheTarget) {
  // F0md stays, so the engine keeps the lower-case form and finds no such key on fan 1. The mode
  // write fails, and the target must be written all the same.
  drv.removeKey("F1md");
  auto e = engine();
  EXPECT_FALSE(took(e.boostWrites(1, 3000.0f)));
  EXPECT_EQ(smc::toFloat(drv.value("F1Tg")), 3000.0f);
}

// ---- return to automatic ------------------------------------------------------------------

TEST_F(FanEngineTest, Auto_WritesZeroTargetBeforeModeZero) {
  // Starts from a forced fan, so that the return to 0 is a visible change.
  drv.setByte("F1md", 1);
  auto e = engine();
  e.auto_(1);
  // The reverse of a forcing, which writes the mode first. No limits are read, so a hand-back does
  // not depend on their being readable.
  EXPECT_THAT(drv.trace(), ElementsAre("F1Tg:9", "F1Tg:6", "F1md:9", "F1md:6"));
  EXPECT_THAT(written(), ElementsAre(Written{"F1Tg", padded({})}, Written{"F1md", padded({})}));
  EXPECT_EQ(drv.value("F1md"), Bytes{0});
  EXPECT_EQ(drv.value("F1Tg"), (Bytes{0, 0, 0, 0}));
}

TEST_F(FanEngineTest, Auto_WritesTheModeEvenWhenTheTargetWriteFails) {
  // The target can fail at two points: at key information, before any write is sent, or at the
  // write itself. The mode write has to follow in both cases.
  for (std::uint8_t cmd : {SMC_CMD_KEY_INFO, SMC_CMD_WRITE}) {
    SCOPED_TRACE(int(cmd));
    drv.heal();
    drv.setByte("F1md", 1);
    auto e = engine();
    // Only the target key is made to fail, so the mode write that follows can succeed and its
    // effect on the value can be checked.
    drv.failCall("F1Tg", cmd, FAIL);
    EXPECT_FALSE(e.auto_(1));
    EXPECT_EQ(drv.trace().back(), "F1md:6");
    EXPECT_EQ(drv.value("F1md"), Bytes{0});
  }
}

// A forcing and a hand-back make both of their writes whatever the first answers, and tell
// which took: the forcing each write, the hand-back both.
TEST_F(FanEngineTest, WriteFailures_BothWritesAreMadeAndTheResultSaysWhichTook) {
  struct Case {
    const char* name;
    void (*apply)(FakeDriver&);
    // For a forcing each flag is checked by itself; for a hand-back only the two together.
    bool mode, target;  // which of the two took
  };
  const Case cases[] = {
      {"both accepted", [](FakeDriver&) {}, true, true},
      {"mode key info fails", [](FakeDriver& d) { d.failCall("F1md", 9, FAIL); }, false, true},
      {"mode write fails", [](FakeDriver& d) { d.failCall("F1md", 6, FAIL); }, false, true},
      {"mode write refused", [](FakeDriver& d) { d.answerResult("F1md", 6, 0x87); }, false, true},
      {"target write fails", [](FakeDriver& d) { d.failCall("F1Tg", 6, FAIL); }, true, false},
      {"target write refused", [](FakeDriver& d) { d.answerResult("F1Tg", 6, 0x84); }, true, false},
      {"both refused",
       [](FakeDriver& d) {
         d.answerResult("F1md", 6, 0x87);
         d.answerResult("F1Tg", 6, 0x87);
       },
       false, false},
  };
  auto e = engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drv.heal();
    drv.clearCalls();
    c.apply(drv);
    const BoostWrites w = e.boostWrites(1, 3000.0f);
    EXPECT_TRUE(w.made);
    EXPECT_EQ(w.mode.ok(), c.mode);
    EXPECT_EQ(w.target.ok(), c.target);
    // Calling back() on an empty trace is undefined, so the test has to stop here if no call was
    // made.
    ASSERT_FALSE(drv.trace().empty());
    EXPECT_EQ(drv.trace().back(), "F1Tg:6") << "the target follows the mode";

    drv.clearCalls();
    // A hand-back counts as done only when both writes took, so one refused write is enough to
    // make this false.
    EXPECT_EQ(e.auto_(1).ok(), c.mode && c.target);
    ASSERT_FALSE(drv.trace().empty());
    // Only the key is compared, because the last command differs: when key information fails, the
    // trace ends in F1md:9 and no write is sent.
    EXPECT_TRUE(drv.trace().back().starts_with("F1md:")) << "the mode follows the target";
  }
}

TEST_F(FanEngineTest, Auto_KeepsHowEachWriteEnded) {
  auto e = engine();
  // The two writes fail in different ways, the mode by the driver's return code and the target by
  // the SMC's result byte, so swapping or merging the outcomes would be noticed.
  drv.failCall("F1md", SMC_CMD_WRITE, platform::kIOReturnNotPrivileged);
  drv.answerResult("F1Tg", SMC_CMD_WRITE, 0x86);
  const AutoWrites w = e.auto_(1);
  EXPECT_EQ(w.target, (smc::Outcome{smc::Outcome::Failed, platform::kIOReturnSuccess, 0x86}));
  EXPECT_EQ(w.mode, (smc::Outcome{smc::Outcome::Failed, platform::kIOReturnNotPrivileged, 0}));
}

}  // namespace
}  // namespace tavrin::fan
