#pragma once
// The binary road-graph file ("routing_graph.bin"), mapped read-only and decoded on access.
//
// Layout: a 64-byte header (magic "VLRN", versions 1-7), then without gaps the node records, the
// node ids, the edge records (grouped by source node), the cell grid (prefix offsets and entries),
// the long-length table, and version-dependent optional blocks: the restriction payload, the
// reverse adjacency "RCSR", the main component "MCCM", "TREF" and the string pools.
//
// The file comes from outside. Every byte is read through the bounds-checked little-endian helpers
// below, never through a pointer cast. Values that would lead a reader astray are handled so that
// no access leaves the mapping or an allocation:
//   - header: sizes and positions in 64-bit arithmetic with overflow checks; a header whose
//     sections do not fit is reported as truncated; zero nodes or an unusable grid geometry
//     (non-finite origin, cell size not a positive finite number) are rejected at open;
//   - `first_edge` beyond E is clamped and a decreasing one gives an empty range at the access;
//     when open has to build the reverse adjacency or the main component (a pass over every
//     node anyway) it rejects a decreasing `first_edge` instead, which could otherwise overlap
//     ranges and make that pass quadratic;
//   - an edge target not below N decodes as a closed edge (access class 7) to node 0;
//   - reverse-adjacency rows past E are clamped, and entries naming a source node or edge out of
//     range are skipped (the in-degree still counts them: it is the stored row length); when
//     open has to compute the main component over a mapped block, a block whose rows decrease or
//     pass E counts as invalid and is rebuilt, for the same reason as above;
//   - cell offsets past N are clamped, decreasing ones give an empty cell, and cell entries not
//     below N are skipped; rows and columns past the 32-bit signed range are never searched.
// Node and edge indices passed in by callers are the callers' responsibility (below N and E).

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "spatial.h"
#include "util/file.h"
#include "util/mapping_fault.h"

