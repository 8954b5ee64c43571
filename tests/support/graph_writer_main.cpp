// graph-writer: writes a road-graph file from a small text description.
//
//   graph-writer INPUT OUTPUT      (INPUT "-" reads standard input)
//
// One statement per line; "#" starts a comment; fields are separated by blanks.
//
//   version 7                      file format version 1-7 (default 7)
//   cell_size 0.01                 grid cell edge in degrees (default 0.01)
//   node ID LAT LON                a node: OpenStreetMap id, latitude and longitude in degrees
//   edge FROM TO [key=value ...]   a one-way edge between two node ids given before
//   road FROM TO [key=value ...]   the same edge in both directions (elevations swapped back)
//   restrict_pair A B C            no turn from edge A->B onto edge B->C (first such edges)
//   restrict_triple A B C          the node sequence A, B, C is forbidden (OpenStreetMap ids)
//
// Edge keys: length=METRES (default: great-circle distance of the ends), class=NAME or code
// (motorway ... living_street, default residential), speed=KMH (0: none), toll=0|1,
// access=0-7, country=CODE (AT, DE, ... or 1-46), elev=FROM_M,TO_M.
//
// The grid, the edge order, the reverse adjacency and the main component are derived.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/graph_writer.h"
#include "util/error.h"
#include "util/standard_streams.h"
#include "util/text.h"

int main(int argc, char** argv) {
  namespace util = velorin_routing::util;
  if (!util::hold_standard_descriptors("graph-writer: ")) return 1;
  if (argc != 3) {
    std::fprintf(stderr, "usage: graph-writer INPUT OUTPUT   (see graph_writer_main.cpp)\n");
    return 2;
  }
  try {
    const std::string input = argv[1];
    std::string text;
    if (input == "-") {
      // An input that breaks off (a closed standard input) is no empty graph.
      char buf[65536];
      for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw util::Error("Failed to read standard input", util::os_error(errno));
        text.append(buf, static_cast<std::size_t>(n));
      }
    } else {
      std::ifstream file(input, std::ios::binary);
      if (!file) throw std::runtime_error("cannot read " + util::printable_text(input));
      text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    const test_support::GraphSpec spec = test_support::parse_graph_text(text);
    test_support::write_graph_file(argv[2], spec);
    std::printf("Wrote %s: version %u, %zu nodes, %zu edges\n",
                util::printable_text(argv[2]).c_str(), spec.version, spec.nodes.size(),
                spec.edges.size());
    return util::exit_status_after_output(0, "graph-writer: ");
  } catch (const util::Error& e) {
    std::fprintf(stderr, "graph-writer: %s", util::error_report(e).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "graph-writer: %s\n", util::printable_text(e.what()).c_str());
    return 1;
  }
}
