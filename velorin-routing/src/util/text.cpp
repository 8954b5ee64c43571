#include "util/text.h"

namespace velorin_routing::util {

std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  const std::size_t len = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
  if (len == 0 || len > text.size() - pos) return 0;
  if (len == 1) {
    cp = lead;
    return 1;
  }
  char32_t value = lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(pos + i) & 0x3F);
  }
  static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMinForLength[len] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  cp = value;
  return len;
}

bool is_valid_utf8(std::string_view text) {
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = decode_utf8(text, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

namespace {

// Characters that show nothing themselves but change how a terminal lays out the text around them:
// the bidirectional controls (marks, embeddings, overrides, isolates), zero-width characters and
// the line and paragraph separators. A text holding them can show as a reordered, forged line.
bool is_invisible_format(char32_t cp) {
  return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

std::string printable_text(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, pos, cp);
    if (len == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_invisible_format(cp)) {
      out += kReplacement;
      pos += len == 0 ? 1 : len;
    } else {
      out.append(text.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::string_view message_head(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Back off to the start of a character, so a cut never leaves half a sequence behind (a stray
  // continuation byte would show as a replacement of its own). At most three bytes go.
  std::size_t cut = limit;
  while (cut > 0 && limit - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return text.substr(0, cut);
}

std::string message_cut_mark(std::string_view text, std::string_view head) {
  if (head.size() == text.size()) return {};
  return "\u2026 (cut; " + std::to_string(text.size()) + " bytes in all)";
}

std::string message_text(std::string_view text, std::size_t limit) {
  const std::string_view head = message_head(text, limit);
  return printable_text(head) + message_cut_mark(text, head);
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // One forward pass: UTF-8 cannot be decoded backwards without re-checking the lead byte.
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, pos, cp);
    const bool space = len != 0 && is_white_space(cp);
    if (len == 0) len = 1;
    if (!space) {
      if (first == text.size()) first = pos;
      end = pos + len;
    }
    pos += len;
  }
  return first < end ? text.substr(first, end - first) : std::string_view();
}

}  // namespace velorin_routing::util
