/*
 * Runs the SMC class against a FakeDriver, so that a test sees both what the caller gets back and
 * which driver calls were made, with what handles and bytes. Opening and closing are checked by
 * counting releases and closes per handle. Reads and writes are normally a pair of structure
 * calls: command 9 asks for the key's information, then 5 reads or 6 writes. Tables that script
 * the driver build a fresh one for each row, so no script or recorded call carries over to the
 * next; the single-scenario tests of reads and writes use the fixture's driver through its open().
 */
#include "smc/smc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "fake_driver.h"
#include "smc/key_code.h"

namespace tavrin::smc {

namespace {

using testing::DriverCall;
using ::testing::ElementsAre;
using testing::FakeDriver;

// Gives the 32-byte value block a write is expected to send: {0x01} becomes 0x01 followed by 31
// zeros.
Bytes padded(Bytes b) {
  b.resize(32, 0);
  return b;
}

constexpr Outcome DONE{};
// The driver call itself succeeded; it is the SMC's result byte, 0x84, that reports the missing
// key.
constexpr Outcome NOT_FOUND{Outcome::NotFound, platform::kIOReturnSuccess, 0x84};
// The call never got an answer from the SMC, so the driver's code is kept and the result byte
// stays 0.
constexpr Outcome driverFailed(platform::kern_return_t ret) {
  return {Outcome::Failed, ret, 0};
}
// The reverse of driverFailed: the driver delivered the call, and the SMC answered with a result
// byte other than success.
constexpr Outcome refused(std::uint8_t result) {
  return {Outcome::Failed, platform::kIOReturnSuccess, result};
}

}  // namespace

// GoogleTest finds this through the namespace of Outcome when an expectation fails. Inside the
// unnamed namespace argument-dependent lookup would miss it, which is why that namespace is closed
// above and opened again below.
void PrintTo(const Outcome& o, std::ostream* os) {
  // Indexed by o.kind, so the texts must stay in the order of the enumerators.
  static constexpr const char* KINDS[] = {"done", "not found", "failed"};
  *os << KINDS[o.kind] << " driver=0x" << std::hex << static_cast<std::uint32_t>(o.driver)
      << " result=0x" << int(o.result) << std::dec;
}

namespace {

TEST(SMCCode, PacksTheLastFourBytesBigEndianIntoTheCode) {
  struct Case {
    std::string_view key;
    std::uint32_t code;
  };
  // "F10Tg" has five characters, so its F falls off and it shares the code of "10Tg". Short names
  // sit in the low bytes: "ab" is 0x6162 with two zero bytes above.
  const Case cases[] = {{"FNum", 0x464E756D}, {"F0Tg", 0x46305467}, {"F10Tg", 0x31305467},
                        {"10Tg", 0x31305467}, {"ab", 0x00006162},   {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(keyCode(c.key), c.code) << c.key;
}

TEST(SMCCode, NameIsTheCodesFourCharactersWithUnprintableBytesAsQuestionMarks) {
  struct Case {
    std::uint32_t code;
    std::string_view name;
  };
  const Case cases[] = {
      {0x464E756D, "FNum"}, {0x00006162, "??ab"}, {0x54437F0A, "TC??"}, {0, "????"}};
  for (const auto& c : cases) EXPECT_EQ(keyName(c.code), c.name) << c.code;
  EXPECT_EQ(keyCode(keyName(0x46305467)), 0x46305467u);
}

// Which handles each construction path releases and closes, and whether it succeeds.
TEST(SMCOpen, ReleasesAndClosesExactlyWhatEachPathTookOver) {
  // The counts expected after SMC::open returns. A handle is released only if the path got as far
  // as receiving it: a failed lookup yields no iterator, and an empty iterator yields no service.
  // Both are released on success too, since the open connection does not need them.
  struct Case {
    const char* name;
    void (*script)(FakeDriver&);
    bool opens;
    int iteratorReleases;
    int serviceReleases;
  };
  const Case cases[] = {
      {"lookup fails", [](FakeDriver& d) { d.setGetMatchingReturn(platform::kIOReturnError); },
       false, 0, 0},
      {"no service", [](FakeDriver& d) { d.setNoService(); }, false, 1, 0},
      {"open fails", [](FakeDriver& d) { d.setOpenReturn(platform::kIOReturnNotPrivileged); },
       false, 1, 1},
      {"success", [](FakeDriver&) {}, true, 1, 1},
  };
  for (const auto& c : cases) {
    FakeDriver driver;
    c.script(driver);
    {
      auto smc = SMC::open(driver.iokit());
      EXPECT_EQ(smc.has_value(), c.opens) << c.name;
      EXPECT_EQ(driver.releaseCount(FakeDriver::ITERATOR), c.iteratorReleases) << c.name;
      EXPECT_EQ(driver.releaseCount(FakeDriver::SERVICE), c.serviceReleases) << c.name;
      // Checked while smc is still in scope: a successful open must not have closed its connection
      // yet.
      EXPECT_EQ(driver.closeCount(FakeDriver::CONNECTION), 0) << c.name;
    }
    // The block has ended and smc is destroyed, so a connection that was opened is closed exactly
    // once, and one that never opened is not closed at all.
    EXPECT_EQ(driver.closeCount(FakeDriver::CONNECTION), c.opens ? 1 : 0) << c.name;
  }
}

TEST(SMCOpen, AsksForAppleSMCAndOpensConnectionTypeZeroThenReleasesServiceBeforeIterator) {
  FakeDriver driver;
  auto smc = SMC::open(driver.iokit());
  ASSERT_TRUE(smc);
  // The record is copied while smc is alive, so the closing call is not in it: the six are
  // matching, lookup, iterator step, open and two releases.
  auto calls = driver.calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].kind, DriverCall::Matching);
  EXPECT_EQ(calls[0].serviceClass, "AppleSMC");
  EXPECT_EQ(calls[1].kind, DriverCall::GetMatchingServices);
  EXPECT_EQ(calls[2].kind, DriverCall::IteratorNext);
  EXPECT_EQ(calls[2].handle, FakeDriver::ITERATOR);
  EXPECT_EQ(calls[3].kind, DriverCall::Open);
  EXPECT_EQ(calls[3].handle, FakeDriver::SERVICE);
  EXPECT_EQ(calls[3].argument, 0u);
  EXPECT_EQ(calls[4].handle, FakeDriver::SERVICE);
  EXPECT_EQ(calls[5].handle, FakeDriver::ITERATOR);
}

// The fake gives the same CONNECTION handle to every open, so the close count adds up over both
// connections made here.
TEST(SMCLifetime, MovedConnectionIsClosedOnceByItsLastOwner) {
  FakeDriver driver;
  {
    auto first = SMC::open(driver.iokit());
    ASSERT_TRUE(first);
    SMC second = std::move(*first);
    // Destroys the object that was moved from. It no longer owns the connection, so the count must
    // stay at 0.
    first.reset();
    EXPECT_EQ(driver.closeCount(FakeDriver::CONNECTION), 0);
    auto other = SMC::open(driver.iokit());
    *other = std::move(second);  // the target's own connection is closed on assignment
    EXPECT_EQ(driver.closeCount(FakeDriver::CONNECTION), 1);
  }
  // The second close comes from other, which held the connection moved into it; second was left
  // empty and adds none.
  EXPECT_EQ(driver.closeCount(FakeDriver::CONNECTION), 2);
}

class SMCCalls : public ::testing::Test {
 protected:
  // Clears the record after opening, so that a test sees only the calls it makes itself. The
  // connection is moved out to the caller, who closes it by letting it go.
  SMC open() {
    auto smc = SMC::open(driver.iokit());
    EXPECT_TRUE(smc);
    driver.clearCalls();
    return std::move(*smc);
  }
  FakeDriver driver;
};

TEST_F(SMCCalls, EveryStructureCallUsesSelectorTwoAndEightyByteBlocksOnTheConnection) {
  driver.setByte("F0md", 0);
  SMC smc = open();
  smc.read("F0md");
  smc.write("F0md", Bytes{1});
  auto calls = driver.structCalls();
  // Two calls for the read and two for the write, each starting with the key information.
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.handle, FakeDriver::CONNECTION);
    EXPECT_EQ(c.argument, 2u);
    EXPECT_EQ(c.inputSize, 80u);
    EXPECT_EQ(c.outputSize, 80u);
  }
}

