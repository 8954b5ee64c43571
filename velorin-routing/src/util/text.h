#pragma once

#include <string>
#include <string_view>

namespace velorin_routing::util {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// ASCII upper-casing (country codes and the like).
std::string to_upper_ascii(std::string_view text);

}  // namespace velorin_routing::util
