#pragma once
// Our own JSON printer over nlohmann::json values: two-space indentation, one member or element
// per line, object members in the value's own order (std::map keeps them sorted by key), floats in
// the shortest form that reads back and always with a fraction or an exponent, non-finite
// floats as null.

#include <string>

#include <nlohmann/json.hpp>

namespace velorin_routing::util {

std::string to_pretty_json(const nlohmann::json& value);

// One float as JSON text: "12.0", "8.54596", "1e21", "1.5e-7"; NaN and infinities give "null".
std::string json_float(double value);

}  // namespace velorin_routing::util
