// Reading the configuration directory into the records of config.h.
//
// YAML is parsed by libyaml's document loader and then decoded lazily, guided by the records: the
// decoder only ever looks at the nodes a record asks for. Anchors and aliases can make the node
// graph cyclic (`&a [1, *a]`), so nothing here walks or copies a whole tree; undeclared keys are
// skipped without looking inside their values.
//
// Scalars are resolved by the YAML 1.2 core schema, and only when written without quotes:
//   null:    empty, ~, null, Null, NULL
//   boolean: true, True, TRUE, false, False, FALSE
//   integer: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+
//   float:   [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)?,
//            [-+]?(.inf|.Inf|.INF), .nan, .NaN, .NAN
// Tags are not consulted and `<<` is an ordinary (undeclared) key.
#include "config.h"

#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <functional>
#include <limits>
#include <string_view>
#include <system_error>

#include "util/error.h"
#include "util/file.h"
#include "util/text.h"

namespace velorin_routing::config {

namespace {

namespace fs = std::filesystem;

// Deeper nesting than any configuration needs; a file beyond it is refused before the tree is
// built, so a hostile file cannot make the loader allocate a node per byte of brackets.
constexpr int kMaxDepth = 64;

// Configuration files are small; a bound keeps a wrong path (a huge file, a device behind a link)
// from filling memory.
constexpr std::uint64_t kMaxFileBytes = 16u << 20;

// The whole file as UTF-8 text, without a leading byte-order mark. Errors carry the operating
// system's message.
std::string read_text_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) util::fail("file name contains a NUL byte");
  const util::InputFile file = util::open_input_file(path);
  if (!file.regular) throw util::not_regular_file_error(file);
  if (file.size > kMaxFileBytes) {
    util::fail("file is larger than 16 MiB ({} bytes)", file.size);
  }
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw util::os_error(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read.
    if (text.size() > kMaxFileBytes) util::fail("file is larger than 16 MiB");
  }
  if (!util::is_valid_utf8(text)) util::fail("stream did not contain valid UTF-8");
  // YAML allows a byte-order mark at the start; it is not part of the text.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Positions and syntax errors

std::string position(std::size_t line0, std::size_t column0) {
  return fmt::format("line {} column {}", line0 + 1, column0 + 1);
}

std::string position(const yaml_mark_t& mark) { return position(mark.line, mark.column); }

// libyaml's reader errors carry a byte offset instead of a mark; columns count characters.
std::string position_of_offset(std::string_view text, std::size_t offset) {
  std::size_t line = 0, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return position(line, column);
}

[[noreturn]] void fail_syntax(const yaml_parser_t& parser, std::string_view text) {
  const std::string problem = parser.problem ? parser.problem : "invalid YAML";
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      util::fail("out of memory while parsing YAML");
    case YAML_READER_ERROR:
      util::fail("{} at {}", problem, position_of_offset(text, parser.problem_offset));
    default:
      break;
  }
  std::string message = fmt::format("{} at {}", problem, position(parser.problem_mark));
  if (parser.context) {
    message += fmt::format(" ({} at {})", parser.context, position(parser.context_mark));
  }
  throw util::Error(std::move(message));
}

struct ParserHandle {
  yaml_parser_t parser;
  explicit ParserHandle(std::string_view text) {
    if (!yaml_parser_initialize(&parser)) util::fail("out of memory while parsing YAML");
    // Input is already checked UTF-8; a byte-order mark must not switch the parser to UTF-16.
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t event{};
  ~EventHandle() { yaml_event_delete(&event); }
};

// One pass over the events before the tree is built: syntax errors, nesting depth and the
// number of documents are settled here, cheaply and with bounded memory.
void check_stream(std::string_view text) {
  ParserHandle p(text);
  int depth = 0;
  int documents = 0;
  while (true) {
    EventHandle e;
    if (!yaml_parser_parse(&p.parser, &e.event)) fail_syntax(p.parser, text);
    switch (e.event.type) {
      case YAML_STREAM_END_EVENT:
        return;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) {
          util::fail("more than one document in the file at {}", position(e.event.start_mark));
        }
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (++depth > kMaxDepth) {
          util::fail("nesting deeper than {} levels at {}", kMaxDepth,
                     position(e.event.start_mark));
        }
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth;
        break;
      default:
        break;
    }
  }
}

