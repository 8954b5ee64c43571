/*
 * Turns a GraphSpec into the bytes of a road-graph file and writes it, and builds specs from a
 * synthetic lattice, a hub layout or a line-based text format. build_graph_file orders edges by
 * source with file_order, derives the grid, the length fields and the first-edge offsets, then
 * appends the header, node, id, edge, cell and long-length sections through Out, recording each
 * start in the GraphLayout. Optional blocks follow in a fixed nesting: restrictions from version
 * 3, RCSR from 4, MCCM inside it from 5, and table blocks from 6. Their header slots at bytes
 * 40-63 are patched by put_u32/put_u64 once their positions are known.
 */
#include "support/graph_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "graph.h"    // code tables only (header-inline)
#include "spatial.h"  // haversine_m (header-inline)
#include "util/replace_file.h"

namespace test_support {

namespace {

// Appending little-endian writer over a byte vector.
struct Out {
  std::vector<unsigned char>& bytes;
  void u8(std::uint8_t v) { bytes.push_back(v); }
  void u16(std::uint16_t v) { put(v); }
  void u32(std::uint32_t v) { put(v); }
  void u64(std::uint64_t v) { put(v); }
  void i64(std::int64_t v) { put(static_cast<std::uint64_t>(v)); }
  void f32(float v) { put(std::bit_cast<std::uint32_t>(v)); }
  void raw(std::string_view s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
  // Appends n bytes, either the running garbage value or zeros, and advances the sequence as
  // v*31+17 mod 256 in both cases, so zero-filled stretches still shift the pattern of later ones;
  // from 0xA5 the next value is 12.
  void fill(std::size_t n, std::uint8_t& garbage, bool enabled) {
    for (std::size_t i = 0; i < n; ++i) {
      bytes.push_back(enabled ? garbage : 0);
      garbage = static_cast<std::uint8_t>(garbage * 31u + 17u);
    }
  }
  template <typename T>
  void put(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
      bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
};

// Only overwrites bytes already present and throws std::out_of_range instead of growing; the first
// test keeps the subtraction in the second from wrapping.
template <typename T>
void put_le(std::vector<unsigned char>& bytes, std::uint64_t pos, T v) {
  if (pos > bytes.size() || sizeof(T) > bytes.size() - pos) {
    throw std::out_of_range("put past the end of the graph file");
  }
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bytes[pos + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Cell row or column as readers locate points: in 32-bit float.
std::int64_t cell_of(float value, float origin, float cell) {
  // Example: origin 48.1, cell 0.005, value 48.112 gives 0.012 / 0.005 = 2.4, floor 2; values
  // south or west of the origin give negative cells.
  return static_cast<std::int64_t>(std::floor((value - origin) / cell));
}

// Block layout: magic, entry count, count+1 running u32 offsets, then the concatenated text;
// {"ab", "", "c"} gives count 3, offsets 0 2 2 3, then "abc". An empty entry just repeats an
// offset.
void write_table_block(Out& out, std::string_view magic, const std::vector<std::string>& entries) {
  out.raw(magic);
  out.u32(static_cast<std::uint32_t>(entries.size()));
  std::uint32_t offset = 0;
  for (const auto& e : entries) {
    out.u32(offset);
    offset += static_cast<std::uint32_t>(e.size());
  }
  out.u32(offset);
  for (const auto& e : entries) out.raw(e);
}

// Edge indices of `spec.edges` grouped by source node, the given order kept per source.
std::vector<std::uint32_t> file_order(const GraphSpec& spec) {
  std::vector<std::uint32_t> order(spec.edges.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // A stable sort keeps the per-source order: sources [2, 0, 2, 1] give the order [1, 3, 0, 2].
  // Every section that lists edges walks this order, so all of them agree on edge positions.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return spec.edges[a].source < spec.edges[b].source;
  });
  return order;
}

}  // namespace

void put_u32(std::vector<unsigned char>& b, std::uint64_t pos, std::uint32_t v) {
  put_le(b, pos, v);
}
void put_u64(std::vector<unsigned char>& b, std::uint64_t pos, std::uint64_t v) {
  put_le(b, pos, v);
}
void put_f32(std::vector<unsigned char>& b, std::uint64_t pos, float v) {
  put_le(b, pos, std::bit_cast<std::uint32_t>(v));
}

// Returns all false for an empty graph; otherwise marks the nodes that both reach and are reached
// from the chosen start node.
std::vector<bool> compute_main_component(const GraphSpec& spec) {
  const std::size_t n = spec.nodes.size();
  std::vector<bool> members(n, false);
  if (n == 0) return members;
  // Forward and backward adjacency as flat arrays (the synthetic graphs have millions of edges),
  // each node's neighbours in file edge order.
  struct Adjacency {
    std::vector<std::uint32_t> start, next;
  };
  // Compressed adjacency: counts per node go one slot up, prefix sums turn them into start
  // offsets, and a cursor per node places neighbours. Backward mode indexes by target and stores
  // sources. Node v's neighbours are next[start[v]] to next[start[v+1]-1].
  auto adjacency = [&](bool forward) {
    Adjacency a;
    a.start.assign(n + 1, 0);
    for (const GraphEdge& e : spec.edges) ++a.start[(forward ? e.source : e.target) + 1];
    for (std::size_t v = 0; v < n; ++v) a.start[v + 1] += a.start[v];
    a.next.resize(spec.edges.size());
    std::vector<std::uint32_t> cursor(a.start.begin(), a.start.end() - 1);
    // Filling in file order keeps each node's neighbour list in the order the file stores its
    // edges.
    for (std::uint32_t i : file_order(spec)) {
      const GraphEdge& e = spec.edges[i];
      a.next[cursor[forward ? e.source : e.target]++] = forward ? e.target : e.source;
    }
    return a;
  };
  const Adjacency out = adjacency(true);
  std::size_t start = 0;
  // The >= lets later nodes win ties: out-degrees [2, 3, 3] pick node 2.
  for (std::size_t v = 0; v < n; ++v) {
    if (out.start[v + 1] - out.start[v] >= out.start[start + 1] - out.start[start]) start = v;
  }
  // Breadth-first search from the start node; the queue vector also serves as the list of visited
  // nodes.
  auto reach = [&](const Adjacency& adj) {
    std::vector<bool> seen(n, false);
    std::vector<std::uint32_t> queue{static_cast<std::uint32_t>(start)};
    seen[start] = true;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t v = queue[head];
      for (std::uint32_t i = adj.start[v]; i < adj.start[v + 1]; ++i) {
        const std::uint32_t w = adj.next[i];
        if (!seen[w]) {
          seen[w] = true;
          queue.push_back(w);
        }
      }
    }
    return seen;
  };
  const auto fwd = reach(out);
  const auto bwd = reach(adjacency(false));
  // A node is a member only when it is reachable in both directions.
  for (std::size_t v = 0; v < n; ++v) members[v] = fwd[v] && bwd[v];
  return members;
}

GraphFile build_graph_file(const GraphSpec& spec) {
  // Edge ends are checked before anything is written, so later indexing by source and target stays
  // inside the node arrays.
  if (spec.version < 1 || spec.version > 7) throw std::invalid_argument("version must be 1 to 7");
  const std::size_t n = spec.nodes.size(), e_count = spec.edges.size();
  for (const GraphEdge& e : spec.edges) {
    if (e.source >= n || e.target >= n) throw std::invalid_argument("edge end is not a node");
  }
  GraphFile file;
  GraphLayout& lay = file.layout;
  // Record sizes grow with the version; bytes beyond the 12 of a node record and the 14 of an edge
  // record are extension fill.
  lay.node_record_size = spec.version >= 7 ? 20 : spec.version == 6 ? 16 : 12;
  lay.edge_record_size = spec.version >= 7 ? 32 : spec.version == 6 ? 18 : 14;

  // Grid covering every node.
  const float cell = spec.cell_size_deg;
  float min_lat = 0.0f, min_lon = 0.0f;
  if (n > 0) {
    min_lat = spec.nodes[0].lat;
    min_lon = spec.nodes[0].lon;
    for (const auto& node : spec.nodes) {
      min_lat = std::min(min_lat, node.lat);
      min_lon = std::min(min_lon, node.lon);
    }
  }
  // Rounds the minimum down to a multiple of the cell in double: min 48.1037 with cell 0.005 gives
  // 9620 cells, origin 48.1. If float rounding leaves the minimum in cell -1, the loop moves the
  // origin one cell further until it lands in cell 0.
  auto default_origin = [&](float min) {
    float origin = static_cast<float>(std::floor(static_cast<double>(min) / cell) * cell);
    while (cell_of(min, origin, cell) < 0) origin -= cell;  // float rounding at the corner
    return origin;
  };
  lay.origin_lat = spec.origin_lat.value_or(default_origin(min_lat));
  lay.origin_lon = spec.origin_lon.value_or(default_origin(min_lon));
  // Starting at -1 makes an empty node list give zero rows and columns.
  std::int64_t max_row = -1, max_col = -1;
  std::vector<std::uint64_t> node_cell(n);
  for (const auto& node : spec.nodes) {
    max_row = std::max(max_row, cell_of(node.lat, lay.origin_lat, cell));
    max_col = std::max(max_col, cell_of(node.lon, lay.origin_lon, cell));
  }
  // Overridden rows or columns may be too few; each node is then checked below and rejected when
  // it falls outside.
  lay.grid_rows = spec.grid_rows.value_or(static_cast<std::uint32_t>(max_row + 1));
  lay.grid_cols = spec.grid_cols.value_or(static_cast<std::uint32_t>(max_col + 1));
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t r = cell_of(spec.nodes[i].lat, lay.origin_lat, cell);
    const std::int64_t c = cell_of(spec.nodes[i].lon, lay.origin_lon, cell);
    if (r < 0 || c < 0 || r >= lay.grid_rows || c >= lay.grid_cols) {
      throw std::invalid_argument("node " + std::to_string(i) + " lies outside the grid");
    }
    // Cells are numbered row-major: row 2, column 3 of a 10-column grid is cell 23.
    node_cell[i] = static_cast<std::uint64_t>(r) * lay.grid_cols + static_cast<std::uint64_t>(c);
  }
  const std::uint64_t cells = static_cast<std::uint64_t>(lay.grid_rows) * lay.grid_cols;

