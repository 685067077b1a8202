#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::smc {

// An SMC key's 32-bit code: its characters packed high byte first, so that only the last four
// count and a name shorter than four is right-aligned. Type codes ('flt ') are made alike.
constexpr std::uint32_t keyCode(std::string_view name) {
  std::uint32_t code = 0;
  for (char c : name) code = (code << 8) | static_cast<std::uint8_t>(c);
  return code;
}

// The code's four characters, high byte first; bytes outside printable ASCII become '?'.
inline std::string keyName(std::uint32_t code) {
  std::string name(4, '?');
  for (std::size_t i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(code >> (24 - 8 * i));
    if (c >= 0x20 && c < 0x7F) name[i] = static_cast<char>(c);
  }
  return name;
}

// A fan's key: "F", the fan index in plain decimal, then the key's own suffix ("F1Tg").
inline std::string fanKey(std::integral auto fan, std::string_view suffix) {
  std::string name = "F";
  name.append(std::to_string(fan)).append(suffix);
  return name;
}

}  // namespace tavrin::smc