struct Document {
  yaml_document_t doc{};
  bool loaded = false;
  Document() = default;
  ~Document() {
    if (loaded) yaml_document_delete(&doc);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  // Null when the file holds no document.
  const yaml_node_t* root() { return yaml_document_get_root_node(&doc); }
};

void load_document(std::string_view text, Document& out) {
  check_stream(text);
  ParserHandle p(text);
  if (!yaml_parser_load(&p.parser, &out.doc)) fail_syntax(p.parser, text);
  out.loaded = true;
}

// ---------------------------------------------------------------------------------------------
// Scalars

std::string_view scalar_text(const yaml_node_t* node) {
  return {reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length};
}

bool is_plain(const yaml_node_t* node) {
  return node->type == YAML_SCALAR_NODE && node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
}

bool is_empty_value(const yaml_node_t* node) {
  return is_plain(node) && node->data.scalar.length == 0;
}

bool is_null(const yaml_node_t* node) {
  if (!is_plain(node)) return false;
  const std::string_view t = scalar_text(node);
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::optional<bool> as_bool(const yaml_node_t* node) {
  if (!is_plain(node)) return std::nullopt;
  const std::string_view t = scalar_text(node);
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Removes a leading '+' or '-' from `t`; true when it was '-'.
bool take_sign(std::string_view& t) {
  if (t.empty() || (t[0] != '-' && t[0] != '+')) return false;
  const bool negative = t[0] == '-';
  t.remove_prefix(1);
  return negative;
}

// An integer of the core schema, split into sign, radix and digits.
struct IntForm {
  bool negative = false;
  int base = 10;
  std::string_view digits;
};

std::optional<IntForm> int_form(std::string_view t) {
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o')) {
    const IntForm f{false, t[1] == 'x' ? 16 : 8, t.substr(2)};
    return all_of(f.digits, f.base == 16 ? is_hex : is_oct) ? std::optional(f) : std::nullopt;
  }
  IntForm f;
  f.negative = take_sign(t);
  f.digits = t;
  return all_of(t, is_dec) ? std::optional(f) : std::nullopt;
}

bool is_decimal_float_form(std::string_view t) {
  take_sign(t);
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_dec(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_dec(t[i])) ++i, ++frac_digits;
    // ".5" and "5." are numbers, "." is not
  } else if (int_digits == 0) {
    return false;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (!all_of(t.substr(i), is_dec)) return false;
    return true;
  }
  return i == t.size();
}

std::optional<double> special_float(std::string_view t) {
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  const bool negative = take_sign(t);
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// Whether a decimal number (already known to be one) has magnitude of at least 1; decides
// between overflow and underflow when it does not fit the target type.
bool magnitude_at_least_one(std::string_view t) {
  take_sign(t);
  long long lead = 0;  // decimal exponent of the first non-zero digit, plus one
  bool found = false;
  long long int_digits = 0, frac_pos = 0;
  std::size_t i = 0;
  for (; i < t.size() && is_dec(t[i]); ++i) {
    if (!found && t[i] != '0') found = true;
    if (found) ++int_digits;
  }
  lead = int_digits;
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && is_dec(t[i]); ++i) {
      ++frac_pos;
      if (!found && t[i] != '0') {
        found = true;
        lead = 1 - frac_pos;
      }
    }
  }
  if (!found) return false;
  long long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      // Saturate: anything beyond a billion is decided by its sign alone.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i] - '0');
    }
    if (neg) exponent = -exponent;
  }
  return lead + exponent >= 1;
}

