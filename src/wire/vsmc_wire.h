#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The wire protocol between the Linux driver backend and tavrin-vsmc, the virtual AppleSMC.
// Each driver connection is one abstract stream socket connection; a structure call sends the
// request block and gets back the call's return value and the answer block.
namespace tavrin::platform::wire {

// Abstract socket names, one set per network namespace: the driver's, the simulator's control
// socket for tests and tools, and its power socket, which plays the system's sleep and wake.
inline constexpr const char* DRIVER_SOCKET = "tavrin.vsmc";
inline constexpr const char* CTL_SOCKET = "tavrin.vsmc.ctl";
inline constexpr const char* POWER_SOCKET = "tavrin.vsmc.power";

// The driver's one structure call and the size of its input and output blocks.
inline constexpr std::uint32_t STRUCT_SELECTOR = 2;
inline constexpr std::size_t BLOCK_SIZE = 80;

// A request is one block; an answer is the return value (4 bytes, little-endian), then the
// answer block, which the caller takes only when the return value is kIOReturnSuccess.
inline constexpr std::size_t REQUEST_SIZE = BLOCK_SIZE;
inline constexpr std::size_t ANSWER_SIZE = 4 + BLOCK_SIZE;

// The return values a call has besides success (0), as their 32-bit patterns: the driver's
// kIOReturnError and kIOReturnNotPrivileged, which the Linux backend hands on unchanged (it
// checks that they are the seam's own).
inline constexpr std::uint32_t RET_ERROR = 0xE00002BC;
inline constexpr std::uint32_t RET_NOT_PRIVILEGED = 0xE00002C1;

inline std::array<std::uint8_t, 4> encodeReturn(std::uint32_t ret) {
  return {static_cast<std::uint8_t>(ret), static_cast<std::uint8_t>(ret >> 8),
          static_cast<std::uint8_t>(ret >> 16), static_cast<std::uint8_t>(ret >> 24)};
}

inline std::uint32_t decodeReturn(const std::uint8_t* bytes) {
  std::uint32_t ret = 0;
  for (int i = 3; i >= 0; --i) ret = (ret << 8) | bytes[i];
  return ret;
}

// The power socket carries messages of 8 bytes both ways: the kind, then the notification's
// id, each 4 bytes little-endian. The simulator sends CAN_SLEEP (an idle sleep is asked for;
// it needs no answer), WILL_SLEEP (answered by ALLOW with its id once the client is ready)
// and HAS_WOKEN; a client sends ALLOW, for CAN_SLEEP too, since it never vetoes.
inline constexpr std::size_t POWER_MESSAGE_SIZE = 8;
enum class PowerKind : std::uint32_t { CanSleep = 1, WillSleep = 2, HasWoken = 3, Allow = 4 };

struct PowerMessage {
  PowerKind kind;
  std::uint32_t id;
};

inline std::array<std::uint8_t, POWER_MESSAGE_SIZE> encodePower(PowerMessage m) {
  const auto kind = encodeReturn(static_cast<std::uint32_t>(m.kind));
  const auto id = encodeReturn(m.id);
  return {kind[0], kind[1], kind[2], kind[3], id[0], id[1], id[2], id[3]};
}

// Absent for a kind this protocol does not have.
inline std::optional<PowerMessage> decodePower(const std::uint8_t* bytes) {
  const std::uint32_t kind = decodeReturn(bytes);
  if (kind < 1 || kind > 4) return std::nullopt;
  return PowerMessage{static_cast<PowerKind>(kind), decodeReturn(bytes + 4)};
}

// A power client that finds no simulator listens on an abstract socket whose name starts with
// this prefix; a simulator that starts afterwards connects to each such socket of its network
// namespace once (they are listed in /proc/net/unix), and the client then connects to it. So
// the client waits for a simulator without looking for one again and again.
inline std::string powerWaiterPrefix(std::string_view powerSocket) {
  return std::string(powerSocket) + ".wait.";
}

}  // namespace tavrin::platform::wire