  const std::vector<std::uint32_t> order = file_order(spec);
  lay.edge_index.assign(e_count, 0);
  // Inverts the order: for sources [2, 0, 2, 1] edge_index becomes [2, 0, 3, 1], mapping each
  // given index to its file position.
  for (std::uint32_t pos = 0; pos < order.size(); ++pos) lay.edge_index[order[pos]] = pos;

  // Lengths: decimetres in the record, the long-length table when they do not fit.
  std::vector<float> long_lengths;
  std::vector<std::uint16_t> length_field(e_count);
  std::vector<bool> long_flag(e_count);
  for (std::uint32_t pos = 0; pos < order.size(); ++pos) {
    const GraphEdge& e = spec.edges[order[pos]];
    // Decimetres: 1234.56 m is stored as 12346. Up to 6553.5 m fits the u16; 7000 m (70000) goes
    // to the long-length table as float metres.
    const double dm = std::round(static_cast<double>(e.length_m) * 10.0);
    long_flag[pos] = e.force_long_length || dm > 65535.0;
    // A raw length is written as is; the long flag still follows the computed length and
    // force_long_length, and no table entry is added.
    if (e.raw_length) {
      length_field[pos] = *e.raw_length;
    } else if (long_flag[pos]) {
      length_field[pos] = static_cast<std::uint16_t>(long_lengths.size());
      long_lengths.push_back(e.length_m);
      // The 16-bit field indexes the table, so at most 65536 entries, indices 0-65535.
      if (long_lengths.size() > 65536) throw std::invalid_argument("too many long lengths");
    } else {
      length_field[pos] = static_cast<std::uint16_t>(std::max(0.0, dm));
    }
  }

