/*
 * Converts a key's raw bytes to JSON and hex text, and hex or decimal text back to bytes. Decoding
 * and encoding by type both go by neededSize() and the INT_TYPES table, so a type known to one is
 * known to the other. Both check the key's size before they use its bytes; a value that can't be
 * decoded becomes null, while text that can't be encoded comes back as an error message.
 */
#include "codec.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/number_text.h"

namespace tavrin::vsmc {

std::string jsonString(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control character
    // below.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += digits[c >> 4];
      out += digits[c & 0xF];
    } else {
      out += c < 0x80 ? ch : '?';  // names are ASCII; anything else cannot be valid text
    }
  }
  return out + "\"";
}

std::string hexOf(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 0xF]);
  }
  return s;
}

// Empty text is an even number of digits too and gives an empty vector, not an absent one.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    std::uint8_t b = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
    // In "4g" from_chars reads the 4 and succeeds, so only the end pointer shows that the second
    // character was no digit.
    if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

namespace {

struct IntType {
  std::uint32_t type;
  std::uint32_t width;
  bool isSigned;
};

// Names are padded with spaces to the four characters of a type code. An integer type gains both
// its JSON and its decimal form by an entry here.
constexpr IntType INT_TYPES[] = {
    {keyCode("ui8 "), 1, false}, {keyCode("ui16"), 2, false}, {keyCode("ui32"), 4, false},
    {keyCode("si8 "), 1, true},  {keyCode("si16"), 2, true},
};
constexpr std::uint32_t TYPE_FLAG = keyCode("flag");

const IntType* intType(std::uint32_t type) {
  for (const auto& t : INT_TYPES)
    if (t.type == type) return &t;
  return nullptr;
}

// The first byte is the lowest: 34 12 gives 0x1234.
std::uint64_t littleEndian(const Key& key, std::uint32_t width) {
  std::uint64_t v = 0;
  for (std::uint32_t i = width; i-- > 0;) v = (v << 8) | key.bytes[i];
  return v;
}

// Width in bytes the type's decoding needs, 0 when it has none.
std::uint32_t neededSize(std::uint32_t type) {
  if (type == TYPE_FLT || type == TYPE_IOFT) return 4;
  if (type == TYPE_FLAG) return 1;
  if (const IntType* t = intType(type)) return t->width;
  return 0;
}

}  // namespace

std::string valueJson(const Key& key) {
  std::uint32_t need = neededSize(key.type);
  if (need == 0 || key.size < need) return "null";
  if (key.type == TYPE_FLT) {
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(littleEndian(key, 4)));
    return std::isfinite(f) ? tavrin::platform::shortestText(f) : "null";
  }
  if (key.type == TYPE_IOFT) {
    // Bytes 00 80 01 00 make 0x00018000, which is 98304, and 98304 / 65536 is 1.5.
    return tavrin::platform::shortestText(static_cast<double>(littleEndian(key, 4)) / 65536.0);
  }
  if (key.type == TYPE_FLAG) return key.bytes[0] != 0 ? "true" : "false";
  const IntType* t = intType(key.type);
  std::uint64_t raw = littleEndian(key, t->width);
  if (!t->isSigned) return std::to_string(raw);
  std::uint32_t bits = 8 * t->width;
  auto v = static_cast<std::int64_t>(raw);
  // Subtracts 2^bits when the sign bit is set: si8 0xfe is 254 and becomes 254 - 256 = -2.
  if (raw & (1ULL << (bits - 1))) v -= static_cast<std::int64_t>(1ULL << bits);
  return std::to_string(v);
}

std::string keyJson(const Key& key) {
  return "{\"key\":" + jsonString(key.name) + ",\"type\":" + jsonString(typeName(key.type)) +
         ",\"size\":" + std::to_string(key.size) + ",\"hex\":\"" +
         hexOf(key.bytes.data(), key.size) + "\",\"value\":" + valueJson(key) + "}";
}

std::optional<std::vector<std::uint8_t>> encodeDecimal(const Key& key, std::string_view text,
                                                       std::string* error) {
  std::uint32_t need = neededSize(key.type);
  std::string type = "'";
  type.append(typeName(key.type)).append("'");
  if (need == 0) {
    *error = "type " + type + " has no decimal form; use --hex";
    return std::nullopt;
  }
  if (key.size < need) {
    *error = "a " + type + " value needs " + std::to_string(need) + " bytes, " + key.name +
             " has " + std::to_string(key.size);
    return std::nullopt;
  }
  // A key larger than its type needs gets zeros in the bytes past the type's width.
  std::vector<std::uint8_t> out(key.size, 0);
  auto put = [&](std::uint64_t v, std::uint32_t width) {
    for (std::uint32_t i = 0; i < width; ++i) out[i] = (v >> (8 * i)) & 0xFF;
  };
  const char* end = text.data() + text.size();
  auto bad = [&] {
    std::string message(text);
    message.insert(message.begin(), '\'');
    message += "' is not a ";
    message += type;
    message += " value";
    *error = std::move(message);
    return std::nullopt;
  };
  if (key.type == TYPE_FLT || key.type == TYPE_IOFT) {
    const std::optional<double> parsed = tavrin::platform::parseDouble(text);
    if (!parsed) return bad();
    const double d = *parsed;
    if (key.type == TYPE_FLT) {
      put(std::bit_cast<std::uint32_t>(static_cast<float>(d)), 4);
    } else {
      if (!(d >= 0.0 && d < 65536.0)) return bad();
      put(static_cast<std::uint64_t>(std::llround(d * 65536.0)) & 0xFFFFFFFFu, 4);
    }
    return out;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // from_chars stops at the first character it can't use, so the end check turns away "12x" and
  // "1.5"; a leading plus sign or space fails outright.
  if (ec != std::errc() || p != end || text.empty()) return bad();
  if (key.type == TYPE_FLAG) {
    // Only 0 and 1 are taken, although valueJson() prints true and false.
    if (v != 0 && v != 1) return bad();
    put(static_cast<std::uint64_t>(v), 1);
    return out;
  }
  const IntType* t = intType(key.type);
  std::uint32_t bits = 8 * t->width;
  // The shifts are 64 bits wide because ui32 needs 1 << 32. si8 gets -128 to 127, ui16 0 to 65535.
  std::int64_t lo = t->isSigned ? -(std::int64_t{1} << (bits - 1)) : 0;
  std::int64_t hi = t->isSigned ? (std::int64_t{1} << (bits - 1)) - 1
                                : static_cast<std::int64_t>((std::uint64_t{1} << bits) - 1);
  if (v < lo || v > hi) return bad();
  // A negative value wraps to two's complement and put() keeps its low bytes: -2 as si16 is stored
  // as fe ff.
  put(static_cast<std::uint64_t>(v), t->width);
  return out;
}

}  // namespace tavrin::vsmc
