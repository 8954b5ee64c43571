// Reading the configuration directory into the records of config.h.
//
// YAML is parsed by libyaml's event parser into a tree of nodes and then decoded lazily, guided by
// the records: the decoder only ever looks at the nodes a record asks for. Anchors and aliases can
// make the node graph cyclic (`&a [1, *a]`), so nothing here walks or copies a whole tree;
// undeclared keys are skipped without looking inside their values.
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

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/file.h"
#include "util/text.h"

namespace velorin_routing::config {

namespace {

namespace fs = std::filesystem;

// Deeper nesting than any configuration needs; a file beyond it is refused where it goes deeper,
// so a hostile file cannot make the loader open a collection per byte of brackets.
constexpr std::size_t kMaxDepth = 64;

// Configuration files are small; a bound keeps a wrong path (a huge file, a device behind a link)
// from filling memory.
constexpr std::uint64_t kMaxFileBytes = 16u << 20;

// The values a record reader may look at, in bytes (a node counts 1 and its text). A file within
// the size limit stays below it, however it is written: only aliases, which reach the same node
// again, can go beyond, and a short list of aliases to a long text would otherwise make the
// reader copy it without end.
constexpr std::uint64_t kMaxReadBytes = 64u << 20;

// libyaml keeps %TAG directives in a list that it searches once per directive and once per tagged
// node, so many of them make its work grow with their square. A configuration needs none.
constexpr std::size_t kMaxTagDirectives = 16;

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
  text.reserve(file.size);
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

[[noreturn]] void fail_out_of_memory() { util::fail("out of memory while parsing YAML"); }

[[noreturn]] void fail_syntax(const yaml_parser_t& parser, std::string_view text) {
  const std::string problem = parser.problem ? parser.problem : "invalid YAML";
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      fail_out_of_memory();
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
    if (!yaml_parser_initialize(&parser)) fail_out_of_memory();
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

struct TokenHandle {
  yaml_token_t token{};
  ~TokenHandle() { yaml_token_delete(&token); }
};

// Refuses more than kMaxTagDirectives %TAG directives before the parser reads them. Each starts
// with '%', so a file with few of those is passed at once; otherwise the tokens are counted. A
// file the scanner rejects, or that nests deeper than kMaxDepth (where the scanner's work would
// grow with the depth), is left to the parser, which reports it.
void check_tag_directives(std::string_view text) {
  if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '%')) <= kMaxTagDirectives) {
    return;
  }
  ParserHandle p(text);
  std::size_t count = 0;
  std::size_t depth = 0;
  while (true) {
    TokenHandle t;
    if (!yaml_parser_scan(&p.parser, &t.token)) return;
    switch (t.token.type) {
      case YAML_STREAM_END_TOKEN:
        return;
      case YAML_TAG_DIRECTIVE_TOKEN:
        if (++count > kMaxTagDirectives) {
          util::fail("more than {} %TAG directives at {}", kMaxTagDirectives,
                     position(t.token.start_mark));
        }
        break;
      case YAML_BLOCK_SEQUENCE_START_TOKEN:
      case YAML_BLOCK_MAPPING_START_TOKEN:
      case YAML_FLOW_SEQUENCE_START_TOKEN:
      case YAML_FLOW_MAPPING_START_TOKEN:
        if (++depth > kMaxDepth) return;
        break;
      case YAML_BLOCK_END_TOKEN:
      case YAML_FLOW_SEQUENCE_END_TOKEN:
      case YAML_FLOW_MAPPING_END_TOKEN:
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
}

// The document as a tree of nodes. Aliases are not copied: an alias is the anchored node itself,
// so the tree may hold cycles (`&a [1, *a]`) and is never walked whole.
enum class NodeKind : std::uint8_t { scalar, sequence, mapping };

// Small, as a large file holds millions of them.
struct Node {
  NodeKind kind = NodeKind::scalar;
  bool plain = false;  // a scalar written without quotes, the only kind the core schema resolves
  std::uint32_t line = 0;    // where the node starts (its anchor or tag included), from 0
  std::uint32_t column = 0;  // in characters
  // A scalar's text: `size` bytes from `first` in Tree::texts. A collection's children: `size`
  // entries from `first` in Tree::children, the items, or a mapping's keys and values in turn.
  std::uint32_t first = 0;
  std::uint32_t size = 0;
};

struct Tree {
  std::vector<Node> nodes;  // the root first; empty when the file holds no document
  std::vector<std::uint32_t> children;
  std::string texts;  // the scalars' texts and the anchors' names, back to back

  const Node* root() const { return nodes.empty() ? nullptr : &nodes.front(); }

  std::string_view text(std::uint32_t first, std::uint32_t size) const {
    return std::string_view(texts).substr(first, size);
  }
  // Appends `size` bytes to `texts`; their offset.
  std::uint32_t keep(const unsigned char* bytes, std::size_t size) {
    // Far beyond what a file within the size limit holds.
    if (texts.size() + size > std::numeric_limits<std::uint32_t>::max()) fail_out_of_memory();
    const auto at = static_cast<std::uint32_t>(texts.size());
    texts.append(reinterpret_cast<const char*>(bytes), size);
    return at;
  }
};

// SipHash-1-3 of `text` under a key drawn once per run: names crafted to collide in the table of
// anchors would have to be crafted for a key they never see, so its lookups stay constant time.
std::uint64_t keyed_hash(std::string_view text) {
  static const std::array<std::uint64_t, 2> key = [] {
    std::random_device random;
    std::array<std::uint64_t, 2> k{};
    for (std::uint64_t& word : k) word = (std::uint64_t{random()} << 32) ^ random();
    return k;
  }();
  std::uint64_t v0 = key[0] ^ 0x736f6d6570736575ull, v1 = key[1] ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = key[0] ^ 0x6c7967656e657261ull, v3 = key[1] ^ 0x7465646279746573ull;
  const auto round = [&] {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  };
  const auto take = [&](std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  };
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t m = 0;
    for (int i = 7; i >= 0; --i) m = (m << 8) | static_cast<unsigned char>(text[at + i]);
    take(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(text.size()) << 56;
  for (std::size_t i = 0; at + i < text.size(); ++i) {
    last |= std::uint64_t{static_cast<unsigned char>(text[at + i])} << (8 * i);
  }
  take(last);
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The anchors of a document by name: open addressing over a power-of-two table kept at most half
// full, names in Tree::texts. One probe sequence per lookup, no allocation per anchor.
class AnchorTable {
 public:
  explicit AnchorTable(Tree& tree) : tree_(tree) {}

  // The node anchored as `name`, if any.
  std::optional<std::uint32_t> find(std::string_view name) const {
    if (slots_.empty()) return std::nullopt;
    const Slot& slot = slots_[probe(name, keyed_hash(name))];
    if (!slot.used) return std::nullopt;
    return slot.node;
  }

  // Registers `name` for `node`; false, changing nothing, when the name is taken already.
  bool insert(std::string_view name, std::uint32_t node) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const std::uint64_t hash = keyed_hash(name);
    Slot& slot = slots_[probe(name, hash)];
    if (slot.used) return false;
    slot = {hash, tree_.keep(reinterpret_cast<const unsigned char*>(name.data()), name.size()),
            static_cast<std::uint32_t>(name.size()), node, true};
    ++count_;
    return true;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t first = 0;  // the name in Tree::texts
    std::uint32_t size = 0;
    std::uint32_t node = 0;
    bool used = false;
  };

  // The slot that holds `name`, else the free slot where it belongs.
  std::size_t probe(std::string_view name, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (!slot.used || (slot.hash == hash && tree_.text(slot.first, slot.size) == name)) return i;
    }
  }

  void grow() {
    std::vector<Slot> old =
        std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(16, 2 * slots_.size())));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (!slot.used) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].used) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  Tree& tree_;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// Reads the whole stream into a tree in one pass. Syntax errors, the nesting depth and the number
