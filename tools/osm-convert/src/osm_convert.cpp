#include "osm_convert.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <osmium/io/pbf_input.hpp>
#include <osmium/io/reader.hpp>
#include <osmium/osm/node.hpp>
#include <osmium/osm/relation.hpp>
#include <osmium/osm/way.hpp>
#include <string>

#include "graph.h"    // code tables only (header-inline)
#include "spatial.h"  // haversine_m (header-inline)
#include "util/error.h"
#include "util/file.h"
#include "util/numfmt.h"
#include "util/osm_pbf.h"
#include "util/replace_file.h"
#include "util/text.h"

namespace osm_convert {

namespace util = velorin_routing::util;
using test_support::GraphEdge;
using test_support::GraphSpec;

namespace {

constexpr std::uint32_t NONE = 0xFFFFFFFFu;

using Tag = std::optional<std::string_view>;

Tag find_tag(const osmium::TagList& tags, const char* key) {
  const char* value = tags.get_value_by_key(key);
  return value ? Tag(value) : std::nullopt;
}

// The tags of an object, checked to be whole. libosmium stores them as NUL-terminated keys and
// values one after another; a string with a NUL inside (possible in a damaged file) would shift
// them so that walking the list runs past its end. Whole means: an even number of strings that
// ends exactly at the end of the list.
const osmium::TagList& checked_tags(const osmium::OSMObject& object) {
  const osmium::TagList& tags = object.tags();
  const unsigned char* first = tags.data() + sizeof(osmium::TagList);
  const unsigned char* last = tags.data() + tags.byte_size();
  if (first < last) {
    const auto nuls = std::count(first, last, static_cast<unsigned char>(0));
    if (nuls % 2 != 0 || last[-1] != 0)
      util::fail("{} {} has malformed tags", osmium::item_type_to_name(object.type()), object.id());
  }
  return tags;
}

// Tag text as the database stores it: absent when missing, empty, or not storable as text (not
// UTF-8, or holding a NUL byte, which no text column accepts).
std::optional<std::string> text_tag(const osmium::TagList& tags, const char* key) {
  const Tag v = find_tag(tags, key);
  if (!v || v->empty() || !util::is_valid_utf8(*v)) return std::nullopt;
  return std::string(*v);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Leading decimal number of `text` ("7.5 km/h" -> 7.5 and the rest " km/h").
std::optional<double> leading_number(std::string_view& text) {
  text = trim(text);
  std::size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  if (end == 0) return std::nullopt;
  try {
    std::size_t used = 0;
    const double number = std::stod(std::string(text.substr(0, end)), &used);
    if (used != end) return std::nullopt;
    text = trim(text.substr(end));
    return number;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool list_contains(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    const std::size_t semi = list.find(';');
    if (trim(list.substr(0, semi)) == item) return true;
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return false;
}

std::uint8_t road_class_code(std::string_view highway) {
  namespace graph = velorin_routing::graph;
  for (std::uint8_t c = 0; c < std::size(graph::ROAD_CLASS_NAMES); ++c)
    if (graph::ROAD_CLASS_NAMES[c] == highway) return c;
  return 255;
}

// The access keys for cars, most specific first.
constexpr const char* WAY_ACCESS_KEYS[] = {"motorcar", "motor_vehicle", "vehicle", "access"};

struct AccessReading {
  std::string_view key;
  std::uint8_t access_class = 0;
};

// The most specific of `keys` that carries a known value, with that value's access class: open
// -> 0, destination-like use -> 1 (usable, priced up away from start and end), private -> 4 (only
// next to start or end), closed -> 7. Nothing when no key has a known value.
std::optional<AccessReading> read_access(const osmium::TagList& tags,
                                         std::span<const char* const> keys) {
  for (const char* key : keys) {
    const Tag v = find_tag(tags, key);
    if (!v) continue;
    if (*v == "yes" || *v == "permissive" || *v == "designated") return AccessReading{key, 0};
    if (*v == "destination" || *v == "delivery" || *v == "customers") return AccessReading{key, 1};
    if (*v == "private" || *v == "permit") return AccessReading{key, 4};
    if (*v == "no" || *v == "agricultural" || *v == "forestry") return AccessReading{key, 7};
  }
  return std::nullopt;
}

std::uint8_t access_class(const osmium::TagList& tags) {
  const auto reading = read_access(tags, WAY_ACCESS_KEYS);
  return reading ? reading->access_class : 0;
}

// 1: along the way, -1: against it, 0: both directions.
int oneway_direction(const osmium::TagList& tags, std::string_view highway) {
  if (const Tag v = find_tag(tags, "oneway")) {
    if (*v == "yes" || *v == "1" || *v == "true") return 1;
    if (*v == "-1" || *v == "reverse") return -1;
    if (*v == "no" || *v == "0" || *v == "false") return 0;
  }
  const Tag junction = find_tag(tags, "junction");
  if (junction && (*junction == "roundabout" || *junction == "circular")) return 1;
  // Motorways and their links are one-way carriageways unless tagged otherwise.
  if (highway == "motorway" || highway == "motorway_link") return 1;
  return 0;
}

// Elevation in metres from an `ele` value ("312", "312.5 m"), in the graph file's resolution;
// values the file cannot hold (below 0 or above 6553.5 m) are left out of both writers.
std::optional<float> parse_elevation(std::string_view value) {
  const auto number = leading_number(value);
  if (!number || !(value.empty() || value == "m")) return std::nullopt;
  const double dm = std::round(*number * 10.0);
  if (!(dm >= 0.0 && dm <= 65535.0)) return std::nullopt;
  return static_cast<float>(static_cast<std::uint16_t>(dm)) / 10.0f;
}

// The length of an edge as the graph file gives it back: the 32-bit length in decimetres, or
// that float itself when it does not fit.
float stored_length(double metres) {
  const float length = static_cast<float>(metres);
  const double dm = std::round(static_cast<double>(length) * 10.0);
  if (dm <= 65535.0) return static_cast<float>(static_cast<std::uint16_t>(dm)) / 10.0f;
  return length;
}

// ---- charging stations ----

struct SocketKind {
  std::string_view key;   // socket:<key>
  std::string_view plug;  // name in the plug list
  bool dc;
};

// Socket keys mapped to the plug names the vehicle files use (matched without regard to case).
constexpr SocketKind SOCKETS[] = {
    {"type2", "Type2", false},
    {"type2_cable", "Type2", false},
    {"type2_combo", "CCS", true},
    {"chademo", "CHAdeMO", true},
    {"type1", "Type1", false},
    {"type1_combo", "CCS1", true},
    {"tesla_supercharger", "Tesla", true},
    {"tesla_supercharger_ccs", "CCS", true},
    {"tesla_destination", "Tesla", false},
    {"schuko", "Schuko", false},
    {"type3c", "Type3C", false},
    {"cee_blue", "CEE", false},
    {"cee_red_16a", "CEE", false},
    {"cee_red_32a", "CEE", false},
    {"cee_red_63a", "CEE", false},
    {"cee_red_125a", "CEE", false},
};

// The access keys of a station read as a way's, with `car`, which stations carry beside
// `motorcar`; the first three name cars.
constexpr const char* STATION_ACCESS_KEYS[] = {"motorcar", "car", "motor_vehicle", "vehicle",
                                               "access"};

// Whether a station serves cars. A private or closed reading of its access keys leaves it out, so
// that `motorcar=yes` outweighs `access=private` as on roads; one that charges bicycles or
// scooters is left out unless a car key names cars too. Stations that say nothing serve cars.
bool serves_cars(const osmium::TagList& tags) {
  if (const auto reading = read_access(tags, STATION_ACCESS_KEYS)) {
    if (reading->access_class >= 4) return false;
    if (reading->key != "vehicle" && reading->key != "access") return true;
  }
  for (const char* key : {"bicycle", "scooter"}) {
    const Tag v = find_tag(tags, key);
    if (v == "yes" || v == "designated") return false;
  }
  return true;
}

// A socket tag that names a count or "yes"; "no" and "0" say the socket is absent.
bool socket_present(Tag value) {
  return value && !value->empty() && *value != "no" && *value != "0";
}

// Nothing for a station that does not serve cars.
std::optional<ChargingPoint> charging_point(const osmium::TagList& tags) {
  if (!serves_cars(tags)) return std::nullopt;
  ChargingPoint c;
  c.operator_name = text_tag(tags, "operator");
  c.network = text_tag(tags, "network");
  std::optional<float> station_power;
  for (const char* key : {"maxpower", "charging_station:output", "output"}) {
    if (const Tag v = find_tag(tags, key)) {
      const auto kw = parse_power_kw(*v);
      if (kw && (!station_power || *kw > *station_power)) station_power = kw;
    }
  }
  std::vector<std::string_view> plugs;
  float ac_kw = 0.0f, dc_kw = 0.0f, best_kw = station_power.value_or(0.0f);
  for (const SocketKind& s : SOCKETS) {
    const std::string key = fmt::format("socket:{}", s.key);
    if (!socket_present(find_tag(tags, key.c_str()))) continue;
    const Tag output = find_tag(tags, (key + ":output").c_str());
    const float kw =
        (output ? parse_power_kw(*output) : std::nullopt).value_or(station_power.value_or(0.0f));
    best_kw = std::max(best_kw, kw);
    float& side = s.dc ? dc_kw : ac_kw;
    side = std::max(side, kw);
    if (std::find(plugs.begin(), plugs.end(), s.plug) == plugs.end()) plugs.push_back(s.plug);
  }
  if (best_kw > 0.0f) c.power_kw = best_kw;
  if (!plugs.empty()) c.plug_types = fmt::format("{}", fmt::join(plugs, ","));
  // The flags follow the sockets' own outputs where tagged: DC from 50 kW, AC from 19 kW.
  c.fast_dc = dc_kw >= 50.0f;
  c.fast_ac = ac_kw >= 19.0f;
  return c;
}

// ---- address points ----

constexpr const char* CATEGORY_KEYS[] = {"amenity", "shop",  "tourism", "leisure",
                                         "office",  "craft", "place"};

bool has_address_tags(const osmium::TagList& tags) {
  for (const osmium::Tag& t : tags)
    if (std::string_view(t.key()).starts_with("addr:")) return true;
  return tags.has_key("place") && tags.has_key("name");
}

AddressPoint address_point(const osmium::TagList& tags) {
  AddressPoint a;
  a.name = text_tag(tags, "name");
  a.street = text_tag(tags, "addr:street");
  if (!a.street) a.street = text_tag(tags, "addr:place");
  a.housenumber = text_tag(tags, "addr:housenumber");
  a.city = text_tag(tags, "addr:city");
  a.postcode = text_tag(tags, "addr:postcode");
  a.country = text_tag(tags, "addr:country");
  for (const char* key : CATEGORY_KEYS)
    if ((a.category = text_tag(tags, key))) break;
  a.brand = text_tag(tags, "brand");
  a.operator_name = text_tag(tags, "operator");
  return a;
}

// ---- first pass: ways and relations ----

struct WayRecord {
  std::int64_t id = 0;
  std::size_t first_ref = 0;  // into the flat ref list
  std::size_t ref_count = 0;
  int direction = 0;
  std::uint8_t road_class = 255;
  std::uint8_t speed_forward = 0, speed_backward = 0;
  bool toll = false;
  std::uint8_t access = 0;
  std::optional<std::string> surface;
  bool duplicate = false;
};

// A way that carries an address or a charging station: placed at the mean of its nodes.
struct PointWay {
  std::int64_t id = 0;
  std::size_t first_ref = 0, ref_count = 0;
  bool charging = false;
  AddressPoint address;
  std::optional<ChargingPoint> station;  // nothing for one that does not serve cars
};

struct RestrictionRecord {
  bool only = false;
  std::vector<std::int64_t> from_ways, to_ways, via_nodes;
  std::size_t via_ways = 0;
};

struct FirstPass {
  std::vector<WayRecord> ways;
  std::vector<std::int64_t> way_refs;
  std::vector<PointWay> point_ways;
  std::vector<std::int64_t> point_refs;
  std::vector<RestrictionRecord> restrictions;
};

void take_way(const osmium::Way& w, FirstPass& p) {
  const osmium::TagList& tags = checked_tags(w);
  const bool charging = find_tag(tags, "amenity") == "charging_station";
  if (charging || has_address_tags(tags)) {
    PointWay pw;
    pw.id = w.id();
    pw.first_ref = p.point_refs.size();
    pw.charging = charging;
    if (charging)
      pw.station = charging_point(tags);
    else
      pw.address = address_point(tags);
    for (const osmium::NodeRef& r : w.nodes()) p.point_refs.push_back(r.ref());
    // A closed ring names its first node twice; the mean takes it once.
    if (w.nodes().size() > 1 && w.nodes().front().ref() == w.nodes().back().ref())
      p.point_refs.pop_back();
    pw.ref_count = p.point_refs.size() - pw.first_ref;
    p.point_ways.push_back(std::move(pw));
  }

  const Tag highway = find_tag(tags, "highway");
  if (!highway) return;
  const std::uint8_t road_class = road_class_code(*highway);
  if (road_class == 255) return;
  WayRecord r;
  r.id = w.id();
  r.first_ref = p.way_refs.size();
  r.ref_count = w.nodes().size();
  r.direction = oneway_direction(tags, *highway);
  r.road_class = road_class;
  const auto speed = [&](const char* key) -> std::optional<std::uint8_t> {
    const Tag v = find_tag(tags, key);
    return v ? parse_maxspeed(*v) : std::nullopt;
  };
  const std::uint8_t both = speed("maxspeed").value_or(0);
  r.speed_forward = speed("maxspeed:forward").value_or(both);
  r.speed_backward = speed("maxspeed:backward").value_or(both);
  r.toll = find_tag(tags, "toll") == "yes";
  r.access = access_class(tags);
  r.surface = text_tag(tags, "surface");
  for (const osmium::NodeRef& n : w.nodes()) p.way_refs.push_back(n.ref());
  p.ways.push_back(std::move(r));
}

void take_relation(const osmium::Relation& rel, FirstPass& p) {
  const osmium::TagList& tags = checked_tags(rel);
  if (find_tag(tags, "type") != "restriction") return;
  const Tag except = find_tag(tags, "except");
  if (except && (list_contains(*except, "motorcar") || list_contains(*except, "motor_vehicle")))
    return;
  Tag kind = find_tag(tags, "restriction:motorcar");
  if (!kind) kind = find_tag(tags, "restriction");
  if (!kind) return;  // for other vehicles only, or conditional
  RestrictionRecord r;
  r.only = kind->starts_with("only_");
  if (!r.only && !kind->starts_with("no_")) return;
  for (const osmium::RelationMember& m : rel.members()) {
    const std::string_view role = m.role();
    if (role == "from" && m.type() == osmium::item_type::way)
      r.from_ways.push_back(m.ref());
    else if (role == "to" && m.type() == osmium::item_type::way)
      r.to_ways.push_back(m.ref());
    else if (role == "via" && m.type() == osmium::item_type::node)
      r.via_nodes.push_back(m.ref());
    else if (role == "via")
      ++r.via_ways;
  }
  p.restrictions.push_back(std::move(r));
}

// Sorted ids without repeats and, aligned with them, the node positions the second pass finds.
struct NodeTable {
  std::vector<std::int64_t> ids;
  std::vector<NetworkNode> nodes;
  std::vector<bool> found;

  explicit NodeTable(std::vector<std::int64_t> wanted) : ids(std::move(wanted)) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    nodes.resize(ids.size());
    found.resize(ids.size());
  }

  std::uint32_t position(std::int64_t id) const {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    return it != ids.end() && *it == id ? static_cast<std::uint32_t>(it - ids.begin()) : NONE;
  }

  // First copy of a node wins, as with duplicates in a merged file.
  void take(const osmium::Node& n, const osmium::TagList& tags, double lat, double lon) {
    const std::uint32_t p = position(n.id());
    if (p == NONE || found[p]) return;
    found[p] = true;
    NetworkNode& out = nodes[p];
    out.osm_id = n.id();
    out.lat = lat;
    out.lon = lon;
    if (const Tag ele = find_tag(tags, "ele")) out.elevation_m = parse_elevation(*ele);
  }
};

template <typename Body>
void read_file(const osmium::io::File& file, osmium::osm_entity_bits::type kinds, Body&& body) {
  // The reader starts its threads (and, the first time, its pool's) in its constructor; they
  // leave a stop signal to this thread, which writes the outputs.
  std::optional<osmium::io::Reader> reader;
  {
    const util::StopSignalsKeptFromNewThreads kept;
    reader.emplace(file, kinds);
  }
  while (osmium::memory::Buffer buffer = reader->read()) {
    for (const osmium::OSMObject& object : buffer.select<osmium::OSMObject>()) body(object);
  }
  reader->close();
}

OsmNetwork convert(const osmium::io::File& file, const OsmConvertOptions& options) {
  OsmNetwork out;
  out.country = options.country;
  OsmNetworkStats& stats = out.stats;

  FirstPass first;
  read_file(file, osmium::osm_entity_bits::way | osmium::osm_entity_bits::relation,
            [&](const osmium::OSMObject& o) {
              if (o.type() == osmium::item_type::way)
                take_way(static_cast<const osmium::Way&>(o), first);
              else
                take_relation(static_cast<const osmium::Relation&>(o), first);
            });
  // A way given twice (merged files) counts once: the first copy.
  {
    std::vector<std::pair<std::int64_t, std::size_t>> by_id;
    for (std::size_t i = 0; i < first.ways.size(); ++i) by_id.push_back({first.ways[i].id, i});
    std::sort(by_id.begin(), by_id.end());
    for (std::size_t i = 1; i < by_id.size(); ++i)
      if (by_id[i].first == by_id[i - 1].first) first.ways[by_id[i].second].duplicate = true;
  }
  std::vector<WayRecord>& ways = first.ways;
  stats.drivable_ways = static_cast<std::uint64_t>(
      std::count_if(ways.begin(), ways.end(), [](const WayRecord& w) { return !w.duplicate; }));

  // Second pass: only the nodes of kept ways and the tagged points.
  NodeTable road_nodes(first.way_refs);
  NodeTable point_nodes(first.point_refs);
  std::vector<std::pair<std::int64_t, std::optional<ChargingPoint>>> stations;
  read_file(file, osmium::osm_entity_bits::node, [&](const osmium::OSMObject& o) {
    const auto& n = static_cast<const osmium::Node&>(o);
    const osmium::Location loc = n.location();
    if (!loc.valid())
      util::fail("node {} lies outside the globe ({}, {})", n.id(), loc.lat_without_check(),
                 loc.lon_without_check());
    const double lat = loc.lat_without_check(), lon = loc.lon_without_check();
    const osmium::TagList& tags = checked_tags(n);
    road_nodes.take(n, tags, lat, lon);
    point_nodes.take(n, tags, lat, lon);
    if (tags.empty()) return;
    if (find_tag(tags, "amenity") == "charging_station") {
      std::optional<ChargingPoint> c = charging_point(tags);
      if (c) {
        c->id = n.id();
        c->source = fmt::format("osm:node/{}", n.id());
        c->lat = lat, c->lon = lon;
      }
      stations.push_back({n.id(), std::move(c)});
    } else if (has_address_tags(tags)) {
      AddressPoint a = address_point(tags);
      a.lat = lat, a.lon = lon;
      out.addresses.push_back(std::move(a));
    }
  });
  for (PointWay& pw : first.point_ways) {
    double lat = 0.0, lon = 0.0;
    std::size_t located = 0;
    for (std::size_t i = pw.first_ref; i < pw.first_ref + pw.ref_count; ++i) {
      const std::uint32_t p = point_nodes.position(first.point_refs[i]);
      if (p == NONE || !point_nodes.found[p]) continue;
      lat += point_nodes.nodes[p].lat, lon += point_nodes.nodes[p].lon, ++located;
    }
    if (located == 0) continue;
    lat /= static_cast<double>(located), lon /= static_cast<double>(located);
    if (pw.charging) {
      if (pw.station) {
        pw.station->id = -pw.id;
        pw.station->source = fmt::format("osm:way/{}", pw.id);
        pw.station->lat = lat, pw.station->lon = lon;
      }
      stations.push_back({-pw.id, std::move(pw.station)});
    } else {
      pw.address.lat = lat, pw.address.lon = lon;
      out.addresses.push_back(std::move(pw.address));
    }
  }
  std::stable_sort(stations.begin(), stations.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < stations.size(); ++i) {
    if (i > 0 && stations[i].first == stations[i - 1].first) continue;
    if (stations[i].second)
      out.charging_stations.push_back(std::move(*stations[i].second));
    else
      ++stats.stations_not_for_cars;
  }

  // Keep only located nodes of drivable ways, numbered in id order.
  std::vector<std::uint32_t> node_index(road_nodes.ids.size(), NONE);
  for (std::size_t p = 0; p < road_nodes.ids.size(); ++p) {
    if (!road_nodes.found[p]) continue;
    node_index[p] = static_cast<std::uint32_t>(out.nodes.size());
    out.nodes.push_back(road_nodes.nodes[p]);
  }
  if (out.nodes.empty()) util::fail("the extract holds no drivable ways");
  if (out.nodes.size() >= NONE)
    util::fail("{} nodes exceed the graph file's limit", out.nodes.size());
  std::vector<std::uint32_t> ref_node(first.way_refs.size(), NONE);
  for (const WayRecord& w : ways) {
    if (w.duplicate) continue;
    for (std::size_t i = w.first_ref; i < w.first_ref + w.ref_count; ++i) {
      const std::uint32_t p = road_nodes.position(first.way_refs[i]);
      ref_node[i] = p == NONE ? NONE : node_index[p];
      if (ref_node[i] == NONE) ++stats.missing_refs;
    }
  }

  // Directed edges per way segment; segment i of a way starts at its ref i. Remembered per
  // segment so that restrictions can find the edges at their via node.
  std::vector<std::uint32_t> seg_forward(first.way_refs.size(), NONE),
      seg_backward(first.way_refs.size(), NONE);
  for (const WayRecord& w : ways) {
    if (w.duplicate) continue;
    NetworkWay way{w.id, {}};
    for (std::size_t i = w.first_ref; i < w.first_ref + w.ref_count; ++i)
      if (ref_node[i] != NONE) way.nodes.push_back(ref_node[i]);
    out.ways.push_back(std::move(way));
    for (std::size_t i = w.first_ref; i + 1 < w.first_ref + w.ref_count; ++i) {
      const std::uint32_t a = ref_node[i], b = ref_node[i + 1];
      if (a == NONE || b == NONE || a == b) continue;
      const NetworkNode& na = out.nodes[a];
      const NetworkNode& nb = out.nodes[b];
      const float length =
          stored_length(velorin_routing::spatial::haversine_m(na.lat, na.lon, nb.lat, nb.lon));
      const auto add = [&](std::uint32_t from, std::uint32_t to, std::uint8_t speed) {
        NetworkEdge e;
        e.source = from;
        e.target = to;
        e.way_id = w.id;
        e.length_m = length;
        e.road_class = w.road_class;
        e.speed_limit_kmh = speed;
        e.toll = w.toll;
        e.access_class = w.access;
        e.surface = w.surface;
        const auto& from_ele = out.nodes[from].elevation_m;
        const auto& to_ele = out.nodes[to].elevation_m;
        if (from_ele && to_ele) e.elevations_m = std::pair{*from_ele, *to_ele};
        out.edges.push_back(std::move(e));
        return static_cast<std::uint32_t>(out.edges.size() - 1);
      };
      if (w.direction >= 0) seg_forward[i] = add(a, b, w.speed_forward);
      if (w.direction <= 0) seg_backward[i] = add(b, a, w.speed_backward);
    }
  }
  if (out.edges.size() >= NONE)
    util::fail("{} edges exceed the graph file's limit", out.edges.size());
  std::sort(out.ways.begin(), out.ways.end(),
            [](const NetworkWay& a, const NetworkWay& b) { return a.id < b.id; });

  // Turn restrictions with a via node. For every edge of a from-way arriving at the via node, the
  // named turns are the edges of the to-ways leaving it; when from- and to-way are the same way
  // only the turn back counts, so a via node inside the way does not name going straight on.
  // "no_*" bans the named turns, "only_*" every other edge leaving the via node.
  std::vector<std::uint32_t> out_offsets(out.nodes.size() + 1, 0), out_edges(out.edges.size());
  for (const NetworkEdge& e : out.edges) ++out_offsets[e.source + 1];
  for (std::size_t v = 0; v < out.nodes.size(); ++v) out_offsets[v + 1] += out_offsets[v];
  {
    std::vector<std::uint32_t> cursor(out_offsets.begin(), out_offsets.end() - 1);
    for (std::uint32_t e = 0; e < out.edges.size(); ++e)
      out_edges[cursor[out.edges[e].source]++] = e;
  }
  std::vector<std::pair<std::int64_t, std::size_t>> way_by_id;
  for (std::size_t i = 0; i < ways.size(); ++i)
    if (!ways[i].duplicate) way_by_id.push_back({ways[i].id, i});
  std::sort(way_by_id.begin(), way_by_id.end());
  const auto find_way = [&](std::int64_t id) -> const WayRecord* {
    auto it = std::lower_bound(way_by_id.begin(), way_by_id.end(), std::pair{id, std::size_t{0}});
    return it != way_by_id.end() && it->first == id ? &ways[it->second] : nullptr;
  };
  std::vector<std::uint32_t> named;
  for (const RestrictionRecord& r : first.restrictions) {
    if (r.via_ways > 0) {
      ++stats.restrictions_via_way;
      continue;
    }
    const std::uint32_t via_pos =
        r.via_nodes.size() == 1 ? road_nodes.position(r.via_nodes[0]) : NONE;
    const std::uint32_t via = via_pos == NONE ? NONE : node_index[via_pos];
    bool written = false;
    for (std::int64_t from_id : r.from_ways) {
      const WayRecord* from = via == NONE ? nullptr : find_way(from_id);
      if (!from) continue;
      for (std::size_t i = from->first_ref; i + 1 < from->first_ref + from->ref_count; ++i) {
        for (std::uint32_t in : {ref_node[i + 1] == via ? seg_forward[i] : NONE,
                                 ref_node[i] == via ? seg_backward[i] : NONE}) {
          if (in == NONE) continue;
          named.clear();
          for (std::int64_t to_id : r.to_ways) {
            const WayRecord* to = find_way(to_id);
            if (!to) continue;
            for (std::size_t j = to->first_ref; j + 1 < to->first_ref + to->ref_count; ++j) {
              for (std::uint32_t out_edge : {ref_node[j] == via ? seg_forward[j] : NONE,
                                             ref_node[j + 1] == via ? seg_backward[j] : NONE}) {
                if (out_edge == NONE) continue;
                if (from == to && out.edges[out_edge].target != out.edges[in].source) continue;
                named.push_back(out_edge);
              }
            }
          }
          if (named.empty()) continue;
          written = true;
          if (!r.only) {
            for (std::uint32_t out_edge : named) out.banned.push_back({in, out_edge});
            continue;
          }
          for (std::uint32_t k = out_offsets[via]; k < out_offsets[via + 1]; ++k)
            if (std::find(named.begin(), named.end(), out_edges[k]) == named.end())
              out.banned.push_back({in, out_edges[k]});
        }
      }
    }
    if (!written)
      ++stats.restrictions_unmatched;
    else
      ++(r.only ? stats.restrictions_only : stats.restrictions_no);
  }
  std::sort(out.banned.begin(), out.banned.end());
  out.banned.erase(std::unique(out.banned.begin(), out.banned.end()), out.banned.end());
  return out;
}

// `head`: the first bytes of the input, up to util::OSM_PBF_HEAD_BYTES; nothing when they could
// not be read.
OsmNetwork convert_reporting(const osmium::io::File& file, const OsmConvertOptions& options,
                             std::optional<std::span<const unsigned char>> head) {
  try {
    return convert(file, options);
  } catch (const util::Error&) {
    throw;
  } catch (const osmium::pbf_error& e) {
    // libosmium reads every input as PBF, so any other file fails on its first bytes with a
    // message about the format's internals.
    if (head && !util::begins_as_osm_pbf(*head)) {
      util::fail(
          "Not an OpenStreetMap PBF file\n"
          "An extract in OpenStreetMap's XML form (.osm, .osm.bz2) becomes one with `osmium cat "
          "in.osm -o out.osm.pbf` (Debian package osmium-tool)");
    }
    util::fail("{}", e.what());
  } catch (const std::exception& e) {
    // libosmium's and protozero's errors on malformed input join the error chain.
    util::fail("{}", e.what());
  }
}

// ---- database script ----

// COPY's text form: backslash, tab, line feed and carriage return escaped; \N for NULL.
void copy_text(std::string& row, const std::optional<std::string>& text) {
  if (!text) {
    row += "\\N";
    return;
  }
  for (char c : *text) {
    switch (c) {
      case '\\':
        row += "\\\\";
        break;
      case '\t':
        row += "\\t";
        break;
      case '\n':
        row += "\\n";
        break;
      case '\r':
        row += "\\r";
        break;
      default:
        row += c;
    }
  }
}

std::string point_wkt(double lat, double lon) {
  return fmt::format("SRID=4326;POINT({} {})", util::fmt_num(lon), util::fmt_num(lat));
}

// One `COPY ... FROM STDIN` block of the script: each row is built in `row` and written out by
// `end_row`, so the script is never held in memory.
struct CopyBlock {
  std::ostream& out;
  std::string row;

  CopyBlock(std::ostream& stream, std::string_view head) : out(stream) {
    out << "COPY " << head << " FROM STDIN;\n";
  }
  ~CopyBlock() { out << "\\.\n"; }
  CopyBlock(const CopyBlock&) = delete;
  CopyBlock& operator=(const CopyBlock&) = delete;

  void end_row() {
    out << row << '\n';
    row.clear();
  }
};

}  // namespace

OsmNetwork read_osm_network(std::span<const unsigned char> pbf, const OsmConvertOptions& options) {
  const osmium::io::File file{reinterpret_cast<const char*>(pbf.data()), pbf.size(), "pbf"};
  return convert_reporting(file, options, pbf);
}

OsmNetwork read_osm_network_file(const std::filesystem::path& pbf,
                                 const OsmConvertOptions& options) {
  return util::with_context(fmt::format("Converting {}", pbf.string()), [&] {
    std::vector<unsigned char> head(util::OSM_PBF_HEAD_BYTES);
    bool head_read = false;
    // Opened here first for the system's reason when it cannot be: a missing file, a directory.
    util::with_context(fmt::format("Cannot open {}", pbf.string()), [&] {
      const util::InputFile file = util::open_input_file(pbf.string());
      if (!file.regular) throw util::not_regular_file_error(file);
      const ssize_t n = ::pread(file.fd, head.data(), head.size(), 0);
      head_read = n >= 0;
      head.resize(head_read ? static_cast<std::size_t>(n) : 0);
    });
    return convert_reporting(
        osmium::io::File{pbf.string(), "pbf"}, options,
        head_read ? std::optional<std::span<const unsigned char>>(head) : std::nullopt);
  });
}

GraphSpec to_graph_spec(const OsmNetwork& network, const OsmGraphOptions& options) {
  GraphSpec spec;
  spec.version = options.version;
  spec.nodes.reserve(network.nodes.size());
  for (const NetworkNode& n : network.nodes)
    spec.nodes.push_back({static_cast<float>(n.lat), static_cast<float>(n.lon), n.osm_id});
  spec.edges.reserve(network.edges.size());
  for (const NetworkEdge& e : network.edges) {
    GraphEdge g;
    g.source = e.source;
    g.target = e.target;
    g.length_m = e.length_m;
    g.road_class = e.road_class;
    g.speed_limit_kmh = e.speed_limit_kmh;
    g.toll = e.toll;
    g.access_class = e.access_class;
    g.country = network.country;
    g.elevations_m = e.elevations_m;
    spec.edges.push_back(g);
  }
  if (options.restrictions == RestrictionForm::pairs) {
    spec.restriction_pairs = network.banned;
  } else if (options.restrictions == RestrictionForm::triples) {
    for (const auto& [in, out_edge] : network.banned) {
      const NetworkEdge& a = network.edges[in];
      const NetworkEdge& b = network.edges[out_edge];
      spec.restriction_triples.push_back({network.nodes[a.source].osm_id,
                                          network.nodes[a.target].osm_id,
                                          network.nodes[b.target].osm_id});
    }
    const auto key = [](const GraphSpec::Triple& t) {
      return std::array{t.from_osm_id, t.via_osm_id, t.to_osm_id};
    };
    auto& triples = spec.restriction_triples;
    std::sort(triples.begin(), triples.end(),
              [&](const auto& a, const auto& b) { return key(a) < key(b); });
    triples.erase(std::unique(triples.begin(), triples.end(),
                              [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                  triples.end());
  }
  return spec;
}

void write_sql_load(const OsmNetwork& network, std::ostream& out) {
  namespace graph = velorin_routing::graph;
  const auto num = [](auto v) { return util::fmt_num(v); };
  const auto country_name = graph::country_code_name(network.country);
  const std::optional<std::string> country =
      country_name ? std::optional<std::string>(*country_name) : std::nullopt;
  out << "-- OpenStreetMap data: (c) OpenStreetMap contributors, ODbL 1.0.\n"
         "\\set ON_ERROR_STOP on\nBEGIN;\n"
         "TRUNCATE nodes, routing_edges, road_segments, way_nodes, address_points, "
         "charging_stations;\n";
  {
    CopyBlock b(out, "nodes (id, lat, lon, geometry)");
    for (const NetworkNode& n : network.nodes) {
      b.row =
          fmt::format("{}\t{}\t{}\t{}", n.osm_id, num(n.lat), num(n.lon), point_wkt(n.lat, n.lon));
      b.end_row();
    }
  }
  {
    CopyBlock b(out,
                "routing_edges (from_node, to_node, way_id, distance_m, highway_type, "
                "speed_limit_kmh, is_toll, surface, country_code, from_elevation_m, "
                "to_elevation_m)");
    for (const NetworkEdge& e : network.edges) {
      if (e.access_class == 7) continue;
      std::string& r = b.row;
      r = fmt::format("{}\t{}\t{}\t{}\t{}\t", network.nodes[e.source].osm_id,
                      network.nodes[e.target].osm_id, e.way_id, num(e.length_m),
                      graph::ROAD_CLASS_NAMES[e.road_class]);
      r += e.speed_limit_kmh ? fmt::format("{}", e.speed_limit_kmh) : "\\N";
      r += e.toll ? "\tt\t" : "\tf\t";
      copy_text(r, e.surface);
      r += '\t';
      copy_text(r, country);
      if (e.elevations_m)
        r += fmt::format("\t{}\t{}", num(e.elevations_m->first), num(e.elevations_m->second));
      else
        r += "\t\\N\t\\N";
      b.end_row();
    }
  }
  {
    CopyBlock b(out, "road_segments (id, geometry)");
    for (const NetworkWay& w : network.ways) {
      if (w.nodes.size() < 2) continue;  // no line to draw
      b.row = fmt::format("{}\tSRID=4326;LINESTRING(", w.id);
      for (std::size_t k = 0; k < w.nodes.size(); ++k) {
        const NetworkNode& n = network.nodes[w.nodes[k]];
        if (k) b.row += ',';
        b.row += num(n.lon) + ' ' + num(n.lat);
      }
      b.row += ')';
      b.end_row();
    }
  }
  {
    CopyBlock b(out, "way_nodes (way_id, node_id)");
    for (const NetworkWay& w : network.ways) {
      for (std::uint32_t n : w.nodes) {
        b.row = fmt::format("{}\t{}", w.id, network.nodes[n].osm_id);
        b.end_row();
      }
    }
  }
  {
    CopyBlock b(out,
                "address_points (lat, lon, name, street, housenumber, city, postcode, country, "
                "category, brand, operator, geometry)");
    for (const AddressPoint& a : network.addresses) {
      b.row = num(a.lat) + '\t' + num(a.lon);
      for (const auto* t : {&a.name, &a.street, &a.housenumber, &a.city, &a.postcode, &a.country,
                            &a.category, &a.brand, &a.operator_name}) {
        b.row += '\t';
        copy_text(b.row, *t);
      }
      b.row += '\t' + point_wkt(a.lat, a.lon);
      b.end_row();
    }
  }
  {
    CopyBlock b(out,
                "charging_stations (id, source, lat, lon, power_kw, operator, network, "
                "plug_types, is_fast_ac, is_fast_dc, geometry)");
    for (const ChargingPoint& c : network.charging_stations) {
      std::string& r = b.row;
      r = fmt::format("{}\t", c.id);
      copy_text(r, c.source);
      r += '\t' + num(c.lat) + '\t' + num(c.lon) + '\t';
      r += c.power_kw ? num(*c.power_kw) : "\\N";
      for (const auto* t : {&c.operator_name, &c.network, &c.plug_types}) {
        r += '\t';
        copy_text(r, *t);
      }
      r += c.fast_ac ? "\tt" : "\tf";
      r += c.fast_dc ? "\tt\t" : "\tf\t";
      r += point_wkt(c.lat, c.lon);
      b.end_row();
    }
  }
  out << "COMMIT;\nANALYZE nodes, routing_edges, road_segments, way_nodes, address_points, "
         "charging_stations;\n";
  if (!out) util::fail("Cannot write the database script");
}

std::optional<std::uint8_t> parse_maxspeed(std::string_view value) {
  const auto number = leading_number(value);
  if (!number) return std::nullopt;
  double kmh = 0.0;
  if (value.empty() || value == "km/h" || value == "kmh" || value == "kph")
    kmh = *number;
  else if (value == "mph")
    kmh = *number * 1.609344;
  else
    return std::nullopt;
  kmh = std::round(kmh);
  if (!(kmh >= 1.0)) return std::nullopt;
  return static_cast<std::uint8_t>(std::min(kmh, 255.0));
}

std::optional<float> parse_power_kw(std::string_view value) {
  std::optional<float> best;
  while (true) {
    const std::size_t semi = value.find(';');
    std::string_view part = value.substr(0, semi);
    const auto number = leading_number(part);
    if (number) {
      double kw = -1.0;
      if (part.empty() || part == "kW" || part == "kw" || part == "KW")
        kw = *number;
      else if (part == "W" || part == "w")
        kw = *number / 1000.0;
      else if (part == "MW")
        kw = *number * 1000.0;
      if (kw > 0.0 && kw < 1e6 && (!best || kw > *best)) best = static_cast<float>(kw);
    }
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  return best;
}

}  // namespace osm_convert
