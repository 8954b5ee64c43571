#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velorin_routing::util {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Decodes the sequence starting at byte `pos` (below text.size()) into `cp` and returns its
// length, or 0 when the bytes there are not strict UTF-8 in the sense above (cut off,
// overlong, a surrogate, beyond U+10FFFF); `cp` is then left alone.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp);

// `text` made safe to print on a terminal or in a log line: every control character (C0 with tab
// and line feed, DEL, and the C1 controls U+0080..U+009F) becomes U+FFFD, and so do the invisible
// formatting characters (the bidirectional controls U+061C, U+200E, U+200F, U+202A..U+202E and
// U+2066..U+2069; U+200B..U+200D, U+2028, U+2029 and U+FEFF) and every byte that is not part of
// strict UTF-8 (one replacement per byte). Everything else is kept as it is.
std::string printable_text(std::string_view text);

// The longest part of an outside value that a message repeats, in bytes.
inline constexpr std::size_t MESSAGE_TEXT_LIMIT = 300;

// An outside value (a configuration scalar, a command-line word, a file's text) as a message
// repeats it: in printable form, and when longer than `limit` bytes cut at a character boundary
// to at most that many, followed by "… (cut; N bytes in all)". A message never grows with the
// size of what it quotes.
std::string message_text(std::string_view text, std::size_t limit = MESSAGE_TEXT_LIMIT);

// The two parts of message_text, for a message that shows the value in another form (quoted and
// escaped, say): the head of `text` it keeps (all of it up to `limit` bytes, else at most `limit`
// bytes ending at a character boundary), and the mark that follows a head shorter than `text`
// ("… (cut; N bytes in all)"; empty when nothing was cut).
std::string_view message_head(std::string_view text, std::size_t limit = MESSAGE_TEXT_LIMIT);
std::string message_cut_mark(std::string_view text, std::string_view head);

// ASCII upper-casing (country codes and the like).
std::string to_upper_ascii(std::string_view text);
// ASCII lower-casing; every other byte stays as it is.
std::string to_lower_ascii(std::string_view text);

// The Unicode White_Space property (no-break and ideographic spaces included).
bool is_white_space(char32_t cp);

// `text` without Unicode white space at either end. A malformed UTF-8 byte counts as a character
// that is not white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace velorin_routing::util
