// Writes the seed corpus of the fuzz targets: small valid files of every version, with
// restrictions, embedded blocks and tables, made by the test graph-file writer; and, in a second
// directory, graphs too large for the fuzzer's input length that fuzz/run.sh runs once each under
// the per-input time limit (a node of very high in-degree for the route searches).
//
//   graph_fuzz_corpus DIR LARGE_DIR

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/graph_writer.h"
#include "util/standard_streams.h"

namespace {

test_support::GraphSpec small(std::uint32_t version) {
  test_support::GraphSpec spec;
  spec.version = version;
  spec.cell_size_deg = 0.002f;
  const float pos[][2] = {{48.000f, 11.000f},
                          {48.001f, 11.003f},
                          {48.004f, 11.001f},
                          {48.003f, 11.004f},
                          {48.006f, 11.006f}};
  for (int i = 0; i < 5; ++i) spec.nodes.push_back({pos[i][0], pos[i][1], 100 + i});
  const std::uint32_t links[][2] = {{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 3}, {3, 0}, {3, 4}};
  for (const auto& [a, b] : links) {
    test_support::GraphEdge e;
    e.source = a, e.target = b, e.length_m = 150.0f + static_cast<float>(a * 10 + b);
    e.road_class = static_cast<std::uint8_t>(a * 3 + b);
    e.country = static_cast<std::uint8_t>(a + 4);
    e.access_class = static_cast<std::uint8_t>(b % 3);
    if (a == 2) e.elevations_m = std::pair{400.0f, 412.5f};
    spec.edges.push_back(e);
  }
  spec.edges[6].length_m = 9000.0f;  // long-length table
  spec.restriction_pairs = {{2, 5}, {0, 2}};
  spec.restriction_triples = {{102, 103, 100}};
  spec.tref_entries = {"ab", "c"};
  spec.tdst_entries = std::vector<std::string>{"dst"};
  spec.extension_fill.enabled = version >= 6;
  return spec;
}

}  // namespace

int main(int argc, char** argv) {
  if (!velorin_routing::util::set_up_standard_streams("graph_fuzz_corpus: ")) return 1;
  if (argc != 3) {
    std::fprintf(stderr, "usage: graph_fuzz_corpus DIR LARGE_DIR\n");
    return 2;
  }
  // A directory or file that cannot be written is reported with the system's reason.
  return velorin_routing::util::exit_status_of("graph_fuzz_corpus: ", [&] {
    const std::filesystem::path dir = argv[1];
    const std::filesystem::path large = argv[2];
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(large);
    for (std::uint32_t version = 1; version <= 7; ++version) {
      test_support::write_graph_file(dir / ("v" + std::to_string(version) + ".bin"),
                                     small(version));
    }
    auto no_blocks = small(7);
    no_blocks.write_rcsr = false;
    test_support::write_graph_file(dir / "v7-no-blocks.bin", no_blocks);
    auto rcsr_only = small(5);
    rcsr_only.write_mccm = false;
    test_support::write_graph_file(dir / "v5-rcsr-only.bin", rcsr_only);
    test_support::write_graph_file(dir / "v7-synthetic.bin",
                                   test_support::make_synthetic_graph(40, 3, 7));
    test_support::write_graph_file(dir / "v3-synthetic.bin",
                                   test_support::make_synthetic_graph(40, 4, 3));
    test_support::write_graph_file(dir / "v7-hub.bin", test_support::make_hub_graph(40));
    test_support::write_graph_file(large / "v7-hub-60000.bin",
                                   test_support::make_hub_graph(60'000));
    return 0;
  });
}