  std::vector<unsigned char>& bytes = file.bytes;
  Out out{bytes};
  std::uint8_t garbage = spec.extension_fill.seed;
  const bool garble = spec.extension_fill.enabled;

  // Header; bytes 40-63 are filled in below for the versions that have them.
  out.raw("VLRN");
  out.u32(spec.version);
  out.u32(static_cast<std::uint32_t>(n));
  out.u32(static_cast<std::uint32_t>(e_count));
  out.f32(cell);
  out.f32(lay.origin_lat);
  out.f32(lay.origin_lon);
  out.u32(lay.grid_rows);
  out.u32(lay.grid_cols);
  out.u32(static_cast<std::uint32_t>(long_lengths.size()));
  // Ten 4-byte fields make 40 bytes; these 24 zeros bring the header to 64 bytes, where the node
  // records start. They advance the garbage sequence as well.
  out.fill(24, garbage, false);

  lay.nodes = bytes.size();
  std::uint32_t first_edge = 0;
  std::size_t next = 0;
  // Edges are grouped by source, so node i's first edge is the number of edges whose source is
  // below i; a node with no edges gets the same offset as the next node.
  for (std::size_t i = 0; i < n; ++i) {
    while (next < order.size() && spec.edges[order[next]].source < i) ++next;
    first_edge = static_cast<std::uint32_t>(next);
    out.f32(spec.nodes[i].lat);
    out.f32(spec.nodes[i].lon);
    out.u32(first_edge);
    out.fill(lay.node_record_size - 12, garbage, garble);
  }
  lay.node_ids = bytes.size();
  for (const auto& node : spec.nodes) out.i64(node.osm_id);