TEST_F(SMCCalls, ReadOfTwoByteKey_AsksKeyInfoThenReadsWithTheReportedSize) {
  driver.setKey("TEST", {0xAA, 0xBB}, 2, 0x75693136);
  SMC smc = open();
  auto r = smc.read("TEST");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.bytes, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(r.size, 2u);
  auto calls = driver.structCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request.data8, 9);
  EXPECT_EQ(calls[0].request.key, 0x54455354u);
  // The size is unknown until the first answer arrives, so the first request carries 0 and the
  // second carries the 2 learned from it.
  EXPECT_EQ(calls[0].request.keyInfo.dataSize, 0u);
  EXPECT_EQ(calls[1].request.data8, 5);
  EXPECT_EQ(calls[1].request.key, 0x54455354u);
  EXPECT_EQ(calls[1].request.keyInfo.dataSize, 2u);
  EXPECT_EQ(calls[1].request.keyInfo.dataType, 0u) << "the reported type is not copied";
}

TEST_F(SMCCalls, ReadOfOversizedKey_GivesThirtyTwoBytesAndTheReportedSize) {
  Bytes value(40);
  // Bytes 1 to 40, all different, so a value cut at the wrong end or shifted would show. The read
  // must return 1 to 32 and still report 40.
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i + 1);
  driver.setKey("BIGK", value, 40);
  SMC smc = open();
  auto r = smc.read("BIGK");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.bytes, Bytes(value.begin(), value.begin() + 32));
  EXPECT_EQ(r.size, 40u);
}

