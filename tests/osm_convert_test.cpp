// OpenStreetMap conversion: a small extract written by code (libosmium's PBF writer, compressed
// and plain encodings), damaged copies of it, and the Monaco extract of the repository, converted
// into graph files and loaded into the database; the database's network must price routes like
// the graph file's.

#include "osm_convert.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <osmium/builder/osm_object_builder.hpp>
#include <osmium/io/bzip2_compression.hpp>
#include <osmium/io/pbf_output.hpp>
#include <osmium/io/writer.hpp>
#include <osmium/io/xml_output.hpp>
#include <osmium/memory/buffer.hpp>
#include <queue>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "database.h"
#include "graph.h"
#include "profile.h"
#include "spatial.h"
#include "support/graph_writer.h"
#include "support/pg_test_db.h"
#include "support/process.h"
#include "util/error.h"

namespace {

namespace vr = velorin_routing;
namespace ts = test_support;
namespace oc = osm_convert;
using oc::OsmNetwork;

const std::filesystem::path kMonaco =
    std::filesystem::path(PATHORN_SOURCE_DIR) / "data/osm/monaco-20260710.osm.pbf";

using Tags = std::vector<std::pair<std::string, std::string>>;

struct Node {
  std::int64_t id;
  double lat, lon;
  Tags tags = {};
};
struct Way {
  std::int64_t id;
  std::vector<std::int64_t> refs;
  Tags tags;
};
struct Member {
  osmium::item_type type;
  std::int64_t ref;
  std::string role;
};
struct Relation {
  std::int64_t id;
  std::vector<Member> members;
  Tags tags;
};

// A turn restriction from way `from` over the node or way `via` to way `to`, tagged `key`=`value`.
Relation restriction(std::int64_t id, std::int64_t from, osmium::item_type via_type,
                     std::int64_t via, std::int64_t to, const std::string& value,
                     const std::string& key = "restriction") {
  return {id,
          {{osmium::item_type::way, from, "from"},
           {via_type, via, "via"},
           {osmium::item_type::way, to, "to"}},
          {{"type", "restriction"}, {key, value}}};
}

void add_tags(osmium::builder::Builder& parent, const Tags& tags) {
  osmium::builder::TagListBuilder t{parent};
  for (const auto& [k, v] : tags) t.add_tag(k, v);
}

// Nodes 1-6 and 8 lie on drivable ways; node 7 only on a footway, nodes 30-36 carry addresses and
// a charging station.
//   W10 residential 1-2-3, two-way, "30 mph", asphalt   W11 primary 4-2-5, oneway=-1, toll
//   W12 motorway 3-6 (one-way by class), 130            W13 footway 6-7
//   W14 service 6-8, access=no but motor_vehicle=destination
//   W15 living_street 8-4, access=private                W16 service 5-3, access=no
// Elevations: node 1 at 12.3 m, node 2 at "15 m", node 3 at -2 m (the file cannot hold it).
struct Extract {
  std::vector<Node> nodes = {
      {1, 43.73, 7.42, {{"ele", "12.3"}}},
      {2, 43.73, 7.421, {{"ele", "15 m"}}},
      {3, 43.73, 7.422, {{"ele", "-2"}}},
      {4, 43.731, 7.421},
      {5, 43.729, 7.421},
      {6, 43.731, 7.422},
      {7, 43.74, 7.43},
      {8, 43.732, 7.423},
      {30,
       43.735,
       7.425,
       {{"addr:street", "Rue\tA\\B"},
        {"addr:housenumber", "5"},
        {"shop", "bakery"},
        {"brand", "Pain"}}},
      {31, 43.736, 7.426, {{"place", "town"}, {"name", "Testville"}}},
      {32, 43.737, 7.427, {{"addr:city", "Xville"}, {"name", "\xff bad"}}},
      {33, 43.7380, 7.4280},
      {34, 43.7382, 7.4280},
      {35, 43.7382, 7.4284},
      {36,
       43.739,
       7.429,
       {{"amenity", "charging_station"},
        {"operator", "Op"},
        {"socket:type2", "2"},
        {"socket:type2:output", "22 kW"},
        {"socket:type2_combo", "1"},
        {"socket:type2_combo:output", "150 kW"},
        {"socket:chademo", "no"}}},
  };
  std::vector<Way> ways = {
      {10, {1, 2, 3}, {{"highway", "residential"}, {"maxspeed", "30 mph"}, {"surface", "asphalt"}}},
      {11, {4, 2, 5}, {{"highway", "primary"}, {"oneway", "-1"}, {"toll", "yes"}}},
      {12, {3, 6}, {{"highway", "motorway"}, {"maxspeed", "130"}}},
      {13, {6, 7}, {{"highway", "footway"}}},
      {14, {6, 8}, {{"highway", "service"}, {"access", "no"}, {"motor_vehicle", "destination"}}},
      {15, {8, 4}, {{"highway", "living_street"}, {"access", "private"}}},
      {16, {5, 3}, {{"highway", "service"}, {"access", "no"}}},
      {40, {33, 34, 35, 33}, {{"building", "yes"}, {"addr:housenumber", "7"}}},
      {41,
       {33, 34, 35, 33},
       {{"amenity", "charging_station"},
        {"maxpower", "11"},
        {"socket:type2", "yes"},
        {"network", "Net"}}},
  };
  std::vector<Relation> relations = {
      restriction(20, 10, osmium::item_type::node, 2, 11, "no_left_turn"),
      restriction(21, 10, osmium::item_type::node, 2, 10, "no_u_turn"),
      restriction(22, 11, osmium::item_type::node, 2, 10, "only_straight_on"),
      restriction(23, 10, osmium::item_type::way, 11, 12, "no_left_turn"),
      restriction(24, 10, osmium::item_type::node, 99, 11, "no_right_turn"),
      restriction(25, 10, osmium::item_type::node, 2, 11, "no_left_turn", "restriction:hgv"),
  };

