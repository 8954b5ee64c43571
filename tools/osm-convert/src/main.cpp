// osm-convert: converts an OpenStreetMap PBF extract into a road-graph file and/or a psql script
// that fills the database schema (tools/osm-convert/schema.sql), both from one conversion.
//
//   osm-convert INPUT.osm.pbf [--graph OUTPUT.bin] [--sql OUTPUT.sql] [--version 1-7]
//               [--country XX] [--restrictions pairs|triples|none]
//   osm-convert --help
//
// Drivable ways become directed edges between consecutive way nodes; turn restrictions with a via
// node become banned edge pairs (default), banned node triples, or are left out of the graph file.
// Every edge carries the country given with --country. Prints the counts of what was written; an
// output named "-" goes to standard output, and the counts then to standard error.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph.h"  // country table
#include "osm_convert.h"
#include "support/graph_writer.h"
#include "util/error.h"
#include "util/replace_file.h"
#include "util/standard_streams.h"
#include "util/text.h"

namespace {

namespace vr = velorin_routing;
namespace oc = osm_convert;

// This line is printed after every argument error and opens the help text.
constexpr const char* USAGE =
    "usage: osm-convert INPUT.osm.pbf [--graph OUTPUT.bin] [--sql OUTPUT.sql] [--version 1-7] "
    "[--country XX] [--restrictions pairs|triples|none]\n";

// The usage line, what the program does and its options; the country codes come from the graph
// file's table, so the list stays that table.
std::string help() {
  std::string codes;
  // Index 0 is skipped here as in country_code, so only entries from 1 on can be listed or chosen
  // by name.
  for (std::size_t c = 1; c < std::size(vr::graph::COUNTRY_CODES); ++c) {
    // A line break and indent come before codes 1, 21, 41 and so on, which puts twenty codes on
    // each line under the option text.
    codes += (c % 20 == 1 ? "\n                        " : " ");
    codes += vr::graph::COUNTRY_CODES[c];
  }
  return fmt::format(
      "{}\n"
      "Converts an OpenStreetMap extract once into a road-graph file for `pathorn calculate-fast`\n"
      "and/or a psql script that loads the same road network into a database with the schema\n"
      "tools/osm-convert/schema.sql, for `pathorn calculate` and `pathorn analyse`\n"
      "(scripts/load_osm.sh runs both steps). Each output replaces its file whole; at least one\n"
      "of --graph and --sql is needed. One of them may be - for standard output (for a pipe);\n"
      "the counts of what was written then go to standard error.\n"
      "\n"
      "Options:\n"
      "  --graph OUTPUT.bin    write the road-graph file\n"
      "  --sql OUTPUT.sql      write the psql load script: COPY into the schema's tables in one\n"
      "                        transaction, replacing their rows\n"
      "  --version 1-7         version of the graph file (default 7)\n"
      "  --country XX          tag every edge with this country code, for the toll settings\n"
      "                        (default none); one of:{}\n"
      "  --restrictions FORM   turn restrictions in the graph file: pairs (banned edge pairs,\n"
      "                        default), triples (banned node triples) or none\n"
      "  -h, --help            print this help and exit\n",
      USAGE, codes);
}

// Input is upper-cased before comparing, so "de" and "DE" give the same index. An unknown code
// fails, naming the text as given.
std::uint8_t country_code(std::string_view text) {
  const std::string upper = vr::util::to_upper_ascii(std::string(text));
  for (std::uint8_t c = 1; c < std::size(vr::graph::COUNTRY_CODES); ++c)
    if (vr::graph::COUNTRY_CODES[c] == upper) return c;
  vr::util::fail("unknown country code \"{}\"", vr::util::message_text(text));
}

// Returns the elapsed steady-clock time in fractional seconds, as printed with two decimals in
// each summary line.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Any failure to set up the standard streams ends the run with status 1, before any argument is
  // read.
  if (!vr::util::set_up_standard_streams("osm-convert: ")) return 1;
  std::string input, graph_path, sql_path;
  oc::OsmConvertOptions options;
  oc::OsmGraphOptions graph_options;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      // A value-taking option matches only when another argument follows it. For example,
      // "--graph" given as the last argument skips every branch and, since it starts with "--",
      // fails as an unexpected argument.
      const bool has_value = i + 1 < argc;
      if (arg == "--version" && has_value) {
        const std::string v = argv[++i];
        // Exactly one character from '1' to '7' is accepted, so "07", "10" or "" are refused
        // rather than parsed.
        if (v.size() != 1 || v[0] < '1' || v[0] > '7') vr::util::fail("version must be 1 to 7");
        graph_options.version = static_cast<std::uint32_t>(v[0] - '0');
      } else if (arg == "--country" && has_value) {
        // This stores the table index, which the conversion then puts on every edge.
        options.country = country_code(argv[++i]);
      } else if (arg == "--restrictions" && has_value) {
        const std::string_view v = argv[++i];
        if (v == "pairs")
          graph_options.restrictions = oc::RestrictionForm::pairs;
        else if (v == "triples")
          graph_options.restrictions = oc::RestrictionForm::triples;
        else if (v == "none")
          graph_options.restrictions = oc::RestrictionForm::none;
        else
          vr::util::fail("--restrictions takes pairs, triples or none");
      } else if (arg == "--help" || arg == "-h") {
        // Help ends the run at once: arguments after it are not checked, while errors in earlier
        // ones have already failed.
        vr::util::write_standard_output(help());
        // The status depends on whether the help text actually reached standard output, not only
        // on the 0 passed here.
        return vr::util::exit_status_after_output(0);
      } else if (arg == "--graph" && has_value) {
        graph_path = argv[++i];
      } else if (arg == "--sql" && has_value) {
        sql_path = argv[++i];
      } else if (!arg.starts_with("--") && input.empty()) {
        input = arg;
      } else {
        vr::util::fail("unexpected argument \"{}\"", vr::util::message_text(arg));
      }
    }
    // These checks run after the loop, so the options may come in any order before or after the
    // input.
    if (input.empty()) vr::util::fail("an input file is required");
    if (graph_path.empty() && sql_path.empty()) vr::util::fail("give --graph, --sql or both");
    // Two streams to one standard output would interleave the graph bytes with the SQL text.
    if (vr::util::names_standard_output(graph_path) && vr::util::names_standard_output(sql_path)) {
      vr::util::fail("only one of --graph and --sql can go to standard output (-)");
    }
    // By the file, whatever names lead to it: an output must not replace the extract being read,
    // nor the other output.
    for (const auto& [what, path] : {std::pair{"graph", graph_path}, std::pair{"SQL", sql_path}}) {
      if (!path.empty() && vr::util::names_one_file(path, input)) {
        vr::util::fail("refusing to write the {} to {}: it is the input file {}", what,
                       vr::util::message_text(path), vr::util::message_text(input));
      }
    }
    if (!graph_path.empty() && !sql_path.empty() &&
        vr::util::names_one_file(sql_path, graph_path, true)) {
      vr::util::fail("refusing to write the SQL to {}: it is the graph file {}",
                     vr::util::message_text(sql_path), vr::util::message_text(graph_path));
    }
  } catch (const vr::util::Error& e) {
    // Every argument error is reported with the usage line and status 2, apart from the statuses
    // of the conversion itself.
    vr::util::write_standard_error(fmt::format("osm-convert: {}\n{}", e.what(), USAGE));
    return 2;
  }

  // With "-" as an output, standard output carries only that data, so the summaries printed below
  // have to move to standard error.
  if (vr::util::names_standard_output(graph_path) || vr::util::names_standard_output(sql_path)) {
    vr::util::reports_to_standard_error();
  }
  // The conversion and both writers run inside this lambda, and exit_status_of passes on the
  // status it returns.
  return vr::util::exit_status_of("", [&] {
    const auto start = std::chrono::steady_clock::now();
    // The network is read once and shared by both writers, so the graph file and the SQL script
    // describe the same nodes and edges.
    const oc::OsmNetwork net = oc::read_osm_network_file(input, options);
    const auto& s = net.stats;
    // The note is empty when no station was left out, so the summary only mentions left-out
    // stations when there are some.
    const std::string left_out =
        s.stations_not_for_cars
            ? fmt::format(" ({} not for cars left out)", s.stations_not_for_cars)
            : "";
    vr::util::write_standard_output(fmt::format(
        "{}: {} nodes, {} edges, {} drivable ways, {} missing way nodes, {} address points, {} "
        "charging stations{}; {:.2f} s\n",
        vr::util::printable_text(input), net.nodes.size(), net.edges.size(), s.drivable_ways,
        s.missing_refs, net.addresses.size(), net.charging_stations.size(), left_out,
        seconds_since(start)));
    // One restriction can ban several turns, for example an "only_*" at a node with four leaving
    // edges, so the banned-turn count need not equal the restriction count.
    vr::util::write_standard_output(fmt::format(
        "  {} restrictions ({} no_*, {} only_*; {} banned turns); not written: {} via-way and {} "
        "unmatched\n",
        s.restrictions_no + s.restrictions_only, s.restrictions_no, s.restrictions_only,
        net.banned.size(), s.restrictions_via_way, s.restrictions_unmatched));
    if (!graph_path.empty()) {
      const auto t = std::chrono::steady_clock::now();
      // The whole graph file is built in memory as bytes and then written in one call.
      const test_support::GraphSpec spec = oc::to_graph_spec(net, graph_options);
      const std::vector<unsigned char> bytes = test_support::build_graph_file(spec).bytes;
      vr::util::write_output_file(graph_path,
                                  {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      // For versions 1 and 2 both restriction counts are printed as 0, whatever the spec holds.
      vr::util::write_standard_output(fmt::format(
          "{}: version {}, {} nodes, {} edges, {} banned pairs, {} banned triples; {:.2f} s\n",
          vr::util::printable_text(graph_path), graph_options.version, spec.nodes.size(),
          spec.edges.size(), graph_options.version >= 3 ? spec.restriction_pairs.size() : 0,
          graph_options.version >= 3 ? spec.restriction_triples.size() : 0, seconds_since(t)));
    }
    if (!sql_path.empty()) {
      const auto t = std::chrono::steady_clock::now();
      // The script is streamed to the file through this callback instead of being built as a
      // string. The third argument supplies the message used if the file cannot be created or
      // written.
      vr::util::write_output_file(
          sql_path, [&](std::ostream& out) { oc::write_sql_load(net, out); },
          vr::util::cannot_create_or_write(sql_path));
      vr::util::write_standard_output(fmt::format("{}: database load script; {:.2f} s\n",
                                                  vr::util::printable_text(sql_path),
                                                  seconds_since(t)));
    }
    // The files are written; a summary that did not arrive still fails the run.
    return vr::util::exit_status_after_output(0);
  });
}
