#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/iokit.h"
#include "smc/encodings.h"

namespace tavrin::smc {

struct ReadResult {
  Bytes bytes;         // 1 to 32 value bytes
  std::uint32_t size;  // the key's data size as the driver reports it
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

  std::optional<ReadResult> read(std::string_view key) const;
  bool write(std::string_view key, std::span<const std::uint8_t> bytes) const;

 private:
  SMC(platform::IOKit io, platform::io_connect_t conn);
  void close() noexcept;

  platform::IOKit io_;
  platform::io_connect_t conn_;
  bool open_ = false;
};

}  // namespace tavrin::smc