// Octal digits rewritten as hexadecimal digits of the same value, so that from_chars can round
// them to a float directly.
std::string octal_to_hex(std::string_view octal) {
  std::string bits;
  for (const char c : octal) {
    const int d = c - '0';
    bits += (d & 4) ? '1' : '0';
    bits += (d & 2) ? '1' : '0';
    bits += (d & 1) ? '1' : '0';
  }
  bits.insert(0, (4 - bits.size() % 4) % 4, '0');
  std::string hex;
  for (std::size_t i = 0; i < bits.size(); i += 4) {
    const int v = (bits[i] - '0') * 8 + (bits[i + 1] - '0') * 4 + (bits[i + 2] - '0') * 2 +
                  (bits[i + 3] - '0');
    hex += "0123456789abcdef"[v];
  }
  return hex;
}

// The number an unquoted scalar denotes, correctly rounded to T straight from its text (no
// detour through double, so a 32-bit key gets the float nearest to what was written). Numbers
// beyond T's range round to infinity or zero like any other float rounding.
template <typename T>
std::optional<T> as_float(const yaml_node_t* node) {
  if (!is_plain(node)) return std::nullopt;
  const std::string_view t = scalar_text(node);
  if (const auto s = special_float(t)) return static_cast<T>(*s);
  std::string digits;
  std::chars_format format = std::chars_format::general;
  bool negative = false;
  if (const auto f = int_form(t)) {
    negative = f->negative;
    if (f->base == 16) {
      digits = f->digits;
      format = std::chars_format::hex;
    } else if (f->base == 8) {
      digits = octal_to_hex(f->digits);
      format = std::chars_format::hex;
    } else {
      digits = f->digits;
    }
  } else if (is_decimal_float_form(t)) {
    std::string_view u = t;
    negative = take_sign(u);
    digits = u;
  } else {
    return std::nullopt;
  }
  T value{};
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value, format);
  if (r.ec == std::errc::result_out_of_range) {
    const bool big = format == std::chars_format::hex || magnitude_at_least_one(digits);
    value = big ? std::numeric_limits<T>::infinity() : T(0);
  } else if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    return std::nullopt;  // not reached for the forms checked above
  }
  return negative ? -value : value;
}

// What a node is, for "invalid type" and "invalid value" messages.
std::string describe(const yaml_node_t* node) {
  switch (node->type) {
    case YAML_SEQUENCE_NODE:
      return "sequence";
    case YAML_MAPPING_NODE:
      return "map";
    case YAML_SCALAR_NODE:
      break;
    default:
      return "nothing";
  }
  const std::string_view t = scalar_text(node);
  if (is_plain(node)) {
    if (is_null(node)) return "null";
    if (const auto b = as_bool(node)) return *b ? "boolean true" : "boolean false";
    if (int_form(t)) return fmt::format("integer {}", t);
    if (is_decimal_float_form(t) || special_float(t)) return fmt::format("float {}", t);
  }
  return fmt::format("string {:?}", t);
}

// ---------------------------------------------------------------------------------------------
// Record decoding

struct Reader {
  yaml_document_t* doc;

  const yaml_node_t* node(int index) const { return yaml_document_get_node(doc, index); }

  [[noreturn]] static void fail_at(const yaml_node_t* at, const std::string& path,
                                   const std::string& message) {
    const std::string where = at ? position(at->start_mark) : position(0, 0);
    if (path.empty()) util::fail("{} at {}", message, where);
    util::fail("{}: {} at {}", path, message, where);
  }
  [[noreturn]] static void invalid_type(const yaml_node_t* at, const std::string& path,
                                        std::string_view expected) {
    fail_at(at, path, fmt::format("invalid type: {}, expected {}", describe(at), expected));
  }

