#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/iokit.h"

// The wire protocol between the Linux driver backend and tavrin-vsmc, the virtual AppleSMC.
// Each driver connection is one abstract stream socket connection; a structure call sends the
// request block and gets back the call's return value and the answer block.
namespace tavrin::platform::wire {

// Abstract socket names, one pair per network namespace: the driver's, and the simulator's
// control socket for tests and tools.
inline constexpr const char* DRIVER_SOCKET = "tavrin.vsmc";
inline constexpr const char* CTL_SOCKET = "tavrin.vsmc.ctl";

// The driver's one structure call and the size of its input and output blocks.
inline constexpr std::uint32_t STRUCT_SELECTOR = 2;
inline constexpr std::size_t BLOCK_SIZE = 80;

// A request is one block; an answer is the return value (4 bytes, little-endian), then the
// answer block, which the caller takes only when the return value is kIOReturnSuccess.
inline constexpr std::size_t REQUEST_SIZE = BLOCK_SIZE;
inline constexpr std::size_t ANSWER_SIZE = 4 + BLOCK_SIZE;

// The return values a call has besides success, as their 32-bit patterns.
inline constexpr std::uint32_t RET_ERROR = static_cast<std::uint32_t>(kIOReturnError);
inline constexpr std::uint32_t RET_NOT_PRIVILEGED =
    static_cast<std::uint32_t>(kIOReturnNotPrivileged);

inline std::array<std::uint8_t, 4> encodeReturn(std::uint32_t ret) {
  return {static_cast<std::uint8_t>(ret), static_cast<std::uint8_t>(ret >> 8),
          static_cast<std::uint8_t>(ret >> 16), static_cast<std::uint8_t>(ret >> 24)};
}

inline std::uint32_t decodeReturn(const std::uint8_t* bytes) {
  std::uint32_t ret = 0;
  for (int i = 3; i >= 0; --i) ret = (ret << 8) | bytes[i];
  return ret;
}

}  // namespace tavrin::platform::wire
