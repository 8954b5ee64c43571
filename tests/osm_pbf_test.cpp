// OpenStreetMap PBF reading and conversion to road-graph specs: a small extract built by code
// (dense and plain nodes, ways, restriction relations, raw and zlib blobs), damaged copies of it,
// and the real Monaco extract when the shared data directory is present.

#include "support/osm_pbf.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "graph.h"
#include "spatial.h"
#include "support/graph_writer.h"
#include "support/process.h"
#include "util/error.h"

namespace {

namespace vr = velorin_routing;
using test_support::OsmGraph;
using test_support::OsmGraphOptions;

// ---------------------------------------------------------------------------------------------
// A protobuf writer just big enough to build extracts.

struct Pb {
  // `b` holds the encoded bytes; each method appends one field in protobuf wire format, so fields
  // come out in the order of the calls.
  std::string b;
  // Writes seven bits per byte, lowest group first, and sets the high bit on every byte but the
  // last; for example, 300 becomes 0xAC 0x02.
  void varint(std::uint64_t v) {
    while (v >= 0x80) b += static_cast<char>((v & 0x7f) | 0x80), v >>= 7;
    b += static_cast<char>(v);
  }
  // The key is the field number shifted left by three, with wire type 0 (varint) in the low bits;
  // returning `*this` lets calls be chained.
  Pb& u(int field, std::uint64_t v) { return varint(field << 3), varint(v), *this; }
  // Signed fields go through `zigzag` first, so small negative numbers stay short.
  Pb& s(int field, std::int64_t v) { return u(field, zigzag(v)); }
  // A length-delimited field: the key with wire type 2, the byte count, then the bytes. Nested
  // messages are written by passing their `b`.
  Pb& bytes(int field, const std::string& v) {
    varint((field << 3) | 2), varint(v.size()), b += v;
    return *this;
  }
  // Packed repeated varints: the values are encoded into a scratch writer and emitted as one
  // length-delimited field; an empty list gives a field of length zero.
  Pb& packed(int field, const std::vector<std::uint64_t>& vs) {
    Pb inner;
    for (auto v : vs) inner.varint(v);
    return bytes(field, inner.b);
  }
  // Maps 0, -1, 1, -2 to 0, 1, 2, 3. The arithmetic shift `v >> 63` gives all ones for a negative
  // value, so -1 gives ...fffe ^ ...ffff = 1.
  static std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  }
};

// Ids, coordinates and refs are stored as zigzagged differences from the previous value, starting
// at 0; for example, {1, 2, 3} becomes {2, 2, 2}.
std::vector<std::uint64_t> deltas(const std::vector<std::int64_t>& vs) {
  std::vector<std::uint64_t> out;
  std::int64_t prev = 0;
  for (auto v : vs) out.push_back(Pb::zigzag(v - prev)), prev = v;
  return out;
}