  // `format` is libosmium's output format text, e.g. "pbf",
  // "pbf,pbf_compression=none,pbf_dense_nodes=false" or "osm.bz2" (XML, compressed).
  std::string bytes(const std::string& format = "pbf") const {
    osmium::memory::Buffer buffer{1 << 16, osmium::memory::Buffer::auto_grow::yes};
    for (const Node& n : nodes) {
      {
        osmium::builder::NodeBuilder b{buffer};
        b.set_id(n.id).set_location(osmium::Location{n.lon, n.lat});
        add_tags(b, n.tags);
      }
      buffer.commit();
    }
    for (const Way& w : ways) {
      {
        osmium::builder::WayBuilder b{buffer};
        b.set_id(w.id);
        add_tags(b, w.tags);
        osmium::builder::WayNodeListBuilder refs{b};
        for (auto r : w.refs) refs.add_node_ref(r);
      }
      buffer.commit();
    }
    for (const Relation& r : relations) {
      {
        osmium::builder::RelationBuilder b{buffer};
        b.set_id(r.id);
        add_tags(b, r.tags);
        osmium::builder::RelationMemberListBuilder members{b};
        for (const Member& m : r.members) members.add_member(m.type, m.ref, m.role);
      }
      buffer.commit();
    }
    ts::TempDir dir;
    const std::string path = (dir.path() / "x.osm.pbf").string();
    osmium::io::Writer writer{osmium::io::File{path, format}, osmium::io::overwrite::allow};
    writer(std::move(buffer));
    writer.close();
    return ts::read_file(path);
  }
};

OsmNetwork convert(const std::string& bytes, oc::OsmConvertOptions options = {}) {
  return oc::read_osm_network({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()},
                              options);
}

std::string chain(const vr::util::Error& e) {
  std::string out;
  for (const auto& m : e.chain()) out += m + " / ";
  return out;
}

TEST(OsmConvert, DrivableWaysWithDirectionsAndAttributes) {
  for (const std::string format : {"pbf", "pbf,pbf_compression=none,pbf_dense_nodes=false"}) {
    SCOPED_TRACE(format);
    const OsmNetwork net = convert(Extract{}.bytes(format), {.country = 43});
    const ts::GraphSpec g = oc::to_graph_spec(net, {.version = 7});
    std::vector<std::int64_t> ids;
    for (const auto& n : g.nodes) ids.push_back(n.osm_id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 8}));
    EXPECT_FLOAT_EQ(g.nodes[6].lat, 43.732f);
    EXPECT_EQ(net.stats.drivable_ways, 6u);
    EXPECT_EQ(net.stats.missing_refs, 0u);

    // (from, to) -> class, speed, toll, access
    std::map<std::pair<std::int64_t, std::int64_t>, std::tuple<int, int, bool, int>> got;
    for (const auto& e : g.edges) {
      EXPECT_EQ(e.country, 43);
      got[{g.nodes[e.source].osm_id, g.nodes[e.target].osm_id}] = {e.road_class, e.speed_limit_kmh,
                                                                   e.toll, e.access_class};
    }
    const std::map<std::pair<std::int64_t, std::int64_t>, std::tuple<int, int, bool, int>> want = {
        {{1, 2}, {11, 48, false, 0}}, {{2, 1}, {11, 48, false, 0}}, {{2, 3}, {11, 48, false, 0}},
        {{3, 2}, {11, 48, false, 0}}, {{2, 4}, {4, 0, true, 0}},    {{5, 2}, {4, 0, true, 0}},
        {{3, 6}, {0, 130, false, 0}}, {{6, 8}, {12, 0, false, 1}},  {{8, 6}, {12, 0, false, 1}},
        {{8, 4}, {13, 0, false, 4}},  {{4, 8}, {13, 0, false, 4}},  {{5, 3}, {12, 0, false, 7}},
        {{3, 5}, {12, 0, false, 7}},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(g.edges.size(), want.size());

    // Lengths in the graph file's decimetres; elevations where both ends are tagged.
    const auto& e12 = net.edges[0];
    ASSERT_EQ(net.nodes[e12.source].osm_id, 1);
    EXPECT_EQ(e12.way_id, 10);
    EXPECT_EQ(e12.surface, "asphalt");
    const float length = static_cast<float>(vr::spatial::haversine_m(43.73, 7.42, 43.73, 7.421));
    EXPECT_EQ(e12.length_m, std::round(length * 10.0f) / 10.0f);
    EXPECT_EQ(e12.elevations_m, (std::pair{12.3f, 15.0f}));
    EXPECT_EQ(g.edges[0].elevations_m, e12.elevations_m);
    EXPECT_FALSE(net.edges[2].elevations_m);  // 2 -> 3, node 3 below sea level
  }
}

TEST(OsmConvert, RestrictionsBecomePairsTriplesOrNothing) {
  // no_left_turn 10->11 at 2, no_u_turn on 10 at its inner node 2 (only the turns back), and
  // only_straight_on 11->10 at 2 (every other turn out of 2 after arriving on 11).
  const std::vector<std::array<std::int64_t, 3>> want = {
      {1, 2, 1}, {1, 2, 4}, {3, 2, 3}, {3, 2, 4}, {5, 2, 4}};
  const OsmNetwork net = convert(Extract{}.bytes());
  EXPECT_EQ(net.stats.restrictions_no, 2u);
  EXPECT_EQ(net.stats.restrictions_only, 1u);
  EXPECT_EQ(net.stats.restrictions_via_way, 1u);
  EXPECT_EQ(net.stats.restrictions_unmatched, 1u);
  for (auto form : {oc::RestrictionForm::pairs, oc::RestrictionForm::triples}) {
    const ts::GraphSpec g = oc::to_graph_spec(net, {.restrictions = form});
    std::vector<std::array<std::int64_t, 3>> got;
    const auto id = [&](std::uint32_t n) { return g.nodes[n].osm_id; };
    for (const auto& [from, to] : g.restriction_pairs) {
      const auto& a = g.edges[from];
      const auto& b = g.edges[to];
      EXPECT_EQ(a.target, b.source);
      got.push_back({id(a.source), id(a.target), id(b.target)});
    }
    for (const auto& t : g.restriction_triples)
      got.push_back({t.from_osm_id, t.via_osm_id, t.to_osm_id});
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
  const ts::GraphSpec none = oc::to_graph_spec(net, {.restrictions = oc::RestrictionForm::none});
  EXPECT_TRUE(none.restriction_pairs.empty());
  EXPECT_TRUE(none.restriction_triples.empty());
}

TEST(OsmConvert, MaxspeedAndPowerValues) {
  const std::vector<std::pair<std::string, int>> speeds = {
      {"50", 50},   {"50 km/h", 50}, {" 30 mph", 48}, {"20mph", 32},   {"7.5", 8},
      {"300", 255}, {"none", 0},     {"signals", 0},  {"DE:urban", 0}, {"50;30", 0},
      {"0", 0},     {"", 0},         {"..", 0},
  };
  for (const auto& [text, kmh] : speeds)
    EXPECT_EQ(oc::parse_maxspeed(text).value_or(0), kmh) << text;
  const std::vector<std::pair<std::string, float>> powers = {
      {"22", 22.0f},        {"22 kW", 22.0f},    {"22kW", 22.0f},
      {"150000 W", 150.0f}, {"0.35 MW", 350.0f}, {"11 kW;22 kW", 22.0f},
      {"3.7;x", 3.7f},      {"yes", 0.0f},       {"22 kVA", 0.0f},
      {"", 0.0f},           {"0", 0.0f},
  };
  for (const auto& [text, kw] : powers)
    EXPECT_EQ(oc::parse_power_kw(text).value_or(0.0f), kw) << text;
}

TEST(OsmConvert, AddressPointsAndChargingStations) {
  const OsmNetwork net = convert(Extract{}.bytes());
  ASSERT_EQ(net.addresses.size(), 4u);
  const oc::AddressPoint& shop = net.addresses[0];
  EXPECT_EQ(shop.street, "Rue\tA\\B");
  EXPECT_EQ(shop.housenumber, "5");
  EXPECT_EQ(shop.category, "bakery");
  EXPECT_EQ(shop.brand, "Pain");
  EXPECT_EQ(net.addresses[1].name, "Testville");
  EXPECT_EQ(net.addresses[1].category, "town");
  EXPECT_EQ(net.addresses[2].name, std::nullopt);  // not UTF-8: left out, not stored broken
  EXPECT_EQ(net.addresses[2].city, "Xville");
  // The building: the mean of its three corners, the closing node counted once.
  const oc::AddressPoint& building = net.addresses[3];
  EXPECT_EQ(building.housenumber, "7");
  EXPECT_NEAR(building.lat, (43.7380 + 43.7382 + 43.7382) / 3, 1e-7);
  EXPECT_NEAR(building.lon, (7.4280 + 7.4280 + 7.4284) / 3, 1e-7);

  ASSERT_EQ(net.charging_stations.size(), 2u);
  const oc::ChargingPoint& area = net.charging_stations[0];
  EXPECT_EQ(area.id, -41);
  EXPECT_EQ(area.source, "osm:way/41");
  EXPECT_EQ(area.power_kw, 11.0f);
  EXPECT_EQ(area.plug_types, "Type2");
  EXPECT_EQ(area.network, "Net");
  EXPECT_FALSE(area.fast_ac);
  EXPECT_FALSE(area.fast_dc);
  const oc::ChargingPoint& node = net.charging_stations[1];
  EXPECT_EQ(node.id, 36);
  EXPECT_EQ(node.source, "osm:node/36");
  EXPECT_EQ(node.power_kw, 150.0f);
  EXPECT_EQ(node.plug_types, "Type2,CCS");  // CHAdeMO tagged "no"
  EXPECT_EQ(node.operator_name, "Op");
  EXPECT_TRUE(node.fast_ac);
  EXPECT_TRUE(node.fast_dc);
}

TEST(OsmConvert, MalformedFilesFailWithAMessage) {
  Extract footpaths;
  footpaths.ways = {{13, {6, 7}, {{"highway", "footway"}}}};
  footpaths.relations.clear();
  const std::string good = Extract{}.bytes();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {footpaths.bytes(), "no drivable ways"},
      {"", "Not an OpenStreetMap PBF file"},
      {std::string("\xff\xff\xff\xff", 4), "Not an OpenStreetMap PBF file"},
      {good.substr(0, good.size() / 2), ""},
      {std::string("\0\0\0\x02\x0a\x7f", 6), ""},
  };
  for (const auto& [bytes, message] : cases) {
    try {
      convert(bytes);
      ADD_FAILURE() << "accepted, expected " << message;
    } catch (const vr::util::Error& e) {
      EXPECT_NE(chain(e).find(message), std::string::npos) << chain(e);
    }
  }
  try {
    oc::read_osm_network_file("/nonexistent/x.osm.pbf", {});
    ADD_FAILURE() << "accepted a missing file";
  } catch (const vr::util::Error& e) {
    EXPECT_EQ(chain(e),
              "Converting /nonexistent/x.osm.pbf / Cannot open /nonexistent/x.osm.pbf / No such "
              "file or directory / ");
  }
}

