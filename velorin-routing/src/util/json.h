#pragma once
// Our own JSON printer over nlohmann::json values: two-space indentation, one member or element
// per line, object members in the value's own order (std::map keeps them sorted by key), floats in
// the shortest form that reads back and always with a fraction or an exponent, non-finite
// floats as null. The same layout is written by PrettyJsonWriter straight from typed records,
// which the printer itself runs on.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velorin_routing::util {

std::string to_pretty_json(const nlohmann::json& value);

// The same layout written straight from typed records, member by member in the caller's order,
// appending to `out`. The caller may take the text written so far out of `out` between calls
// (to stream a large document to a file); the writer keeps only its nesting state.
class PrettyJsonWriter {
 public:
  explicit PrettyJsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The name of the next member of the current object.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void integer(std::uint64_t value);
  void number(double value);  // json_float
  void string(std::string_view value);

 private:
  void open(char bracket);
  void close(char bracket);
  // Separator and indentation before a value, unless it follows its key.
  void before_value();

  std::string& out_;
  std::vector<bool> empty_;  // per open container: nothing written into it yet
  bool after_key_ = false;
};

// One float as JSON text: "12.0", "8.54596", "1e21", "1.5e-7"; NaN and infinities give "null".
std::string json_float(double value);

}  // namespace velorin_routing::util
