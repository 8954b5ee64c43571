// synthetic-graph: writes the synthetic road network of the graph-file writer (for benchmarks).
//
//   synthetic-graph NODES VERSION OUTPUT [SEED]
//
// A jittered lattice of about NODES junctions from 48.1 N 11.5 E northwards and eastwards (see
// make_synthetic_graph); prints the node and edge counts and the bounding box of the nodes.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/graph_writer.h"
#include "util/error.h"
#include "util/standard_streams.h"
#include "util/text.h"

namespace {

// A whole decimal argument within [lo, hi]; "-1" or "10k" is refused instead of wrapping around.
std::uint64_t count_arg(const char* text, const char* name, std::uint64_t lo, std::uint64_t hi) {
  std::uint64_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || ptr == text || value < lo || value > hi) {
    throw std::invalid_argument(std::string(name) + " must be a whole number from " +
                                std::to_string(lo) + " to " + std::to_string(hi) + ": '" +
                                velorin_routing::util::message_text(text) + "'");
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  namespace util = velorin_routing::util;
  if (!util::set_up_standard_streams("synthetic-graph: ")) return 1;
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: synthetic-graph NODES VERSION OUTPUT [SEED]\n");
    return 2;
  }
  try {
    const auto nodes = static_cast<std::uint32_t>(count_arg(argv[1], "NODES", 1, 100'000'000));
    const auto version = static_cast<std::uint32_t>(count_arg(argv[2], "VERSION", 1, 7));
    const std::uint64_t seed = argc == 5 ? count_arg(argv[4], "SEED", 0, UINT64_MAX) : 42;
    const test_support::GraphSpec spec = test_support::make_synthetic_graph(nodes, seed, version);
    test_support::write_graph_file(argv[3], spec);
    float min_lat = 90, min_lon = 180, max_lat = -90, max_lon = -180;
    for (const auto& n : spec.nodes) {
      min_lat = std::min(min_lat, n.lat), max_lat = std::max(max_lat, n.lat);
      min_lon = std::min(min_lon, n.lon), max_lon = std::max(max_lon, n.lon);
    }
    std::printf("Wrote %s: version %u, %zu nodes, %zu edges, lat %.4f..%.4f, lon %.4f..%.4f\n",
                util::printable_text(argv[3]).c_str(), version, spec.nodes.size(),
                spec.edges.size(), min_lat, max_lat, min_lon, max_lon);
    return util::exit_status_after_output(0, "synthetic-graph: ");
  } catch (const util::Error& e) {
    // A file that cannot be written: with the system's reason.
    return util::report_error(e, 1, "synthetic-graph: ");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "synthetic-graph: %s\n", util::printable_text(e.what()).c_str());
    return 1;
  }
}
