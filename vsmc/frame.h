#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "machine.h"
#include "smc/smc_param.h"
#include "wire/vsmc_wire.h"

namespace tavrin::vsmc {

// The driver's result bytes.
inline constexpr std::uint8_t RESULT_KEY_NOT_FOUND = 0x84;
inline constexpr std::uint8_t RESULT_BAD_COMMAND = 0x82;
inline constexpr std::uint8_t RESULT_NOT_WRITABLE = 0x86;
inline constexpr std::uint8_t RESULT_SIZE_MISMATCH = 0x87;

using platform::wire::RET_ERROR;
using platform::wire::RET_NOT_PRIVILEGED;

using platform::wire::ANSWER_SIZE;
using platform::wire::REQUEST_SIZE;
static_assert(sizeof(smc::SMCParam) == platform::wire::BLOCK_SIZE);

struct FrameAnswer {
  std::uint32_t ret = 0;  // what IOConnectCallStructMethod returns
  smc::SMCParam answer;   // meaningful only when ret is 0
};

// One structure call, as the driver would handle it for a peer with effective user id `uid`.
// Changes the machine only by an accepted write and the call counters.
FrameAnswer handleFrame(Machine& machine, std::uint32_t uid, const smc::SMCParam& request);

// The wire form of an answer: the return value, then the block.
std::array<std::uint8_t, ANSWER_SIZE> encodeAnswer(const FrameAnswer& answer);

// The same on raw bytes; absent when the frame is malformed (not exactly 80 bytes), which
// closes the connection it came on.
std::optional<std::array<std::uint8_t, ANSWER_SIZE>> handleWire(
    Machine& machine, std::uint32_t uid, std::span<const std::uint8_t> frame);

// One line of the call trace, without the newline.
std::string traceLine(std::uint64_t seq, std::uint32_t uid, const smc::SMCParam& request,
                      const FrameAnswer& answer);

}  // namespace tavrin::vsmc
