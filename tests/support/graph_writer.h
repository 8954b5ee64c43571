#pragma once
// Writes road-graph files for tests, benchmarks and the sample data: nodes, edges and
// restrictions in, a valid file of any version 1-7 out, with the grid, the first-edge offsets, the
// reverse adjacency and the main component derived from the edges. Knobs override header fields,
// corrupt or drop blocks and truncate or extend the file, so tests can build hostile files by code.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct GraphNode {
  float lat = 0.0f;  // degrees
  float lon = 0.0f;  // degrees
  std::int64_t osm_id = 0;
};

struct GraphEdge {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  float length_m = 0.0f;         // decimetres in the record, or the long-length table when too long
  std::uint8_t road_class = 11;  // residential; 14-255: no class
  std::uint8_t speed_limit_kmh = 0;
  bool toll = false;
  std::uint8_t access_class = 0;                        // 0-7
  std::uint8_t country = 0;                             // 0: none
  std::optional<std::pair<float, float>> elevations_m;  // (from, to) in metres
  bool force_long_length = false;  // store the length in the long-length table even when short
  std::optional<std::uint16_t> raw_length;  // stored as is in the length field (with bit 4 as set)
};

// Extra bytes ("garbage") placed in the version 6/7 extension fields, which readers must skip.
struct ExtensionFill {
  bool enabled = false;
  std::uint8_t seed = 0xA5;
};

struct GraphSpec {
  std::uint32_t version = 7;
  std::vector<GraphNode> nodes;
  // Any order: the writer groups them by source node, keeping the given order per source.
  std::vector<GraphEdge> edges;
  // Edge indices into `edges` as given (the writer maps them to the written order).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> restriction_pairs;
  struct Triple {
    std::int64_t from_osm_id = 0, via_osm_id = 0, to_osm_id = 0;
  };
  std::vector<Triple> restriction_triples;

  // Grid; by default the origin is the south-west corner of the nodes' bounding box rounded down
  // to a multiple of the cell size, and rows/columns cover every node.
  float cell_size_deg = 0.01f;
  std::optional<float> origin_lat;
  std::optional<float> origin_lon;
  std::optional<std::uint32_t> grid_rows;
  std::optional<std::uint32_t> grid_cols;

  // Optional blocks (written only for versions that carry them).
  bool write_rcsr = true;  // version 4+
  bool write_mccm = true;  // version 5+; needs write_rcsr (it sits after the RCSR block)
  // Block contents of "TREF", "TNAM", "TDST", "TJXR" (versions 6 and 7); empty entries allowed.
  std::vector<std::string> tref_entries;
  std::optional<std::vector<std::string>> tnam_entries = std::vector<std::string>{};
  std::optional<std::vector<std::string>> tdst_entries = std::vector<std::string>{};
  std::optional<std::vector<std::string>> tjxr_entries = std::vector<std::string>{};
  // Main-component membership to store; by default computed like a reader computes it.
  std::optional<std::vector<bool>> main_component;
  ExtensionFill extension_fill;
};

// Byte positions of everything written, so tests can corrupt exactly one thing.
struct GraphLayout {
  std::uint64_t nodes = 64, node_ids = 0, edges = 0, cell_offsets = 0, cell_entries = 0,
                long_lengths = 0, base_end = 0;
  std::uint64_t node_record_size = 0, edge_record_size = 0;
  std::optional<std::uint64_t> restriction_payload, rcsr, mccm, tref, tnam, tdst, tjxr;
  std::vector<std::uint32_t> edge_index;  // edge as given -> edge index in the file
  float origin_lat = 0.0f, origin_lon = 0.0f;
  std::uint32_t grid_rows = 0, grid_cols = 0;
};

struct GraphFile {
  std::vector<unsigned char> bytes;
  GraphLayout layout;
};

// Builds the file in memory; throws std::invalid_argument on a spec that cannot be written.
GraphFile build_graph_file(const GraphSpec& spec);

// Header positions for put_* below.
namespace header_pos {
inline constexpr std::uint64_t magic = 0, version = 4, node_count = 8, edge_count = 12,
                               cell_size_deg = 16, origin_lat = 20, origin_lon = 24, grid_rows = 28,
                               grid_cols = 32, long_length_count = 36,
                               restriction_payload_offset = 40, restriction_pair_count = 48,
                               restriction_triple_count = 52, reverse_csr_offset = 56;
}

// Little-endian stores into a built file (for corrupting it); they grow nothing.
void put_u32(std::vector<unsigned char>& bytes, std::uint64_t pos, std::uint32_t v);
void put_u64(std::vector<unsigned char>& bytes, std::uint64_t pos, std::uint64_t v);
void put_f32(std::vector<unsigned char>& bytes, std::uint64_t pos, float v);

// Both replace the file whole (util/replace_file.h): a run that has the old file mapped keeps it.
void write_bytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);
GraphLayout write_graph_file(const std::filesystem::path& path, const GraphSpec& spec);

// The main component as readers compute it: the strongly connected component of the node with the
// largest out-degree (the highest index among equals).
std::vector<bool> compute_main_component(const GraphSpec& spec);

// A road-like synthetic network: a jittered lattice of about `nodes` junctions ~120 m apart around
// 48.1 N 11.5 E with mostly two-way streets of mixed classes, some one-way links and a few
// motorways; about 2.5 directed edges per node. Deterministic for a given seed.
GraphSpec make_synthetic_graph(std::uint32_t nodes, std::uint64_t seed, std::uint32_t version);
GraphLayout write_synthetic_graph(const std::filesystem::path& path, std::uint32_t nodes,
                                  std::uint64_t seed, std::uint32_t version = 7);

// A node of high in-degree: a start node leads to `in_degree` nodes that all lead into one hub,
// which leads to an end node (nodes 0, 1 and 2; OpenStreetMap ids 500, 501, 502). One restriction
// triple bans the way from the first of those nodes over the hub to the end.
GraphSpec make_hub_graph(std::uint32_t in_degree, std::uint32_t version = 7);

// The text format of the `graph-writer` tool (see graph_writer_main.cpp); throws
// std::invalid_argument with the line number on a malformed line.
GraphSpec parse_graph_text(const std::string& text);

}  // namespace test_support