  lay.edges = bytes.size();
  for (std::uint32_t pos = 0; pos < order.size(); ++pos) {
    const GraphEdge& e = spec.edges[order[pos]];
    out.u32(e.target);
    out.u16(length_field[pos]);
    out.u8(e.road_class);
    out.u8(e.speed_limit_kmh);
    // Flag byte: toll in bit 0, elevations present in bit 3, long length in bit 4, access class
    // (masked to 0-7) in bits 5-7.
    std::uint8_t flags = static_cast<std::uint8_t>((e.access_class & 7) << 5);
    if (e.toll) flags |= 0x01;
    if (e.elevations_m) flags |= 0x08;
    if (long_flag[pos]) flags |= 0x10;
    out.u8(flags);
    out.u8(e.country);
    const auto [from_m, to_m] = e.elevations_m.value_or(std::pair{0.0f, 0.0f});
    // Elevations are stored as decimetres rounded to nearest, so 512.34 m becomes 5123; edges
    // without elevations store two zeros.
    out.u16(static_cast<std::uint16_t>(std::lround(from_m * 10.0f)));
    out.u16(static_cast<std::uint16_t>(std::lround(to_m * 10.0f)));
    out.fill(lay.edge_record_size - 14, garbage, garble);
  }

  // Cells: nodes grouped by cell, node order kept within a cell.
  lay.cell_offsets = bytes.size();
  // Counting sort by cell: counts go one slot up and prefix sums give cells+1 start offsets. These
  // are written before the same array serves as insertion cursors below.
  std::vector<std::uint32_t> cell_count(cells + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++cell_count[node_cell[i] + 1];
  for (std::uint64_t k = 0; k < cells; ++k) cell_count[k + 1] += cell_count[k];
  for (std::uint64_t k = 0; k <= cells; ++k) out.u32(cell_count[k]);
  lay.cell_entries = bytes.size();
  std::vector<std::uint32_t> entries(n);
  // Nodes are placed in index order, so each cell lists its nodes ascending.
  for (std::size_t i = 0; i < n; ++i)
    entries[cell_count[node_cell[i]]++] = static_cast<std::uint32_t>(i);
  for (std::uint32_t v : entries) out.u32(v);
  lay.long_lengths = bytes.size();
  for (float l : long_lengths) out.f32(l);
  lay.base_end = bytes.size();

  if (spec.version >= 3) {
    lay.restriction_payload = bytes.size();
    // Header fields from byte 40 are patched now that the payload position is known; versions 1
    // and 2 keep the zeros.
    put_u64(bytes, header_pos::restriction_payload_offset, bytes.size());
    put_u32(bytes, header_pos::restriction_pair_count,
            static_cast<std::uint32_t>(spec.restriction_pairs.size()));
    put_u32(bytes, header_pos::restriction_triple_count,
            static_cast<std::uint32_t>(spec.restriction_triples.size()));
    out.u32(static_cast<std::uint32_t>(spec.restriction_pairs.size()));
    for (const auto& [from, to] : spec.restriction_pairs) {
      if (from >= e_count || to >= e_count)
        throw std::invalid_argument("restriction names no edge");
      // Pairs are stored as file edge positions, not as given indices.
      out.u32(lay.edge_index[from]);
      out.u32(lay.edge_index[to]);
    }
    out.u32(static_cast<std::uint32_t>(spec.restriction_triples.size()));
    for (const auto& t : spec.restriction_triples) {
      // Triples are stored as OpenStreetMap ids and are not checked against the nodes.
      out.i64(t.from_osm_id);
      out.i64(t.via_osm_id);
      out.i64(t.to_osm_id);
    }
  }

  // Edges grouped by target: row offsets built like the cell table, then each edge's source and
  // file position, in file order within a target.
  if (spec.version >= 4 && spec.write_rcsr) {
    lay.rcsr = bytes.size();
    put_u64(bytes, header_pos::reverse_csr_offset, bytes.size());
    std::vector<std::uint32_t> row(n + 1, 0);
    for (const GraphEdge& e : spec.edges) ++row[e.target + 1];
    for (std::size_t v = 0; v < n; ++v) row[v + 1] += row[v];
    std::vector<std::pair<std::uint32_t, std::uint32_t>> in(e_count);
    std::vector<std::uint32_t> cursor(row.begin(), row.end() - 1);
    for (std::uint32_t pos = 0; pos < order.size(); ++pos) {
      const GraphEdge& e = spec.edges[order[pos]];
      in[cursor[e.target]++] = {e.source, pos};
    }
    out.raw("RCSR");
    out.u32(static_cast<std::uint32_t>(n));
    out.u32(static_cast<std::uint32_t>(e_count));
    for (std::uint32_t r : row) out.u32(r);
    for (const auto& [source, edge] : in) {
      out.u32(source);
      out.u32(edge);
    }

    if (spec.version >= 5 && spec.write_mccm) {
      lay.mccm = bytes.size();
      // A given membership vector is used as is: a shorter one leaves the remaining nodes out, and
      // entries past n are ignored.
      const std::vector<bool> members = spec.main_component.value_or(compute_main_component(spec));
      // One bit per node, rounded up to whole bytes: 10 nodes take 2 bytes.
      const std::size_t bitset = (n + 7) / 8;
      out.raw("MCCM");
      out.u32(static_cast<std::uint32_t>(n));
      out.u32(static_cast<std::uint32_t>(bitset));
      std::vector<std::uint8_t> bits(bitset, 0);
      for (std::size_t v = 0; v < n && v < members.size(); ++v) {
        // Least significant bit first: node 10 sets bit 2 of byte 1.
        if (members[v]) bits[v / 8] |= static_cast<std::uint8_t>(1u << (v % 8));
      }
      for (std::uint8_t b : bits) out.u8(b);

      // Table blocks are nested here, so they appear only when the RCSR and MCCM blocks were
      // written too.
      if (spec.version >= 6) {
        lay.tref = bytes.size();
        write_table_block(out, "TREF", spec.tref_entries);
        if (spec.version >= 7) {
          // A pool is written only when its optional holds a vector, even an empty one; a missing
          // pool leaves its layout slot empty and the next pool follows directly.
          const std::pair<std::string_view, const std::optional<std::vector<std::string>>*>
              pools[] = {{"TNAM", &spec.tnam_entries},
                         {"TDST", &spec.tdst_entries},
                         {"TJXR", &spec.tjxr_entries}};
          std::optional<std::uint64_t>* slots[] = {&lay.tnam, &lay.tdst, &lay.tjxr};
          for (std::size_t i = 0; i < 3; ++i) {
            if (!*pools[i].second) continue;
            *slots[i] = bytes.size();
            write_table_block(out, pools[i].first, **pools[i].second);
          }
        }
      }
    }
  }
  return file;
}

void write_bytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
  velorin_routing::util::replace_file(path, bytes);
}

GraphLayout write_graph_file(const std::filesystem::path& path, const GraphSpec& spec) {
  GraphFile file = build_graph_file(spec);
  write_bytes(path, file.bytes);
  return std::move(file.layout);
}

// ---------------------------------------------------------------------------------------------
// Synthetic network

GraphSpec make_synthetic_graph(std::uint32_t nodes, std::uint64_t seed, std::uint32_t version) {
  GraphSpec spec;
  spec.version = version;
  // With lattice steps of 0.00108 and 0.0016 degrees, a 0.005-degree cell spans about four to five
  // rows and three columns.
  spec.cell_size_deg = 0.005f;
  // uniform keeps the top 53 bits of each draw and scales them by 2^-53, giving the same doubles
  // for a seed on every platform.
  std::mt19937_64 rng(seed);
  // Own mapping to [0, 1): the standard distributions differ between library implementations.
  auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };

  // Columns are ceil(sqrt(nodes)), at least 1, and nodes fill rows left to right: 10 nodes give 4
  // columns, with node 9 at row 2, column 1.
  const auto side = static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(nodes))));
  const std::uint32_t cols = std::max<std::uint32_t>(side, 1);
  spec.nodes.reserve(nodes);
  for (std::uint32_t i = 0; i < nodes; ++i) {
    const std::uint32_t r = i / cols, c = i % cols;
    const double lat = 48.1 + r * 0.00108 + (uniform() - 0.5) * 0.0005;
    const double lon = 11.5 + c * 0.0016 + (uniform() - 0.5) * 0.0007;
    spec.nodes.push_back({static_cast<float>(lat), static_cast<float>(lon),
                          100000000 + 7 * static_cast<std::int64_t>(i)});
  }

  // Streets follow lattice rows and columns; every 100th is a primary road, every 20th secondary,
  // every 10th tertiary, every 250th row a tolled motorway; the rest residential.
  auto street = [&](std::uint32_t line, GraphEdge& e) {
    if (line % 250 == 125) {
      e.road_class = 0, e.speed_limit_kmh = 130, e.toll = true;
    } else if (line % 100 == 0) {
      e.road_class = 4, e.speed_limit_kmh = 100;
    } else if (line % 20 == 0) {
      e.road_class = 6, e.speed_limit_kmh = 70;
    } else if (line % 10 == 0) {
      e.road_class = 8, e.speed_limit_kmh = 0;
    } else {
      e.road_class = 11, e.speed_limit_kmh = uniform() < 0.5 ? 30 : 50;
    }
  };
  spec.edges.reserve(static_cast<std::size_t>(nodes) * 5 / 2 + 16);
  auto link = [&](std::uint32_t a, std::uint32_t b, std::uint32_t line) {
    // Two-way 55 %, one-way 15 %, no link 30 %: about 2.5 directed edges per node.
    const double roll = uniform();
    if (roll >= 0.70) return;
    GraphEdge e;
    e.source = a, e.target = b;
    street(line, e);
    const auto& na = spec.nodes[a];
    const auto& nb = spec.nodes[b];
    // The length is the great-circle distance stretched by a factor in [1, 1.15).
    e.length_m =
        static_cast<float>(velorin_routing::spatial::haversine_m(na.lat, na.lon, nb.lat, nb.lon) *
                           (1.0 + 0.15 * uniform()));
    e.country = na.lon > 12.0f ? 1 : 5;  // AT east of 12 E, else DE
    if (uniform() < 0.3) {
      const float h = 500.0f + static_cast<float>(uniform()) * 100.0f;
      e.elevations_m = std::pair{h, h + static_cast<float>(uniform() - 0.5) * 8.0f};
    }
    if (e.road_class == 11 && uniform() < 0.01) e.access_class = 2;  // private driveways
    // Two-way links push the edge and its reverse with the elevation pair swapped; one-way links
    // keep a single edge, flipped half the time.
    if (roll < 0.55) {
      GraphEdge back = e;
      std::swap(back.source, back.target);
      if (back.elevations_m) std::swap(back.elevations_m->first, back.elevations_m->second);
      spec.edges.push_back(e);
      spec.edges.push_back(back);
    } else {
      if (uniform() < 0.5) std::swap(e.source, e.target);
      spec.edges.push_back(e);
    }
  };
  for (std::uint32_t i = 0; i < nodes; ++i) {
    const std::uint32_t r = i / cols, c = i % cols;
    // Horizontal links use the row as their line, vertical links the column; the right neighbour
    // must exist within the same row, which the last partial row limits.
    if (c + 1 < cols && i + 1 < nodes) link(i, i + 1, r);
    if (i + cols < nodes) link(i, i + cols, c);
  }
  return spec;
}

