/*
 * Turns numbers into text: shortest_digits_of splits to_chars scientific output into sign, digit
 * string and decimal exponent, plain_decimal lays them out without an exponent, and fmt_num joins
 * the two after catching NaN and infinities. saturating_cast clamps before converting and is
 * instantiated here for each fixed-width integer type.
 */
#include "util/numfmt.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace velorin_routing::util {

namespace {

template <typename F>
ShortestDigits shortest_digits_of(F value) {
  // Scientific notation is the one form in which to_chars writes the shortest round-trip digits
  // for every magnitude; fixed notation writes the exact binary value above 2^53 (1e23 would come
  // out as 99999999999999991611392).
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  ShortestDigits out;
  const char* p = buf;
  if (p < res.ptr && *p == '-') {
    out.negative = true;
    ++p;
  }
  // Keeps every character before 'e' except the point: "-1.2345e+03" gives digits "12345".
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.digits += *p;
  }
  // Skips the 'e' and a '+', which from_chars would reject; a '-' stays and parses, so "e-03"
  // yields -3.
  if (p < res.ptr) std::from_chars(p + 1 + (p[1] == '+'), res.ptr, out.exponent);
  return out;
}

template <typename F>
std::string shortest_fixed(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return plain_decimal(shortest_digits(value));
}

}  // namespace

ShortestDigits shortest_digits(double value) { return shortest_digits_of(value); }
ShortestDigits shortest_digits(float value) { return shortest_digits_of(value); }

std::string plain_decimal(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  const std::size_t n = d.digits.size();
  // {"1", -3}: "0.", then -(-3)-1 = 2 zeros, then "1", giving "0.001".
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (static_cast<std::size_t>(d.exponent) + 1 >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent) + 1 - n, '0');
  } else {
    // The point goes after exponent+1 digits: {"12345", 3} gives "1234.5".
    const std::size_t point = static_cast<std::size_t>(d.exponent) + 1;
    out.append(d.digits, 0, point);
    out += '.';
    out.append(d.digits, point);
  }
  return out;
}

std::string fmt_num(double value) { return shortest_fixed(value); }
std::string fmt_num(float value) { return shortest_fixed(value); }

std::string fmt_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Exact decimal expansion rounded to `decimals` digits, as printf's %.Nf does.
  return fmt::format("{:.{}f}", value, decimals < 0 ? 0 : decimals);
}

std::string fmt_thousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  // The first group holds 1 to 3 digits: seven digits give lead 1, then ",234" and ",567".
  const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits, 0, lead);
  for (std::size_t i = lead; i < digits.size(); i += 3) {
    out += ',';
    out.append(digits, i, 3);
  }
  return out;
}

std::string fmt_thousands(std::int64_t value) {
  if (value >= 0) return fmt_thousands(static_cast<std::uint64_t>(value));
  // Negated in unsigned arithmetic, so INT64_MIN becomes 2^63 without signed overflow.
  return "-" + fmt_thousands(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value));
}

template <typename Int>
Int saturating_cast(double value) {
  if (std::isnan(value)) return 0;
  // Compare in double against exact powers of two: the bounds themselves may not be
  // representable, but these comparisons are exact.
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  // max()+1 without integer overflow: for int32_t, (2^31-1)/2+1 = 2^30, doubled to 2^31, a power
  // of two that double holds exactly.
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;
  if (value <= lo) return std::numeric_limits<Int>::min();
  if (value >= hi_excl) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

template std::int8_t saturating_cast<std::int8_t>(double);
template std::uint8_t saturating_cast<std::uint8_t>(double);
template std::int16_t saturating_cast<std::int16_t>(double);
template std::uint16_t saturating_cast<std::uint16_t>(double);
template std::int32_t saturating_cast<std::int32_t>(double);
template std::uint32_t saturating_cast<std::uint32_t>(double);
template std::int64_t saturating_cast<std::int64_t>(double);
template std::uint64_t saturating_cast<std::uint64_t>(double);

}  // namespace velorin_routing::util