namespace velorin_routing::graph {

// ---------------------------------------------------------------------------------------------
// Code tables of the file format.

// Road class code -> OpenStreetMap highway value. Codes from 14 up mean "no class".
inline constexpr std::string_view ROAD_CLASS_NAMES[14] = {
    "motorway",     "motorway_link", "trunk",          "trunk_link",   "primary",
    "primary_link", "secondary",     "secondary_link", "tertiary",     "tertiary_link",
    "unclassified", "residential",   "service",        "living_street"};

// Country code -> upper-case ISO 3166-1 alpha-2 code ("XK" for 34), indexed directly by code.
// Entry 0 is unused: 0 and codes from 47 up mean "no country".
inline constexpr std::string_view COUNTRY_CODES[47] = {
    "",   "AT", "BE", "CH", "CZ", "DE", "DK", "ES", "FI", "FR", "GB", "HR", "HU", "IE", "IT", "LU",
    "NL", "NO", "PL", "PT", "RO", "SE", "SI", "SK", "BA", "BG", "GR", "LT", "LV", "EE", "RS", "ME",
    "MK", "AL", "XK", "BY", "UA", "MD", "AD", "MC", "LI", "SM", "VA", "MT", "CY", "IS", "TR"};

inline std::optional<std::string_view> road_class_name(std::uint8_t code) {
  if (code < 14) return ROAD_CLASS_NAMES[code];
  return std::nullopt;
}

inline std::optional<std::string_view> country_code_name(std::uint8_t code) {
  if (code >= 1 && code <= 46) return COUNTRY_CODES[code];
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Little-endian loads from the mapping. The caller has checked that the bytes lie inside it.

namespace le {
inline std::uint16_t load_u16(const unsigned char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
  return v;
}
inline std::uint32_t load_u32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline std::uint64_t load_u64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline std::int64_t load_i64(const unsigned char* p) {
  return static_cast<std::int64_t>(load_u64(p));
}
inline float load_f32(const unsigned char* p) { return std::bit_cast<float>(load_u32(p)); }
}  // namespace le

// ---------------------------------------------------------------------------------------------
// Records.

// One decoded edge record. Owns nothing: the texts point into the constant code tables.
struct EdgeView {
  std::uint32_t target = 0;
  float distance_m = 0.0f;
  std::optional<std::string_view> highway_type;  // absent: no road class
  std::uint8_t speed_limit_kmh = 0;              // 0: no speed limit
  bool is_toll = false;
  bool has_elevation = false;  // the elevations mean something only when set
  std::uint8_t access_class = 0;
  std::optional<std::string_view> country_code;  // absent: no country
  float from_elevation_m = 0.0f;
  float to_elevation_m = 0.0f;
};

struct RestrictionPair {
  std::uint32_t from_edge = 0;
  std::uint32_t to_edge = 0;
  auto operator<=>(const RestrictionPair&) const = default;
};

struct RestrictionTriple {
  std::int64_t from_osm_id = 0;
  std::int64_t via_osm_id = 0;
  std::int64_t to_osm_id = 0;
  auto operator<=>(const RestrictionTriple&) const = default;
};

// A node found by the grid searches, with its great-circle distance from the query point.
struct SnappedNode {
  std::uint32_t node = 0;
  double distance_m = 0.0;
};

// One entry of a node's reverse-adjacency row: `edge` leads from `source` to the node.
struct IncomingEdge {
  std::uint32_t source = 0;
  std::uint32_t edge = 0;
};

// Incoming edges of every node. Both variants keep the file block's byte layout (u32 row offsets,
// then (u32 source, u32 edge) entries, little-endian), so one reader serves both.
struct ReverseCsr {
  enum class Storage : std::uint8_t { Owned, Mapped };
  Storage storage = Storage::Owned;
  std::uint64_t mapped_offset = 0;           // Mapped: file position of the "RCSR" block
  std::vector<unsigned char> owned_rows;     // Owned: 4 × (N + 1) bytes
  std::vector<unsigned char> owned_entries;  // Owned: 8 × E bytes
};

// Membership in the main strongly connected component.
struct MainComponent {
  enum class Storage : std::uint8_t { Owned, Mapped };
  Storage storage = Storage::Owned;
  std::uint64_t mapped_bitset_offset = 0;  // Mapped: file position of the bitset (block + 12)
  std::vector<std::uint8_t> owned_flags;   // Owned: one byte per node, 1 for a member
};

// A located "TREF" block or string pool: K entries, their offset table and their payload.
struct TableBlock {
  std::uint64_t offset_table_pos = 0;
  std::uint64_t payload_pos = 0;
  std::uint32_t entry_count = 0;
};

// The header as stored (bytes 40-63 only as far as the version reads them; zero otherwise).
struct GraphHeader {
  std::uint32_t version = 0;
  std::uint32_t node_count = 0;
  std::uint32_t edge_count = 0;
  float cell_size_deg = 0.0f;
  float origin_lat = 0.0f;
  float origin_lon = 0.0f;
  std::uint32_t grid_rows = 0;
  std::uint32_t grid_cols = 0;
  std::uint32_t long_length_count = 0;
  std::uint64_t restriction_payload_offset = 0;
  std::uint32_t restriction_pair_count = 0;
  std::uint32_t restriction_triple_count = 0;
  std::uint64_t reverse_csr_offset = 0;
};

// Absolute byte positions of the base sections; `base_end` is where they end.
struct SectionOffsets {
  std::uint64_t nodes = 64;
  std::uint64_t node_ids = 0;
  std::uint64_t edges = 0;
  std::uint64_t cell_offsets = 0;
  std::uint64_t cell_entries = 0;
  std::uint64_t long_lengths = 0;
  std::uint64_t base_end = 0;
};

// A read-only mapping of a whole file; unmapped when dropped.
struct Mapping {
  const unsigned char* data = nullptr;
  std::uint64_t size = 0;
  // A read that faults because another program cut the file short ends the run with this report.
  util::MappingFaultReport fault_report;

  Mapping() = default;
  Mapping(const unsigned char* d, std::uint64_t s, util::MappingFaultReport report)
      : data(d), size(s), fault_report(std::move(report)) {}
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();
};

// A grid cell queued by the searches with the lower bound of any distance inside it. Ordered by
// the bound under the IEEE total order, then row, then column.
struct CellLb {
  double lower_bound_m = 0.0;
  std::int32_t row = 0;
  std::int32_t col = 0;
};
bool operator<(const CellLb& a, const CellLb& b);

// Distance in metres from a query point inside a cell to the nearest of the cell's four edges.
double dist_query_inside_cell_to_boundary_m(double lat, double lon, double lat_lo, double lat_hi,
                                            double lon_lo, double lon_hi);

// Reads a node's incoming edges in stored order, skipping entries that name a source node or an
// edge out of range.
struct IncomingEdges {
  const unsigned char* begin_ptr = nullptr;
  const unsigned char* end_ptr = nullptr;
  std::uint32_t node_count = 0;
  std::uint32_t edge_count = 0;

  struct iterator {
    const unsigned char* p = nullptr;
    const unsigned char* end = nullptr;
    std::uint32_t node_count = 0;
    std::uint32_t edge_count = 0;

    IncomingEdge operator*() const { return {le::load_u32(p), le::load_u32(p + 4)}; }
    iterator& operator++() {
      p += 8;
      skip_invalid();
      return *this;
    }
    bool operator==(const iterator& o) const { return p == o.p; }
    void skip_invalid() {
      while (p != end && (le::load_u32(p) >= node_count || le::load_u32(p + 4) >= edge_count)) {
        p += 8;
      }
    }
  };

  iterator begin() const {
    iterator it{begin_ptr, end_ptr, node_count, edge_count};
    it.skip_invalid();
    return it;
  }
  iterator end() const { return {end_ptr, end_ptr, node_count, edge_count}; }
  // Entries stored in the row, invalid ones included.
  std::uint32_t stored_size() const {
    return static_cast<std::uint32_t>((end_ptr - begin_ptr) / 8);
  }
  bool empty() const { return begin() == end(); }
};

// ---------------------------------------------------------------------------------------------
// The opened graph file.

struct MappedGraph {
  Mapping mapping;
  std::string path;      // as passed to open
  util::InputFile file;  // kept open: the change check looks at the file being read
  GraphHeader header;
  std::uint64_t node_record_size = 0;  // 12, 16 or 20 bytes
  std::uint64_t edge_record_size = 0;  // 14, 18 or 32 bytes
  SectionOffsets sections;
  std::vector<RestrictionPair> restriction_pairs;      // sorted
  std::vector<RestrictionTriple> restriction_triples;  // sorted, signed comparison
  ReverseCsr reverse;
  MainComponent main_component;
  std::optional<TableBlock> tref;
  std::optional<TableBlock> tnam;
  std::optional<TableBlock> tdst;
  std::optional<TableBlock> tjxr;

  // Hot-path views, set at open: row offsets and entries of the reverse adjacency (in the mapping
  // or in `reverse`), and the main-component bytes or bits.
  const unsigned char* rcsr_rows = nullptr;
  const unsigned char* rcsr_entries = nullptr;
  const std::uint8_t* main_flags = nullptr;  // Owned flags, else null
  const unsigned char* main_bits = nullptr;  // Mapped bitset, else null

  // Opens, validates and decodes the file at `path`; throws util::Error.
  static MappedGraph open(const std::string& path);

  MappedGraph() = default;
  MappedGraph(MappedGraph&&) noexcept = default;
  MappedGraph& operator=(MappedGraph&&) noexcept = default;
  MappedGraph(const MappedGraph&) = delete;
  MappedGraph& operator=(const MappedGraph&) = delete;

  // Whether the file was written in place since it was opened (`dd conv=notrunc`, `cp` of a file
  // of the same size, a punched hole): the mapping then mixes two files, and whatever was read from
  // it means nothing. True when the open file's size or modification time differ from what they
  // were at the open. Asks the open descriptor, not the path: a new file renamed over the path
  // (as the converter writes) or a re-pointed link is no change, while the opened file written
  // under another name is one. One `fstat`.
  bool file_changed() const;
  // Throws the error of a graph file that changed while it was being read when file_changed().
  void require_file_unchanged() const;

  std::uint32_t version() const { return header.version; }
  std::uint32_t node_count() const { return header.node_count; }
  std::uint32_t edge_count() const { return header.edge_count; }

  // Latitude and longitude in degrees as stored.
  std::pair<float, float> node_lat_lon(std::uint32_t node) const {
    const unsigned char* p = mapping.data + sections.nodes + node * node_record_size;
    return {le::load_f32(p), le::load_f32(p + 4)};
  }

  std::int64_t node_osm_id(std::uint32_t node) const {
    return le::load_i64(mapping.data + sections.node_ids + 8 * static_cast<std::uint64_t>(node));
  }

  // (first, end) of the node's outgoing edge indices; always first <= end <= E.
  std::pair<std::uint32_t, std::uint32_t> out_edge_range(std::uint32_t node) const {
    const std::uint32_t e = header.edge_count;
    std::uint32_t first = first_edge_of(node);
    std::uint32_t end = node + 1 < header.node_count ? first_edge_of(node + 1) : e;
    if (end > e) end = e;
    if (first > end) first = end;
    return {first, end};
  }

  std::uint32_t out_degree(std::uint32_t node) const {
    auto [first, end] = out_edge_range(node);
    return end - first;
  }

  EdgeView edge(std::uint32_t e) const {
    const unsigned char* p = mapping.data + sections.edges + e * edge_record_size;
    EdgeView v;
    v.target = le::load_u32(p);
    const std::uint16_t length = le::load_u16(p + 4);
    const std::uint8_t road_class = p[6];
    v.speed_limit_kmh = p[7];
    const std::uint8_t flags = p[8];
    const std::uint8_t country = p[9];
    v.from_elevation_m = static_cast<float>(le::load_u16(p + 10)) / 10.0f;
    v.to_elevation_m = static_cast<float>(le::load_u16(p + 12)) / 10.0f;
    v.is_toll = (flags & 0x01) != 0;
    v.has_elevation = (flags & 0x08) != 0;
    v.access_class = static_cast<std::uint8_t>(flags >> 5);
    if (flags & 0x10) {
      v.distance_m = length < header.long_length_count
                         ? le::load_f32(mapping.data + sections.long_lengths + 4u * length)
                         : 0.0f;
    } else {
      v.distance_m = static_cast<float>(length) / 10.0f;
    }
    if (header.version == 1 && v.has_elevation) v.distance_m = sloped_length(v);
    v.highway_type = road_class_name(road_class);
    v.country_code = country_code_name(country);
    if (v.target >= header.node_count) {
      // Corrupt target: a closed edge to a real node, so no reader indexes past its arrays.
      v.target = 0;
      v.access_class = 7;
    }
    return v;
  }

  // The first edge from `from` to `to` in stored order: parallel edges after it never count.
  std::optional<EdgeView> first_edge_to(std::uint32_t from, std::uint32_t to) const {
    const auto [first, end] = out_edge_range(from);
    for (std::uint32_t e = first; e < end; ++e) {
      EdgeView v = edge(e);
      if (v.target == to) return v;
    }
    return std::nullopt;
  }

  IncomingEdges incoming_edges(std::uint32_t node) const {
    std::uint32_t first = le::load_u32(rcsr_rows + 4 * static_cast<std::uint64_t>(node));
    std::uint32_t end = le::load_u32(rcsr_rows + 4 * (static_cast<std::uint64_t>(node) + 1));
    if (end > header.edge_count) end = header.edge_count;
    if (first > end) first = end;
    return {rcsr_entries + 8 * static_cast<std::uint64_t>(first),
            rcsr_entries + 8 * static_cast<std::uint64_t>(end), header.node_count,
            header.edge_count};
  }

  bool in_main_component(std::uint32_t node) const {
    if (main_flags) return main_flags[node] == 1;
    return ((main_bits[node >> 3] >> (node & 7)) & 1) != 0;
  }

  // The node test used for snapping: in the main component, with outgoing and incoming edges.
  // The in-degree is the stored row length, so the test costs the same whatever the row holds.
  bool is_routable_node(std::uint32_t node) const {
    return in_main_component(node) && out_degree(node) > 0 &&
           incoming_edges(node).stored_size() > 0;
  }

  // The edge of the node's reverse-adjacency row, first in stored order, whose source node has
  // the OpenStreetMap id `source_osm_id`.
  std::optional<std::uint32_t> incoming_edge_idx_from_source_osm(std::uint32_t node,
                                                                 std::int64_t source_osm_id) const {
    for (IncomingEdge in : incoming_edges(node)) {
      if (node_osm_id(in.source) == source_osm_id) return in.edge;
    }
    return std::nullopt;
  }

  // Every node passing `test` within `radius_m` of the point, nearest first (ties in the order
  // they were collected: home cell first, then cells in the order they left the queue).
  template <typename NodeTest>
  std::vector<SnappedNode> find_within(NodeTest&& test, double lat, double lon,
                                       double radius_m) const;

  // The nearest node passing `test` within `radius_m`; among equally near nodes of one cell the
  // first stored.
  template <typename NodeTest>
  std::optional<SnappedNode> find_nearest(NodeTest&& test, double lat, double lon,
                                          double radius_m) const;

  // Calls `visit(SnappedNode)` for each node of cell (row, col), in stored order, that passes
  // `test` and lies within `radius_m`.
  template <typename NodeTest, typename Visit>
  void for_each_cell_node(NodeTest& test, double lat, double lon, double radius_m, std::int32_t row,
                          std::int32_t col, Visit&& visit) const;

  // Grid helpers of the searches (defined in graph.cpp).
  // The cell holding the point, or nothing when the point lies outside the grid.
  std::optional<std::pair<std::int32_t, std::int32_t>> home_cell(double lat, double lon) const;
  // Latitude and longitude ranges of cell (row, col): {lat_lo, lat_hi, lon_lo, lon_hi}.
  struct CellRect {
    double lat_lo, lat_hi, lon_lo, lon_hi;
  };
  CellRect cell_rect(std::int32_t row, std::int32_t col) const;
  double cell_lower_bound_m(double lat, double lon, std::int32_t row, std::int32_t col) const;
  // Pushes the in-grid neighbours of (row, col) whose lower bound is at most `radius_m`.
  void push_neighbours(
      double lat, double lon, double radius_m, std::int32_t row, std::int32_t col,
      std::priority_queue<CellLb, std::vector<CellLb>, std::greater<CellLb>>& queue) const;
  // [first, end) positions in the cell-entry section of cell (row, col), clamped to N.
  std::pair<std::uint32_t, std::uint32_t> cell_entry_range(std::int32_t row,
                                                           std::int32_t col) const;
  std::uint32_t cell_entry(std::uint32_t position) const {
    return le::load_u32(mapping.data + sections.cell_entries +
                        4 * static_cast<std::uint64_t>(position));
  }
  // Great-circle distance from the point to a node's stored position.
  double distance_to_node_m(double lat, double lon, std::uint32_t node) const {
    auto [nlat, nlon] = node_lat_lon(node);
    return spatial::haversine_m(lat, lon, static_cast<double>(nlat), static_cast<double>(nlon));
  }

 private:
  std::uint32_t first_edge_of(std::uint32_t node) const {
    return le::load_u32(mapping.data + sections.nodes + node * node_record_size + 8);
  }
  static float sloped_length(const EdgeView& v);
};

inline bool operator>(const CellLb& a, const CellLb& b) { return b < a; }

// Pieces of the open, exposed for tests and the fuzz target. `data`/`size` is the whole file.

// The incoming-edge table built from the forward edges (stable by source node, then edge index).
ReverseCsr build_reverse_adjacency_from_mmap(const MappedGraph& graph);
// Whether an "RCSR" block at `pos` is accepted for N nodes and E edges.
bool validate_embedded_rcsr(const unsigned char* data, std::uint64_t size, std::uint64_t pos,
                            std::uint32_t n, std::uint32_t e);
// The bitset position (pos + 12) when an "MCCM" block at `pos` is accepted for N nodes.
std::optional<std::uint64_t> mccm_bitset_base_if_valid(const unsigned char* data,
                                                       std::uint64_t size, std::uint64_t pos,
                                                       std::uint32_t n);
// The main strongly connected component around the node of largest out-degree.
MainComponent compute_main_component_from_mmap(const MappedGraph& graph);

// ---------------------------------------------------------------------------------------------
// Grid searches.

template <typename NodeTest, typename Visit>
void MappedGraph::for_each_cell_node(NodeTest& test, double lat, double lon, double radius_m,
                                     std::int32_t row, std::int32_t col, Visit&& visit) const {
  auto [first, end] = cell_entry_range(row, col);
  for (std::uint32_t i = first; i < end; ++i) {
    const std::uint32_t node = cell_entry(i);
    if (node >= header.node_count || !test(node)) continue;
    const double d = distance_to_node_m(lat, lon, node);
    if (d <= radius_m) visit(SnappedNode{node, d});
  }
}

namespace detail {
// Cells already scanned by one search, keyed by row and column.
inline std::uint64_t cell_key(std::int32_t row, std::int32_t col) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(row)) << 32) |
         static_cast<std::uint32_t>(col);
}
using CellQueue = std::priority_queue<CellLb, std::vector<CellLb>, std::greater<CellLb>>;
}  // namespace detail

