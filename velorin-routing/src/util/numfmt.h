#pragma once
// Number text used by log lines, reports and SQL statements, written once for the whole system.

#include <cstdint>
#include <string>

namespace velorin_routing::util {

// The default form of a float: the shortest decimal that reads back to the same value, never in
// exponent notation, without a fraction when whole (10.0 -> "10", 1e-7 -> "0.0000001").
// The float overload is shortest for the 32-bit value (47.3769f -> "47.3769").
// Non-finite values print as "NaN", "inf" and "-inf".
std::string fmt_num(double value);
std::string fmt_num(float value);

// The shortest decimal digits that read back to a finite value, and the power of ten of the first
// digit: -1234.5 -> {true, "12345", 3}, 0.001 -> {false, "1", -3}, 0.0 -> {false, "0", 0}.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
ShortestDigits shortest_digits(double value);
ShortestDigits shortest_digits(float value);

// Those digits laid out in plain decimal, without an exponent and without a fraction when whole.
std::string plain_decimal(const ShortestDigits& d);

// printf-style fixed notation with `decimals` digits after the point ("{:.N}").
std::string fmt_fixed(double value, int decimals);

// An integer with a comma every three digits (1234567 -> "1,234,567").
std::string fmt_thousands(std::uint64_t value);
std::string fmt_thousands(std::int64_t value);

// Float to integer without undefined behaviour: NaN becomes 0, out-of-range values saturate,
// everything else truncates toward zero like a cast.
template <typename Int>
Int saturating_cast(double value);

}  // namespace velorin_routing::util
