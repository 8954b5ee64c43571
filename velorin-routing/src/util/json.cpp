/*
 * Writes JSON text in one fixed, indented layout. PrettyJsonWriter appends to the caller's string
 * and keeps two pieces of state: per open container, whether anything has been written into it
 * yet, and whether a key is waiting for its value. Every value and key goes through before_value,
 * which supplies the comma, newline and indentation. to_pretty_json walks an nlohmann value
 * recursively into such a writer, and json_float lays out a double from its shortest round-trip
 * digits.
 */
#include "util/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velorin_routing::util {

namespace {

// A JSON string literal: quotes and escapes.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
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

void write_value(PrettyJsonWriter& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      w.null();
      break;
    case T::boolean:
      w.boolean(v.get<bool>());
      break;
    case T::number_integer:
      w.integer(v.get<std::int64_t>());
      break;
    case T::number_unsigned:
      w.integer(v.get<std::uint64_t>());
      break;
    case T::number_float:
      w.number(v.get<double>());
      break;
    case T::string:
      w.string(v.get_ref<const std::string&>());
      break;
    case T::array:
      w.begin_array();
      for (const auto& e : v) write_value(w, e);
      w.end_array();
      break;
    case T::object:
      w.begin_object();
      for (const auto& [key, e] : v.items()) {
        w.key(key);
        write_value(w, e);
      }
      w.end_object();
      break;
    default:
      w.null();
      break;  // binary and discarded values never occur in our documents
  }
}

}  // namespace

void PrettyJsonWriter::before_value() {
  // A value directly after its key stays on the key's line, with no separator or indentation of
  // its own.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;  // the document's top value
  // The first entry of a container goes on a new line after the bracket, later ones after a comma;
  // indentation is two spaces per open container, so in {"a": [1, 2]} the 2 is indented by 4.
  out_ += empty_.back() ? "\n" : ",\n";
  empty_.back() = false;
  out_.append(empty_.size() * 2, ' ');
}

void PrettyJsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  empty_.push_back(true);
}

void PrettyJsonWriter::close(char bracket) {
  // An empty container closes right after its bracket as {} or []; a filled one closes on a new
  // line at its parent's depth.
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (!was_empty) {
    out_ += '\n';
    out_.append(empty_.size() * 2, ' ');
  }
  out_ += bracket;
}

void PrettyJsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += ": ";
  after_key_ = true;
}

void PrettyJsonWriter::null() {
  before_value();
  out_ += "null";
}

void PrettyJsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void PrettyJsonWriter::integer(std::int64_t value) {
  before_value();
  // 24 bytes hold the longest 64-bit integer: 20 digits and a sign.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void PrettyJsonWriter::integer(std::uint64_t value) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void PrettyJsonWriter::number(double value) {
  before_value();
  out_ += json_float(value);
}

void PrettyJsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

std::string json_float(double value) {
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits come from the scientific form; the layout is chosen here:
  // plain decimal for exponents from -5 to 15, scientific beyond.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const std::size_t e = sci.find('e');
  const int exp = std::atoi(sci.c_str() + e + 1);
  std::string mant = sci.substr(0, e);
  const bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // Worked cases: 1234.5 is 1.2345e+03, digits 12345 and exp 3, so it splits as 1234.5; 12.0 is
  // 1.2e+01, exp + 1 equals the 2 digits, giving 12 then .0; 0.00015 is 1.5e-04, giving 0. then 3
  // zeros then 15.
  if (exp >= -5 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exp) + 1);
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exp) + 1);
    }
    return out;
  }
  // Beyond that range the exponent loses its plus sign and padding: 1e+21 has digits 1 and exp 21,
  // giving 1e21.
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(exp);
  return out;
}

std::string to_pretty_json(const nlohmann::json& value) {
  std::string out;
  PrettyJsonWriter writer(out);
  write_value(writer, value);
  return out;
}

}  // namespace velorin_routing::util
