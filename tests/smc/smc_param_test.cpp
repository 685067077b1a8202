/*
 * Pins the memory layout of the 80-byte parameter block that is passed to the driver as raw bytes.
 * Blocks are filled through their fields, copied out with raw() and compared byte by byte, so a
 * moved field or a stray value in a gap between fields fails here. The constructors are checked
 * for argument order and for leaving the block zeroed.
 */
#include "smc/smc_param.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tavrin::smc {
namespace {

// Copies the object representation, gaps included. It relies on the struct being exactly 80 bytes:
// a larger one would overrun the array and a smaller one would leave its tail unset.
std::array<std::uint8_t, 80> raw(const SMCParam& p) {
  std::array<std::uint8_t, 80> out;
  std::memcpy(out.data(), &p, sizeof p);
  return out;
}

TEST(SMCParamLayout, FNumKeyInfoRequest_HasKeyBytesLittleEndianAndCommandAt42) {
  SMCParam p;
  // The code holds 'F', 'N', 'u', 'm' from its high byte down, so in little-endian memory 'm'
  // (0x6D) lands at offset 0.
  p.key = 0x464E756D;
  p.data8 = SMC_CMD_KEY_INFO;
  auto b = raw(p);
  EXPECT_EQ(b[0], 0x6D);
  EXPECT_EQ(b[1], 0x75);
  EXPECT_EQ(b[2], 0x4E);
  EXPECT_EQ(b[3], 0x46);
  EXPECT_EQ(b[42], 0x09);
  for (std::size_t i = 4; i < 80; ++i) {
    if (i != 42) {
      EXPECT_EQ(b[i], 0) << "byte " << i;
    }
  }
}

// Each field written alone lands on its own bytes and nowhere else.
TEST(SMCParamLayout, EachFieldOccupiesExactlyItsOwnBytes) {
  struct Case {
    const char* field;
    void (*set)(SMCParam&);
    std::size_t offset;
    std::size_t width;
  };
  const Case cases[] = {
      {"vers.release", [](SMCParam& p) { p.vers.release = 0xFFFF; }, 8, 2},
      {"pLimit.version", [](SMCParam& p) { p.pLimit.version = 0xFFFF; }, 12, 2},
      {"pLimit.mem", [](SMCParam& p) { p.pLimit.mem = 0xFFFFFFFF; }, 24, 4},
      {"keyInfo.dataSize", [](SMCParam& p) { p.keyInfo.dataSize = 0xFFFFFFFF; }, 28, 4},
      {"keyInfo.dataType", [](SMCParam& p) { p.keyInfo.dataType = 0xFFFFFFFF; }, 32, 4},
      {"keyInfo.dataAttributes", [](SMCParam& p) { p.keyInfo.dataAttributes = 0xFF; }, 36, 1},
      {"padding", [](SMCParam& p) { p.padding = 0xFFFF; }, 38, 2},
      {"result", [](SMCParam& p) { p.result = 0xFF; }, 40, 1},
      {"status", [](SMCParam& p) { p.status = 0xFF; }, 41, 1},
      {"data8", [](SMCParam& p) { p.data8 = 0xFF; }, 42, 1},
      {"data32", [](SMCParam& p) { p.data32 = 0xFFFFFFFF; }, 44, 4},
      {"bytes", [](SMCParam& p) { p.bytes.fill(0xFF); }, 48, 32},
  };
  for (const auto& c : cases) {
    SMCParam p;
    c.set(p);
    auto b = raw(p);
    for (std::size_t i = 0; i < 80; ++i) {
      // The range is half-open: data32 at offset 44 with width 4 covers bytes 44 to 47, and byte
      // 43 before it must stay zero.
      bool inside = i >= c.offset && i < c.offset + c.width;
      EXPECT_EQ(b[i], inside ? 0xFF : 0x00) << c.field << " byte " << i;
    }
  }
}

TEST(SMCParamConstructors, MemberwiseTakesFieldsInDeclarationOrder) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0xAB;
  // The values differ from one another, so two swapped arguments cannot cancel out.
  SMCParam p(0x46305467, Version(1, 2, 3, 4, 5), PLimit(6, 7, 8, 9, 10), KeyInfo(11, 12, 13), 14,
             15, 16, 17, 18, bytes);
  EXPECT_EQ(p.key, 0x46305467u);
  EXPECT_EQ(p.vers.major, 1);
  EXPECT_EQ(p.vers.release, 5);
  EXPECT_EQ(p.pLimit.version, 6);
  EXPECT_EQ(p.pLimit.mem, 10u);
  EXPECT_EQ(p.keyInfo.dataSize, 11u);
  EXPECT_EQ(p.keyInfo.dataType, 12u);
  EXPECT_EQ(p.keyInfo.dataAttributes, 13);
  EXPECT_EQ(p.padding, 14);
  EXPECT_EQ(p.result, 15);
  EXPECT_EQ(p.status, 16);
  EXPECT_EQ(p.data8, 17);
  EXPECT_EQ(p.data32, 18u);
  EXPECT_EQ(p.bytes[0], 0xAB);

  // Comparing raw bytes rather than fields also covers the gaps, such as byte 37 between
  // dataAttributes and padding.
  auto zero = raw(SMCParam());
  auto defaulted = raw(SMCParam(0));
  EXPECT_EQ(zero, defaulted);
  EXPECT_EQ(zero, (std::array<std::uint8_t, 80>{}));
}

}  // namespace
}  // namespace tavrin::smc
