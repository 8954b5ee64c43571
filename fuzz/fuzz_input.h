#pragma once
// The fuzz targets' way in: the graph reader takes a path, so the input bytes become an in-memory
// file that is opened like any graph file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "graph.h"
#include "util/error.h"

namespace fuzz_support {

// The graph the bytes hold, or nothing when the reader rejects them (a valid outcome).
inline std::optional<velorin_routing::graph::MappedGraph> open_graph(const std::uint8_t* data,
                                                                     std::size_t size) {
  const int fd = memfd_create("graph", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t w = ::write(fd, data + written, size - written);
    if (w <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    written += static_cast<std::size_t>(w);
  }
  std::optional<velorin_routing::graph::MappedGraph> graph;
  try {
    graph = velorin_routing::graph::MappedGraph::open("/proc/self/fd/" + std::to_string(fd));
  } catch (const velorin_routing::util::Error&) {
  }
  // The mapping stays valid without the descriptor.
  ::close(fd);
  return graph;
}

}  // namespace fuzz_support