TEST(OsmConvert, DamagedExtractsNeverCrash) {
  // Every truncation and single-byte changes all over an uncompressed extract either convert or
  // fail with an error; the sanitizer build catches any read out of bounds.
  const std::string good = Extract{}.bytes("pbf,pbf_compression=none");
  std::size_t failures = 0;
  const auto attempt = [&](const std::string& bytes) {
    try {
      convert(bytes);
    } catch (const vr::util::Error&) {
      ++failures;
    }
  };
  for (std::size_t len = 0; len < good.size(); len += 7) attempt(good.substr(0, len));
  for (std::size_t i = 0; i < good.size(); i += 3) {
    for (unsigned char flip : {0x01, 0x80, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      attempt(bad);
    }
  }
  EXPECT_GT(failures, 0u);
}

TEST(OsmConvert, MonacoExtractOpensAsGraphFile) {
  const OsmNetwork net = oc::read_osm_network_file(kMonaco, {.country = 39});
  const ts::GraphSpec g = oc::to_graph_spec(net, {.version = 7});
  // Figures of the extract's own description: 1,226 drivable ways over 7,326 nodes, 83 km,
  // 11 charging stations.
  EXPECT_EQ(net.stats.drivable_ways, 1226u);
  EXPECT_EQ(g.nodes.size(), 7326u);
  EXPECT_EQ(net.stats.missing_refs, 0u);
  EXPECT_EQ(net.charging_stations.size(), 11u);
  EXPECT_GT(net.addresses.size(), 302u);
  EXPECT_GT(g.edges.size(), g.nodes.size());
  EXPECT_GT(g.restriction_pairs.size(), 10u);
  double km = 0.0;  // each road once: a one-way edge, or the lower-to-higher half of a pair
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> seen;
  for (const auto& e : g.edges) {
    ASSERT_LT(e.source, g.nodes.size());
    ASSERT_LT(e.target, g.nodes.size());
    ASSERT_NE(e.source, e.target);
    ASSERT_GT(e.length_m, 0.0f);
    seen[{std::min(e.source, e.target), std::max(e.source, e.target)}] = 1;
  }
  for (const auto& e : g.edges)
    if (seen.erase({std::min(e.source, e.target), std::max(e.source, e.target)}))
      km += e.length_m / 1000.0;
  EXPECT_NEAR(km, 83.0, 5.0);

  ts::TempDir dir;
  const auto path = dir.path() / "monaco.bin";
  ts::write_graph_file(path, g);
  const auto graph = vr::graph::MappedGraph::open(path.string());
  EXPECT_EQ(graph.node_count(), g.nodes.size());
  EXPECT_EQ(graph.edge_count(), g.edges.size());
  EXPECT_EQ(graph.restriction_pairs.size(), g.restriction_pairs.size());
  EXPECT_EQ(graph.edge(0).country_code, "MC");
  std::uint32_t routable = 0;
  for (std::uint32_t v = 0; v < graph.node_count(); ++v) routable += graph.is_routable_node(v);
  EXPECT_GT(routable, graph.node_count() / 2);
}

// ---- output files ----

std::set<std::string> file_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(dir))
    names.insert(f.path().filename().string());
  return names;
}