// of documents are checked for the whole stream before an unknown alias or a repeated anchor is
// reported, so a file with both kinds of fault always names its syntax error first. The nesting
// bound keeps a hostile file from opening a collection per byte of brackets.
//
// Anchors are kept in a hash table, where comparing with every anchor met before (as libyaml's
// own document loader does) takes minutes for a file of many anchors.
Tree load_tree(std::string_view text) {
  check_tag_directives(text);
  ParserHandle p(text);
  Tree tree;
  // Room for what a configuration file usually holds (a node per eight bytes, texts smaller than
  // the file), so that a large file is not copied as the lists grow; a denser one grows them.
  tree.nodes.reserve(text.size() / 8);
  tree.children.reserve(text.size() / 8);
  tree.texts.reserve(text.size());

  AnchorTable anchors(tree);
  const auto name_of = [](const yaml_char_t* anchor) {
    return std::string_view(reinterpret_cast<const char*>(anchor));
  };
  // The collections being read, innermost last, and the children they have so far.
  std::vector<std::uint32_t> open;
  std::vector<std::uint32_t> pending;
  std::vector<std::size_t> pending_from;
  int documents = 0;
  // An alias or anchor fault; building stops there, the stream is still checked to its end.
  std::optional<util::Error> fault;

  const auto position_of = [](const yaml_mark_t& mark) { return position(mark.line, mark.column); };
  // A new node at the event's position, registered under its anchor and placed in its parent.
  const auto add = [&](const Node& node, const yaml_char_t* anchor) {
    const auto index = static_cast<std::uint32_t>(tree.nodes.size());
    tree.nodes.push_back(node);
    if (anchor) {
      if (!anchors.insert(name_of(anchor), index)) {
        const Node& first = tree.nodes[*anchors.find(name_of(anchor))];
        fault = util::Error(
            fmt::format("second occurrence at {} (found duplicate anchor; first occurrence at {})",
                        position(node.line, node.column), position(first.line, first.column)));
        return index;
      }
    }
    if (!open.empty()) pending.push_back(index);
    return index;
  };
  const auto node_at = [](const yaml_event_t& e, NodeKind kind) {
    return Node{kind, false, static_cast<std::uint32_t>(e.start_mark.line),
                static_cast<std::uint32_t>(e.start_mark.column)};
  };

  while (true) {
    EventHandle h;
    if (!yaml_parser_parse(&p.parser, &h.event)) fail_syntax(p.parser, text);
    const yaml_event_t& e = h.event;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        if (fault) throw *fault;
        return tree;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) {
          util::fail("more than one document in the file at {}", position_of(e.start_mark));
        }
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open.size() >= kMaxDepth) {
          util::fail("nesting deeper than {} levels at {}", kMaxDepth, position_of(e.start_mark));
        }
        const bool sequence = e.type == YAML_SEQUENCE_START_EVENT;
        const std::uint32_t index =
            fault ? 0
                  : add(node_at(e, sequence ? NodeKind::sequence : NodeKind::mapping),
                        sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
        open.push_back(index);
        pending_from.push_back(pending.size());
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // Each child index is copied once, when its collection ends.
        const std::size_t from = pending_from.back();
        if (!fault) {
          Node& node = tree.nodes[open.back()];
          node.first = static_cast<std::uint32_t>(tree.children.size());
          node.size = static_cast<std::uint32_t>(pending.size() - from);
          tree.children.insert(tree.children.end(), pending.begin() + from, pending.end());
        }
        pending.resize(from);
        open.pop_back();
        pending_from.pop_back();
        break;
      }
      case YAML_SCALAR_EVENT:
        if (!fault) {
          const auto& s = e.data.scalar;
          Node node = node_at(e, NodeKind::scalar);
          node.plain = s.style == YAML_PLAIN_SCALAR_STYLE;
          node.first = tree.keep(s.value, s.length);
          node.size = static_cast<std::uint32_t>(s.length);
          add(node, s.anchor);
        }
        break;
      case YAML_ALIAS_EVENT:
        if (!fault) {
          const auto node = anchors.find(name_of(e.data.alias.anchor));
          if (!node) {
            fault =
                util::Error(fmt::format("found undefined alias at {}", position_of(e.start_mark)));
          } else if (!open.empty()) {
            pending.push_back(*node);
          }
        }
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Scalars

