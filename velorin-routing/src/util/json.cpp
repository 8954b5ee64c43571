#include "util/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "util/numfmt.h"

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
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;  // the document's top value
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
  PrettyJsonWriter writer(out);
  write_value(writer, value);
  return out;
}

}  // namespace velorin_routing::util
