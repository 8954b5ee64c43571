// osm-to-graph: converts an OpenStreetMap PBF extract into a road-graph file (benchmark data).
//
//   osm-to-graph INPUT.osm.pbf OUTPUT.bin [--version 7] [--country XX] [--restrictions
//   pairs|triples]
//
// Drivable ways become directed edges between consecutive way nodes; turn restrictions with a via
// node become banned edge pairs (default) or banned node triples. Every edge carries
// the country given with --country. Prints the node, edge and restriction counts.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "graph.h"  // country table
#include "support/graph_writer.h"
#include "support/osm_pbf.h"
#include "util/error.h"
#include "util/text.h"

namespace {

namespace vr = velorin_routing;

// Printed after every argument error, with exit status 2; its version range 1-7 matches the check
// on --version below.
constexpr const char* USAGE =
    "usage: osm-to-graph INPUT.osm.pbf OUTPUT.bin [--version 1-7] [--country XX] "
    "[--restrictions pairs|triples]\n";

// Finds a code's index in the graph's country table, ignoring case: "de" becomes "DE" before the
// search. Index 0 is skipped because a country of 0 means none. An unknown code throws
// util::Error, which main reports with the usage text.
std::uint8_t country_code(std::string_view text) {
  const std::string upper = vr::util::to_upper_ascii(std::string(text));
  for (std::uint8_t c = 1; c < std::size(vr::graph::COUNTRY_CODES); ++c)
    if (vr::graph::COUNTRY_CODES[c] == upper) return c;
  vr::util::fail("unknown country code \"{}\"", text);
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output;
  test_support::OsmGraphOptions options;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      // A flag given as the last argument has no value, so it falls through to the final branch
      // and is reported as unexpected.
      const bool has_value = i + 1 < argc;
      if (arg == "--version" && has_value) {
        const std::string v = argv[++i];
        // Accepts exactly one digit: "7" gives version 7, while "07" or "8" fail.
        if (v.size() != 1 || v[0] < '1' || v[0] > '7') vr::util::fail("version must be 1 to 7");
        options.version = static_cast<std::uint32_t>(v[0] - '0');
      } else if (arg == "--country" && has_value) {
        options.country = country_code(argv[++i]);
      } else if (arg == "--restrictions" && has_value) {
        const std::string_view v = argv[++i];
        if (v == "pairs")
          options.restrictions = test_support::RestrictionForm::pairs;
        else if (v == "triples")
          options.restrictions = test_support::RestrictionForm::triples;
        else
          vr::util::fail("--restrictions takes pairs or triples");
      } else if (!arg.starts_with("--") && input.empty()) {
        // The first bare argument is the input and the second the output; a third bare argument is
        // rejected as unexpected.
        input = arg;
      } else if (!arg.starts_with("--") && output.empty()) {
        output = arg;
      } else {
        vr::util::fail("unexpected argument \"{}\"", arg);
      }
    }
    // Checking the output alone is enough: it is filled only after the input, so an empty output
    // covers both being missing.
    if (output.empty()) vr::util::fail("input and output files are required");
  } catch (const vr::util::Error& e) {
    fmt::print(stderr, "osm-to-graph: {}\n{}", e.what(), USAGE);
    // Status 2 marks bad usage, apart from status 1 for failures of the conversion below.
    return 2;
  }

  try {
    // The time covers reading and converting the extract and writing the graph file, not the
    // argument parsing.
    const auto start = std::chrono::steady_clock::now();
    const test_support::OsmGraph g = test_support::osm_to_graph_file(input, options);
    test_support::write_graph_file(output, g.spec);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto& s = g.stats;
    fmt::print(
        "{}: {} nodes, {} edges, {} restrictions ({} no_*, {} only_*; {} banned pairs, {} "
        "banned triples)\n",
        output, g.spec.nodes.size(), g.spec.edges.size(), s.restrictions_no + s.restrictions_only,
        s.restrictions_no, s.restrictions_only, g.spec.restriction_pairs.size(),
        g.spec.restriction_triples.size());
    fmt::print(
        "  version {}, {} drivable ways, {} missing way nodes; not written: {} via-way and {} "
        "unmatched restrictions; {:.2f} s\n",
        options.version, s.drivable_ways, s.missing_refs, s.restrictions_via_way,
        s.restrictions_unmatched, seconds);
    // Printed only when the extract held restrictions, so the counts above are not read as stored
    // in an old-version file.
    if (options.version < 3 && s.restrictions_no + s.restrictions_only > 0)
      fmt::print("  (version {} files carry no restrictions)\n", options.version);
    return 0;
  } catch (const vr::util::Error& e) {
    // util::Error gets the library's formatted report; any other std::exception gets only its
    // message.
    fmt::print(stderr, "{}", vr::util::error_report(e));
    return 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "Error: {}\n", e.what());
    return 1;
  }
}
