#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "os/iokit.h"
#include "smc/encodings.h"

namespace tavrin::smc {

// The SMC's result byte for a key it does not hold.
inline constexpr std::uint8_t SMC_RESULT_KEY_NOT_FOUND = 0x84;

// How one read or write ended: done, the SMC says the key does not exist, or failed. A failed
// call keeps what said so: the driver's return code when the call itself failed (a driver
// error, a time-out), or else the SMC's result byte.
struct Outcome {
  enum Kind : std::uint8_t { Done, NotFound, Failed };

  Kind kind = Done;
  platform::kern_return_t driver = platform::kIOReturnSuccess;
  std::uint8_t result = 0;

  static Outcome ofCall(platform::kern_return_t ret, std::uint8_t result);

  bool ok() const { return kind == Done; }
  bool notFound() const { return kind == NotFound; }
  bool failed() const { return kind == Failed; }
  explicit operator bool() const { return ok(); }
  bool operator==(const Outcome&) const = default;
};

struct ReadResult {
  Outcome outcome;
  Bytes bytes;             // when done: 0 to 32 value bytes
  std::uint32_t size = 0;  // when done: the key's data size as the driver reports it

  explicit operator bool() const { return outcome.ok(); }
};

// The one connection to the AppleSMC driver. Move-only: the connection is closed exactly
// once, by whichever object holds it last.
class SMC {
 public:
  static std::optional<SMC> open(platform::IOKit io);

  SMC(SMC&& other) noexcept;
  SMC& operator=(SMC&& other) noexcept;
  SMC(const SMC&) = delete;
  SMC& operator=(const SMC&) = delete;
  ~SMC();

  // Not found only when the key-information answer says so; a read answer with a result
  // byte other than 0 has failed.
  ReadResult read(std::string_view key) const;
  // Done when the write call answers result 0; the key-information answer only gives the size.
  Outcome write(std::string_view key, std::span<const std::uint8_t> bytes);

 private:
  SMC(platform::IOKit io, platform::io_connect_t conn);
  void close() noexcept;

  platform::IOKit io_;
  platform::io_connect_t conn_;
  bool open_ = false;
};

}  // namespace tavrin::smc