GraphLayout write_synthetic_graph(const std::filesystem::path& path, std::uint32_t nodes,
                                  std::uint64_t seed, std::uint32_t version) {
  return write_graph_file(path, make_synthetic_graph(nodes, seed, version));
}

GraphSpec make_hub_graph(std::uint32_t in_degree, std::uint32_t version) {
  GraphSpec spec;
  spec.version = version;
  spec.cell_size_deg = 0.005f;
  // Intermediate nodes form a square block 0.0001 degrees apart with side ceil(sqrt(in_degree)),
  // at least 1: 10 give side 4 and span 0.0004.
  const auto side =
      std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::ceil(std::sqrt(in_degree))));
  const float span = static_cast<float>(side) * 0.0001f;
  spec.nodes.push_back({48.1f, 11.5f, 500});                  // start
  // The hub lies 0.001 degrees east of the block's span and the end 0.002 further, keeping all
  // three clear of the block.
  spec.nodes.push_back({48.1f, 11.5f + span + 0.001f, 501});  // hub
  spec.nodes.push_back({48.1f, 11.5f + span + 0.003f, 502});  // end
  spec.edges.reserve(static_cast<std::size_t>(in_degree) * 2 + 1);
  auto road = [&](std::uint32_t a, std::uint32_t b) {
    const auto& na = spec.nodes[a];
    const auto& nb = spec.nodes[b];
    GraphEdge e;
    e.source = a, e.target = b;
    e.length_m = static_cast<float>(
        velorin_routing::spatial::haversine_m(na.lat, na.lon, nb.lat, nb.lon) * 1.1 + 1.0);
    spec.edges.push_back(e);
  };
  for (std::uint32_t i = 0; i < in_degree; ++i) {
    const float lat = 48.1f - span / 2 + static_cast<float>(i / side) * 0.0001f;
    const float lon = 11.5f + 0.0005f + static_cast<float>(i % side) * 0.0001f;
    spec.nodes.push_back({lat, lon, 1000 + 3 * static_cast<std::int64_t>(i)});
    // Each intermediate node gets one edge from the start and one into the hub; with the final
    // hub-to-end edge that makes 2*in_degree+1 edges, as reserved.
    road(0, 3 + i);
    road(3 + i, 1);
  }
  road(1, 2);
  // Every path passes the hub, so each way into it is a state of its own in the triple search.
  if (in_degree > 0) spec.restriction_triples = {{1000, 501, 502}};
  return spec;
}