// In the functions below `t` is the node's text, empty for a collection.

bool is_plain(const Node* node) { return node->kind == NodeKind::scalar && node->plain; }

bool is_empty_value(const Node* node) { return is_plain(node) && node->size == 0; }

bool is_null(const Node* node, std::string_view t) {
  if (!is_plain(node)) return false;
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::optional<bool> as_bool(const Node* node, std::string_view t) {
  if (!is_plain(node)) return std::nullopt;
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
std::optional<T> as_float(const Node* node, std::string_view t) {
  if (!is_plain(node)) return std::nullopt;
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

// What a node is, for "invalid type" and "invalid value" messages; `t` is its text.
std::string describe(const Node* node, std::string_view t) {
  switch (node->kind) {
    case NodeKind::sequence:
      return "sequence";
    case NodeKind::mapping:
      return "map";
    case NodeKind::scalar:
      break;
  }
  if (is_plain(node)) {
    if (is_null(node, t)) return "null";
    if (const auto b = as_bool(node, t)) return *b ? "boolean true" : "boolean false";
    if (int_form(t)) return fmt::format("integer {}", util::message_text(t));
    if (is_decimal_float_form(t) || special_float(t)) {
      return fmt::format("float {}", util::message_text(t));
    }
  }
  // A long text (a whole file read by mistake) is cut.
  const std::string_view head = util::message_head(t);
  return fmt::format("string {:?}", head) + util::message_cut_mark(t, head);
}

// ---------------------------------------------------------------------------------------------
// Record decoding

struct Reader {
  const Tree& tree;
  // Bytes of the values looked at so far (a node counts 1 and its text), charged as nodes are
  // reached; see kMaxReadBytes.
  mutable std::uint64_t read_bytes = 0;

  std::span<const std::uint32_t> children(const Node* n) const {
    return std::span(tree.children).subspan(n->first, n->size);
  }
  std::string_view scalar_text(const Node* n) const {
    return n->kind == NodeKind::scalar ? tree.text(n->first, n->size) : std::string_view();
  }
  bool is_null(const Node* n) const { return config::is_null(n, scalar_text(n)); }
  std::optional<bool> as_bool(const Node* n) const { return config::as_bool(n, scalar_text(n)); }
  std::string describe(const Node* n) const { return config::describe(n, scalar_text(n)); }

  // The child node `index`, reached by `path`.
  const Node* child(std::uint32_t index, const std::string& path) const {
    const Node* n = &tree.nodes[index];
    read_bytes += 1 + scalar_text(n).size();
    if (read_bytes > kMaxReadBytes) {
      fail_at(n, path,
              fmt::format("aliases repeat more than {} MiB of values", kMaxReadBytes >> 20));
    }
    return n;
  }

  [[noreturn]] static void fail_at(const Node* at, const std::string& path,
                                   const std::string& message) {
    const std::string where = at ? position(at->line, at->column) : position(0, 0);
    if (path.empty()) util::fail("{} at {}", message, where);
    util::fail("{}: {} at {}", path, message, where);
  }
  [[noreturn]] void invalid_type(const Node* at, const std::string& path,
                                 std::string_view expected) const {
    fail_at(at, path, fmt::format("invalid type: {}, expected {}", describe(at), expected));
  }

  // `key` comes from the file: it is shown in printable form and cut.
  static std::string join(const std::string& path, std::string_view key) {
    const std::string shown = util::message_text(key);
    return path.empty() ? shown : fmt::format("{}.{}", path, shown);
  }

  std::string text(const Node* n, const std::string& path) const {
    if (n->kind != NodeKind::scalar) invalid_type(n, path, "a string");
    return std::string(scalar_text(n));
  }

  template <typename T>
  T number(const Node* n, const std::string& path) const {
    const auto v = as_float<T>(n, scalar_text(n));
    if (!v) invalid_type(n, path, std::is_same_v<T, float> ? "f32" : "f64");
    return *v;
  }

  template <typename U>
  U unsigned_int(const Node* n, const std::string& path, std::string_view expected) const {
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

  bool boolean(const Node* n, const std::string& path) const {
    const auto b = as_bool(n);
    if (!b) invalid_type(n, path, "a boolean");
    return *b;
  }

  // A map with text keys; a repeated key keeps its last value.
  template <typename V, typename ReadValue>
  std::map<std::string, V> map(const Node* n, const std::string& path, ReadValue read_value) const {
    std::map<std::string, V> out;
    if (is_empty_value(n)) return out;
    if (n->kind != NodeKind::mapping) invalid_type(n, path, "a map");
    const auto kv = children(n);
    for (std::size_t i = 0; i + 1 < kv.size(); i += 2) {
      std::string key = text(child(kv[i], path), path);
      const std::string value_path = join(path, key);
      out.insert_or_assign(std::move(key), read_value(child(kv[i + 1], value_path), value_path));
    }
    return out;
  }

  std::vector<std::string> string_list(const Node* n, const std::string& path) const {
    std::vector<std::string> out;
    if (is_empty_value(n)) return out;
    if (n->kind != NodeKind::sequence) invalid_type(n, path, "a sequence");
    const auto items = children(n);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string item_path = fmt::format("{}[{}]", path, i);
      out.push_back(text(child(items[i], item_path), item_path));
    }
    return out;
  }

  struct Field {
    std::string_view name;
    bool required;
    std::function<void(const Node*, const std::string&)> read;
  };

  // Reads a mapping field by field. `n` is null when the file holds no document; that and an
  // empty value read as a mapping without keys.
  void record(const Node* n, const std::string& path, std::string_view expected,
              const std::vector<Field>& fields) const {
    std::vector<bool> seen(fields.size(), false);
    if (n && !is_empty_value(n)) {
      if (n->kind != NodeKind::mapping) invalid_type(n, path, expected);
      const auto kv = children(n);
      for (std::size_t k = 0; k + 1 < kv.size(); k += 2) {
        const Node* key = child(kv[k], path);
        if (key->kind != NodeKind::scalar) invalid_type(key, path, "field identifier");
        const std::string_view name = scalar_text(key);
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].name != name) continue;
          if (seen[i]) fail_at(key, path, fmt::format("duplicate field `{}`", name));
          seen[i] = true;
          const std::string field_path = join(path, name);
          fields[i].read(child(kv[k + 1], field_path), field_path);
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
  std::optional<T> optional(const Node* n, Read read) const {
    if (is_null(n)) return std::nullopt;
    return read();
  }

  DatabaseConnection connection(const Node* n, const std::string& path) const {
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

  DatabaseConfig database_config(const Node* n) const {
    DatabaseConfig d;
    const auto target = [this](std::optional<DatabaseConnection>& out) {
      return [this, o = &out](const Node* v, const std::string& p) {
        *o = optional<DatabaseConnection>(v, [&] { return connection(v, p); });
      };
    };
    record(n, "", "struct DatabaseConfig",
           {{"master", false, target(d.master)},
            {"production", false, target(d.production)},
            {"local", false, target(d.local)}});
    return d;
  }

  Coordinate coordinate(const Node* n, const std::string& path) const {
    Coordinate c;
    record(n, path, "struct Coordinate",
           {{"latitude", false, [&](auto* v, auto& p) { c.latitude = number<double>(v, p); }},
            {"longitude", false, [&](auto* v, auto& p) { c.longitude = number<double>(v, p); }},
            {"address", false, [&](auto* v, auto& p) {
               c.address = optional<std::string>(v, [&] { return text(v, p); });
             }}});
    return c;
  }

  RouteConfig route_config(const Node* n, const std::string& path) const {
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

  NavigationConfig navigation_config(const Node* n) const {
    NavigationConfig nav;
    record(n, "", "struct NavigationConfig",
           {{"vehicle", false, [&](auto* v, auto& p) { nav.vehicle = text(v, p); }},
            {"route", true, [&](auto* v, auto& p) { nav.route = route_config(v, p); }}});
    return nav;
  }

  EvConfig ev_config(const Node* n) const {
    EvConfig ev;
    const auto f32 = [this](float& out) {
      return [this, o = &out](const Node* v, const std::string& p) { *o = number<float>(v, p); };
    };
    const auto opt_f32 = [this](std::optional<float>& out) {
      return [this, o = &out](const Node* v, const std::string& p) {
        *o = optional<float>(v, [&] { return number<float>(v, p); });
      };
    };
    const auto f32_map = [this](std::map<std::string, float>& out) {
      return [this, o = &out](const Node* v, const std::string& p) {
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
Record parse_record(std::string_view text, Record (Reader::*read)(const Node*) const) {
  const Tree tree = load_tree(text);
  const Reader reader{tree};
  return (reader.*read)(tree.root());
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

template <typename Record>
Record load_file(const std::string& path, Record (Reader::*read)(const Node*) const) {
  const std::string shown = util::message_text(path);
  const std::string text = util::with_context(fmt::format("Failed to read {}", shown),
                                              [&] { return read_text_file(path); });
  return util::with_context(fmt::format("Failed to parse {}", shown),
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
      util::fail("Config directory not found: '{}' (also tried '{}')", util::message_text(dir),
                 util::message_text(fallback));
    }
    found = fallback;
  }
  const fs::path base(found);

  Config config;
  config.database = load_file((base / "database.yaml").string(), &Reader::database_config);
  config.navigation = load_file((base / "navigation.yaml").string(), &Reader::navigation_config);

  const std::string vehicle_path =
      (base / "vehicles" / (config.navigation.vehicle + ".yaml")).string();
  // The vehicle name comes from navigation.yaml: messages show it in printable form, cut.
  config.vehicle_file = util::message_text(vehicle_path);
  const std::string text = util::with_context(
      fmt::format("Failed to read vehicle config '{}'. Available vehicles are in {}/vehicles/",
                  config.vehicle_file, util::message_text(found)),
      [&] { return read_text_file(vehicle_path); });
  config.vehicle =
      util::with_context(fmt::format("Failed to parse vehicle config: {}", config.vehicle_file),
                         [&] { return parse_record(text, &Reader::ev_config); });
  return config;
}

}  // namespace velorin_routing::config
