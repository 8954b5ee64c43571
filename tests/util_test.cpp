/*
 * Unit tests of the util and log helpers: shortest and fixed number text, saturating casts, error
 * chains and reports, JSON floats and pretty printing, UTF-8 decoding and trimming, log filter
 * directives and line layout, printable and cut message text, and recognising a PBF file by its
 * first header. Most tests run a table of inputs and expected outputs, naming the failing row by
 * its input.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "util/error.h"
#include "util/json.h"
#include "util/log.h"
#include "util/numfmt.h"
#include "util/osm_pbf.h"
#include "util/text.h"

namespace util = velorin_routing::util;

TEST(NumberText, ShortestWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // Both 1e-7 and 1e21 come out as full digits without an exponent, while NaN and negative
  // infinity get fixed words.
  const Case cases[] = {
      {8.0, "8"},          {47.25, "47.25"},         {-0.5, "-0.5"},
      {1e-7, "0.0000001"}, {10.0, "10"},             {0.1, "0.1"},
      {8.54596, "8.54596"}, {1e21, "1000000000000000000000"},
      {std::nan(""), "NaN"}, {-INFINITY, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::fmt_num(c.value), c.text) << c.text;
  // The 32-bit overload is shortest for the float itself, not for its widened double.
  EXPECT_EQ(util::fmt_num(47.3769f), "47.3769");
  // Widening gives the double nearest the float, and the shortest text that reads back as that
  // double is much longer.
  EXPECT_EQ(util::fmt_num(static_cast<double>(47.3769f)), "47.37689971923828");
}

TEST(NumberText, FixedAndThousands) {
  // fmt_fixed rounds to the given number of decimals and pads with zeros, as 12.0 at two decimals
  // gives 12.00.
  EXPECT_EQ(util::fmt_fixed(2.345, 1), "2.3");
  EXPECT_EQ(util::fmt_fixed(12.0, 2), "12.00");
  EXPECT_EQ(util::fmt_thousands(std::uint64_t{0}), "0");
  EXPECT_EQ(util::fmt_thousands(std::uint64_t{999}), "999");
  EXPECT_EQ(util::fmt_thousands(std::uint64_t{1234567}), "1,234,567");
  EXPECT_EQ(util::fmt_thousands(std::int64_t{-1000}), "-1,000");
}

TEST(NumberText, SaturatingCast) {
  // NaN maps to 0, and values beyond range clamp to the target type's bounds. Values in range are
  // truncated toward zero, so -7.9 gives -7.
  EXPECT_EQ(util::saturating_cast<std::int32_t>(std::nan("")), 0);
  EXPECT_EQ(util::saturating_cast<std::int32_t>(1e300), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(util::saturating_cast<std::int32_t>(-1e300), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(util::saturating_cast<std::uint32_t>(-3.0), 0u);
  // 9.3e18 lies above the int64 maximum of about 9.22e18, so it clamps.
  EXPECT_EQ(util::saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(util::saturating_cast<std::int16_t>(-7.9), -7);
}

TEST(ErrorReport, LayoutByChainLength) {
  // A lone message takes one line. With one context the cause is indented four spaces without a
  // number. With more, each cause is numbered from 0, and a second line of a message aligns under
  // its text.
  EXPECT_EQ(util::error_report(util::Error("boom")), "Error: boom\n");

  util::Error two("root cause");
  two.context("Failed to query nodes");
  EXPECT_EQ(util::error_report(two), "Error: Failed to query nodes\n\nCaused by:\n    root cause\n");

  util::Error three("line one\nline two");
  three.context("middle").context("outer");
  EXPECT_EQ(util::error_report(three),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: line one\n       line two\n");

  util::Error multi("first\nsecond");
  multi.context("top");
  // With a single cause, each of its lines gets the same four-space indent, unlike the numbered
  // layout.
  EXPECT_EQ(util::error_report(multi), "Error: top\n\nCaused by:\n    first\n    second\n");
}

TEST(ErrorChain, WithContextWrapsErrorsAndOtherExceptions) {
  try {
    // with_context puts its message in front of an Error's chain and turns any other exception
    // into a chain of the context and its what() text. FAIL() is reached only if nothing is
    // thrown.
    util::with_context("Failed to read x", [] { util::fail("No such file ({})", 2); });
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"Failed to read x", "No such file (2)"}));
  }
  try {
    util::with_context("outer", []() -> int { throw std::runtime_error("bad"); });
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "bad"}));
  }
}

TEST(Json, FloatsShortestWithFraction) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole values keep a .0, zero included, so they still read as floats; NaN and infinity become
  // JSON null.
  const Case cases[] = {
      {12.0, "12.0"},   {8.54596, "8.54596"}, {0.1, "0.1"},      {-3.5, "-3.5"},
      {1e21, "1e21"},   {1.5e-7, "1.5e-7"},   {0.0001, "0.0001"}, {123456789012.5, "123456789012.5"},
      {std::nan(""), "null"}, {INFINITY, "null"}, {0.0, "0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::json_float(c.value), c.text) << c.text;
}

TEST(Json, FloatsPlainDecimalFromExponentMinus5To15) {
  struct Case {
    double value;
    const char* text;
  };
  // The bounds are 1e-5 and 1e15, which still print as plain decimals, while 1e-6 and 1e16 switch
  // to an exponent without a plus sign or leading zeros.
  const Case cases[] = {
      {1e-5, "0.00001"},  {-1.25e-5, "-0.0000125"},     {1e-6, "1e-6"},
      {9.5e-6, "9.5e-6"}, {1e15, "1000000000000000.0"}, {-1.5e15, "-1500000000000000.0"},
      {1e16, "1e16"},     {1.25e16, "1.25e16"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::json_float(c.value), c.text) << c.text;
}

TEST(Json, PrettyPrinter) {
  nlohmann::json doc = {{"b", 1}, {"a", {1.0, 2.5}}, {"c", nlohmann::json::object()},
                        {"d", "q\"\n"}, {"e", std::nan("")}, {"f", nlohmann::json::array()}};
  // Keys come out sorted, with two-space indents. Empty containers print as {} and [], and floats
  // keep a fraction. NaN becomes null, and the quote and the line feed are escaped.
  EXPECT_EQ(util::to_pretty_json(doc),
            "{\n  \"a\": [\n    1.0,\n    2.5\n  ],\n  \"b\": 1,\n  \"c\": {},\n"
            "  \"d\": \"q\\\"\\n\",\n  \"e\": null,\n  \"f\": []\n}");
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(util::is_valid_utf8("Zürich \xe2\x80\x93 ok"));
  // Each sequence is malformed, so validation fails, and decode_utf8 returns 0 and leaves cp as it
  // was.
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x80", "\xff"}) {
    EXPECT_FALSE(util::is_valid_utf8(bad)) << bad;
    char32_t cp = U'?';
    EXPECT_EQ(util::decode_utf8(bad, 0, cp), 0u) << bad;
    EXPECT_EQ(cp, U'?');
  }
  // Lengths and code points of one sequence each, read from the middle of the text.
  const std::string text = "a\xc3\xbc\xe2\x80\x93\xf0\x9f\x9a\x97";
  // The characters take 1, 2, 3 and 4 bytes, so pos goes 0, 1, 3, 6 and 10, and each decode starts
  // where the previous one ended.
  const std::pair<std::size_t, char32_t> expected[] = {{1, U'a'}, {2, 0xFC}, {3, 0x2013},
                                                        {4, 0x1F697}};
  std::size_t pos = 0;
  for (const auto& [len, want] : expected) {
    char32_t cp = 0;
    ASSERT_EQ(util::decode_utf8(text, pos, cp), len);
    EXPECT_EQ(cp, want);
    pos += len;
  }
  EXPECT_EQ(util::to_upper_ascii("ch-de"), "CH-DE");
  EXPECT_EQ(util::to_lower_ascii("CCS \u00c4Type2"), "ccs \u00c4type2");  // only ASCII letters
}

TEST(Text, TrimUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" Type 2\t", "Type 2"},
      // no-break, ideographic, em, narrow no-break spaces and next line trim like blanks
      {"\u00a0\u3000ccs\u2003\u202f\u0085", "ccs"},
      // zero-width space is not white space; malformed bytes are kept as characters
      {"\u200bccs ", "\u200bccs"},
      {" \xff ccs \xe2\x80", "\xff ccs \xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::trim_white_space(c.text), c.trimmed) << c.text;
}

namespace vlog = velorin_routing::log;

TEST(LogFilter, DirectivesAndLongestPrefix) {
  using L = vlog::Level;
  struct Probe {
    L level;
    const char* target;
    bool shown;
  };
  struct Case {
    const char* spec;
    std::vector<Probe> probes;
    std::size_t invalid;
  };
  // An empty spec shows only errors, and a bare level sets the default. target=level also covers
  // the target's descendants, and the longest matching prefix wins. Once any target directive is
  // given without a bare level, unlisted targets show nothing. A bare target shows all its levels.
  // A bad level or unreadable directive counts as invalid and falls back, while an empty directive
  // is skipped uncounted. A span-filtered directive is accepted but does not show plain Info
  // lines.
  const std::vector<Case> cases = {
      {"", {{L::Error, "pathorn", true}, {L::Warn, "pathorn", false}}, 0},
      {"info",
       {{L::Info, "velorin_routing::database", true}, {L::Debug, "pathorn", false}},
       0},
      {"warn,pathorn=info",
       {{L::Info, "pathorn", true},
        {L::Info, "pathorn::analysis", true},
        {L::Warn, "velorin_routing::graph", true},
        {L::Info, "velorin_routing::graph", false}},
       0},
      {"velorin_routing=debug,velorin_routing::graph=warn",
       {{L::Debug, "velorin_routing::router", true},
        {L::Info, "velorin_routing::graph", false},
        {L::Error, "pathorn", false}},
       0},
      {"pathorn", {{L::Trace, "pathorn", true}, {L::Error, "velorin_routing::graph", false}}, 0},
      {"pathorn=loud", {{L::Error, "pathorn", true}, {L::Warn, "pathorn", false}}, 1},
      {"INFO,,x=bogus", {{L::Info, "pathorn", true}}, 1},
      {"pathorn[span{f=1}]=trace", {{L::Info, "pathorn", false}}, 0},
      {"off", {{L::Error, "pathorn", false}}, 0},
      {"\xff", {{L::Error, "pathorn", true}, {L::Warn, "pathorn", false}}, 1},
  };
  for (const auto& c : cases) {
    std::vector<vlog::InvalidDirective> invalid;
    const vlog::Filter f = vlog::parse_filter(c.spec, invalid);
    EXPECT_EQ(invalid.size(), c.invalid) << c.spec;
    for (const auto& p : c.probes) {
      EXPECT_EQ(f.enabled(p.level, p.target), p.shown) << c.spec << " / " << p.target;
    }
  }
}

TEST(LogLine, PlainAndColoured) {
  const std::string ts = "2026-03-01T08:15:42.250183Z";
  EXPECT_EQ(vlog::format_line(vlog::Level::Info, "pathorn", "hello", ts, false),
            "2026-03-01T08:15:42.250183Z  INFO pathorn: hello\n");
  // With colour on, the timestamp, target and colon are dimmed and the level is coloured, each
  // reset right after.
  EXPECT_EQ(vlog::format_line(vlog::Level::Warn, "velorin_routing::graph", "w", ts, true),
            "\x1b[2m2026-03-01T08:15:42.250183Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mvelorin_routing::graph\x1b[0m\x1b[2m:\x1b[0m w\n");
  // The level is right-aligned in five columns after one space, so DEBUG starts at offset 28, just
  // past the 27-character timestamp and its space.
  EXPECT_EQ(vlog::format_line(vlog::Level::Debug, "t", "m", ts, false).substr(28, 6), "DEBUG ");
  const std::string now = vlog::now_rfc3339();
  // This is UTC with microseconds: date, T at 10, time, a dot at 19, six digits and Z, 27
  // characters in all.
  ASSERT_EQ(now.size(), 27u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
}

TEST(NumberText, ShortestDigitsAtAnyMagnitude) {
  // Above 2^53 the exact binary value has more digits than the shortest form that reads back.
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {1e23, "100000000000000000000000"},
      {-1e23, "-100000000000000000000000"},
      {1.5e300, "15" + std::string(299, '0')},
      {9007199254740993.0, "9007199254740992"},
      {123456789012345680000.0, "123456789012345680000"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1234.5, "1234.5"},
      {0.001, "0.001"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::fmt_num(c.value), c.text) << c.text;

  struct FloatCase {
    float value;
    const char* text;
  };
  // 16777217 is 2^24 + 1, above the float's exact integers, so it becomes 16777216. The largest
  // float prints its shortest digits padded with zeros.
  const FloatCase float_cases[] = {
      {1e30f, "1000000000000000000000000000000"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {16777217.0f, "16777216"},
      {1e-45f, "0.000000000000000000000000000000000000000000001"},
      {-2.5e20f, "-250000000000000000000"},
  };
  for (const auto& c : float_cases) EXPECT_EQ(util::fmt_num(c.value), c.text) << c.text;
  // The JSON printer lays out the same digits.
  EXPECT_EQ(util::json_float(1e23), "1e23");
  EXPECT_EQ(util::json_float(1e15), "1000000000000000.0");
}

TEST(Text, PrintableTextReplacesControlsAndBrokenBytes) {
  using namespace std::string_literals;
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string text;
    std::string printable;
  };
  // Each class of replaced character sits next to a neighbouring code point that is kept, so a
  // range drawn too wide or too narrow shows up.
  const Case cases[] = {
      {"", ""},
      {"Acme ~ Power", "Acme ~ Power"},
      // Multi-byte characters are kept, also those whose later bytes lie in 0x80..0x9F (the euro
      // sign), and U+00A0, the first code point after the C1 controls.
      {"Z\u00fcrich \u20ac \u00a0\u2013 \U0001F697", "Z\u00fcrich \u20ac \u00a0\u2013 \U0001F697"},
      // C0 controls with NUL, tab, line feed and carriage return; DEL; C1 as two bytes each.
      {"a\0b\tc\nd\re"s, "a" + r + "b" + r + "c" + r + "d" + r + "e"},
      {"\x1b[2J\x1b]0;t\x07", r + "[2J" + r + "]0;t" + r},
      {"x\x7fy\x1fz", "x" + r + "y" + r + "z"},
      {"\xc2\x80|\xc2\x85|\xc2\x9b|\xc2\x9f", r + "|" + r + "|" + r + "|" + r},
      // Bytes outside strict UTF-8 become one replacement each: a lone 8-bit CSI, a cut-off
      // sequence, an overlong form, a surrogate.
      {"\x9b"s + "1m", r + "1m"},
      {"a\xe2\x82", "a" + r + r},
      {"\xc0\xaf", r + r},
      {"\xed\xa0\x80!", r + r + r + "!"},
      // Bidirectional controls: a right-to-left override that would show "Op evil" reversed, the
      // isolates, the embeddings and the marks, each with its neighbours just outside.
      {"Op \u202Elive\u202C", "Op " + r + "live" + r},
      {"\u2066a\u2067b\u2068c\u2069", r + "a" + r + "b" + r + "c" + r},
      {"\u2029\u202A\u202B\u202D\u202F", r + r + r + r + "\u202F"},
      {"\u061B\u061C\u061D", "\u061B" + r + "\u061D"},
      // Zero-width characters, the line and paragraph separators and the byte-order mark.
      {"\u200A\u200B\u200C\u200D\u200E\u200F\u2010", "\u200A" + r + r + r + r + r + "\u2010"},
      {"a\u2027\u2028\u2029\u202Ab", "a\u2027" + r + r + r + "b"},
      {"\uFEFFx\uFEFE\uFEFF\uFF00", r + "x\uFEFE" + r + "\uFF00"},
      {"\u2065\u2066\u2069\u206A", "\u2065" + r + r + "\u206A"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::printable_text(c.text), c.printable) << c.text;
}

TEST(Text, MessageTextCutsLongValuesAtACharacterBoundary) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  // Controls are replaced whether or not a cut happens. A cut text ends with an ellipsis and the
  // whole byte count. In ab€! the euro sign fills bytes 2 to 4, so limit 3 backs off to 2 bytes,
  // while limit 5 keeps the whole sign.
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"a\x1b" "c", 4, "a" + r + "c"},
      {"abcde", 4, "abcd\u2026 (cut; 5 bytes in all)"},
      // A cut inside a character backs off to its start; a cut after a broken byte keeps it shown.
      {"ab\u20ac!", 3, "ab\u2026 (cut; 6 bytes in all)"},
      {"ab\u20ac!", 5, "ab\u20ac\u2026 (cut; 6 bytes in all)"},
      // Inside a four-byte character the cut backs off three bytes.
      {"ab\U0001F697!", 5, "ab\u2026 (cut; 7 bytes in all)"},
      {"abc\x80\x80zz", 5, "abc" + r + r + "\u2026 (cut; 7 bytes in all)"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::message_text(c.text, c.limit), c.shown) << c.text;
  // Sixteen MiB of x is 16777216 bytes, and the one-argument form cuts it at MESSAGE_TEXT_LIMIT.
  const std::string big(16u << 20, 'x');
  EXPECT_EQ(util::message_text(big), std::string(util::MESSAGE_TEXT_LIMIT, 'x') +
                                         "\u2026 (cut; 16777216 bytes in all)");
}

TEST(Printing, LogLinesAndErrorReportsShowControlsAsReplacements) {
  const std::string r = "\xEF\xBF\xBD";
  // On a terminal this text would clear the screen and start a line of its own. The escape, the
  // line feed and the bell each become one replacement, so the log line stays one line.
  const std::string forged = "Op\x1b[2J\nFAKE LINE: Arriving with: 99 kWh\x07";
  const std::string shown = "Op" + r + "[2J" + r + "FAKE LINE: Arriving with: 99 kWh" + r;
  const std::string ts = "2026-03-01T08:15:42.250183Z";
  EXPECT_EQ(vlog::format_line(vlog::Level::Info, "pathorn", "at " + forged, ts, false),
            ts + "  INFO pathorn: at " + shown + "\n");
  EXPECT_EQ(vlog::format_line(vlog::Level::Warn, "t", forged, ts, true),
            "\x1b[2m" + ts + "\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m " +
                shown + "\n");

  // In an error report a line feed still starts an indented line; every other control is
  // replaced.
  util::Error e("cause\x1b]0;t\x07\nnext\r");
  // This two-byte C1 control is replaced like the single-byte controls.
  e.context("outer \xc2\x9b|2J");
  EXPECT_EQ(util::error_report(e), "Error: outer " + r + "|2J\n\nCaused by:\n    cause" + r +
                                       "]0;t" + r + "\n    next" + r + "\n");
}

// An OpenStreetMap PBF file is told by its first BlobHeader: a type of "OSMHeader", in any field
// order; a header that does not fit in the bytes or breaks off inside a field is none.
TEST(OsmPbf, BeginsAsPbfFileByItsFirstHeader) {
  using Bytes = std::vector<unsigned char>;
  // The 4-byte big-endian length, then the header.
  const auto blob_header = [](Bytes header) {
    // Only the low byte of the length is set, so each test header must stay under 256 bytes.
    Bytes b = {0, 0, 0, static_cast<unsigned char>(header.size())};
    b.insert(b.end(), header.begin(), header.end());
    return b;
  };
  const Bytes osm_header = {0x0a, 9, 'O', 'S', 'M', 'H', 'e', 'a', 'd', 'e', 'r'};
  Bytes type_last = {0x18, 0xad, 0x01, 0x12, 2, 'i', 'x'};  // data size, index data, then type
  type_last.insert(type_last.end(), osm_header.begin(), osm_header.end());
  Bytes cut_size = osm_header;
  // 0x80 has the varint continuation bit set with nothing after it, so the size field breaks off.
  cut_size.insert(cut_size.end(), {0x18, 0x80});
  Bytes past_end = blob_header(osm_header);
  // Dropping the last byte leaves the stated length one byte beyond the data.
  past_end.pop_back();
  const std::string monaco = test_support::read_file(std::string(PATHORN_SOURCE_DIR) +
                                                     "/data/osm/monaco-20260710.osm.pbf");
  struct Case {
    const char* name;
    Bytes bytes;
    bool pbf;
  };
  const Case cases[] = {
      {"Monaco extract", Bytes(monaco.begin(), monaco.end()), true},
      {"type last", blob_header(type_last), true},
      {"OSMData first", blob_header({0x0a, 7, 'O', 'S', 'M', 'D', 'a', 't', 'a', 0x18, 5}), false},
      {"header past the end", past_end, false},
      {"data size cut", blob_header(cut_size), false},
      {"XML", Bytes{'<', '?', 'x', 'm', 'l', ' ', 'v', 'e', 'r'}, false},
      {"empty", Bytes{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(util::begins_as_osm_pbf(c.bytes), c.pbf) << c.name;
}
