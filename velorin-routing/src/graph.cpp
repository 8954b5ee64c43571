#include "graph.h"

#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include "util/error.h"
#include "util/file.h"
#include "util/log.h"
#include "util/numfmt.h"
#include "util/osm_pbf.h"
#include "util/text.h"

namespace velorin_routing::graph {

namespace {

constexpr std::string_view kTarget = "velorin_routing::graph";
constexpr std::uint64_t kHeaderSize = 64;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// `pos + len <= size` without overflow.
bool fits(std::uint64_t size, std::uint64_t pos, std::uint64_t len) {
  return pos <= size && len <= size - pos;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

bool has_magic(const unsigned char* p, std::string_view magic) {
  return std::memcmp(p, magic.data(), 4) == 0;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The file under an open graph was cut short or written in place.
util::Error changed_file_error(const std::string& path) {
  return util::Error(fmt::format("Failed to read graph file: {}", util::message_text(path)),
                     util::Error("the graph file changed while it was being read"));
}

// Maps the whole file; `file` takes the open file and what it was when opened.
Mapping map_file(const std::string& path, util::InputFile& file) {
  const std::string context =
      fmt::format("Failed to open graph file: {}", util::message_text(path));
  file = util::with_context(context, [&] { return util::open_input_file(path); });
  // A directory opens, but it has no bytes to map: "Is a directory" is the reason, under the name.
  if (!file.regular) throw util::Error(context, util::not_regular_file_error(file));
  const std::uint64_t size = file.size;
  // Zero bytes cannot be mapped; the size check reports such a file as too small.
  if (size == 0) return {};
  // Replacing the file by renaming keeps this mapping whole; cutting it short in place does not.
  std::string report = util::error_report(changed_file_error(path));
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (p == MAP_FAILED) {
    throw util::Error("Failed to memory-map graph file", util::os_error(errno));
  }
  return {static_cast<const unsigned char*>(p), size,
          util::MappingFaultReport(p, size, std::move(report))};
}

// Record sizes by version: nodes 12/16/20, edges 14/18/32 bytes.
std::pair<std::uint64_t, std::uint64_t> record_sizes(std::uint32_t version) {
  if (version >= 7) return {20, 32};
  if (version == 6) return {16, 18};
  return {12, 14};
}

// Section positions; nothing when the sum overflows 64 bits.
std::optional<SectionOffsets> layout_sections(const GraphHeader& h, std::uint64_t node_size,
                                              std::uint64_t edge_size) {
  const std::uint64_t n = h.node_count, e = h.edge_count;
  std::uint64_t cells, cell_bytes;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(h.grid_rows), h.grid_cols, &cells) ||
      __builtin_add_overflow(cells, 1, &cells) || __builtin_mul_overflow(cells, 4, &cell_bytes)) {
    return std::nullopt;
  }
  SectionOffsets s;
  s.nodes = kHeaderSize;
  s.node_ids = s.nodes + n * node_size;
  s.edges = s.node_ids + 8 * n;
  s.cell_offsets = s.edges + e * edge_size;
  if (__builtin_add_overflow(s.cell_offsets, cell_bytes, &s.cell_entries)) return std::nullopt;
  if (__builtin_add_overflow(s.cell_entries, 4 * n, &s.long_lengths)) return std::nullopt;
  if (__builtin_add_overflow(s.long_lengths, 4 * static_cast<std::uint64_t>(h.long_length_count),
                             &s.base_end)) {
    return std::nullopt;
  }
  return s;
}

GraphHeader read_header(const unsigned char* p) {
  GraphHeader h;
  h.version = le::load_u32(p + 4);
  h.node_count = le::load_u32(p + 8);
  h.edge_count = le::load_u32(p + 12);
  h.cell_size_deg = le::load_f32(p + 16);
  h.origin_lat = le::load_f32(p + 20);
  h.origin_lon = le::load_f32(p + 24);
  h.grid_rows = le::load_u32(p + 28);
  h.grid_cols = le::load_u32(p + 32);
  h.long_length_count = le::load_u32(p + 36);
  // Versions 1 and 2 do not read bytes 40-63, version 3 not 56-63: writers left them undefined.
  if (h.version >= 3) {
    h.restriction_payload_offset = le::load_u64(p + 40);
    h.restriction_pair_count = le::load_u32(p + 48);
    h.restriction_triple_count = le::load_u32(p + 52);
  }
  if (h.version >= 4) h.reverse_csr_offset = le::load_u64(p + 56);
  return h;
}

void load_restrictions(MappedGraph& g, const std::string& path) {
  const unsigned char* data = g.mapping.data;
  const std::uint64_t len = g.mapping.size;
  const std::uint64_t p = g.header.restriction_payload_offset;
  const std::uint64_t base_end = g.sections.base_end;
  if (p < base_end || p >= len) {
    log::warn(kTarget,
              "V3 graph {}: restriction_payload_offset {} invalid (base_file_end={}, len={}); "
              "header lists {} pairs + {} triples — turn restrictions were NOT loaded (routing "
              "behaves like unrestricted)",
              path, p, base_end, len, g.header.restriction_pair_count,
              g.header.restriction_triple_count);
    return;
  }
  std::uint64_t cursor = p;
  if (fits(len, cursor, 4)) {
    const std::uint64_t pairs = le::load_u32(data + cursor);
    cursor += 4;
    if (!fits(len, cursor, 8 * pairs)) {
      log::warn(
          kTarget,
          "V3 graph {}: restriction pairs truncated at offset {} (expected {} bytes past count)",
          path, cursor, 8 * pairs);
    } else {
      g.restriction_pairs.reserve(pairs);
      for (std::uint64_t i = 0; i < pairs; ++i, cursor += 8) {
        g.restriction_pairs.push_back(
            {le::load_u32(data + cursor), le::load_u32(data + cursor + 4)});
      }
      if (fits(len, cursor, 4)) {
        const std::uint64_t triples = le::load_u32(data + cursor);
        cursor += 4;
        if (!fits(len, cursor, 24 * triples)) {
          log::warn(kTarget,
                    "V3 graph {}: restriction triples truncated at offset {} (expected {} bytes "
                    "past count)",
                    path, cursor, 24 * triples);
        } else {
          g.restriction_triples.reserve(triples);
          for (std::uint64_t i = 0; i < triples; ++i, cursor += 24) {
            g.restriction_triples.push_back({le::load_i64(data + cursor),
                                             le::load_i64(data + cursor + 8),
                                             le::load_i64(data + cursor + 16)});
          }
        }
      }
    }
  }
  if (g.restriction_pairs.size() != g.header.restriction_pair_count ||
      g.restriction_triples.size() != g.header.restriction_triple_count) {
    log::warn(kTarget,
              "V3 graph {}: restriction payload/header mismatch — loaded {} pairs + {} triples vs "
              "header {} + {} (file may be corrupt or from an incompatible writer)",
              path, g.restriction_pairs.size(), g.restriction_triples.size(),
              g.header.restriction_pair_count, g.header.restriction_triple_count);
  }
}

// A "TREF"-shaped block at `pos`: magic, u32 K, K + 1 u32 offsets, payload of offset K bytes.
// Returns the block and the position just past its payload.
std::optional<std::pair<TableBlock, std::uint64_t>> table_block_at(const Mapping& m,
                                                                   std::uint64_t pos,
                                                                   std::string_view magic) {
  if (!fits(m.size, pos, 8) || !has_magic(m.data + pos, magic)) return std::nullopt;
  const std::uint64_t k = le::load_u32(m.data + pos + 4);
  if (!fits(m.size, pos + 8, 4 * (k + 1))) return std::nullopt;
  const std::uint64_t payload_len = le::load_u32(m.data + pos + 8 + 4 * k);
  const std::uint64_t payload = pos + 12 + 4 * k;
  if (!fits(m.size, payload, payload_len)) return std::nullopt;
  return std::pair{TableBlock{pos + 8, payload, static_cast<std::uint32_t>(k)},
                   payload + payload_len};
}

// Header of an "MCCM" block: magic and both counts (the bitset itself may still be cut off).
bool mccm_header_ok(const unsigned char* data, std::uint64_t size, std::uint64_t pos,
                    std::uint32_t n) {
  return fits(size, pos, 12) && has_magic(data + pos, "MCCM") &&
         le::load_u32(data + pos + 4) == n &&
         le::load_u32(data + pos + 8) == (static_cast<std::uint64_t>(n) + 7) / 8;
}

// The stored target of edge `e`, before the range check that `MappedGraph::edge` applies.
std::uint32_t stored_target(const MappedGraph& g, std::uint32_t e) {
  return le::load_u32(g.mapping.data + g.sections.edges + e * g.edge_record_size);
}

// Building the reverse adjacency or the main component walks every node's edge range once.
// Ranges of a decreasing `first_edge` would overlap and make that walk quadratic, so such a file
// is refused here rather than trimmed at every access.
void require_monotone_first_edges(const MappedGraph& g) {
  std::uint32_t previous = 0;
  for (std::uint32_t v = 0; v < g.node_count(); ++v) {
    const std::uint32_t first =
        le::load_u32(g.mapping.data + g.sections.nodes + v * g.node_record_size + 8);
    if (first < previous || first > g.edge_count()) {
      util::fail("Graph file corrupt: first_edge of node {} is {}, outside {}..={}", v, first,
                 previous, g.edge_count());
    }
    previous = first;
  }
}

// Mapped reverse-adjacency rows that never decrease and stay within E, so that a walk over all
// rows costs at most E entries.
bool rcsr_rows_monotone(const Mapping& m, std::uint64_t pos, std::uint32_t n, std::uint32_t e) {
  std::uint32_t previous = 0;
  for (std::uint64_t v = 0; v <= n; ++v) {
    const std::uint32_t off = le::load_u32(m.data + pos + 12 + 4 * v);
    if (off < previous || off > e) return false;
    previous = off;
  }
  return true;
}

void point_views(MappedGraph& g) {
  if (g.reverse.storage == ReverseCsr::Storage::Mapped) {
    g.rcsr_rows = g.mapping.data + g.reverse.mapped_offset + 12;
    g.rcsr_entries = g.rcsr_rows + 4 * (static_cast<std::uint64_t>(g.node_count()) + 1);
  } else {
    g.rcsr_rows = g.reverse.owned_rows.data();
    g.rcsr_entries = g.reverse.owned_entries.data();
  }
  if (g.main_component.storage == MainComponent::Storage::Mapped) {
    g.main_flags = nullptr;
    g.main_bits = g.mapping.data + g.main_component.mapped_bitset_offset;
  } else {
    g.main_flags = g.main_component.owned_flags.data();
    g.main_bits = nullptr;
  }
}

// Set bits among the first n bits of a bitset, least significant bit first.
std::uint64_t count_members(const unsigned char* bits, std::uint32_t n) {
  std::uint64_t members = 0, i = 0;
  for (; i + 8 <= n / 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bits + i, sizeof word);
    members += static_cast<std::uint64_t>(std::popcount(word));
  }
  for (; i < n / 8; ++i) members += static_cast<std::uint64_t>(std::popcount(bits[i]));
  if (n % 8) {
    members += static_cast<std::uint64_t>(
        std::popcount(static_cast<unsigned>(bits[n / 8] & ((1u << (n % 8)) - 1))));
  }
  return members;
}

void store_u32(unsigned char* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

// `x` limited to [lo, hi]; unlike std::clamp a NaN stays NaN (and is then never queued).
double clamp_keep_nan(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

// IEEE 754 total order of doubles as an unsigned key.
std::uint64_t total_order_key(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Mapping

Mapping::Mapping(Mapping&& other) noexcept
    : data(other.data), size(other.size), fault_report(std::move(other.fault_report)) {
  other.data = nullptr;
  other.size = 0;
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  std::swap(data, other.data);
  std::swap(size, other.size);
  std::swap(fault_report, other.fault_report);
  return *this;
}

Mapping::~Mapping() {
  // The range stops being ours before it is unmapped and may be mapped again by anyone.
  fault_report = {};
  if (data) ::munmap(const_cast<unsigned char*>(data), size);
}

// ---------------------------------------------------------------------------------------------
// Opening

MappedGraph MappedGraph::open(const std::string& path) {
  MappedGraph g;
  g.mapping = map_file(path, g.file);
  g.path = path;
  const unsigned char* data = g.mapping.data;
  const std::uint64_t len = g.mapping.size;

  if (len < kHeaderSize) util::fail("Graph file too small for header ({} bytes)", len);
  if (!has_magic(data, "VLRN")) {
    const std::string message =
        fmt::format("Invalid magic bytes: [{}, {}, {}, {}]", data[0], data[1], data[2], data[3]);
    // The map data that graph files are made from is the likeliest wrong file.
    if (util::begins_as_osm_pbf({data, static_cast<std::size_t>(len)})) {
      throw util::Error(message, util::Error("The file looks like an OpenStreetMap extract (PBF); "
                                             "`osm-convert EXTRACT.osm.pbf --graph OUTPUT.bin` "
                                             "converts it into a graph file"));
    }
    throw util::Error(message);
  }
  g.header = read_header(data);
  const std::uint32_t version = g.header.version;
  if (version < 1 || version > 7) {
    util::fail("Unsupported graph format version: {} (expected 1–7)", version);
  }
  std::tie(g.node_record_size, g.edge_record_size) = record_sizes(version);
  const auto sections = layout_sections(g.header, g.node_record_size, g.edge_record_size);
  const std::uint64_t base_end = sections ? sections->base_end : kU64Max;
  if (len < base_end) {
    util::fail("Graph file truncated: {} bytes, expected at least {}", len, base_end);
  }
  g.sections = *sections;
  const std::uint32_t n = g.header.node_count, e = g.header.edge_count;

  // Neither has an answer for any query: no start node for the main component, and no cell
  // rectangle to measure against.
  if (n == 0) util::fail("Graph file has no nodes");
  const float cell = g.header.cell_size_deg;
  if (!(std::isfinite(cell) && cell > 0.0f) || !std::isfinite(g.header.origin_lat) ||
      !std::isfinite(g.header.origin_lon)) {
    util::fail("Graph file has an invalid grid: cell size {} degrees, origin ({}, {})",
               util::fmt_num(cell), util::fmt_num(g.header.origin_lat),
               util::fmt_num(g.header.origin_lon));
  }

  if (version >= 3) load_restrictions(g, path);
  std::sort(g.restriction_pairs.begin(), g.restriction_pairs.end());
  std::sort(g.restriction_triples.begin(), g.restriction_triples.end());

  log::info(kTarget,
            "Opened graph: {} nodes, {} edges, {}x{} grid, {} restriction pairs, {} OSM triples, "
            "{} MB",
            n, e, g.header.grid_rows, g.header.grid_cols, g.restriction_pairs.size(),
            g.restriction_triples.size(), util::fmt_fixed(static_cast<double>(len) / 1048576.0, 1));

  const std::uint64_t rcsr_pos = g.header.reverse_csr_offset;
  const std::uint64_t rcsr_extent =
      16 + 4 * static_cast<std::uint64_t>(n) + 8 * static_cast<std::uint64_t>(e);
  const std::uint64_t mccm_pos = saturating_add(rcsr_pos, rcsr_extent);
  std::optional<std::uint64_t> mccm_bitset;
  if (version >= 5 && rcsr_pos != 0)
    mccm_bitset = mccm_bitset_base_if_valid(data, len, mccm_pos, n);

  // Reverse adjacency.
  bool rcsr_mapped = false;
  if (version >= 4 && rcsr_pos != 0) {
    // Without a mapped main component, open walks every row; rows that decrease or pass E would
    // make that walk quadratic, so such a block counts as invalid then.
    rcsr_mapped = validate_embedded_rcsr(data, len, rcsr_pos, n, e) &&
                  (mccm_bitset || rcsr_rows_monotone(g.mapping, rcsr_pos, n, e));
    if (rcsr_mapped) {
      g.reverse.storage = ReverseCsr::Storage::Mapped;
      g.reverse.mapped_offset = rcsr_pos;
      log::info(kTarget, "Reverse CSR: mmap-backed at offset {} (zero-copy, {} edges)", rcsr_pos,
                e);
    } else {
      log::warn(kTarget,
                "V4+ graph: embedded reverse CSR at offset {} invalid; rebuilding from forward CSR",
                rcsr_pos);
    }
  }
  const bool builds = !rcsr_mapped || !mccm_bitset;
  if (builds) require_monotone_first_edges(g);
  if (!rcsr_mapped) {
    log::info(kTarget, "Building reverse adjacency ({} edges)...", e);
    const auto start = std::chrono::steady_clock::now();
    g.reverse = build_reverse_adjacency_from_mmap(g);
    log::info(kTarget, "Reverse adjacency built in {}ms", util::fmt_fixed(elapsed_ms(start), 1));
  }
  point_views(g);

  // Main component.
  if (mccm_bitset) {
    g.main_component.storage = MainComponent::Storage::Mapped;
    g.main_component.mapped_bitset_offset = *mccm_bitset;
    point_views(g);
    // The count only feeds the log line; skipping it keeps a quiet open independent of N.
    if (log::enabled(log::Level::Info, kTarget)) {
      const std::uint64_t members = count_members(data + *mccm_bitset, n);
      log::info(kTarget, "Main SCC: mmap-backed bitset at offset {} — {} nodes ({}%)", *mccm_bitset,
                members, util::fmt_fixed(100.0 * static_cast<double>(members) / n, 1));
    }
  } else {
    if (version >= 5 && rcsr_pos != 0) {
      log::warn(kTarget, "V5 graph {}: embedded main SCC at offset {} invalid; computing at open",
                path, mccm_pos);
    }
    g.main_component = compute_main_component_from_mmap(g);
    point_views(g);
  }

  // Tables the router does not read: located and checked only.
  if (version >= 6 && rcsr_pos != 0 && mccm_header_ok(data, len, mccm_pos, n)) {
    const std::uint64_t tref_pos =
        saturating_add(mccm_pos, 12 + (static_cast<std::uint64_t>(n) + 7) / 8);
    if (auto tref = table_block_at(g.mapping, tref_pos, "TREF")) {
      g.tref = tref->first;
      if (version >= 7) {
        std::uint64_t pos = tref->second;
        const std::pair<std::string_view, std::optional<TableBlock>*> pools[] = {
            {"TNAM", &g.tnam}, {"TDST", &g.tdst}, {"TJXR", &g.tjxr}};
        for (const auto& [magic, slot] : pools) {
          // A missing pool takes no room: the next one is looked for at the same position.
          if (auto block = table_block_at(g.mapping, pos, magic)) {
            *slot = block->first;
            pos = block->second;
          }
        }
      }
    }
  }
  return g;
}

bool MappedGraph::file_changed() const {
  const std::optional<util::FileStamp> now = util::stamp_of(file.fd);
  return now && *now != file.stamp;
}

void MappedGraph::require_file_unchanged() const {
  if (file_changed()) throw changed_file_error(path);
}

// ---------------------------------------------------------------------------------------------
// Blocks

bool validate_embedded_rcsr(const unsigned char* data, std::uint64_t size, std::uint64_t pos,
                            std::uint32_t n, std::uint32_t e) {
  if (!fits(size, pos, 12) || !has_magic(data + pos, "RCSR")) return false;
  if (le::load_u32(data + pos + 4) != n || le::load_u32(data + pos + 8) != e) return false;
  const std::uint64_t block =
      16 + 4 * static_cast<std::uint64_t>(n) + 8 * static_cast<std::uint64_t>(e);
  if (!fits(size, pos, block)) return false;
  return le::load_u32(data + pos + 12 + 4 * static_cast<std::uint64_t>(n)) == e;
}

std::optional<std::uint64_t> mccm_bitset_base_if_valid(const unsigned char* data,
                                                       std::uint64_t size, std::uint64_t pos,
                                                       std::uint32_t n) {
  const std::uint64_t bytes = (static_cast<std::uint64_t>(n) + 7) / 8;
  if (!mccm_header_ok(data, size, pos, n) || !fits(size, pos + 12, bytes)) return std::nullopt;
  return pos + 12;
}

ReverseCsr build_reverse_adjacency_from_mmap(const MappedGraph& g) {
  const std::uint32_t n = g.node_count();
  // Counted over the same node ranges as the fill below (for a well-formed file these cover every
  // edge exactly once), so the fill can never run past a row whatever the file says.
  std::vector<std::uint32_t> count(n, 0);
  for (std::uint32_t u = 0; u < n; ++u) {
    auto [first, end] = g.out_edge_range(u);
    for (std::uint32_t e = first; e < end; ++e) {
      const std::uint32_t t = stored_target(g, e);
      if (t < n) ++count[t];
    }
  }
  ReverseCsr r;
  r.storage = ReverseCsr::Storage::Owned;
  r.owned_rows.resize(4 * (static_cast<std::size_t>(n) + 1));
  std::vector<std::uint32_t> cursor(n);
  std::uint32_t total = 0;
  for (std::uint32_t v = 0; v < n; ++v) {
    store_u32(r.owned_rows.data() + 4 * static_cast<std::size_t>(v), total);
    cursor[v] = total;
    total += count[v];
  }
  store_u32(r.owned_rows.data() + 4 * static_cast<std::size_t>(n), total);
  r.owned_entries.resize(8 * static_cast<std::size_t>(total));
  for (std::uint32_t u = 0; u < n; ++u) {
    auto [first, end] = g.out_edge_range(u);
    for (std::uint32_t e = first; e < end; ++e) {
      const std::uint32_t t = stored_target(g, e);
      if (t >= n) continue;
      unsigned char* slot = r.owned_entries.data() + 8 * static_cast<std::size_t>(cursor[t]++);
      store_u32(slot, u);
      store_u32(slot + 4, e);
    }
  }
  return r;
}

MainComponent compute_main_component_from_mmap(const MappedGraph& g) {
  log::info(kTarget, "Computing main strongly connected component...");
  const auto start_time = std::chrono::steady_clock::now();
  const std::uint32_t n = g.node_count();

  // Largest out-degree; the later node wins a tie.
  std::uint32_t start = 0, best_degree = 0;
  for (std::uint32_t v = 0; v < n; ++v) {
    const std::uint32_t d = g.out_degree(v);
    if (d >= best_degree) {
      best_degree = d;
      start = v;
    }
  }

  std::vector<std::uint32_t> queue;
  queue.reserve(n);
  auto search = [&](std::vector<std::uint8_t>& marks, auto&& for_each_neighbour) {
    queue.clear();
    marks[start] = 1;
    queue.push_back(start);
    std::uint64_t reach = 1;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      for_each_neighbour(queue[head], [&](std::uint32_t w) {
        if (!marks[w]) {
          marks[w] = 1;
          queue.push_back(w);
          ++reach;
        }
      });
    }
    return reach;
  };

  std::vector<std::uint8_t> forward(n, 0), backward(n, 0);
  const std::uint64_t fwd = search(forward, [&](std::uint32_t u, auto&& visit) {
    auto [first, end] = g.out_edge_range(u);
    for (std::uint32_t e = first; e < end; ++e) {
      const std::uint32_t t = stored_target(g, e);
      if (t < n) visit(t);
    }
  });
  const std::uint64_t bwd = search(backward, [&](std::uint32_t v, auto&& visit) {
    for (IncomingEdge in : g.incoming_edges(v)) visit(in.source);
  });

  MainComponent mc;
  mc.storage = MainComponent::Storage::Owned;
  mc.owned_flags.assign(n, 0);
  std::uint64_t members = 0;
  for (std::uint32_t v = 0; v < n; ++v) {
    if (forward[v] && backward[v]) {
      mc.owned_flags[v] = 1;
      ++members;
    }
  }
  log::info(kTarget, "Main SCC: {} nodes ({}%), fwd-reach={}, bwd-reach={}, computed in {}ms",
            members, util::fmt_fixed(100.0 * static_cast<double>(members) / n, 1), fwd, bwd,
            util::fmt_fixed(elapsed_ms(start_time), 1));
  return mc;
}

// ---------------------------------------------------------------------------------------------
// Edges

float MappedGraph::sloped_length(const EdgeView& v) {
  // Every operand widened first: the climb is taken in 64 bits, not rounded to 32 bits.
  const double d = v.distance_m;
  const double dz = static_cast<double>(v.to_elevation_m) - static_cast<double>(v.from_elevation_m);
  return static_cast<float>(std::sqrt(d * d + dz * dz));
}

// ---------------------------------------------------------------------------------------------
// Grid

bool operator<(const CellLb& a, const CellLb& b) {
  const std::uint64_t ka = total_order_key(a.lower_bound_m), kb = total_order_key(b.lower_bound_m);
  if (ka != kb) return ka < kb;
  if (a.row != b.row) return a.row < b.row;
  return a.col < b.col;
}

std::optional<std::pair<std::int32_t, std::int32_t>> MappedGraph::home_cell(double lat,
                                                                            double lon) const {
  // In 32-bit float, exactly as the writer placed the nodes in their cells.
  const float fr = std::floor((static_cast<float>(lat) - header.origin_lat) / header.cell_size_deg);
  const float fc = std::floor((static_cast<float>(lon) - header.origin_lon) / header.cell_size_deg);
  const auto row = util::saturating_cast<std::int32_t>(static_cast<double>(fr));
  const auto col = util::saturating_cast<std::int32_t>(static_cast<double>(fc));
  if (row < 0 || col < 0 || static_cast<std::uint32_t>(row) >= header.grid_rows ||
      static_cast<std::uint32_t>(col) >= header.grid_cols) {
    return std::nullopt;
  }
  return std::pair{row, col};
}

MappedGraph::CellRect MappedGraph::cell_rect(std::int32_t row, std::int32_t col) const {
  const double cell = header.cell_size_deg;
  const double lat_lo = static_cast<double>(header.origin_lat) + cell * row;
  const double lon_lo = static_cast<double>(header.origin_lon) + cell * col;
  return {lat_lo, lat_lo + cell, lon_lo, lon_lo + cell};
}

double MappedGraph::cell_lower_bound_m(double lat, double lon, std::int32_t row,
                                       std::int32_t col) const {
  const CellRect r = cell_rect(row, col);
  const double clat = clamp_keep_nan(lat, r.lat_lo, r.lat_hi);
  const double clon = clamp_keep_nan(lon, r.lon_lo, r.lon_hi);
  return spatial::haversine_m(lat, lon, clat, clon);
}

void MappedGraph::push_neighbours(double lat, double lon, double radius_m, std::int32_t row,
                                  std::int32_t col, detail::CellQueue& queue) const {
  const std::int64_t r = row, c = col;
  const std::int64_t neighbours[4][2] = {{r - 1, c}, {r + 1, c}, {r, c - 1}, {r, c + 1}};
  // Rows and columns are 32-bit signed like the home cell: a header with more than 2^31 rows or
  // columns cannot be searched past that, and the cell index must not wrap around.
  constexpr std::int64_t kRowLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  const std::int64_t rows = std::min<std::int64_t>(header.grid_rows, kRowLimit);
  const std::int64_t cols = std::min<std::int64_t>(header.grid_cols, kRowLimit);
  for (const auto& [nr, nc] : neighbours) {
    if (nr < 0 || nc < 0 || nr >= rows || nc >= cols) continue;
    const auto nr32 = static_cast<std::int32_t>(nr), nc32 = static_cast<std::int32_t>(nc);
    const double lb = cell_lower_bound_m(lat, lon, nr32, nc32);
    if (lb <= radius_m) queue.push({lb, nr32, nc32});
  }
}

std::pair<std::uint32_t, std::uint32_t> MappedGraph::cell_entry_range(std::int32_t row,
                                                                      std::int32_t col) const {
  const std::uint64_t k =
      static_cast<std::uint64_t>(row) * header.grid_cols + static_cast<std::uint64_t>(col);
  const unsigned char* p = mapping.data + sections.cell_offsets + 4 * k;
  std::uint32_t first = le::load_u32(p);
  std::uint32_t end = le::load_u32(p + 4);
  if (end > header.node_count) end = header.node_count;
  if (first > end) first = end;
  return {first, end};
}

double dist_query_inside_cell_to_boundary_m(double lat, double lon, double lat_lo, double lat_hi,
                                            double lon_lo, double lon_hi) {
  const double clat = clamp_keep_nan(lat, lat_lo, lat_hi);
  const double clon = clamp_keep_nan(lon, lon_lo, lon_hi);
  const double d[4] = {
      spatial::haversine_m(lat, lon, lat_lo, clon), spatial::haversine_m(lat, lon, lat_hi, clon),
      spatial::haversine_m(lat, lon, clat, lon_lo), spatial::haversine_m(lat, lon, clat, lon_hi)};
  double best = std::numeric_limits<double>::quiet_NaN();
  for (double x : d) {
    if (std::isnan(best) || x < best) best = std::isnan(x) ? best : x;
  }
  return best;
}

}  // namespace velorin_routing::graph