template <typename NodeTest>
std::vector<SnappedNode> MappedGraph::find_within(NodeTest&& test, double lat, double lon,
                                                  double radius_m) const {
  std::vector<SnappedNode> out;
  const auto home = home_cell(lat, lon);
  if (!home) return out;
  const auto collect = [&out](const SnappedNode& found) { out.push_back(found); };
  for_each_cell_node(test, lat, lon, radius_m, home->first, home->second, collect);
  std::unordered_set<std::uint64_t> visited;
  visited.insert(detail::cell_key(home->first, home->second));
  detail::CellQueue queue;
  push_neighbours(lat, lon, radius_m, home->first, home->second, queue);
  while (!queue.empty()) {
    const CellLb cell = queue.top();
    queue.pop();
    if (cell.lower_bound_m > radius_m) continue;
    if (!visited.insert(detail::cell_key(cell.row, cell.col)).second) continue;
    for_each_cell_node(test, lat, lon, radius_m, cell.row, cell.col, collect);
    push_neighbours(lat, lon, radius_m, cell.row, cell.col, queue);
  }
  std::stable_sort(out.begin(), out.end(), [](const SnappedNode& a, const SnappedNode& b) {
    return a.distance_m < b.distance_m;
  });
  return out;
}

template <typename NodeTest>
std::optional<SnappedNode> MappedGraph::find_nearest(NodeTest&& test, double lat, double lon,
                                                     double radius_m) const {
  std::optional<SnappedNode> best;
  const auto home = home_cell(lat, lon);
  if (!home) return best;
  const CellRect rect = cell_rect(home->first, home->second);
  const double edge_m = dist_query_inside_cell_to_boundary_m(lat, lon, rect.lat_lo, rect.lat_hi,
                                                             rect.lon_lo, rect.lon_hi);
  // Keeps the first of equally near nodes.
  const auto keep_nearer = [&best](const SnappedNode& found) {
    if (!best || found.distance_m < best->distance_m) best = found;
  };
  for_each_cell_node(test, lat, lon, radius_m, home->first, home->second, keep_nearer);
  if (best && best->distance_m < edge_m) return best;
  std::unordered_set<std::uint64_t> visited;
  visited.insert(detail::cell_key(home->first, home->second));
  detail::CellQueue queue;
  push_neighbours(lat, lon, radius_m, home->first, home->second, queue);
  while (!queue.empty()) {
    const CellLb cell = queue.top();
    queue.pop();
    if (cell.lower_bound_m > radius_m) continue;
    if (best && best->distance_m <= cell.lower_bound_m) continue;
    if (!visited.insert(detail::cell_key(cell.row, cell.col)).second) continue;
    for_each_cell_node(test, lat, lon, radius_m, cell.row, cell.col, keep_nearer);
    if (best && best->distance_m < edge_m) return best;
    push_neighbours(lat, lon, radius_m, cell.row, cell.col, queue);
  }
  return best;
}

}  // namespace velorin_routing::graph