  static std::string join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
  }

  std::string text(const yaml_node_t* n, const std::string& path) const {
    if (n->type != YAML_SCALAR_NODE) invalid_type(n, path, "a string");
    return std::string(scalar_text(n));
  }

  template <typename T>
  T number(const yaml_node_t* n, const std::string& path) const {
    const auto v = as_float<T>(n);
    if (!v) invalid_type(n, path, std::is_same_v<T, float> ? "f32" : "f64");
    return *v;
  }

  template <typename U>
  U unsigned_int(const yaml_node_t* n, const std::string& path, std::string_view expected) const {
    const auto f = is_plain(n) ? int_form(scalar_text(n)) : std::nullopt;
    if (!f) invalid_type(n, path, expected);
    const auto out_of_range = [&] {
      fail_at(n, path, fmt::format("invalid value: {}, expected {}", describe(n), expected));
    };
    std::uint64_t value = 0;
    const auto r =
        std::from_chars(f->digits.data(), f->digits.data() + f->digits.size(), value, f->base);
    if (r.ec != std::errc() || value > std::numeric_limits<U>::max()) out_of_range();
    if (f->negative && value != 0) out_of_range();
    return static_cast<U>(value);
  }

  bool boolean(const yaml_node_t* n, const std::string& path) const {
    const auto b = as_bool(n);
    if (!b) invalid_type(n, path, "a boolean");
    return *b;
  }

  // A map with text keys; a repeated key keeps its last value.
  template <typename V, typename ReadValue>
  std::map<std::string, V> map(const yaml_node_t* n, const std::string& path,
                               ReadValue read_value) const {
    std::map<std::string, V> out;
    if (is_empty_value(n)) return out;
    if (n->type != YAML_MAPPING_NODE) invalid_type(n, path, "a map");
    for (auto* pair = n->data.mapping.pairs.start; pair < n->data.mapping.pairs.top; ++pair) {
      std::string key = text(node(pair->key), path);
      const std::string value_path = join(path, key);
      out.insert_or_assign(std::move(key), read_value(node(pair->value), value_path));
    }
    return out;
  }

  std::vector<std::string> string_list(const yaml_node_t* n, const std::string& path) const {
    std::vector<std::string> out;
    if (is_empty_value(n)) return out;
    if (n->type != YAML_SEQUENCE_NODE) invalid_type(n, path, "a sequence");
    for (auto* item = n->data.sequence.items.start; item < n->data.sequence.items.top; ++item) {
      out.push_back(
          text(node(*item), fmt::format("{}[{}]", path, item - n->data.sequence.items.start)));
    }
    return out;
  }

  struct Field {
    std::string_view name;
    bool required;
    std::function<void(const yaml_node_t*, const std::string&)> read;
  };

  // Reads a mapping field by field. `n` is null when the file holds no document; that and an
  // empty value read as a mapping without keys.
  void record(const yaml_node_t* n, const std::string& path, std::string_view expected,
              const std::vector<Field>& fields) const {
    std::vector<bool> seen(fields.size(), false);
    if (n && !is_empty_value(n)) {
      if (n->type != YAML_MAPPING_NODE) invalid_type(n, path, expected);
      for (auto* pair = n->data.mapping.pairs.start; pair < n->data.mapping.pairs.top; ++pair) {
        const yaml_node_t* key = node(pair->key);
        if (key->type != YAML_SCALAR_NODE) invalid_type(key, path, "field identifier");
        const std::string_view name = scalar_text(key);
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].name != name) continue;
          if (seen[i]) fail_at(key, path, fmt::format("duplicate field `{}`", name));
          seen[i] = true;
          const std::string field_path = join(path, name);
          fields[i].read(node(pair->value), field_path);
          break;
        }
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        fail_at(n, path, fmt::format("missing field `{}`", fields[i].name));
      }
    }
  }

  // Optional values: empty or a null word without quotes means absent.
  template <typename T, typename Read>
  std::optional<T> optional(const yaml_node_t* n, Read read) const {
    if (is_null(n)) return std::nullopt;
    return read();
  }

  DatabaseConnection connection(const yaml_node_t* n, const std::string& path) const {
    DatabaseConnection c;
    record(n, path, "struct DatabaseConnection",
           {{"host", true, [&](auto* v, auto& p) { c.host = text(v, p); }},
            {"port", true,
             [&](auto* v, auto& p) { c.port = unsigned_int<std::uint16_t>(v, p, "u16"); }},
            {"user", true, [&](auto* v, auto& p) { c.user = text(v, p); }},
            {"password", true, [&](auto* v, auto& p) { c.password = text(v, p); }},
            {"database", true, [&](auto* v, auto& p) { c.database = text(v, p); }}});
    return c;
  }

  DatabaseConfig database_config(const yaml_node_t* n) const {
    DatabaseConfig d;
    const auto target = [this](std::optional<DatabaseConnection>& out) {
      return [this, o = &out](const yaml_node_t* v, const std::string& p) {
        *o = optional<DatabaseConnection>(v, [&] { return connection(v, p); });
      };
    };
    record(n, "", "struct DatabaseConfig",
           {{"master", false, target(d.master)},
            {"production", false, target(d.production)},
            {"local", false, target(d.local)}});
    return d;
  }

  Coordinate coordinate(const yaml_node_t* n, const std::string& path) const {
    Coordinate c;
    record(n, path, "struct Coordinate",
           {{"latitude", false, [&](auto* v, auto& p) { c.latitude = number<double>(v, p); }},
            {"longitude", false, [&](auto* v, auto& p) { c.longitude = number<double>(v, p); }},
            {"address", false, [&](auto* v, auto& p) {
               c.address = optional<std::string>(v, [&] { return text(v, p); });
             }}});
    return c;
  }

  RouteConfig route_config(const yaml_node_t* n, const std::string& path) const {
    RouteConfig r;
    record(n, path, "struct RouteConfig",
           {{"start", true, [&](auto* v, auto& p) { r.start = coordinate(v, p); }},
            {"end", true, [&](auto* v, auto& p) { r.end = coordinate(v, p); }},
            {"profile", false, [&](auto* v, auto& p) { r.profile = text(v, p); }},
            {"avoid_tolls", false, [&](auto* v, auto& p) {
               r.avoid_tolls = map<bool>(v, p, [&](auto* x, auto& q) { return boolean(x, q); });
             }}});
    return r;
  }

  NavigationConfig navigation_config(const yaml_node_t* n) const {
    NavigationConfig nav;
    record(n, "", "struct NavigationConfig",
           {{"vehicle", false, [&](auto* v, auto& p) { nav.vehicle = text(v, p); }},
            {"route", true, [&](auto* v, auto& p) { nav.route = route_config(v, p); }}});
    return nav;
  }

  EvConfig ev_config(const yaml_node_t* n) const {
    EvConfig ev;
    const auto f32 = [this](float& out) {
      return [this, o = &out](const yaml_node_t* v, const std::string& p) {
        *o = number<float>(v, p);
      };
    };
    const auto opt_f32 = [this](std::optional<float>& out) {
      return [this, o = &out](const yaml_node_t* v, const std::string& p) {
        *o = optional<float>(v, [&] { return number<float>(v, p); });
      };
    };
    const auto f32_map = [this](std::map<std::string, float>& out) {
      return [this, o = &out](const yaml_node_t* v, const std::string& p) {
        *o = map<float>(v, p, [&](auto* x, auto& q) { return number<float>(x, q); });
      };
    };
    record(n, "", "struct EvConfig",
           {{"name", false,
             [&](auto* v, auto& p) {
               ev.name = optional<std::string>(v, [&] { return text(v, p); });
             }},
            {"vehicle_mass_kg", false, f32(ev.vehicle_mass_kg)},
            {"battery_capacity_kwh", false, f32(ev.battery_capacity_kwh)},
            {"base_consumption_wh_per_km", false, f32(ev.base_consumption_wh_per_km)},
            {"regen_efficiency", false, f32(ev.regen_efficiency)},
            {"motor_efficiency", false, f32(ev.motor_efficiency)},
            {"aero_factor", false, f32(ev.aero_factor)},
            {"time_weight", false, opt_f32(ev.time_weight)},
            {"road_class_factors", false, f32_map(ev.road_class_factors)},
            {"speed_table", false, f32_map(ev.speed_table)},
            {"initial_charge_kwh", false, opt_f32(ev.initial_charge_kwh)},
            {"min_charge_kwh", false, opt_f32(ev.min_charge_kwh)},
            {"charge_target_pct", false, f32(ev.charge_target_pct)},
            {"max_charge_power_kw", false, opt_f32(ev.max_charge_power_kw)},
            {"plug_types", false, [&](auto* v, auto& p) { ev.plug_types = string_list(v, p); }},
            {"forecast_drive_speed_factor", false, opt_f32(ev.forecast_drive_speed_factor)},
            {"forecast_intersection_delay_s", false, opt_f32(ev.forecast_intersection_delay_s)},
            {"forecast_intersection_min_out_degree", false, [&](auto* v, auto& p) {
               ev.forecast_intersection_min_out_degree = optional<std::uint32_t>(
                   v, [&] { return unsigned_int<std::uint32_t>(v, p, "u32"); });
             }}});
    return ev;
  }
};