// ---------------------------------------------------------------------------------------------
// Text format

namespace {

// Throws with the message "line N: why"; [[noreturn]] lets value-returning lambdas call it without
// a return after it.
[[noreturn]] void bad_line(std::size_t line, const std::string& why) {
  throw std::invalid_argument("line " + std::to_string(line) + ": " + why);
}

template <typename T>
T parse_number(const std::string& text, std::size_t line) {
  std::istringstream in(text);
  T value{};
  // The whole word must parse: after the read the stream must be at its end, so "12x", or "1.5"
  // for an integer, is rejected.
  if (!(in >> value) || !in.eof()) bad_line(line, "not a number: " + text);
  return value;
}

// Returns the index of a matching name from `first` to count-1; anything else must be a number up
// to 255, so codes without names are still accepted.
std::uint8_t parse_code(const std::string& text, const std::string_view* names, std::size_t count,
                        std::size_t first, std::size_t line) {
  for (std::size_t i = first; i < count; ++i) {
    if (names[i] == text) return static_cast<std::uint8_t>(i);
  }
  const auto code = parse_number<unsigned>(text, line);
  if (code > 255) bad_line(line, "code above 255: " + text);
  return static_cast<std::uint8_t>(code);
}

}  // namespace

GraphSpec parse_graph_text(const std::string& text) {
  using velorin_routing::graph::COUNTRY_CODES;
  using velorin_routing::graph::ROAD_CLASS_NAMES;
  GraphSpec spec;
  // Filled as node lines are read, so edges may only name nodes defined on earlier lines.
  std::unordered_map<std::int64_t, std::uint32_t> by_osm;
  // First edge written for each (from, to) pair of OpenStreetMap ids, for restriction lines.
  std::map<std::pair<std::int64_t, std::int64_t>, std::uint32_t> edge_of;
  std::istringstream in(text);
  std::string raw;
  std::size_t line_no = 0;
  auto node_index = [&](const std::string& id, std::size_t line) {
    const auto it = by_osm.find(parse_number<std::int64_t>(id, line));
    if (it == by_osm.end()) bad_line(line, "unknown node " + id);
    return it->second;
  };
  auto edge_index = [&](std::int64_t a, std::int64_t b, std::size_t line) {
    const auto it = edge_of.find({a, b});
    if (it == edge_of.end())
      bad_line(line, "no edge " + std::to_string(a) + " -> " + std::to_string(b));
    return it->second;
  };
  while (std::getline(in, raw)) {
    ++line_no;
    // Everything from '#' on is dropped, and lines with no words left are skipped.
    if (const auto hash = raw.find('#'); hash != std::string::npos) raw.erase(hash);
    std::istringstream words(raw);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    const std::string& kind = w[0];
    // Each kind also needs an exact word count; a mismatch falls through to the final "cannot
    // read" error.
    if (kind == "version" && w.size() == 2) {
      spec.version = parse_number<std::uint32_t>(w[1], line_no);
    } else if (kind == "cell_size" && w.size() == 2) {
      spec.cell_size_deg = parse_number<float>(w[1], line_no);
    } else if (kind == "node" && w.size() == 4) {
      const auto id = parse_number<std::int64_t>(w[1], line_no);
      if (!by_osm.emplace(id, static_cast<std::uint32_t>(spec.nodes.size())).second) {
        bad_line(line_no, "node " + w[1] + " given twice");
      }
      spec.nodes.push_back(
          {parse_number<float>(w[2], line_no), parse_number<float>(w[3], line_no), id});
    } else if ((kind == "edge" || kind == "road") && w.size() >= 3) {
      GraphEdge e;
      e.source = node_index(w[1], line_no);
      e.target = node_index(w[2], line_no);
      std::optional<float> length;
      // Words after the two ends are key=value options in any order; a repeated key overwrites the
      // earlier value.
      for (std::size_t i = 3; i < w.size(); ++i) {
        const auto eq = w[i].find('=');
        if (eq == std::string::npos) bad_line(line_no, "expected key=value: " + w[i]);
        const std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
        if (key == "length") {
          length = parse_number<float>(value, line_no);
        } else if (key == "class") {
          // Class names cover codes 0-13; country names are matched from index 1 on, so 0 can only
          // be given as a number.
          e.road_class = parse_code(value, ROAD_CLASS_NAMES, 14, 0, line_no);
        } else if (key == "speed") {
          e.speed_limit_kmh = static_cast<std::uint8_t>(parse_number<unsigned>(value, line_no));
        } else if (key == "toll") {
          e.toll = parse_number<int>(value, line_no) != 0;
        } else if (key == "access") {
          e.access_class = static_cast<std::uint8_t>(parse_number<unsigned>(value, line_no) & 7);
        } else if (key == "country") {
          e.country = parse_code(value, COUNTRY_CODES, 47, 1, line_no);
        } else if (key == "elev") {
          const auto comma = value.find(',');
          if (comma == std::string::npos) bad_line(line_no, "elev=FROM,TO expected");
          e.elevations_m = std::pair{parse_number<float>(value.substr(0, comma), line_no),
                                     parse_number<float>(value.substr(comma + 1), line_no)};
        } else {
          bad_line(line_no, "unknown key " + key);
        }
      }
      const auto& a = spec.nodes[e.source];
      const auto& b = spec.nodes[e.target];
      e.length_m = length.value_or(
          static_cast<float>(velorin_routing::spatial::haversine_m(a.lat, a.lon, b.lat, b.lon)));
      // emplace keeps the first edge for a repeated node pair, so restrictions refer to the
      // earliest one.
      edge_of.emplace(std::pair{a.osm_id, b.osm_id}, static_cast<std::uint32_t>(spec.edges.size()));
      spec.edges.push_back(e);
      // A road line adds the reverse edge with the same options and the elevation pair swapped.
      if (kind == "road") {
        std::swap(e.source, e.target);
        if (e.elevations_m) std::swap(e.elevations_m->first, e.elevations_m->second);
        edge_of.emplace(std::pair{b.osm_id, a.osm_id},
                        static_cast<std::uint32_t>(spec.edges.size()));
        spec.edges.push_back(e);
      }
    } else if ((kind == "restrict_pair" || kind == "restrict_triple") && w.size() == 4) {
      const auto a = parse_number<std::int64_t>(w[1], line_no);
      const auto b = parse_number<std::int64_t>(w[2], line_no);
      const auto c = parse_number<std::int64_t>(w[3], line_no);
      if (kind == "restrict_pair") {
        // restrict_pair A B C becomes the edge A->B followed by B->C, both looked up among edges
        // from earlier lines; restrict_triple keeps the three ids unchecked.
        spec.restriction_pairs.emplace_back(edge_index(a, b, line_no), edge_index(b, c, line_no));
      } else {
        spec.restriction_triples.push_back({a, b, c});
      }
    } else {
      bad_line(line_no, "cannot read: " + raw);
    }
  }
  return spec;
}

}  // namespace test_support
