/*
 * Defines the parameter block that is passed to the AppleSMC driver as the request and comes back
 * as the answer, with the command codes and selector that go with it. One block type serves every
 * command: key names the value, keyInfo carries its size, data8 the command and bytes the data.
 * The members start at zero, so a request sets just the fields its command needs. The assertions
 * at the end compare sizes and offsets at compile time, so a layout change stops the build instead
 * of sending the driver shifted fields.
 */
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tavrin::smc {

static_assert(std::endian::native == std::endian::little,
              "the driver's parameter block is little-endian; so is every supported machine");

// The command codes go into SMCParam::data8. A key-info call comes before a read or write, because
// both must send the key's data size.
inline constexpr std::uint8_t SMC_CMD_READ = 5;
inline constexpr std::uint8_t SMC_CMD_WRITE = 6;
inline constexpr std::uint8_t SMC_CMD_KEY_INFO = 9;
// The same selector serves all three commands; data8 tells them apart.
inline constexpr std::uint32_t SMC_CALL_SELECTOR = 2;
inline constexpr std::size_t SMC_PARAM_SIZE = 80;

// The driver fixes this layout byte for byte, gaps included. The block is declared packed
// with its gaps spelled out, because a naturally aligned KeyInfo would take 12 bytes and push
// `result` to 42; the static_asserts below are the contract.
#pragma pack(push, 1)

struct Version {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t build = 0;
  std::uint8_t reserved = 0;
  std::uint16_t release = 0;

  constexpr Version() = default;
  constexpr Version(std::uint8_t major_, std::uint8_t minor_ = 0, std::uint8_t build_ = 0,
                    std::uint8_t reserved_ = 0, std::uint16_t release_ = 0)
      : major(major_), minor(minor_), build(build_), reserved(reserved_), release(release_) {}
};

struct PLimit {
  std::uint16_t version = 0;
  std::uint16_t length = 0;
  std::uint32_t cpu = 0;
  std::uint32_t gpu = 0;
  std::uint32_t mem = 0;

  constexpr PLimit() = default;
  constexpr PLimit(std::uint16_t version_, std::uint16_t length_ = 0, std::uint32_t cpu_ = 0,
                   std::uint32_t gpu_ = 0, std::uint32_t mem_ = 0)
      : version(version_), length(length_), cpu(cpu_), gpu(gpu_), mem(mem_) {}
};

// Nine bytes of content; inside the block nothing follows it but a one-byte gap.
struct KeyInfo {
  std::uint32_t dataSize = 0;
  std::uint32_t dataType = 0;
  std::uint8_t dataAttributes = 0;

  constexpr KeyInfo() = default;
  constexpr KeyInfo(std::uint32_t dataSize_, std::uint32_t dataType_ = 0,
                    std::uint8_t dataAttributes_ = 0)
      : dataSize(dataSize_), dataType(dataType_), dataAttributes(dataAttributes_) {}
};

// Packing lowers the alignment to 1, and alignas(4) raises it again, so the 32-bit fields lie on
// multiples of four. It adds no tail padding, since 80 is already a multiple of 4.
struct alignas(4) SMCParam {
  std::uint32_t key = 0;
  Version vers;
  // vers ends at 4 + 6 = 10, and pLimit has to start at 12.
  std::uint8_t gap10[2] = {};  // alignment gap; no field
  PLimit pLimit;
  KeyInfo keyInfo;
  // keyInfo ends at 28 + 9 = 37; this byte moves padding to 38 and so result to 40.
  std::uint8_t gap37 = 0;  // alignment gap; no field
  std::uint16_t padding = 0;
  std::uint8_t result = 0;
  std::uint8_t status = 0;
  std::uint8_t data8 = 0;
  // data8 takes byte 42, so data32 lands on 44 and bytes on 48, which ends the block at 48 + 32 =
  // 80.
  std::uint8_t gap43 = 0;  // alignment gap; no field
  std::uint32_t data32 = 0;
  std::array<std::uint8_t, 32> bytes{};

  constexpr SMCParam() = default;
  // The gaps are not parameters; their member initializers zero them, so no indeterminate bytes
  // reach the driver.
  constexpr SMCParam(std::uint32_t key_, Version vers_ = {}, PLimit pLimit_ = {},
                     KeyInfo keyInfo_ = {}, std::uint16_t padding_ = 0, std::uint8_t result_ = 0,
                     std::uint8_t status_ = 0, std::uint8_t data8_ = 0, std::uint32_t data32_ = 0,
                     std::array<std::uint8_t, 32> bytes_ = {})
      : key(key_),
        vers(vers_),
        pLimit(pLimit_),
        keyInfo(keyInfo_),
        padding(padding_),
        result(result_),
        status(status_),
        data8(data8_),
        data32(data32_),
        bytes(bytes_) {}
};

#pragma pack(pop)

static_assert(sizeof(Version) == 6);
static_assert(offsetof(Version, release) == 4);
static_assert(sizeof(PLimit) == 16);
static_assert(offsetof(PLimit, length) == 2 && offsetof(PLimit, cpu) == 4 &&
              offsetof(PLimit, gpu) == 8 && offsetof(PLimit, mem) == 12);
static_assert(sizeof(KeyInfo) == 9);
static_assert(offsetof(KeyInfo, dataType) == 4 && offsetof(KeyInfo, dataAttributes) == 8);

// offsetof is only certain to work on standard-layout types, and a trivially copyable block can be
// handed over as raw bytes.
static_assert(std::is_standard_layout_v<SMCParam> && std::is_trivially_copyable_v<SMCParam>);
static_assert(sizeof(SMCParam) == SMC_PARAM_SIZE);
static_assert(alignof(SMCParam) == 4);
static_assert(offsetof(SMCParam, key) == 0);
static_assert(offsetof(SMCParam, vers) == 4);
static_assert(offsetof(SMCParam, pLimit) == 12);
static_assert(offsetof(SMCParam, keyInfo) == 28);
static_assert(offsetof(SMCParam, keyInfo) + offsetof(KeyInfo, dataType) == 32);
static_assert(offsetof(SMCParam, keyInfo) + offsetof(KeyInfo, dataAttributes) == 36);
static_assert(offsetof(SMCParam, padding) == 38);
static_assert(offsetof(SMCParam, result) == 40);
static_assert(offsetof(SMCParam, status) == 41);
static_assert(offsetof(SMCParam, data8) == 42);
static_assert(offsetof(SMCParam, data32) == 44);
static_assert(offsetof(SMCParam, bytes) == 48);

}  // namespace tavrin::smc