// Only the key-information answer's 0x84 says that a key does not exist; every other way a
// read can end without a value is a failure that says nothing about the key, and keeps the
// driver's return code or the SMC's result byte.
TEST_F(SMCCalls, ReadOutcome_TellsAMissingKeyFromAFailedCall) {
  // A row's outcome goes with the number of structure calls made: 1 when the key information
  // settles the matter, 2 when the read call was reached.
  struct Case {
    const char* name;
    void (*script)(FakeDriver&);
    Outcome outcome;
    std::size_t calls;
  };
  const Case cases[] = {
      {"present", [](FakeDriver& d) { d.setByte("KEY0", 7); }, DONE, 2},
      {"size 0: there, holding nothing", [](FakeDriver& d) { d.setKey("KEY0", {}, 0); }, DONE, 1},
      {"unknown key", [](FakeDriver&) {}, NOT_FOUND, 1},
      {"key info answers 0x84 over a key that is there",
       [](FakeDriver& d) {
         // The key stays in the fake's machine and only the result byte is replaced, so the
         // outcome must come from that byte.
         d.setByte("KEY0", 1);
         d.answerResult("KEY0", 9, 0x84);
       },
       NOT_FOUND, 1},
      {"key info call fails",
       [](FakeDriver& d) {
         d.setByte("KEY0", 1);
         d.failCall("KEY0", 9, platform::kIOReturnError);
       },
       driverFailed(platform::kIOReturnError), 1},
      {"key info call times out, the key unknown",
       [](FakeDriver& d) { d.failCall("KEY0", 9, platform::kIOReturnTimeout); },
       driverFailed(platform::kIOReturnTimeout), 1},
      {"key info answers another result byte",
       [](FakeDriver& d) {
         d.setByte("KEY0", 1);
         d.answerResult("KEY0", 9, 0x85);
       },
       refused(0x85), 1},
      {"read call fails",
       [](FakeDriver& d) {
         d.setByte("KEY0", 1);
         d.failCall("KEY0", 5, platform::kIOReturnNotPrivileged);
       },
       driverFailed(platform::kIOReturnNotPrivileged), 2},
      {"read answers a result byte",
       [](FakeDriver& d) {
         d.setByte("KEY0", 1);
         d.answerResult("KEY0", 5, 0x85);
       },
       refused(0x85), 2},
      {"read answers 0x84: gone between the calls, not a missing key",
       [](FakeDriver& d) {
         // The same byte as for a missing key, but on command 5. The key information had just been
         // answered for this key, so the outcome is a refusal and not NOT_FOUND.
         d.setByte("KEY0", 1);
         d.answerResult("KEY0", 5, 0x84);
       },
       refused(0x84), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDriver d;
    c.script(d);
    auto smc = SMC::open(d.iokit());
    d.clearCalls();
    const ReadResult r = smc->read("KEY0");
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(static_cast<bool>(r), c.outcome.ok());
    // Two calls and success mean that the value 7 was read. The key of size 0 also succeeds, but
    // after one call and with no bytes; every failure must leave the bytes empty.
    EXPECT_EQ(r.bytes, c.outcome.ok() && c.calls == 2 ? Bytes{7} : Bytes{});
    EXPECT_EQ(d.structCalls().size(), c.calls);
  }
}

// The size sent is always the key's own; the value is cut or zero-filled to 32 bytes.
TEST_F(SMCCalls, WriteSendsTheKeysOwnSizeAndThirtyTwoValueBytes) {
  Bytes forty(40, 0x5A);
  struct Case {
    Bytes value;
    Bytes sent;
  };
  const Case cases[] = {
      {{0x01}, padded({0x01})},
      {{0x01, 0x02, 0x03, 0x04}, padded({0x01, 0x02, 0x03, 0x04})},
      {forty, Bytes(32, 0x5A)},
      {{}, Bytes(32, 0)},
  };
  for (const auto& c : cases) {
    FakeDriver d;
    // The key is one byte long, so none of the longer values matches its size. Their bytes are
    // sent all the same, up to 32, while the size field stays 1.
    d.setKey("F0md", {0}, 1);
    auto smc = SMC::open(d.iokit());
    d.clearCalls();
    // The fake rejects a wrong size with 0x87, so success also shows the size was the key's.
    EXPECT_TRUE(smc->write("F0md", c.value));
    auto calls = d.structCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].request.data8, 9);
    EXPECT_EQ(calls[1].request.data8, 6);
    EXPECT_EQ(calls[1].request.keyInfo.dataSize, 1u);
    EXPECT_EQ(Bytes(calls[1].request.bytes.begin(), calls[1].request.bytes.end()), c.sent);
  }
}