// Parses `text` and maps it with `read` (a Reader member taking the root node).
template <typename Record>
Record parse_record(std::string_view text, Record (Reader::*read)(const yaml_node_t*) const) {
  Document document;
  load_document(text, document);
  const Reader reader{&document.doc};
  return (reader.*read)(document.root());
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

template <typename Record>
Record load_file(const std::string& path, Record (Reader::*read)(const yaml_node_t*) const) {
  const std::string text = util::with_context(fmt::format("Failed to read {}", path),
                                              [&] { return read_text_file(path); });
  return util::with_context(fmt::format("Failed to parse {}", path),
                            [&] { return parse_record(text, read); });
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (const char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Whitespace and control characters (NUL included, so a value cut short by a C string
    // leaves an unterminated quote rather than a silently shortened setting).
    if (c <= 0x20 || c == 0x7F || c == '\'' || c == '\\') return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '\'';
  for (const char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
}

}  // namespace

std::string DatabaseConnection::connection_string() const {
  std::string out = "host=";
  append_value(out, host);
  out += " port=";
  out += std::to_string(port);
  out += " user=";
  append_value(out, user);
  out += " password=";
  append_value(out, password);
  out += " dbname=";
  append_value(out, database);
  return out;
}

Config Config::load_from_dir(const std::string& dir) {
  std::string found = dir;
  if (!is_directory(found)) {
    const std::string fallback = (fs::path("../..") / dir).string();
    if (!is_directory(fallback)) {
      util::fail("Config directory not found: '{}' (also tried '{}')", dir, fallback);
    }
    found = fallback;
  }
  const fs::path base(found);

  Config config;
  config.database = load_file((base / "database.yaml").string(), &Reader::database_config);
  config.navigation = load_file((base / "navigation.yaml").string(), &Reader::navigation_config);

  const std::string vehicle_path =
      (base / "vehicles" / (config.navigation.vehicle + ".yaml")).string();
  // The vehicle name comes from navigation.yaml: messages show it in printable form.
  config.vehicle_file = util::printable_text(vehicle_path);
  const std::string text = util::with_context(
      fmt::format("Failed to read vehicle config '{}'. Available vehicles are in {}/vehicles/",
                  config.vehicle_file, found),
      [&] { return read_text_file(vehicle_path); });
  config.vehicle =
      util::with_context(fmt::format("Failed to parse vehicle config: {}", config.vehicle_file),
                         [&] { return parse_record(text, &Reader::ev_config); });
  return config;
}

}  // namespace velorin_routing::config
