#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine.h"

namespace tavrin::vsmc {

// A JSON string literal, quotes included; bytes outside ASCII become '?'.
std::string jsonString(std::string_view s);
// Lower-case hex, two digits per byte.
std::string hexOf(const std::uint8_t* bytes, std::size_t n);
// Absent unless `hex` is an even number of hex digits.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view hex);

// The value of a key as a JSON text decoded by its type, "null" where there is no decoding:
// 'flt ' the float (shortest text that reads back as the same float; null for NaN and
// infinities), 'ioft' the unsigned 16.16 number, 'ui8 ' 'ui16' 'ui32' 'si8 ' 'si16' the
// little-endian integer, 'flag' true or false. The key must have the type's size or more.
std::string valueJson(const Key& key);
// `ctl get`'s object: {"key":…,"type":…,"size":…,"hex":…,"value":…}, hex of `size` bytes.
std::string keyJson(const Key& key);
// The value bytes for decimal `text` in the key's type, sized to the key; absent with `error`
// set when the type has no decoding, the key is too small for it or the text is no number
// of that type.
std::optional<std::vector<std::uint8_t>> encodeDecimal(const Key& key, std::string_view text,
                                                       std::string* error);

}  // namespace tavrin::vsmc