// Frames one blob: a four-byte big-endian header length, a BlobHeader with the type and body size,
// then the Blob body.
std::string blob(const std::string& type, const std::string& content, bool zlib) {
  Pb body;
  if (zlib) {
    // `compressBound` gives the worst-case size; `compress` then sets `len` to the real size, and
    // the buffer is cut to it. Field 2 records the uncompressed size, field 3 holds the zlib data,
    // and uncompressed data goes in field 1.
    uLongf len = compressBound(content.size());
    std::string packed(len, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &len,
             reinterpret_cast<const Bytef*>(content.data()), content.size());
    packed.resize(len);
    body.u(2, content.size()).bytes(3, packed);
  } else {
    body.bytes(1, content);
  }
  Pb header;
  // Field 3 of the header is the byte count of the body that follows it.
  header.bytes(1, type).u(3, body.b.size());
  const auto n = static_cast<std::uint32_t>(header.b.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + header.b + body.b;
}

struct Way {
  std::int64_t id;
  std::vector<std::int64_t> refs;
  std::vector<std::pair<std::string, std::string>> tags;
};
struct Member {
  int type;  // 0 node, 1 way
  std::int64_t ref;
  std::string role;
};
struct Relation {
  std::int64_t id;
  std::vector<Member> members;
  std::vector<std::pair<std::string, std::string>> tags;
};

// Nodes 1-6 and 8 lie on drivable ways; node 7 only on a footway. Node 8 comes as a plain node.
//   W10 residential 1-2-3, two-way, "30 mph"      W11 primary 4-2-5, oneway=-1, toll
//   W12 motorway 3-6 (one-way by class), 130      W13 footway 6-7
//   W14 service 6-8, access=no but motor_vehicle=destination
//   W15 living_street 8-4, access=private
struct Extract {
  std::vector<Way> ways = {
      {10, {1, 2, 3}, {{"highway", "residential"}, {"maxspeed", "30 mph"}}},
      {11, {4, 2, 5}, {{"highway", "primary"}, {"oneway", "-1"}, {"toll", "yes"}}},
      {12, {3, 6}, {{"highway", "motorway"}, {"maxspeed", "130"}}},
      {13, {6, 7}, {{"highway", "footway"}}},
      {14, {6, 8}, {{"highway", "service"}, {"access", "no"}, {"motor_vehicle", "destination"}}},
      {15, {8, 4}, {{"highway", "living_street"}, {"access", "private"}}},
  };
  // Relations 20 to 22 are the ones expected to become restrictions. Relation 23 has a way as its
  // via member, and 24 has a via node 99 that no way contains. Relation 25 uses the
  // `restriction:hgv` key, and the counts in the restriction test leave it out.
  std::vector<Relation> relations = {
      {20,
       {{1, 10, "from"}, {0, 2, "via"}, {1, 11, "to"}},
       {{"type", "restriction"}, {"restriction", "no_left_turn"}}},
      {21,
       {{1, 10, "from"}, {0, 2, "via"}, {1, 10, "to"}},
       {{"type", "restriction"}, {"restriction", "no_u_turn"}}},
      {22,
       {{1, 11, "from"}, {0, 2, "via"}, {1, 10, "to"}},
       {{"type", "restriction"}, {"restriction", "only_straight_on"}}},
      {23,
       {{1, 10, "from"}, {1, 11, "via"}, {1, 12, "to"}},
       {{"type", "restriction"}, {"restriction", "no_left_turn"}}},
      {24,
       {{1, 10, "from"}, {0, 99, "via"}, {1, 11, "to"}},
       {{"type", "restriction"}, {"restriction", "no_right_turn"}}},
      {25,
       {{1, 10, "from"}, {0, 2, "via"}, {1, 11, "to"}},
       {{"type", "restriction"}, {"restriction:hgv", "no_left_turn"}}},
  };
  // Required features of the header; adding one the reader does not know makes the conversion
  // fail.
  std::vector<std::string> features = {"OsmSchema-V0.6", "DenseNodes"};
  bool zlib = true;

  // Builds the whole file: a header blob, then one data blob whose block holds a node group, a way
  // group and a relation group.
  std::string bytes() const {
    // Slot 0 of the string table is reserved, so the real strings start at index 1; this is also
    // why a 0 can end a node's list in the dense key/value field.
    std::vector<std::string> strings = {""};
    // Returns the index of a string already in the table, or appends the string and returns its
    // new index.
    const auto sid = [&](const std::string& s) -> std::uint64_t {
      auto it = std::find(strings.begin(), strings.end(), s);
      if (it != strings.end()) return it - strings.begin();
      strings.push_back(s);
      return strings.size() - 1;
    };
    // Writes keys to field 2 and values to field 3 as parallel packed lists of string indices.
    const auto tags = [&](Pb& m, const auto& kv) {
      std::vector<std::uint64_t> k, v;
      for (const auto& [key, value] : kv) k.push_back(sid(key)), v.push_back(sid(value));
      m.packed(2, k).packed(3, v);
    };
    // Coordinates in units of 100 nanodegrees (the default granularity).
    const std::vector<std::int64_t> ids = {1, 2, 3, 4, 5, 6, 7};
    // 437300000 units of 100 nanodegrees is 43.73°; the longitudes work the same way, so 74200000
    // is 7.42°.
    const std::vector<std::int64_t> lats = {437300000, 437300000, 437300000, 437310000,
                                            437290000, 437310000, 437400000};
    const std::vector<std::int64_t> lons = {74200000, 74210000, 74220000, 74210000,
                                            74210000, 74220000, 74300000};
    Pb dense;
    // Dense nodes: ids in field 1, latitudes in field 8, longitudes in field 9, all stored as
    // differences.
    dense.packed(1, deltas(ids)).packed(8, deltas(lats)).packed(9, deltas(lons));
    dense.packed(10, {sid("name"), sid("one"), 0});  // node 1 tagged; the list ends there
    Pb plain;
    // The plain node uses signed fields for its id and coordinates, which puts node 8 at 43.732°,
    // 7.423°.
    plain.s(1, 8).s(8, 437320000).s(9, 74230000);
    Pb nodes_group;
    // The dense nodes go in field 2 and the plain node in field 1 of the same group.
    nodes_group.bytes(2, dense.b).bytes(1, plain.b);
    Pb ways_group;
    // Each way has its id in field 1, then its tags, then its node refs as differences in field 8;
    // ways go in field 3 of their group.
    for (const Way& w : ways) {
      Pb m;
      m.u(1, w.id);
      tags(m, w.tags);
      m.packed(8, deltas(w.refs));
      ways_group.bytes(3, m.b);
    }
    Pb rel_group;
    // Relation members are stored as role string indices in field 8, member refs as differences in
    // field 9, and member types in field 10; relations go in field 4 of their group.
    for (const Relation& r : relations) {
      Pb m;
      m.u(1, r.id);
      tags(m, r.tags);
      std::vector<std::uint64_t> roles, types;
      std::vector<std::int64_t> refs;
      for (const Member& mem : r.members)
        roles.push_back(sid(mem.role)), types.push_back(mem.type), refs.push_back(mem.ref);
      m.packed(8, roles).packed(9, deltas(refs)).packed(10, types);
      rel_group.bytes(4, m.b);
    }
    Pb table;
    // The table is written only after every `sid` call, so every index used above exists in it.
    for (const auto& s : strings) table.bytes(1, s);
    // The string table is complete only now; the block puts it after the groups, which readers
    // must accept.
    Pb block;
    block.bytes(2, nodes_group.b).bytes(2, ways_group.b).bytes(2, rel_group.b).bytes(1, table.b);
    Pb header;
    for (const auto& f : features) header.bytes(4, f);
    return blob("OSMHeader", header.b, zlib) + blob("OSMData", block.b, zlib);
  }
};

// Passes the bytes to the converter as an unsigned byte span; the options default to empty.
OsmGraph convert(const std::string& bytes, OsmGraphOptions options = {}) {
  return test_support::osm_to_graph(
      {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, options);
}

// Joins every message in the error's chain with " / ", so a test can search the whole chain for
// one phrase.
std::string chain(const vr::util::Error& e) {
  std::string out;
  for (const auto& m : e.chain()) out += m + " / ";
  return out;
}

TEST(OsmPbf, ConvertsDrivableWaysWithDirectionsAndAttributes) {
  // The same extract is converted once with zlib blobs and once with uncompressed blobs, and both
  // must give the same graph.
  for (bool zlib : {true, false}) {
    Extract x;
    x.zlib = zlib;
    const OsmGraph g = convert(x.bytes(), {.version = 7, .country = 43});
    std::vector<std::int64_t> ids;
    for (const auto& n : g.spec.nodes) ids.push_back(n.osm_id);
    // Node 7 is left out because only the footway reaches it; node 8 comes last.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 8}));
    // `nodes[6]` is node 8: 437320000 units give 43.732°.
    EXPECT_FLOAT_EQ(g.spec.nodes[6].lat, 43.732f);
    // Five drivable ways: 10, 11, 12, 14 and 15; the footway 13 is not counted.
    EXPECT_EQ(g.stats.drivable_ways, 5u);

    // (from, to) -> class, speed, toll, access
    std::map<std::pair<std::int64_t, std::int64_t>, std::tuple<int, int, bool, int>> got;
    // The map key is the edge's pair of OSM ids; a duplicate edge would overwrite an earlier one,
    // which the size check below would then catch.
    for (const auto& e : g.spec.edges) {
      EXPECT_EQ(e.country, 43);
      got[{g.spec.nodes[e.source].osm_id, g.spec.nodes[e.target].osm_id}] = {
          e.road_class, e.speed_limit_kmh, e.toll, e.access_class};
    }
    // Way 10 runs both ways, with 30 mph × 1.609 = 48.28, stored as 48 km/h. Way 11 has oneway=-1,
    // so only the reverse edges 2→4 and 5→2 exist. Way 12 gives only 3→6. Ways 14 and 15 keep both
    // directions, with different access values.
    const std::map<std::pair<std::int64_t, std::int64_t>, std::tuple<int, int, bool, int>> want = {
        {{1, 2}, {11, 48, false, 0}}, {{2, 1}, {11, 48, false, 0}}, {{2, 3}, {11, 48, false, 0}},
        {{3, 2}, {11, 48, false, 0}}, {{2, 4}, {4, 0, true, 0}},    {{5, 2}, {4, 0, true, 0}},
        {{3, 6}, {0, 130, false, 0}}, {{6, 8}, {12, 0, false, 1}},  {{8, 6}, {12, 0, false, 1}},
        {{8, 4}, {13, 0, false, 4}},  {{4, 8}, {13, 0, false, 4}},
    };
    EXPECT_EQ(got, want) << "zlib " << zlib;
    EXPECT_EQ(g.spec.edges.size(), want.size());
    // The first edge is expected to be 1→2, from 43.73°, 7.42° to 43.73°, 7.421°.
    const auto& e12 = g.spec.edges[0];
    EXPECT_NEAR(e12.length_m, vr::spatial::haversine_m(43.73, 7.42, 43.73, 7.421), 1e-3);
  }
}

TEST(OsmPbf, RestrictionsBecomePairsOrTriples) {
  // no_left_turn 10->11 at 2, no_u_turn on 10 at its inner node 2 (only the turns back), and
  // only_straight_on 11->10 at 2 (every other turn out of 2 after arriving on 11).
  const std::vector<std::array<std::int64_t, 3>> want = {
      {1, 2, 1}, {1, 2, 4}, {3, 2, 3}, {3, 2, 4}, {5, 2, 4}};
  // For both forms the pairs and the triples are gathered into one list, so each form must express
  // the same banned turns.
  for (auto form : {test_support::RestrictionForm::pairs, test_support::RestrictionForm::triples}) {
    const OsmGraph g = convert(Extract{}.bytes(), {.restrictions = form});
    std::vector<std::array<std::int64_t, 3>> got;
    const auto id = [&](std::uint32_t n) { return g.spec.nodes[n].osm_id; };
    // A pair holds the indices of the from edge and the to edge; the two edges must meet at a
    // node.
    for (const auto& [from, to] : g.spec.restriction_pairs) {
      const auto& a = g.spec.edges[from];
      const auto& b = g.spec.edges[to];
      EXPECT_EQ(a.target, b.source);
      got.push_back({id(a.source), id(a.target), id(b.target)});
    }
    // Triples carry OSM node ids directly.
    for (const auto& t : g.spec.restriction_triples)
      got.push_back({t.from_osm_id, t.via_osm_id, t.to_osm_id});
    // Sorting makes the comparison independent of the order in which the restrictions are emitted.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    // Relations 20 and 21 count as "no" restrictions and 22 as an "only" restriction. Relation 23
    // is counted as via-way and 24 as unmatched.
    EXPECT_EQ(g.stats.restrictions_no, 2u);
    EXPECT_EQ(g.stats.restrictions_only, 1u);
    EXPECT_EQ(g.stats.restrictions_via_way, 1u);
    EXPECT_EQ(g.stats.restrictions_unmatched, 1u);
  }
}

TEST(OsmPbf, MaxspeedValues) {
  // Miles per hour are converted and rounded (20 mph is 32.19, giving 32). Decimals are rounded
  // (7.5 gives 8), and 300 is capped at 255. Words, regional codes, lists, zero, empty text and
  // ".." all come out as 0 through `value_or`.
  const std::vector<std::pair<std::string, int>> cases = {
      {"50", 50},   {"50 km/h", 50}, {" 30 mph", 48}, {"20mph", 32},   {"7.5", 8},
      {"300", 255}, {"none", 0},     {"signals", 0},  {"DE:urban", 0}, {"50;30", 0},
      {"0", 0},     {"", 0},         {"..", 0},
  };
  for (const auto& [text, kmh] : cases)
    EXPECT_EQ(test_support::parse_maxspeed(text).value_or(0), kmh) << text;
}

TEST(OsmPbf, MalformedFilesFailWithAMessage) {
  // The header length goes only into the last byte of the four-byte prefix, which is enough for
  // these short headers; the body fields are passed unframed.
  const auto with_blob = [](const std::string& type, const std::string& body_fields) {
    Pb header;
    header.bytes(1, type).u(3, body_fields.size());
    const auto n = static_cast<char>(header.b.size());
    return std::string{0, 0, 0, n} + header.b + body_fields;
  };
  Extract unknown_feature;
  unknown_feature.features.push_back("HistoricalInformation");
  // One case is a raw block whose way uses key and value index 5, but the block has no string
  // table.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {unknown_feature.bytes(), "HistoricalInformation"},
      {with_blob("OSMData", Pb{}.u(2, 10).bytes(4, "xz").b), "compression"},
      {with_blob("OSMData", Pb{}.u(2, 10).bytes(3, "not zlib").b), "stated 10 bytes"},
      {with_blob(
           "OSMData",
           Pb{}.bytes(
                   1,
                   Pb{}.bytes(2, Pb{}.bytes(3, Pb{}.u(1, 1).packed(2, {5}).packed(3, {5}).b).b).b)
               .b),
       "string index 5"},
      {std::string("\xff\xff\xff\xff", 4), "does not fit"},
      {"", "no drivable ways"},
      {with_blob("OSMData", "\x0a\x7f"), "past the end"},
  };
  // Each case must throw `vr::util::Error` with the phrase somewhere in its chain; a successful
  // return counts as a failure.
  for (const auto& [bytes, message] : cases) {
    try {
      convert(bytes);
      ADD_FAILURE() << "accepted, expected " << message;
    } catch (const vr::util::Error& e) {
      EXPECT_NE(chain(e).find(message), std::string::npos) << chain(e);
    }
  }
}

TEST(OsmPbf, DamagedExtractsNeverCrash) {
  // Every truncation and every single-byte change of an uncompressed extract either converts or
  // fails with an error; the sanitizer build catches any read out of bounds.
  Extract x;
  // Uncompressed blobs let each changed byte reach the protobuf parser instead of failing the zlib
  // check.
  x.zlib = false;
  const std::string good = x.bytes();
  std::size_t failures = 0;
  const auto attempt = [&](const std::string& bytes) {
    try {
      convert(bytes);
    } catch (const vr::util::Error&) {
      ++failures;
    }
  };
  // Tries every prefix, from the empty file up to one byte short of the whole file.
  for (std::size_t len = 0; len < good.size(); ++len) attempt(good.substr(0, len));
  for (std::size_t i = 0; i < good.size(); ++i) {
    // At every position, flips the lowest bit, the highest bit and all bits, giving three damaged
    // copies per byte.
    for (unsigned char flip : {0x01, 0x80, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      attempt(bad);
    }
  }
  // At least some of the damaged copies must be rejected, so the test cannot pass by accepting
  // everything.
  EXPECT_GT(failures, 0u);
}

TEST(OsmPbf, MonacoExtractOpensAsGraphFile) {
  // The shared data directory lies beside the project.
  const std::filesystem::path pbf =
      std::filesystem::path(PATHORN_SOURCE_DIR) / "../shared/data/osm/monaco-20260710.osm.pbf";
  // Locally the test is skipped when the extract is missing; with `CI=true` it fails instead.
  if (!std::filesystem::exists(pbf)) {
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") FAIL() << "CI needs " << pbf;
    GTEST_SKIP() << "no OpenStreetMap extracts beside the project";
  }
  const OsmGraph g = test_support::osm_to_graph_file(pbf, {.version = 7, .country = 39});
  // Figures of the extract's own description: 1,226 drivable ways over 7,326 nodes, 83 km.
  EXPECT_EQ(g.stats.drivable_ways, 1226u);
  EXPECT_EQ(g.spec.nodes.size(), 7326u);
  EXPECT_EQ(g.stats.missing_refs, 0u);
  EXPECT_GT(g.spec.edges.size(), g.spec.nodes.size());
  EXPECT_GT(g.spec.restriction_pairs.size(), 10u);
  double km = 0.0;  // each road once: a one-way edge, or the lower-to-higher half of a pair
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> seen;
  for (const auto& e : g.spec.edges) {
    ASSERT_LT(e.source, g.spec.nodes.size());
    ASSERT_LT(e.target, g.spec.nodes.size());
    ASSERT_NE(e.source, e.target);
    ASSERT_GT(e.length_m, 0.0f);
    // The key ignores direction, so both halves of a two-way road share one entry.
    seen[{std::min(e.source, e.target), std::max(e.source, e.target)}] = 1;
  }
  for (const auto& e : g.spec.edges)
    if (seen.erase({std::min(e.source, e.target), std::max(e.source, e.target)}))
      km += e.length_m / 1000.0;
  EXPECT_NEAR(km, 83.0, 5.0);

  // Writes the spec as a graph file and opens it through `MappedGraph`, checking that the counts
  // survive the round trip.
  test_support::TempDir dir;
  const auto path = dir.path() / "monaco.bin";
  test_support::write_graph_file(path, g.spec);
  const auto graph = vr::graph::MappedGraph::open(path.string());
  EXPECT_EQ(graph.node_count(), g.spec.nodes.size());
  EXPECT_EQ(graph.edge_count(), g.spec.edges.size());
  EXPECT_EQ(graph.restriction_pairs.size(), g.spec.restriction_pairs.size());
  // The country option given to the converter reads back from the file as the code "MC".
  EXPECT_EQ(graph.edge(0).country_code, "MC");
  std::uint32_t routable = 0;
  for (std::uint32_t v = 0; v < graph.node_count(); ++v) routable += graph.is_routable_node(v);
  EXPECT_GT(routable, graph.node_count() / 2);
}

}  // namespace
