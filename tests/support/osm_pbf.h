#pragma once
// OpenStreetMap PBF extracts for benchmark data: a reader for the blob/protobuf container (zlib or
// raw blobs, dense and plain nodes, ways, relations) and the conversion of the drivable network to
// a road-graph spec for the graph-file writer.
//
// Everything read from the file is bounds-checked; a malformed or unsupported file throws
// util::Error. The file is held in memory whole, which suits country extracts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "support/graph_writer.h"

namespace test_support {

struct OsmTag {
  std::string_view key, value;
};

struct OsmNode {
  std::int64_t id = 0;
  double lat = 0.0, lon = 0.0;  // degrees
  std::span<const OsmTag> tags;
};

struct OsmWay {
  std::int64_t id = 0;
  std::span<const OsmTag> tags;
  std::span<const std::int64_t> refs;  // node ids in way order
};

enum class OsmMemberType : std::uint8_t { node = 0, way = 1, relation = 2 };

struct OsmMember {
  OsmMemberType type = OsmMemberType::node;
  std::int64_t ref = 0;
  std::string_view role;
};

struct OsmRelation {
  std::int64_t id = 0;
  std::span<const OsmTag> tags;
  std::span<const OsmMember> members;
};

// Called for every primitive in file order; an empty handler skips that kind. The views live only
// for the call.
struct OsmHandlers {
  std::function<void(const OsmNode&)> node;
  std::function<void(const OsmWay&)> way;
  std::function<void(const OsmRelation&)> relation;
};

void read_osm_pbf(std::span<const unsigned char> bytes, const OsmHandlers& handlers);
void read_osm_pbf_file(const std::filesystem::path& path, const OsmHandlers& handlers);

std::optional<std::string_view> find_tag(std::span<const OsmTag> tags, std::string_view key);

// Speed limit in km/h from a maxspeed value: "50", "50 km/h", "30 mph" (converted), rounded and
// capped at 255; nothing for "none", "signals", zone codes and the like.
std::optional<std::uint8_t> parse_maxspeed(std::string_view value);

// How banned turns are written: as edge pairs (the turn-restricted search with turn penalties) or
// as OpenStreetMap node triples (the triple search).
enum class RestrictionForm { pairs, triples };

struct OsmGraphOptions {
  std::uint32_t version = 7;
  std::uint8_t country = 0;  // code of the graph file's country table; 0: none
  RestrictionForm restrictions = RestrictionForm::pairs;
};

struct OsmGraphStats {
  std::uint64_t drivable_ways = 0;
  std::uint64_t missing_refs = 0;            // way nodes absent from the file (segments dropped)
  std::uint64_t restrictions_no = 0;         // "no_*" relations written as pairs or triples
  std::uint64_t restrictions_only = 0;       // "only_*" relations written as their other turns
  std::uint64_t restrictions_via_way = 0;    // via-way relations, not written
  std::uint64_t restrictions_unmatched = 0;  // no usable from/via/to on drivable edges
};

struct OsmGraph {
  GraphSpec spec;
  OsmGraphStats stats;
};

// The drivable network of an extract: nodes used by drivable ways (ordered by OpenStreetMap id),
// directed edges between consecutive way nodes, turn restrictions with a via node as bans.
// Throws util::Error.
OsmGraph osm_to_graph(std::span<const unsigned char> pbf, const OsmGraphOptions& options);
OsmGraph osm_to_graph_file(const std::filesystem::path& pbf, const OsmGraphOptions& options);

}  // namespace test_support
