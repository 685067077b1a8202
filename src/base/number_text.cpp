#include "base/number_text.h"

#include <fast_float/fast_float.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace tavrin::platform {
namespace {

template <class T>
std::optional<T> parseWhole(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char* const first = text.data();
  const char* const last = first + text.size();
  T value{};
  const auto [ptr, ec] =
      fast_float::from_chars(first, last, value, fast_float::chars_format::general);
  if (ec != std::errc{} || ptr != last) return std::nullopt;
  // Newer releases of the parser call a number beyond the type's range an error, older ones
  // give an infinity or a zero for it: either way it is out of range. A zero counts as one
  // when its mantissa has a digit other than 0.
  const std::string_view number = text.substr(text.front() == '-' ? 1 : 0);
  const bool writtenInDigits =
      !number.empty() &&
      (number.front() == '.' || (number.front() >= '0' && number.front() <= '9'));
  if (std::isinf(value) && writtenInDigits) return std::nullopt;
  if (value == 0) {
    for (const char c : number) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return std::nullopt;
    }
  }
  return value;
}

// The significant digits of a finite non-zero value, how many there are, and the decimal
// exponent of the first.
struct Decimal {
  std::uint64_t digits = 0;
  int count = 0;
  int exponent = 0;
};

std::uint64_t powerOfTen(int n) {
  std::uint64_t p = 1;
  for (; n > 0; --n) p *= 10;
  return p;
}

// The value correctly rounded to `count` significant digits.
Decimal rounded(double value, int count) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", count - 1, value);
  Decimal d;
  d.count = count;
  const char* p = text;
  if (*p == '-') ++p;
  for (; *p != 'e'; ++p) {
    if (*p != '.') d.digits = d.digits * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  d.exponent = std::atoi(p + 1);
  return d;
}

template <class T>
bool readsBackAs(const Decimal& d, bool negative, T value) {
  const std::string text = (negative ? "-" : "") + std::to_string(d.digits) + "e" +
                           std::to_string(d.exponent - (d.count - 1));
  return parseWhole<T>(text) == value;
}

// One unit more or less in the last digit, carried into the exponent where it wraps.
Decimal step(Decimal d, bool up) {
  const std::uint64_t top = powerOfTen(d.count);
  const std::uint64_t bottom = powerOfTen(d.count - 1);
  d.digits = up ? d.digits + 1 : d.digits - 1;
  if (d.digits == top) {
    d.digits = bottom;
    ++d.exponent;
  } else if (d.digits < bottom) {
    d.digits = top - 1;
    --d.exponent;
  }
  return d;
}

// The fewest digits that read back as the value and, of those, the nearest to it. The
// correctly rounded candidate is the nearest; but at a power of two the values below lie half
// as far apart as those above, so when it misses on the narrow side the candidate one unit
// away on the wide side may still read back.
template <class T>
Decimal shortestDigits(T value) {
  const bool negative = value < 0;
  int binaryExponent = 0;
  const bool powerOfTwo = std::frexp(value, &binaryExponent) == (negative ? -0.5 : 0.5);
  for (int count = 1;; ++count) {
    const Decimal d = rounded(static_cast<double>(value), count);
    if (count == std::numeric_limits<T>::max_digits10 || readsBackAs(d, negative, value)) {
      return d;
    }
    if (!powerOfTwo) continue;
    for (const bool up : {true, false}) {
      const Decimal other = step(d, up);
      if (readsBackAs(other, negative, value)) return other;
    }
  }
}

template <class T>
std::string shortestOf(T value) {
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";

  const Decimal d = shortestDigits(value);
  const std::string digits = std::to_string(d.digits);
  const int n = d.count;
  const int e = d.exponent;
  std::string out = value < 0 ? "-" : "";

  // Plain notation when it is no longer than the exponent form; a whole number is then
  // written with every digit of its exact value, as the standard library does.
  const int exponentLength = n + (n > 1 ? 1 : 0) + 2 + (e <= -100 || e >= 100 ? 3 : 2);
  const int plainLength = e >= n - 1 ? e + 1 : (e >= 0 ? n + 1 : n + 1 - e);
  if (plainLength <= exponentLength) {
    if (e >= n - 1) {
      char whole[400];
      std::snprintf(whole, sizeof whole, "%.0f", std::fabs(static_cast<double>(value)));
      out += whole;
    } else if (e >= 0) {
      const auto point = static_cast<std::size_t>(e) + 1;
      out += digits.substr(0, point);
      out += '.';
      out += digits.substr(point);
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits.front();
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += e < 0 ? "e-" : "e+";
  const std::string magnitude = std::to_string(e < 0 ? -e : e);
  if (magnitude.size() < 2) out += '0';
  out += magnitude;
  return out;
}

}  // namespace

std::optional<float> parseFloat(std::string_view text) {
  return parseWhole<float>(text);
}

std::optional<double> parseDouble(std::string_view text) {
  return parseWhole<double>(text);
}

std::string shortestText(float value) {
  return shortestOf(value);
}

std::string shortestText(double value) {
  return shortestOf(value);
}

std::string tenthsOnItsSide(double value, double threshold) {
  double tenths = std::round(value * 10);
  if (value < threshold && tenths / 10 >= threshold) tenths = std::floor(value * 10);
  if (value >= threshold && tenths / 10 < threshold) tenths = std::ceil(value * 10);
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", tenths / 10);
  return text;
}

}  // namespace tavrin::platform