TEST_F(SMCCalls, WriteResult_DependsOnTheWriteCallAndItsResultByteOnly) {
  // Differs from reading in two ways: 0x84 on the write call itself means NOT_FOUND, and a result
  // byte on the key information does not stop the write. A driver failure on the key information
  // does end it, after one call.
  struct Case {
    const char* name;
    void (*script)(FakeDriver&);
    Outcome outcome;
    std::size_t calls;
  };
  const Case cases[] = {
      {"accepted", [](FakeDriver&) {}, DONE, 2},
      {"write answers a result byte", [](FakeDriver& d) { d.answerResult("F0Tg", 6, 0x86); },
       refused(0x86), 2},
      {"write answers 0x84", [](FakeDriver& d) { d.answerResult("F0Tg", 6, 0x84); }, NOT_FOUND, 2},
      {"write call fails", [](FakeDriver& d) { d.failCall("F0Tg", 6, platform::kIOReturnError); },
       driverFailed(platform::kIOReturnError), 2},
      {"write not privileged",
       [](FakeDriver& d) { d.failCall("F0Tg", 6, platform::kIOReturnNotPrivileged); },
       driverFailed(platform::kIOReturnNotPrivileged), 2},
      {"key info call fails",
       [](FakeDriver& d) { d.failCall("F0Tg", 9, platform::kIOReturnTimeout); },
       driverFailed(platform::kIOReturnTimeout), 1},
      {"key info result byte not noticed", [](FakeDriver& d) { d.answerResult("F0Tg", 9, 0x84); },
       DONE, 2},
  };
  for (const auto& c : cases) {
    FakeDriver d;
    // Gives the key its four bytes before the script runs, so the size sent matches and the
    // outcome depends on the script alone.
    d.setFloat("F0Tg", 0);
    c.script(d);
    auto smc = SMC::open(d.iokit());
    d.clearCalls();
    EXPECT_EQ(smc->write("F0Tg", floatBytes(2500)), c.outcome) << c.name;
    EXPECT_EQ(d.structCalls().size(), c.calls) << c.name;
  }
}

// A read stops at size 0 after one call, but a write goes on. NOT_FOUND here comes from the 0x84
// answered to the second call.
TEST_F(SMCCalls, WriteToKeyReportingSizeZero_StillMakesTheWriteCallWithSizeZero) {
  SMC smc = open();  // unknown key: size 0 and result 0x84 in the key-information answer
  EXPECT_EQ(smc.write("NOPE", Bytes{1}), NOT_FOUND);
  auto calls = driver.structCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].request.data8, 6);
  EXPECT_EQ(calls[1].request.keyInfo.dataSize, 0u);
}

}  // namespace
}  // namespace tavrin::smc
