#include "util/json.h"

#include <fmt/format.h>

#include <cmath>

#include "util/numfmt.h"

namespace velorin_routing::util {

namespace {

void write_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void write_value(std::string& out, const nlohmann::json& v, int depth) {
  using T = nlohmann::json::value_t;
  const auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case T::number_float: out += json_float(v.get<double>()); break;
    case T::string: write_string(out, v.get_ref<const std::string&>()); break;
    case T::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_value(out, e, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_string(out, key);
        out += ": ";
        write_value(out, e, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
    default: out += "null"; break;  // binary and discarded values never occur in our documents
  }
}

}  // namespace

std::string json_float(double value) {
  if (!std::isfinite(value)) return "null";
  // Plain decimal for exponents from -5 to 15, scientific beyond.
  const ShortestDigits d = shortest_digits(value);
  if (d.exponent >= -5 && d.exponent < 16) {
    std::string out = plain_decimal(d);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
  return out;
}

std::string to_pretty_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

}  // namespace velorin_routing::util
