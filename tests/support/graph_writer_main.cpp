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

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>

#include "support/graph_writer.h"
#include "util/error.h"
#include "util/file.h"
#include "util/standard_streams.h"
#include "util/text.h"

namespace {

namespace util = velorin_routing::util;

// All of `fd` up to its end; a read that fails throws the system's reason.
std::string read_all(int fd) {
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw util::os_error(errno);
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::string read_input(const std::string& input) {
  // An input that breaks off (a closed standard input) is no empty graph.
  if (input == "-") {
    return util::with_context("Failed to read standard input",
                              [] { return read_all(STDIN_FILENO); });
  }
  return util::with_context("cannot read " + util::printable_text(input), [&] {
    util::InputFile file;  // closes the descriptor
    file.fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) throw util::os_error(errno);
    return read_all(file.fd);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (!util::set_up_standard_streams("graph-writer: ")) return 1;
  if (argc != 3) {
    std::fprintf(stderr, "usage: graph-writer INPUT OUTPUT   (see graph_writer_main.cpp)\n");
    return 2;
  }
  try {
    const test_support::GraphSpec spec = test_support::parse_graph_text(read_input(argv[1]));
    test_support::write_graph_file(argv[2], spec);
    std::printf("Wrote %s: version %u, %zu nodes, %zu edges\n",
                util::printable_text(argv[2]).c_str(), spec.version, spec.nodes.size(),
                spec.edges.size());
    return util::exit_status_after_output(0, "graph-writer: ");
  } catch (const util::Error& e) {
    return util::report_error(e, 1, "graph-writer: ");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "graph-writer: %s\n", util::printable_text(e.what()).c_str());
    return 1;
  }
}