// Every output replaces its file whole: a write that fails (here under a file size limit: of zero
// bytes with SIGXFSZ ignored, or of one block, smaller than the output, with SIGXFSZ as the shell
// leaves it) leaves the previous file as it was, also one written in place (a second hard link),
// and says why; a write that succeeds leaves no temporary file behind.
TEST(OsmConvert, FailedWriteLeavesThePreviousFile) {
  ts::TempDir dir;
  const std::string convert = PATHORN_CONVERT_BIN;
  const std::string writer = (std::filesystem::path(PATHORN_TOOLS_DIR) / "graph-writer").string();
  dir.write("x.osm.pbf", Extract{}.bytes());
  dir.write("g.txt", "node 1 43.73 7.42\nnode 2 43.73 7.421\nroad 1 2\n");
  const std::string zero = "trap '' XFSZ; ulimit -f 0";
  const std::string one_block = "ulimit -f 1";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string output;
    std::string error;
    std::string limit;
    bool linked = false;  // the output has a second name
  };
  const Case cases[] = {
      {convert,
       {"x.osm.pbf", "--graph", "out.bin"},
       "out.bin",
       "Error: Cannot write out.bin",
       zero},
      {convert, {"x.osm.pbf", "--sql", "out.sql"}, "out.sql", "Error: Cannot write out.sql", zero},
      {convert,
       {"x.osm.pbf", "--sql", "out.sql"},
       "out.sql",
       "Error: Cannot write out.sql",
       one_block},
      {convert,
       {"x.osm.pbf", "--sql", "out.sql"},
       "out.sql",
       "Error: Cannot write out.sql",
       one_block,
       true},
      {writer, {"g.txt", "out.bin"}, "out.bin", "graph-writer: Error: Cannot write out.bin", zero},
  };
  const std::string previous = "previous contents\n";
  ts::RunOptions in_dir;
  in_dir.cwd = dir.path();
  const auto files = [&] { return file_names(dir.path()); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + ", " + c.limit + (c.linked ? ", linked" : ""));
    const auto out = dir.write(c.output, previous);
    const std::filesystem::path link = dir.path() / ("linked-" + c.output);
    if (c.linked) std::filesystem::create_hard_link(out, link);
    const std::set<std::string> before = files();
    std::vector<std::string> limited = {"-c", c.limit + "; exec \"$@\"", "sh", c.program};
    limited.insert(limited.end(), c.args.begin(), c.args.end());
    const ts::ProcessResult failed = ts::run_process("/bin/sh", limited, in_dir);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find(c.error + "\n\nCaused by:\n    File too large\n"), std::string::npos)
        << failed.err;
    EXPECT_EQ(ts::read_file(out), previous);
    EXPECT_EQ(files(), before);

    const ts::ProcessResult written = ts::run_process(c.program, c.args, in_dir);
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_NE(ts::read_file(out), previous);
    EXPECT_EQ(files(), before);
    if (c.linked) std::filesystem::remove(link);
  }
}

// The converter and the graph writer as programs, with an extract and a graph text to read in a
// scratch directory.
struct ToolRun {
  ts::TempDir dir;
  std::string convert = PATHORN_CONVERT_BIN;
  std::string writer = (std::filesystem::path(PATHORN_TOOLS_DIR) / "graph-writer").string();
  ts::RunOptions in_dir;
  ToolRun() {
    dir.write("x.osm.pbf", Extract{}.bytes());
    dir.write("g.txt", "node 1 43.73 7.42\nnode 2 43.73 7.421\nroad 1 2\n");
    in_dir.cwd = dir.path();
  }
};

// A target that cannot be written is named as the user gave it, with the system's reason: a file
// that exists in a directory taking no new files is written in place and says why it refuses,
// also behind a link.
TEST(OsmConvert, UnreplaceableTargetIsNamedAsGiven) {
  const ToolRun run;
  std::filesystem::create_symlink("/proc/version", run.dir.path() / "link.bin");
  // Only root may open /proc/version for writing, which then refuses the write.
  const std::string in_proc = ::geteuid() == 0 ? "\n\nCaused by:\n    Input/output error\n"
                                               : "\n\nCaused by:\n    Permission denied\n";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {run.convert,
       {"x.osm.pbf", "--graph", "/proc/version"},
       "Error: Cannot write /proc/version" + in_proc},
      {run.convert, {"x.osm.pbf", "--sql", "link.bin"}, "Error: Cannot write link.bin" + in_proc},
      {run.writer,
       {"g.txt", "./link.bin"},
       "graph-writer: Error: Cannot write ./link.bin" + in_proc},
      {run.convert,
       {"x.osm.pbf", "--graph", "missing/out.bin"},
       "Error: Cannot create missing/out.bin\n\nCaused by:\n    No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ts::ProcessResult r = ts::run_process(c.program, c.args, run.in_dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// Stations that OpenStreetMap marks as not for cars are left out and counted: the access keys read
// as a road's (the most specific known value decides), and stations for bicycles or scooters that
// name no cars. Every station here is a node 100 + its row; the area station 42 charges bicycles.
TEST(OsmConvert, StationsNotForCarsAreLeftOut) {
  struct Case {
    Tags tags;
    bool kept;
  };
  const Case cases[] = {
      {{}, true},
      {{{"bicycle", "no"}, {"capacity", "2"}}, true},
      {{{"bicycle", "yes"}, {"description", "E-Bikes"}}, false},
      {{{"scooter", "designated"}}, false},
      {{{"bicycle", "yes"}, {"access", "yes"}}, false},
      {{{"bicycle", "yes"}, {"motorcar", "yes"}}, true},
      {{{"scooter", "yes"}, {"motor_vehicle", "designated"}}, true},
      {{{"motorcar", "no"}}, false},
      {{{"motor_vehicle", "no"}}, false},
      {{{"car", "no"}}, false},
      {{{"motorcar", "no"}, {"motor_vehicle", "yes"}}, false},
      {{{"access", "private"}}, false},
      {{{"access", "no"}}, false},
      {{{"access", "private"}, {"motorcar", "yes"}}, true},
      {{{"access", "customers"}}, true},
      {{{"access", "permissive"}}, true},
      {{{"access", "destination"}}, true},
  };
  Extract extract;
  std::vector<std::int64_t> kept = {-41, 36};
  std::uint64_t left_out = 1;  // the area
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto id = static_cast<std::int64_t>(100 + i);
    Tags tags = cases[i].tags;
    tags.push_back({"amenity", "charging_station"});
    extract.nodes.push_back({id, 43.74, 7.43 + 0.001 * static_cast<double>(i), tags});
    if (cases[i].kept)
      kept.push_back(id);
    else
      ++left_out;
  }
  // A second copy of the e-bike charger counts once.
  extract.nodes.push_back(*std::find_if(extract.nodes.begin(), extract.nodes.end(),
                                        [](const Node& n) { return n.id == 102; }));
  extract.ways.push_back(
      {42, {33, 34, 35, 33}, {{"amenity", "charging_station"}, {"bicycle", "designated"}}});
  const std::string bytes = extract.bytes();

  const OsmNetwork net = convert(bytes);
  std::vector<std::int64_t> ids;
  for (const oc::ChargingPoint& c : net.charging_stations) ids.push_back(c.id);
  EXPECT_EQ(ids, kept);
  EXPECT_EQ(net.stats.stations_not_for_cars, left_out);

  // The summary counts what was left out only when there is any; the load script holds only the
  // stations kept.
  const ToolRun run;
  run.dir.write("stations.osm.pbf", bytes);
  for (const auto& [input, summary] :
       {std::pair{"x.osm.pbf", std::string("2 charging stations; ")},
        std::pair{"stations.osm.pbf",
                  fmt::format("{} charging stations ({} not for cars left out); ", kept.size(),
                              left_out)}}) {
    const ts::ProcessResult r =
        ts::run_process(run.convert, {input, "--sql", "out.sql"}, run.in_dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.substr(0, r.out.find('\n')).find(" address points, " + summary),
              std::string::npos)
        << r.out;
  }
  const std::string script = ts::read_file(run.dir.path() / "out.sql");
  const std::size_t block = script.find("COPY charging_stations");
  ASSERT_NE(block, std::string::npos);
  const std::string rows = script.substr(block, script.find("\\.", block) - block);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'),
            static_cast<std::ptrdiff_t>(kept.size()) + 1);
}

// An input that libosmium cannot read as PBF: one that does not begin as a PBF file is named as
// such, with how to make one; a PBF file cut short keeps libosmium's message.
TEST(OsmConvert, InputThatIsNoPbfFileIsNamed) {
  const ToolRun run;
  const std::string good = Extract{}.bytes();
  const std::size_t first_blob =
      4 + ((static_cast<unsigned char>(good[2]) << 8) | static_cast<unsigned char>(good[3]));
  const std::vector<unsigned char> graph_file =
      ts::build_graph_file(oc::to_graph_spec(convert(good), {})).bytes;
  const std::string not_pbf =
      "Not an OpenStreetMap PBF file\n    An extract in OpenStreetMap's XML form (.osm, .osm.bz2) "
      "becomes one with `osmium cat in.osm -o out.osm.pbf` (Debian package osmium-tool)\n";
  struct Case {
    std::string name, bytes, cause;
  };
  const Case cases[] = {
      {"x.osm", Extract{}.bytes("osm"), not_pbf},
      {"x.osm.bz2", Extract{}.bytes("osm.bz2"), not_pbf},
      {"notes.txt", "node 1 43.73 7.42\n", not_pbf},
      {"empty.osm.pbf", "", not_pbf},
      {"graph.bin", std::string(graph_file.begin(), graph_file.end()), not_pbf},
      {"cut.osm.pbf", good.substr(0, first_blob + 10), "PBF error: unexpected EOF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run.dir.write(c.name, c.bytes);
    const ts::ProcessResult r =
        ts::run_process(run.convert, {c.name, "--graph", "out.bin"}, run.in_dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Converting " + c.name + "\n\nCaused by:\n    " + c.cause);
  }
}

// A summary that does not arrive (a full device, a closed standard output) fails the run, the files
// being written all the same; a graph text from a closed standard input is no empty graph.
TEST(OsmConvert, UnwritableSummaryAndUnreadableInputFailTheRun) {
  const ToolRun run;
  const std::string& convert = run.convert;
  const std::string& writer = run.writer;
  const std::string unwritten = "Error: Failed to write to standard output\n\nCaused by:\n    ";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string redirection;
    std::string err;
    bool written;
  };
  const Case cases[] = {
      {convert,
       {"x.osm.pbf", "--graph", "out.bin"},
       "> /dev/full",
       unwritten + "No space left on device\n",
       true},
      {convert,
       {"x.osm.pbf", "--sql", "out.sql"},
       ">&-",
       unwritten + "Bad file descriptor\n",
       true},
      {writer,
       {"g.txt", "out.bin"},
       "> /dev/full",
       "graph-writer: " + unwritten + "No space left on device\n",
       true},
      {writer,
       {"-", "out.bin"},
       "<&-",
       "graph-writer: Error: Failed to read standard input\n\nCaused by:\n    Bad file "
       "descriptor\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.redirection);
    const std::filesystem::path output = run.dir.path() / c.args.back();
    std::filesystem::remove(output);
    const ts::ProcessResult r = ts::run_redirected(c.program, c.args, c.redirection, run.in_dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(std::filesystem::exists(output), c.written);
  }
}

// "-" sends one output to standard output, alone, and the counts to standard error; both outputs
// cannot go there.
TEST(OsmConvert, DashWritesAnOutputToStandardOutput) {
  const ToolRun run;
  const ts::ProcessResult files = ts::run_process(
      run.convert, {"x.osm.pbf", "--graph", "out.bin", "--sql", "out.sql"}, run.in_dir);
  ASSERT_EQ(files.status, 0) << files.err;
  for (const std::string output : {"--graph", "--sql"}) {
    SCOPED_TRACE(output);
    const std::string file = output == "--graph" ? "out.bin" : "out.sql";
    const ts::ProcessResult r =
        ts::run_process(run.convert, {"x.osm.pbf", output, "-"}, run.in_dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ts::read_file(run.dir.path() / file));
    EXPECT_TRUE(r.err.starts_with("x.osm.pbf: ")) << r.err;
    EXPECT_NE(r.err.find("\n-: "), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(run.dir.path() / "-"));
  }
  const ts::ProcessResult both =
      ts::run_process(run.convert, {"x.osm.pbf", "--graph", "-", "--sql", "-"}, run.in_dir);
  EXPECT_EQ(both.status, 2);
  EXPECT_TRUE(both.err.starts_with(
      "osm-convert: only one of --graph and --sql can go to standard output (-)\nusage: "))
      << both.err;
}

// An output that is the extract being read, or the other output, by whatever name, link or
// standard output leads to it, is refused as a usage error before anything is read or written.
TEST(OsmConvert, OutputThatIsTheInputOrTheOtherOutputIsRefused) {
  const ToolRun run;
  const std::string extract = ts::read_file(run.dir.path() / "x.osm.pbf");
  std::filesystem::create_hard_link(run.dir.path() / "x.osm.pbf", run.dir.path() / "hard.pbf");
  std::filesystem::create_symlink("x.osm.pbf", run.dir.path() / "soft.pbf");
  run.dir.write("out.bin", "previous graph\n");
  std::filesystem::create_symlink("out.bin", run.dir.path() / "to-out.bin");
  const std::string input = "it is the input file x.osm.pbf\n";
  struct Case {
    std::vector<std::string> args;  // after the extract
    std::string err;                // after "osm-convert: refusing to write the "
    std::string redirection = "";
  };
  const Case cases[] = {
      {{"--sql", "x.osm.pbf"}, "SQL to x.osm.pbf: " + input},
      {{"--graph", "./x.osm.pbf"}, "graph to ./x.osm.pbf: " + input},
      {{"--sql", "hard.pbf"}, "SQL to hard.pbf: " + input},
      {{"--graph", "soft.pbf"}, "graph to soft.pbf: " + input},
      {{"--graph", "out.bin", "--sql", "to-out.bin"},
       "SQL to to-out.bin: it is the graph file out.bin\n"},
      {{"--graph", "new.bin", "--sql", "./new.bin"},
       "SQL to ./new.bin: it is the graph file new.bin\n"},
      {{"--graph", "/dev/stdout", "--sql", "-"}, "SQL to -: it is the graph file /dev/stdout\n"},
      {{"--graph", "out.bin", "--sql", "-"},
       "SQL to -: it is the graph file out.bin\n",
       ">> out.bin"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"x.osm.pbf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back() + " " + c.redirection);
    const auto before = ts::directory_contents(run.dir.path());
    const ts::ProcessResult r = ts::run_redirected(run.convert, args, c.redirection, run.in_dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("osm-convert: refusing to write the " + c.err + "usage: "))
        << r.err;
    EXPECT_EQ(ts::directory_contents(run.dir.path()), before);
  }
  EXPECT_EQ(ts::read_file(run.dir.path() / "x.osm.pbf"), extract);
}

// An output sent to one of standard input, output or error that the run was started without
// fails as the closed descriptor does; /dev/null is still written then.
TEST(OsmConvert, OutputForAClosedStandardDescriptorFails) {
  const ToolRun run;
  struct Case {
    std::vector<std::string> args;  // after the extract
    std::string redirection;
    int status;
    std::string err;
  };
  const std::string bad = "\n\nCaused by:\n    Bad file descriptor\n";
  const Case cases[] = {
      {{"--sql", "/dev/stderr"}, "2>&-", 1, ""},
      {{"--graph", "/dev/stdin"}, "<&-", 1, "Error: Cannot write /dev/stdin" + bad},
      {{"--sql", "/dev/null"}, "2>&-", 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"x.osm.pbf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back() + " " + c.redirection);
    const ts::ProcessResult r = ts::run_redirected(run.convert, args, c.redirection, run.in_dir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // The summary names each output written.
    EXPECT_EQ(r.out.find("\n" + c.args.back() + ": ") != std::string::npos, c.status == 0) << r.out;
  }
}

// -h or --help anywhere an option may stand prints the usage and every option to standard output
// and converts nothing.
TEST(OsmConvert, HelpPrintsTheUsageAndConvertsNothing) {
  const ToolRun run;
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"x.osm.pbf", "--sql", "o.sql", "-h"}};
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.back() + " of " + std::to_string(args.size()));
    const ts::ProcessResult p = ts::run_process(run.convert, args, run.in_dir);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_TRUE(p.out.starts_with("usage: osm-convert INPUT.osm.pbf [--graph OUTPUT.bin] "))
        << p.out;
    for (const std::string option : {"  --graph ", "  --sql ", "  --version ", "  --country ",
                                     "  --restrictions ", "  -h, --help "}) {
      EXPECT_NE(p.out.find("\n" + option), std::string::npos) << option;
    }
    EXPECT_FALSE(std::filesystem::exists(run.dir.path() / "o.sql"));
  }
}

// Words from the command line show in printable form in messages and in the summary.
TEST(OsmConvert, OutsideWordsArePrintable) {
  const ToolRun run;
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // a part of the output, or of the error when the run failed
    int status;
  };
  const Case cases[] = {
      {{"x.osm.pbf", "--country", "\x1b]0;x\a", "--sql", "o.sql"},
       "osm-convert: unknown country code \"" + r + "]0;x" + r + "\"",
       2},
      {{"x.osm.pbf", "--sql", "o.sql", "--\x1b[2J"},
       "osm-convert: unexpected argument \"--" + r + "[2J\"",
       2},
      {{"x.osm.pbf", "--sql", "o\x1b[2J\u202e.sql"},
       "o" + r + "[2J" + r + ".sql: database load script; ",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const ts::ProcessResult p = ts::run_process(run.convert, c.args, run.in_dir);
    EXPECT_EQ(p.status, c.status);
    const std::string& text = c.status == 0 ? p.out : p.err;
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
  }
}

// How a run ended that a signal reached while it wrote an output.
struct Interrupted {
  bool caught = false;  // the signal came while the temporary file existed
  int status = -1;      // as run_process reports it
};

// Runs `command` in `dir`; once the temporary file for `output` appears there, stops the run,
// sends `signal` if the file is still there, and lets the run go on. A run that renamed the file
// before it was stopped is not caught (the caller runs it again). `ignored`: the run starts with
// the signal ignored, as under nohup.
Interrupted stop_while_writing(const std::filesystem::path& dir,
                               const std::vector<std::string>& command, const std::string& output,
                               int signal, bool ignored) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  int alive[2];  // the child's end closes when it ends
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0 ||
      ::pipe2(alive, O_CLOEXEC) != 0) {
    throw std::runtime_error("inotify or pipe failed");
  }
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::fcntl(alive[1], F_SETFD, 0);
    ::signal(signal, ignored ? SIG_IGN : SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(alive[1]);
  const std::string prefix = "." + output + ".";
  std::string temporary;
  while (temporary.empty()) {
    pollfd fds[2] = {{watch, POLLIN, 0}, {alive[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) break;
    if ((fds[0].revents & POLLIN) == 0) break;  // the run ended without a temporary file
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string name = event->len ? event->name : "";
      if (name.starts_with(prefix) && name.ends_with(".tmp")) temporary = name;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  Interrupted result;
  int status = 0;
  if (!temporary.empty()) {
    ::kill(pid, SIGSTOP);
    ::waitpid(pid, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
      result.caught = std::filesystem::exists(dir / temporary);
      if (result.caught) ::kill(pid, signal);
      ::kill(pid, SIGCONT);
      ::waitpid(pid, &status, 0);
    }
  } else {
    ::waitpid(pid, &status, 0);
  }
  ::close(watch);
  ::close(alive[0]);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A conversion stopped from outside (a hang-up, Ctrl-C, `kill`) while it writes an output removes
// its temporary file and ends as killed by that signal; the previous file stays. A signal the run
// was started to ignore changes nothing.
TEST(OsmConvert, StopSignalRemovesTheTemporaryFile) {
  ts::TempDir dir;
  const std::string convert = PATHORN_CONVERT_BIN;
  struct Case {
    int signal;
    std::string option;
    std::string output;
    bool ignored = false;
  };
  const Case cases[] = {
      {SIGTERM, "--sql", "out.sql"},      {SIGINT, "--sql", "out.sql"},
      {SIGHUP, "--sql", "out.sql"},       {SIGTERM, "--graph", "out.bin"},
      {SIGHUP, "--sql", "out.sql", true},
  };
  const std::string previous = "previous contents\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} {}{}", ::strsignal(c.signal), c.option, c.ignored ? ", ignored" : ""));
    const auto out = dir.write(c.output, previous);
    const std::set<std::string> before = file_names(dir.path());
    Interrupted r;
    for (int attempt = 0; attempt < 20 && !r.caught; ++attempt) {
      dir.write(c.output, previous);
      r = stop_while_writing(dir.path(), {convert, kMonaco.string(), c.option, c.output}, c.output,
                             c.signal, c.ignored);
    }
    ASSERT_TRUE(r.caught) << "the run never stopped while writing";
    EXPECT_EQ(r.status, c.ignored ? 0 : 128 + c.signal);
    EXPECT_EQ(ts::read_file(out) == previous, !c.ignored);
    EXPECT_EQ(file_names(dir.path()), before);
  }
}

// ---- the database writer ----

class OsmDatabase : public ts::PgTest {
 protected:
  // Writes the network's load script and runs it with psql into this test's database.
  void load(const OsmNetwork& net) {
    const auto script = dir_.path() / "load.sql";
    {
      std::ofstream out(script);
      oc::write_sql_load(net, out);
    }
    ts::RunOptions o;
    o.env["PGPASSWORD"] = settings().password;
    const ts::ProcessResult r =
        ts::run_process("/usr/bin/env",
                        {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", settings().host, "-p",
                         std::to_string(settings().port), "-U", settings().user, "-d", db().name(),
                         "-f", script.string()},
                        o);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  vr::database::Client client() { return vr::database::connect(db().connection()); }

  ts::TempDir dir_;
};

std::int64_t count(vr::database::Client& c, const std::string& statement) {
  return vr::database::query_one(c, statement).get<std::int64_t>(0, 0);
}

TEST_F(OsmDatabase, ScriptFillsEveryTable) {
  const OsmNetwork net = convert(Extract{}.bytes(), {.country = 39});
  load(net);
  auto c = client();
  EXPECT_EQ(count(c, "SELECT count(*) FROM nodes"), 7);
  EXPECT_EQ(count(c, "SELECT count(*) FROM nodes WHERE ST_SRID(geometry) = 4326"), 7);
  // The closed service road is left out; the rest carry the graph file's values.
  const auto edges = vr::database::load_edges(c, std::nullopt);
  EXPECT_EQ(edges.size(), net.edges.size() - 2);
  const auto it = std::find_if(edges.begin(), edges.end(),
                               [](const auto& e) { return e.from_node == 1 && e.to_node == 2; });
  ASSERT_NE(it, edges.end());
  EXPECT_EQ(it->way_id, 10);
  EXPECT_EQ(it->distance_m, net.edges[0].length_m);
  EXPECT_EQ(it->highway_type, "residential");
  EXPECT_EQ(it->speed_limit_kmh, 48);
  EXPECT_EQ(it->is_toll, false);
  EXPECT_EQ(it->surface, "asphalt");
  EXPECT_EQ(it->country_code, "MC");
  EXPECT_EQ(it->from_elevation_m, 12.3f);
  EXPECT_EQ(it->to_elevation_m, 15.0f);
  EXPECT_EQ(count(c, "SELECT count(*) FROM routing_edges WHERE is_toll"), 2);
  EXPECT_EQ(count(c, "SELECT count(*) FROM routing_edges WHERE from_elevation_m IS NULL"),
            static_cast<std::int64_t>(edges.size()) - 2);

  EXPECT_EQ(count(c, "SELECT count(*) FROM road_segments"), 6);
  EXPECT_EQ(count(c, "SELECT ST_NPoints(geometry)::bigint FROM road_segments WHERE id = 11"), 3);
  EXPECT_EQ(count(c, "SELECT count(*) FROM way_nodes"), 14);

  // Text with a tab and a backslash arrives unchanged; the address search finds it.
  EXPECT_EQ(count(c, "SELECT count(*) FROM addresses WHERE street = E'Rue\\tA\\\\B'"), 1);
  const auto found = vr::database::resolve_address(c, "Testville");
  EXPECT_EQ(found.label, "Testville");
  const auto shop = vr::database::resolve_address(c, "5 Pain");
  EXPECT_EQ(shop.label, "Pain, Rue\tA\\B 5");

  const auto stations = vr::database::query(
      c,
      "SELECT id, source, power_kw, plug_types, is_fast_ac, is_fast_dc FROM charging_stations "
      "WHERE ST_SRID(geometry) = 4326 ORDER BY id");
  ASSERT_EQ(stations.size(), 2);
  EXPECT_EQ(stations.get<std::int64_t>(0, 0), -41);
  EXPECT_EQ(stations.get<std::string>(0, 1), "osm:way/41");
  EXPECT_EQ(stations.get<float>(1, 2), 150.0f);
  EXPECT_EQ(stations.get<std::string>(1, 3), "Type2,CCS");
  EXPECT_TRUE(stations.get<bool>(1, 4));
  EXPECT_TRUE(stations.get<bool>(1, 5));

  // Loading again replaces the data instead of adding to it.
  load(net);
  EXPECT_EQ(count(c, "SELECT count(*) FROM nodes"), 7);
}

// A node-based Dijkstra over the database's edges, priced by a profile's database form.
double database_route_cost(const std::vector<vr::database::EdgeData>& edges,
                           const vr::profile::RoutingProfile& profile, std::int64_t from,
                           std::int64_t to) {
  std::unordered_map<std::int64_t, std::vector<std::pair<std::int64_t, float>>> out;
  for (const auto& e : edges) {
    const float c = profile.compute_cost(e);
    if (!vr::profile::is_impassable(c)) out[e.from_node].push_back({e.to_node, c});
  }
  std::unordered_map<std::int64_t, double> dist{{from, 0.0}};
  using Entry = std::pair<double, std::int64_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  queue.push({0.0, from});
  while (!queue.empty()) {
    const auto [d, u] = queue.top();
    queue.pop();
    if (d > dist[u]) continue;
    if (u == to) return d;
    for (const auto& [v, c] : out[u]) {
      const double nd = d + static_cast<double>(c);
      const auto it = dist.find(v);
      if (it == dist.end() || nd < it->second) {
        dist[v] = nd;
        queue.push({nd, v});
      }
    }
  }
  return std::numeric_limits<double>::infinity();
}

TEST_F(OsmDatabase, MonacoLoadAgreesWithTheGraphFile) {
  const OsmNetwork net = oc::read_osm_network_file(kMonaco, {.country = 39});
  load(net);
  auto c = client();
  const auto closed = std::count_if(net.edges.begin(), net.edges.end(),
                                    [](const auto& e) { return e.access_class == 7; });
  std::set<std::uint32_t> with_edges;  // ends of the edges the database keeps
  for (const auto& e : net.edges)
    if (e.access_class != 7) with_edges.insert({e.source, e.target});
  EXPECT_EQ(vr::database::load_nodes(c, std::nullopt).size(), with_edges.size());
  const auto edges = vr::database::load_edges(c, std::nullopt);
  EXPECT_EQ(static_cast<std::ptrdiff_t>(edges.size()),
            static_cast<std::ptrdiff_t>(net.edges.size()) - closed);
  EXPECT_EQ(count(c, "SELECT count(*) FROM nodes"), static_cast<std::int64_t>(net.nodes.size()));
  EXPECT_EQ(count(c, "SELECT count(*) FROM charging_stations"), 11);
  EXPECT_EQ(count(c, "SELECT count(*) FROM addresses"),
            static_cast<std::int64_t>(net.addresses.size()));

  // The network statistics of the database against the converter's own counts.
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> directed;
  for (const auto& e : net.edges)
    if (e.access_class != 7) ++directed[{net.nodes[e.source].osm_id, net.nodes[e.target].osm_id}];
  std::int64_t oneway = 0, bidirectional = 0;
  for (const auto& [key, n] : directed) {
    const auto back = directed.find({key.second, key.first});
    if (back == directed.end())
      oneway += n;
    else
      bidirectional += n * back->second;
  }
  const auto split = vr::database::load_oneway_statistics(c, std::nullopt);
  EXPECT_EQ(split.oneway_edges, oneway);
  EXPECT_EQ(split.bidirectional_edges, bidirectional);
  EXPECT_EQ(split.total_edges, oneway + bidirectional);
  std::int64_t segments = 0;
  double distinct_nodes = 0.0;
  for (const auto& w : net.ways) {
    if (w.nodes.size() < 2) continue;
    ++segments;
    distinct_nodes += static_cast<double>(std::set(w.nodes.begin(), w.nodes.end()).size());
  }
  const auto ways = vr::database::load_way_statistics(c, std::nullopt);
  EXPECT_EQ(ways.total_ways, segments);
  EXPECT_EQ(ways.total_road_segments, segments);
  EXPECT_NEAR(ways.avg_nodes_per_way, distinct_nodes / static_cast<double>(segments), 1e-9);

  // Every database edge prices exactly like its graph-file edge under car-fast.
  const auto profile = vr::profile::RoutingProfile{vr::profile::CarProfile::car_fast()};
  ts::TempDir dir;
  const auto path = dir.path() / "monaco.bin";
  ts::write_graph_file(path, oc::to_graph_spec(net, {.restrictions = oc::RestrictionForm::none}));
  const auto graph = vr::graph::MappedGraph::open(path.string());
  const auto pricer = vr::profile::CarEdgePricer::prepare(*profile.car());
  std::map<std::tuple<std::int64_t, std::int64_t, float>, int> graph_costs, database_costs;
  for (std::uint32_t v = 0; v < graph.node_count(); ++v) {
    const auto [first, last] = graph.out_edge_range(v);
    for (std::uint32_t e = first; e < last; ++e) {
      const auto view = graph.edge(e);
      if (view.access_class == 7) continue;
      ++graph_costs[{graph.node_osm_id(v), graph.node_osm_id(view.target), pricer.cost(view)}];
    }
  }
  for (const auto& e : edges) ++database_costs[{e.from_node, e.to_node, profile.compute_cost(e)}];
  EXPECT_TRUE(graph_costs == database_costs);
}

// Monaco in the database and as a graph file without turn restrictions (the bidirectional
// search), with a configuration directory whose master target is this test's database.
class MonacoTrips : public OsmDatabase {
 protected:
  struct Trip {
    double from_lat, from_lon, to_lat, to_lon;
  };
  // Start and end points (latitude, longitude): Fontvieille, Monaco-Ville, La Condamine, the
  // casino, Larvotto and the streets of Beausoleil and Cap-d'Ail across the border.
  static constexpr Trip kTrips[] = {
      {43.7296, 7.4165, 43.7396, 7.4277}, {43.7311, 7.4209, 43.7442, 7.4338},
      {43.7349, 7.4210, 43.7503, 7.4378}, {43.7396, 7.4277, 43.7297, 7.4165},
      {43.7442, 7.4338, 43.7340, 7.4178}, {43.7380, 7.4240, 43.7412, 7.4250},
      {43.7270, 7.4110, 43.7470, 7.4300}, {43.7503, 7.4378, 43.7311, 7.4209},
  };

  void SetUp() override {
    OsmDatabase::SetUp();
    if (IsSkipped()) return;
    const OsmNetwork net = oc::read_osm_network_file(kMonaco, {.country = 39});
    load(net);
    ts::write_graph_file(dir_.path() / "monaco.bin",
                         oc::to_graph_spec(net, {.restrictions = oc::RestrictionForm::none}));
    const auto target = db().connection();
    dir_.write(
        "config/database.yaml",
        fmt::format("master:\n  host: {}\n  port: {}\n  user: {}\n  password: \"{}\"\n"
                    "  database: {}\n",
                    target.host, target.port, target.user, target.password, target.database));
    dir_.write("config/navigation.yaml",
               "route:\n  start:\n    latitude: 0\n    longitude: 0\n  end:\n    latitude: 0\n"
               "    longitude: 0\n");
    dir_.write("config/vehicles/velor_in.yaml", "");
  }

  ts::ProcessResult pathorn(std::vector<std::string> args) const {
    return ts::run_pathorn(args, ts::plain_in(dir_.path(), "pathorn=info"));
  }

  static std::vector<std::string> points(double from_lat, double from_lon, double to_lat,
                                         double to_lon) {
    return {"--start-lat", fmt::format("{}", from_lat), "--start-lon", fmt::format("{}", from_lon),
            "--end-lat",   fmt::format("{}", to_lat),   "--end-lon",   fmt::format("{}", to_lon)};
  }

  // The route of `calculate-fast`: the snapped start and end nodes and the reported cost.
  struct FastRoute {
    std::int64_t from = 0, to = 0;
    double cost = 0.0;
  };
  FastRoute fast_route(const Trip& t) const {
    std::vector<std::string> args = {"calculate-fast", "-g", "monaco.bin"};
    for (auto& a : points(t.from_lat, t.from_lon, t.to_lat, t.to_lon)) args.push_back(a);
    const ts::ProcessResult r = pathorn(args);
    EXPECT_EQ(r.status, 0) << r.err;
    static const std::regex node_line(R"((Start|End) node: idx=\d+ \(OSM (\d+)\))");
    static const std::regex cost_line(R"(Total cost: ([0-9.]+) time \(seconds\))");
    std::vector<std::int64_t> ends;
    for (std::sregex_iterator m(r.out.begin(), r.out.end(), node_line), end; m != end; ++m)
      ends.push_back(std::stoll((*m)[2]));
    std::smatch cost;
    if (ends.size() != 2 || !std::regex_search(r.out, cost, cost_line)) {
      ADD_FAILURE() << r.out;
      return {};
    }
    return {ends[0], ends[1], std::stod(cost[1])};
  }
};

// `pathorn calculate-fast` against the cheapest route over the database's edges, priced by the
// profile's database form: the same cost for every trip.
TEST_F(MonacoTrips, RoutesCostTheSameOnBothSources) {
  auto c = client();
  const auto edges = vr::database::load_edges(c, std::nullopt);
  const auto profile = vr::profile::RoutingProfile{vr::profile::CarProfile::car_fast()};
  for (const Trip& t : kTrips) {
    SCOPED_TRACE(fmt::format("{},{} -> {},{}", t.from_lat, t.from_lon, t.to_lat, t.to_lon));
    const FastRoute fast = fast_route(t);
    EXPECT_GT(fast.cost, 30.0);  // trips across several streets
    // The report prints one decimal of the same sum of 32-bit edge costs.
    EXPECT_NEAR(fast.cost, database_route_cost(edges, profile, fast.from, fast.to), 0.05 + 1e-9);
  }
}

// `pathorn calculate` on the database between the nodes that `calculate-fast` snapped to: the
// route time of its document (whole seconds) against the cost of `calculate-fast`. Skipped while
// the build has no `calculate`.
TEST_F(MonacoTrips, CalculateMatchesCalculateFast) {
  auto c = client();
  const auto position = [&](std::int64_t id) {
    const auto row =
        vr::database::query_one(c, fmt::format("SELECT lat, lon FROM nodes WHERE id = {}", id));
    return std::pair{row.get<double>(0, 0), row.get<double>(0, 1)};
  };
  for (const Trip& t : kTrips) {
    SCOPED_TRACE(fmt::format("{},{} -> {},{}", t.from_lat, t.from_lon, t.to_lat, t.to_lon));
    const FastRoute fast = fast_route(t);
    const auto [from_lat, from_lon] = position(fast.from);
    const auto [to_lat, to_lon] = position(fast.to);
    std::vector<std::string> args = {"calculate", "--profile", "car-fast", "-o", "route.geojson"};
    for (auto& a : points(from_lat, from_lon, to_lat, to_lon)) args.push_back(a);
    const ts::ProcessResult r = pathorn(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto doc = nlohmann::json::parse(ts::read_file(dir_.path() / "route.geojson"));
    const double seconds =
        doc.at("features").at(0).at("properties").at("estimated_time_s").get<double>();
    EXPECT_NEAR(seconds, fast.cost, 0.5 + 0.05 + 1e-9) << r.out;
  }
}

}  // namespace
