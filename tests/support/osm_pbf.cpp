/*
 * Decodes an OpenStreetMap PBF byte stream and turns its drivable ways into a GraphSpec.
 * read_osm_pbf walks the length-prefixed blob sequence, inflates zlib blobs, checks header
 * features and hands each primitive block to read_group, which calls the node, way and relation
 * handlers it is given. osm_to_graph installs handlers that collect compact node, way and
 * restriction records. It then numbers the nodes used by ways in id order, emits directed edges
 * per way segment, and resolves via-node turn restrictions into edge pairs or node-id triples,
 * sorted and deduplicated.
 */
#include "support/osm_pbf.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "graph.h"    // code tables only (header-inline)
#include "spatial.h"  // haversine_m (header-inline)
#include "util/error.h"

namespace test_support {

namespace util = velorin_routing::util;

namespace {

using Bytes = std::span<const unsigned char>;

// Container limits of the format: a blob header below 64 KiB, a blob (packed or unpacked) at most
// 32 MiB. Anything larger is a broken or hostile file.
constexpr std::uint64_t MAX_BLOB_HEADER = 64 * 1024;
constexpr std::uint64_t MAX_BLOB = 32 * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// Protobuf wire format over a byte span; every read checks the remaining length.

struct Pb {
  // The message being read; spans returned by bytes() point into it, so the underlying bytes must
  // outlive them.
  Bytes data;
  // Offset of the next unread byte; stays at most data.size() because every move is checked.
  std::size_t pos = 0;

  bool more() const { return pos < data.size(); }

  // Little-endian base-128: each byte adds its low seven bits at the next shift and a clear top
  // bit ends the value, e.g. bytes 0x96 0x01 give 0x16 + (1 << 7) = 150; after ten bytes the loop
  // gives up.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= data.size()) util::fail("truncated varint");
      const unsigned char b = data[pos++];
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    util::fail("varint longer than ten bytes");
  }

  // Written as n > size - pos so that a huge length from the file cannot overflow pos + n.
  void advance(std::uint64_t n) {
    if (n > data.size() - pos) util::fail("field runs past the end of its message");
    pos += static_cast<std::size_t>(n);
  }

  // Length-prefixed field: a varint length, then that many bytes returned as a view without
  // copying.
  Bytes bytes() {
    const std::uint64_t n = varint();
    const std::size_t start = pos;
    advance(n);
    return data.subspan(start, static_cast<std::size_t>(n));
  }

  struct Field {
    std::uint64_t number = 0;
    unsigned wire = 0;
  };
  // A field key packs the field number above the low three wire-type bits; key 0x12 is field 2
  // with wire type 2.
  Field field() {
    const std::uint64_t key = varint();
    return {key >> 3, static_cast<unsigned>(key & 7)};
  }

  // Skips an unused field by the size its wire type implies: varint, 8 bytes, length-prefixed or 4
  // bytes; group wire types and invalid ones throw.
  void skip(unsigned wire) {
    switch (wire) {
      case 0:
        varint();
        break;
      case 1:
        advance(8);
        break;
      case 2:
        bytes();
        break;
      case 5:
        advance(4);
        break;
      default:
        util::fail("unsupported protobuf wire type {}", wire);
    }
  }
};

// Zigzag decoding: the low bit is the sign, so 0, 1, 2, 3 map to 0, -1, 1, -2; ~(v & 1) + 1 is all
// ones for odd v and zero for even v.
std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

// Reinterprets the bytes as text without copying, so the view lives only as long as the bytes.
std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A repeated integer field arrives packed (wire type 2) or as single values (wire type 0).
void append_varints(Pb& msg, unsigned wire, std::vector<std::uint64_t>& out) {
  if (wire == 0) {
    out.push_back(msg.varint());
  } else if (wire == 2) {
    // A packed run is a length-delimited stretch of back-to-back varints, read with a nested
    // reader until it is used up.
    Pb packed{msg.bytes()};
    while (packed.more()) out.push_back(packed.varint());
  } else {
    util::fail("repeated integer field with wire type {}", wire);
  }
}

// Guards against an expected field arriving with another wire type, whose bytes would otherwise be
// misread.
std::uint64_t expect_varint(Pb& msg, unsigned wire) {
  if (wire != 0) util::fail("integer field with wire type {}", wire);
  return msg.varint();
}

// Same guard for length-delimited fields: nested messages, strings and packed runs.
Bytes expect_bytes(Pb& msg, unsigned wire) {
  if (wire != 2) util::fail("length-delimited field with wire type {}", wire);
  return msg.bytes();
}

// ---------------------------------------------------------------------------------------------
// Primitive blocks.

struct Block {
  // The block's string table, indexed by the tag, key and role indices of its primitives.
  std::vector<std::string_view> strings;
  std::int64_t granularity = 100;               // nanodegrees per coordinate unit
  std::int64_t lat_offset = 0, lon_offset = 0;  // nanodegrees
  // Primitive groups kept as raw views and decoded only after the whole block is read, since the
  // table and scale may come later.
  std::vector<Bytes> groups;

  // Bounds-checked lookup: an index from the file past the table throws instead of reading out of
  // range.
  std::string_view string(std::uint64_t index) const {
    if (index >= strings.size())
      util::fail("string index {} outside the string table of {}", index, strings.size());
    return strings[static_cast<std::size_t>(index)];
  }

  // Degrees; computed in double so that no hostile offset overflows an integer.
  double coordinate(std::int64_t offset, std::int64_t units) const {
    // Degrees = 1e-9 × (offset + granularity × units); with granularity 100 and offset 0, units
    // 515000000 give 51.5.
    return 1e-9 * (static_cast<double>(offset) +
                   static_cast<double>(granularity) * static_cast<double>(units));
  }
};

// Scratch vectors reused across primitives, so a block allocates once.
struct Scratch {
  // Generic integer lists whose meaning each reader assigns, e.g. tag keys and values, or packed
  // ids and coordinates.
  std::vector<std::uint64_t> a, b, c, d, e;
  std::vector<OsmTag> tags;
  std::vector<std::int64_t> refs;
  std::vector<OsmMember> members;
  // Each reader calls this first, since the vectors still hold the previous primitive's values.
  void clear() {
    a.clear(), b.clear(), c.clear(), d.clear(), e.clear(), tags.clear(), refs.clear(),
        members.clear();
  }
};

// Keys and values are parallel index lists into the string table; unequal lengths mean a malformed
// primitive and throw.
void tags_from(const Block& block, const std::vector<std::uint64_t>& keys,
               const std::vector<std::uint64_t>& vals, std::vector<OsmTag>& out) {
  if (keys.size() != vals.size())
    util::fail("{} tag keys but {} tag values", keys.size(), vals.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    out.push_back({block.string(keys[i]), block.string(vals[i])});
}

OsmNode make_node(const Block& block, std::int64_t id, std::int64_t lat, std::int64_t lon) {
  OsmNode n;
  n.id = id;
  n.lat = block.coordinate(block.lat_offset, lat);
  n.lon = block.coordinate(block.lon_offset, lon);
  // The negated comparisons also reject NaN; latitudes beyond ±90 or longitudes beyond ±180 throw
  // with the node id.
  if (!(std::abs(n.lat) <= 90.0) || !(std::abs(n.lon) <= 180.0))
    util::fail("node {} lies outside the globe ({}, {})", id, n.lat, n.lon);
  return n;
}

void read_plain_node(const Block& block, Bytes data, Scratch& s, const OsmHandlers& h) {
  s.clear();
  Pb msg{data};
  std::int64_t id = 0, lat = 0, lon = 0;
  while (msg.more()) {
    auto [number, wire] = msg.field();
    if (number == 1)
      id = unzigzag(expect_varint(msg, wire));
    else if (number == 2)
      append_varints(msg, wire, s.a);
    else if (number == 3)
      append_varints(msg, wire, s.b);
    else if (number == 8)
      lat = unzigzag(expect_varint(msg, wire));
    else if (number == 9)
      lon = unzigzag(expect_varint(msg, wire));
    else
      msg.skip(wire);
  }
  tags_from(block, s.a, s.b, s.tags);
  OsmNode n = make_node(block, id, lat, lon);
  n.tags = s.tags;
  h.node(n);
}

// Dense nodes hold parallel delta lists of ids, latitudes and longitudes (s.a, s.b, s.c) and one
// flat tag list (s.d); each node's value is the running sum of deltas, e.g. id deltas 10, 2, -1
// give ids 10, 12, 11.
void read_dense_nodes(const Block& block, Bytes data, Scratch& s, const OsmHandlers& h) {
  s.clear();
  Pb msg{data};
  while (msg.more()) {
    auto [number, wire] = msg.field();
    if (number == 1)
      append_varints(msg, wire, s.a);
    else if (number == 8)
      append_varints(msg, wire, s.b);
    else if (number == 9)
      append_varints(msg, wire, s.c);
    else if (number == 10)
      append_varints(msg, wire, s.d);
    else
      msg.skip(wire);
  }
  // The three lists must line up one to one so that index i describes one node.
  if (s.b.size() != s.a.size() || s.c.size() != s.a.size())
    util::fail("dense nodes: {} ids, {} latitudes, {} longitudes", s.a.size(), s.b.size(),
               s.c.size());
  // Ids and coordinates are delta-coded; sums wrap in unsigned arithmetic rather than overflow.
  std::uint64_t id = 0, lat = 0, lon = 0;
  // Cursor into the flat tag list, carried over from node to node.
  std::size_t kv = 0;
  for (std::size_t i = 0; i < s.a.size(); ++i) {
    id += static_cast<std::uint64_t>(unzigzag(s.a[i]));
    lat += static_cast<std::uint64_t>(unzigzag(s.b[i]));
    lon += static_cast<std::uint64_t>(unzigzag(s.c[i]));
    s.tags.clear();
    // Tags of all nodes in one list: key, value, ..., 0 closes a node (absent when no node has
    // tags).
    while (kv < s.d.size()) {
      const std::uint64_t key = s.d[kv++];
      // A zero key ends this node's tags; an untagged node contributes just the zero.
      if (key == 0) break;
      if (kv >= s.d.size()) util::fail("dense nodes: tag key without a value");
      s.tags.push_back({block.string(key), block.string(s.d[kv++])});
    }
    OsmNode n = make_node(block, static_cast<std::int64_t>(id), static_cast<std::int64_t>(lat),
                          static_cast<std::int64_t>(lon));
    n.tags = s.tags;
    h.node(n);
  }
}

// A way carries its id, tag index lists and node refs delta-coded in s.c; refs are summed back to
// absolute ids, e.g. deltas 5, 3, -2 give refs 5, 8, 6.
void read_way(const Block& block, Bytes data, Scratch& s, const OsmHandlers& h) {
  s.clear();
  Pb msg{data};
  OsmWay w;
  while (msg.more()) {
    auto [number, wire] = msg.field();
    if (number == 1)
      w.id = static_cast<std::int64_t>(expect_varint(msg, wire));
    else if (number == 2)
      append_varints(msg, wire, s.a);
    else if (number == 3)
      append_varints(msg, wire, s.b);
    else if (number == 8)
      append_varints(msg, wire, s.c);
    else
      msg.skip(wire);
  }
  tags_from(block, s.a, s.b, s.tags);
  std::uint64_t ref = 0;
  for (std::uint64_t delta : s.c) {
    ref += static_cast<std::uint64_t>(unzigzag(delta));
    s.refs.push_back(static_cast<std::int64_t>(ref));
  }
  w.tags = s.tags;
  w.refs = s.refs;
  h.way(w);
}

// Members arrive as three parallel lists of role string indices, delta-coded member ids and member
// types; a type above 2 throws, the rest are cast to OsmMemberType.
void read_relation(const Block& block, Bytes data, Scratch& s, const OsmHandlers& h) {
  s.clear();
  Pb msg{data};
  OsmRelation r;
  while (msg.more()) {
    auto [number, wire] = msg.field();
    if (number == 1)
      r.id = static_cast<std::int64_t>(expect_varint(msg, wire));
    else if (number == 2)
      append_varints(msg, wire, s.a);
    else if (number == 3)
      append_varints(msg, wire, s.b);
    else if (number == 8)
      append_varints(msg, wire, s.c);  // role string indices
    else if (number == 9)
      append_varints(msg, wire, s.d);  // member ids, delta-coded
    else if (number == 10)
      append_varints(msg, wire, s.e);  // member types
    else
      msg.skip(wire);
  }
  // All three member lists must have equal length so that index i describes one member.
  if (s.d.size() != s.c.size() || s.e.size() != s.c.size())
    util::fail("relation {}: {} roles, {} member ids, {} member types", r.id, s.c.size(),
               s.d.size(), s.e.size());
  tags_from(block, s.a, s.b, s.tags);
  std::uint64_t ref = 0;
  for (std::size_t i = 0; i < s.c.size(); ++i) {
    ref += static_cast<std::uint64_t>(unzigzag(s.d[i]));
    if (s.e[i] > 2) util::fail("relation {}: member type {}", r.id, s.e[i]);
    s.members.push_back(
        {static_cast<OsmMemberType>(s.e[i]), static_cast<std::int64_t>(ref), block.string(s.c[i])});
  }
  r.tags = s.tags;
  r.members = s.members;
  h.relation(r);
}

// A primitive whose handler is empty is skipped without being parsed.
void read_group(const Block& block, Bytes data, Scratch& s, const OsmHandlers& h) {
  Pb msg{data};
  while (msg.more()) {
    auto [number, wire] = msg.field();
    if (number == 1 && h.node)
      read_plain_node(block, expect_bytes(msg, wire), s, h);
    else if (number == 2 && h.node)
      read_dense_nodes(block, expect_bytes(msg, wire), s, h);
    else if (number == 3 && h.way)
      read_way(block, expect_bytes(msg, wire), s, h);
    else if (number == 4 && h.relation)
      read_relation(block, expect_bytes(msg, wire), s, h);
    else
      msg.skip(wire);
  }
}

void read_primitive_block(Bytes data, const OsmHandlers& h) {
  // The string table and the coordinate scale may follow the groups, so collect everything first.
  Block block;
  Pb msg{data};
  while (msg.more()) {
    auto [number, wire] = msg.field();
    if (number == 1) {
      Pb table{expect_bytes(msg, wire)};
      while (table.more()) {
        auto [n, w] = table.field();
        if (n == 1)
          block.strings.push_back(as_text(expect_bytes(table, w)));
        else
          table.skip(w);
      }
    } else if (number == 2) {
      block.groups.push_back(expect_bytes(msg, wire));
    } else if (number == 17) {
      // Narrowed to 32 bits, so a negative value sent as a sign-extended varint stays negative and
      // fails the check below.
      block.granularity = static_cast<std::int32_t>(expect_varint(msg, wire));
    } else if (number == 19) {
      // The varint's bits are taken as signed, so negative offsets survive.
      block.lat_offset = static_cast<std::int64_t>(expect_varint(msg, wire));
    } else if (number == 20) {
      block.lon_offset = static_cast<std::int64_t>(expect_varint(msg, wire));
    } else {
      msg.skip(wire);
    }
  }
  // A zero or negative scale would collapse or mirror every coordinate, so it throws before any
  // group is decoded.
  if (block.granularity <= 0) util::fail("coordinate granularity {}", block.granularity);
  // One scratch set serves every group of the block, so its vectors are allocated once.
  Scratch scratch;
  for (Bytes group : block.groups) read_group(block, group, scratch, h);
}

// Only the required-feature strings are inspected; any feature other than the two accepted ones
// throws.
void check_header_block(Bytes data) {
  Pb msg{data};
  while (msg.more()) {
    auto [number, wire] = msg.field();
    if (number == 4) {
      const std::string_view feature = as_text(expect_bytes(msg, wire));
      if (feature != "OsmSchema-V0.6" && feature != "DenseNodes")
        util::fail("the file requires the unsupported feature \"{}\"", feature);
    } else {
      msg.skip(wire);
    }
  }
}

// The blob's content: a view of the raw bytes, or the inflated bytes in `buffer`.
Bytes blob_content(Bytes blob, std::vector<unsigned char>& buffer) {
  Pb msg{blob};
  std::optional<Bytes> raw, zlib_data;
  std::optional<std::uint64_t> raw_size;
  while (msg.more()) {
    auto [number, wire] = msg.field();
    if (number == 1)
      raw = expect_bytes(msg, wire);
    else if (number == 2)
      raw_size = expect_varint(msg, wire);
    else if (number == 3)
      zlib_data = expect_bytes(msg, wire);
    else if (number >= 4 && number <= 7)
      util::fail("unsupported blob compression (field {})", number);
    else
      msg.skip(wire);
  }
  // Raw data wins when both are present; the returned view then points into `blob`, not `buffer`.
  if (raw) return *raw;
  if (!zlib_data) util::fail("blob without data");
  // The stated unpacked size sizes the buffer, so it must exist and stay within MAX_BLOB.
  if (!raw_size || *raw_size > MAX_BLOB)
    util::fail("compressed blob without a plausible unpacked size");
  // Sized at least one byte so the output pointer given to zlib is never that of an empty vector.
  buffer.resize(std::max<std::uint64_t>(*raw_size, 1));
  uLongf out_len = static_cast<uLongf>(buffer.size());
  const int rc =
      uncompress(buffer.data(), &out_len, zlib_data->data(), static_cast<uLong>(zlib_data->size()));
  // A zlib error and a size other than the stated one both throw; out_len goes in as the capacity
  // and comes back as the bytes written.
  if (rc != Z_OK || out_len != *raw_size)
    util::fail("zlib data does not unpack to the stated {} bytes (zlib status {})", *raw_size, rc);
  // The view points into `buffer`, which the next blob overwrites, so it is valid only until then.
  return Bytes(buffer.data(), static_cast<std::size_t>(*raw_size));
}

// Position of the highway value in the graph's class-name table, or 255 when it is not listed; the
// way handler drops such ways.
std::uint8_t road_class_code(std::string_view highway) {
  namespace graph = velorin_routing::graph;
  for (std::uint8_t c = 0; c < std::size(graph::ROAD_CLASS_NAMES); ++c)
    if (graph::ROAD_CLASS_NAMES[c] == highway) return c;
  return 255;
}

// Access class of a way for cars: the most specific of the car-related keys that carries a known
// value decides. Destination-like use -> 1 (usable, priced up away from start and end), private
// -> 4 (only next to start or end), closed -> 7.
std::uint8_t access_class(std::span<const OsmTag> tags) {
  // Keys are tried from most to least specific; a key with an unrecognised value falls through to
  // the next key, and no match at all gives 0.
  for (std::string_view key : {"motorcar", "motor_vehicle", "vehicle", "access"}) {
    const auto v = find_tag(tags, key);
    if (!v) continue;
    if (*v == "yes" || *v == "permissive" || *v == "designated") return 0;
    if (*v == "destination" || *v == "delivery" || *v == "customers") return 1;
    if (*v == "private" || *v == "permit") return 4;
    if (*v == "no" || *v == "agricultural" || *v == "forestry") return 7;
  }
  return 0;
}

// 1: along the way, -1: against it, 0: both directions.
int oneway_direction(std::span<const OsmTag> tags, std::string_view highway) {
  // An explicit oneway tag with a known value overrides the roundabout and motorway defaults
  // below; an unknown value falls through to them.
  if (const auto v = find_tag(tags, "oneway")) {
    if (*v == "yes" || *v == "1" || *v == "true") return 1;
    if (*v == "-1" || *v == "reverse") return -1;
    if (*v == "no" || *v == "0" || *v == "false") return 0;
  }
  const auto junction = find_tag(tags, "junction");
  if (junction && (*junction == "roundabout" || *junction == "circular")) return 1;
  // Motorways and their links are one-way carriageways unless tagged otherwise.
  if (highway == "motorway" || highway == "motorway_link") return 1;
  return 0;
}

// Semicolon-separated list with blanks trimmed around each part; "bus; motorcar" contains
// "motorcar".
bool list_contains(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    const std::size_t semi = list.find(';');
    std::string_view part = list.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part == item) return true;
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return false;
}

// Sentinel for no node, edge or segment in the 32-bit index vectors, which is why node and edge
// counts must stay below it.
constexpr std::uint32_t NONE = 0xFFFFFFFFu;

// A drivable way reduced to what edge building needs; its refs are ref_count entries of way_refs
// from first_ref on.
struct WayRecord {
  std::int64_t id = 0;
  std::size_t first_ref = 0;  // into the flat ref list
  std::size_t ref_count = 0;
  // Result of oneway_direction: 1 along the refs, -1 against them, 0 both.
  int direction = 0;
  std::uint8_t road_class = 255;
  // Speed limits in km/h per direction, 0 when none is tagged.
  std::uint8_t speed_forward = 0, speed_backward = 0;
  bool toll = false;
  std::uint8_t access = 0;
};

// A turn-restriction relation: its kind value, from and to way ids, via node ids and a count of
// via ways, which are not resolved.
struct RestrictionRecord {
  std::string kind;
  std::vector<std::int64_t> from_ways, to_ways, via_nodes;
  std::size_t via_ways = 0;
};

// Node position kept until it is known whether any drivable way uses the node.
struct NodeRecord {
  std::int64_t id = 0;
  double lat = 0.0, lon = 0.0;
};

// Whole file as bytes; an open failure or stream error throws with the path.
std::vector<unsigned char> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) util::fail("Cannot open {}", path.string());
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (in.bad()) util::fail("Cannot read {}", path.string());
  return bytes;
}

}  // namespace

// Each blob is a 4-byte big-endian header length, a header of that size, then data of the size
// that header states; e.g. bytes 00 00 00 0D announce a 13-byte header.
void read_osm_pbf(std::span<const unsigned char> bytes, const OsmHandlers& handlers) {
  std::vector<unsigned char> buffer;
  std::size_t pos = 0;
  for (std::uint64_t index = 0; pos < bytes.size(); ++index) {
    const std::size_t start = pos;
    // Errors are wrapped with the blob index and starting offset so a broken file points to where
    // it broke.
    util::with_context(fmt::format("Blob {} at byte {}", index, start), [&] {
      if (bytes.size() - pos < 4) util::fail("truncated blob header length");
      const std::uint64_t header_len = (std::uint64_t{bytes[pos]} << 24) |
                                       (std::uint64_t{bytes[pos + 1]} << 16) |
                                       (std::uint64_t{bytes[pos + 2]} << 8) | bytes[pos + 3];
      pos += 4;
      // Subtraction form avoids overflow; pos <= bytes.size() holds here after the 4-byte check.
      if (header_len > MAX_BLOB_HEADER || header_len > bytes.size() - pos)
        util::fail("blob header of {} bytes does not fit", header_len);
      Pb header{bytes.subspan(pos, static_cast<std::size_t>(header_len))};
      pos += static_cast<std::size_t>(header_len);
      std::string_view type;
      std::optional<std::uint64_t> data_size;
      while (header.more()) {
        auto [number, wire] = header.field();
        if (number == 1)
          type = as_text(expect_bytes(header, wire));
        else if (number == 3)
          data_size = expect_varint(header, wire);
        else
          header.skip(wire);
      }
      // A header without a data size gives no way to step past the blob, so it throws even for
      // types that would be ignored.
      if (!data_size || *data_size > MAX_BLOB || *data_size > bytes.size() - pos)
        util::fail("blob of {} bytes does not fit", data_size.value_or(0));
      const Bytes blob = bytes.subspan(pos, static_cast<std::size_t>(*data_size));
      pos += static_cast<std::size_t>(*data_size);
      // Unknown blob types are skipped, as the container allows.
      if (type == "OSMHeader")
        check_header_block(blob_content(blob, buffer));
      else if (type == "OSMData")
        read_primitive_block(blob_content(blob, buffer), handlers);
    });
  }
}

// Reads the whole file first; the handlers see data from this buffer, which lives until the call
// returns.
void read_osm_pbf_file(const std::filesystem::path& path, const OsmHandlers& handlers) {
  const std::vector<unsigned char> bytes = file_bytes(path);
  util::with_context(fmt::format("Reading {}", path.string()),
                     [&] { read_osm_pbf(bytes, handlers); });
}

// Linear search returning the first value of `key`; later duplicates are ignored.
std::optional<std::string_view> find_tag(std::span<const OsmTag> tags, std::string_view key) {
  for (const OsmTag& t : tags)
    if (t.key == key) return t.value;
  return std::nullopt;
}

// Accepts a leading number with an optional km/h, kmh, kph or mph unit: "50" gives 50, "30 mph"
// gives round(48.28) = 48; other text or a result below 1 gives nullopt, and values above 255 are
// capped.
std::optional<std::uint8_t> parse_maxspeed(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  std::size_t end = 0;
  while (end < value.size() && ((value[end] >= '0' && value[end] <= '9') || value[end] == '.'))
    ++end;
  if (end == 0) return std::nullopt;
  double number = 0.0;
  try {
    std::size_t used = 0;
    // stod must consume the whole digit run; "1.2.3" stops after "1.2" and is rejected.
    number = std::stod(std::string(value.substr(0, end)), &used);
    if (used != end) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string_view unit = value.substr(end);
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  while (!unit.empty() && unit.back() == ' ') unit.remove_suffix(1);
  double kmh = 0.0;
  if (unit.empty() || unit == "km/h" || unit == "kmh" || unit == "kph")
    kmh = number;
  else if (unit == "mph")
    kmh = number * 1.609344;
  else
    return std::nullopt;
  kmh = std::round(kmh);
  // Negated so NaN is rejected too; 0.4 rounds to 0 and is refused.
  if (!(kmh >= 1.0)) return std::nullopt;
  return static_cast<std::uint8_t>(std::min(kmh, 255.0));
}

// Collects records through the handlers, then builds the graph in passes: node numbering, edges,
// outgoing-edge index, restrictions and deduplication, counting outcomes in stats along the way.
OsmGraph osm_to_graph(std::span<const unsigned char> pbf, const OsmGraphOptions& options) {
  OsmGraph out;
  OsmGraphStats& stats = out.stats;
  std::vector<NodeRecord> nodes;
  std::vector<WayRecord> ways;
  std::vector<std::int64_t> way_refs;
  std::vector<RestrictionRecord> restrictions;

  OsmHandlers h;
  // Every node is kept at first, since the ways that use it are only known later.
  h.node = [&](const OsmNode& n) { nodes.push_back({n.id, n.lat, n.lon}); };
  h.way = [&](const OsmWay& w) {
    const auto highway = find_tag(w.tags, "highway");
    if (!highway) return;
    const std::uint8_t road_class = road_class_code(*highway);
    // Ways whose highway value is not a known class are dropped together with their refs.
    if (road_class == 255) return;
    WayRecord r;
    r.id = w.id;
    r.first_ref = way_refs.size();
    r.ref_count = w.refs.size();
    r.direction = oneway_direction(w.tags, *highway);
    r.road_class = road_class;
    const auto speed = [&](std::string_view key) -> std::optional<std::uint8_t> {
      const auto v = find_tag(w.tags, key);
      return v ? parse_maxspeed(*v) : std::nullopt;
    };
    // Direction-specific limits fall back to the plain maxspeed, and that to 0; maxspeed=50 with
    // maxspeed:backward=30 gives 50 forward and 30 backward.
    const std::uint8_t both = speed("maxspeed").value_or(0);
    r.speed_forward = speed("maxspeed:forward").value_or(both);
    r.speed_backward = speed("maxspeed:backward").value_or(both);
    // Comparing the optional with a string is false when there is no toll tag.
    r.toll = find_tag(w.tags, "toll") == "yes";
    r.access = access_class(w.tags);
    // Refs go into one flat list, so first_ref taken before this insert marks where this way's run
    // starts.
    way_refs.insert(way_refs.end(), w.refs.begin(), w.refs.end());
    ways.push_back(r);
  };
  h.relation = [&](const OsmRelation& rel) {
    // Relations other than restrictions are ignored.
    if (find_tag(rel.tags, "type") != "restriction") return;
    RestrictionRecord r;
    const auto kind = find_tag(rel.tags, "restriction:motorcar");
    const auto plain = find_tag(rel.tags, "restriction");
    const auto except = find_tag(rel.tags, "except");
    // A restriction that exempts cars does not apply to this graph, so the relation is dropped.
    if (except && (list_contains(*except, "motorcar") || list_contains(*except, "motor_vehicle")))
      return;
    // The car-specific kind beats the general one.
    if (kind)
      r.kind = std::string(*kind);
    else if (plain)
      r.kind = std::string(*plain);
    else
      return;  // for other vehicles only, or conditional
    for (const OsmMember& m : rel.members) {
      if (m.role == "from" && m.type == OsmMemberType::way)
        r.from_ways.push_back(m.ref);
      else if (m.role == "to" && m.type == OsmMemberType::way)
        r.to_ways.push_back(m.ref);
      else if (m.role == "via" && m.type == OsmMemberType::node)
        r.via_nodes.push_back(m.ref);
      else if (m.role == "via")
        ++r.via_ways;
    }
    restrictions.push_back(std::move(r));
  };
  read_osm_pbf(pbf, h);
  stats.drivable_ways = ways.size();

  // Node positions by id (extracts come sorted; anything else is sorted here, first copy wins).
  const auto by_id = [](const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; };
  // Sorting is skipped when ids already come in order; the stable sort keeps duplicates in file
  // order so unique keeps the first copy.
  if (!std::is_sorted(nodes.begin(), nodes.end(), by_id))
    std::stable_sort(nodes.begin(), nodes.end(), by_id);
  nodes.erase(std::unique(nodes.begin(), nodes.end(),
                          [](const NodeRecord& a, const NodeRecord& b) { return a.id == b.id; }),
              nodes.end());
  // Binary search over the sorted, unique node ids; NONE when the id has no node.
  const auto position_of = [&](std::int64_t id) -> std::uint32_t {
    auto it = std::lower_bound(nodes.begin(), nodes.end(), NodeRecord{id, 0, 0}, by_id);
    return it != nodes.end() && it->id == id ? static_cast<std::uint32_t>(it - nodes.begin())
                                             : NONE;
  };
  // Positions must fit below NONE in 32 bits.
  if (nodes.size() >= NONE) util::fail("{} nodes exceed the graph file's limit", nodes.size());

  // Keep only nodes on drivable ways, numbered in id order.
  std::vector<std::uint32_t> ref_node(way_refs.size(), NONE);
  // Marked 0 for each node any way references, NONE otherwise; the next loop replaces the marks
  // with new indices.
  std::vector<std::uint32_t> node_index(nodes.size(), NONE);
  for (std::size_t i = 0; i < way_refs.size(); ++i) {
    ref_node[i] = position_of(way_refs[i]);
    // A ref to a node absent from the extract is counted; segments touching it are dropped later.
    if (ref_node[i] == NONE)
      ++stats.missing_refs;
    else
      node_index[ref_node[i]] = 0;
  }
  GraphSpec& spec = out.spec;
  spec.version = options.version;
  std::vector<std::uint32_t> kept;  // node index -> position in `nodes`
  // Walking positions in order numbers kept nodes by ascending id, e.g. used positions 0, 3, 4
  // become nodes 0, 1, 2.
  for (std::size_t p = 0; p < nodes.size(); ++p) {
    if (node_index[p] == NONE) continue;
    node_index[p] = static_cast<std::uint32_t>(spec.nodes.size());
    kept.push_back(static_cast<std::uint32_t>(p));
    spec.nodes.push_back(
        {static_cast<float>(nodes[p].lat), static_cast<float>(nodes[p].lon), nodes[p].id});
  }
  // A graph without nodes cannot be written, so an extract without drivable ways fails.
  if (spec.nodes.empty()) util::fail("the extract holds no drivable ways");
  // From here ref_node holds graph node indices instead of positions in `nodes`.
  for (std::uint32_t& r : ref_node)
    if (r != NONE) r = node_index[r];

  // Directed edges per way segment; segment i of a way starts at its ref i. Remembered per
  // segment so that restrictions can find the edges at their via node.
  std::vector<std::uint32_t> seg_forward(way_refs.size(), NONE),
      seg_backward(way_refs.size(), NONE);
  for (const WayRecord& w : ways) {
    // The bound i + 1 < first_ref + ref_count gives ref_count - 1 segments, none for a way of
    // fewer than two refs.
    for (std::size_t i = w.first_ref; i + 1 < w.first_ref + w.ref_count; ++i) {
      const std::uint32_t a = ref_node[i], b = ref_node[i + 1];
      // Segments with a missing end or the same node at both ends produce no edge, and their seg
      // entries stay NONE.
      if (a == NONE || b == NONE || a == b) continue;
      const NodeRecord& na = nodes[kept[a]];
      const NodeRecord& nb = nodes[kept[b]];
      // Great-circle distance of the two ends in metres, shared by both directions.
      const double length = velorin_routing::spatial::haversine_m(na.lat, na.lon, nb.lat, nb.lon);
      const auto add = [&](std::uint32_t from, std::uint32_t to, std::uint8_t speed) {
        GraphEdge e;
        e.source = from;
        e.target = to;
        e.length_m = static_cast<float>(length);
        e.road_class = w.road_class;
        e.speed_limit_kmh = speed;
        e.toll = w.toll;
        e.access_class = w.access;
        e.country = options.country;
        spec.edges.push_back(e);
        return static_cast<std::uint32_t>(spec.edges.size() - 1);
      };
      // Direction 0 adds both edges, 1 only the forward one, -1 only the backward one, each with
      // its own direction's speed limit.
      if (w.direction >= 0) seg_forward[i] = add(a, b, w.speed_forward);
      if (w.direction <= 0) seg_backward[i] = add(b, a, w.speed_backward);
    }
  }
  if (spec.edges.size() >= NONE)
    util::fail("{} edges exceed the graph file's limit", spec.edges.size());

  // Turn restrictions with a via node. For every edge of a from-way arriving at the via node, the
  // named turns are the edges of the to-ways leaving it; when from- and to-way are the same way
  // only the turn back counts, so a via node inside the way does not name going straight on.
  // "no_*" bans the named turns, "only_*" every other edge leaving the via node.
  std::vector<std::uint32_t> out_offsets(spec.nodes.size() + 1, 0), out_edges(spec.edges.size());
  // Counts per source shifted by one, then prefix sums; out-degrees 2, 0, 1 give offsets 0, 2, 2,
  // 3.
  for (const GraphEdge& e : spec.edges) ++out_offsets[e.source + 1];
  for (std::size_t v = 0; v < spec.nodes.size(); ++v) out_offsets[v + 1] += out_offsets[v];
  {
    // Each node's write cursor starts at its offset, so its edges land in increasing edge index.
    std::vector<std::uint32_t> cursor(out_offsets.begin(), out_offsets.end() - 1);
    for (std::uint32_t e = 0; e < spec.edges.size(); ++e)
      out_edges[cursor[spec.edges[e].source]++] = e;
  }
  // Sorted (id, index) pairs for binary search of ways by OpenStreetMap id; only drivable ways are
  // in it, so restrictions naming other ways find nothing.
  std::vector<std::pair<std::int64_t, std::size_t>> way_by_id;
  for (std::size_t i = 0; i < ways.size(); ++i) way_by_id.push_back({ways[i].id, i});
  std::sort(way_by_id.begin(), way_by_id.end());
  const auto find_way = [&](std::int64_t id) -> const WayRecord* {
    auto it = std::lower_bound(way_by_id.begin(), way_by_id.end(), std::pair{id, std::size_t{0}});
    return it != way_by_id.end() && it->first == id ? &ways[it->second] : nullptr;
  };
  // Records one forbidden turn either as an edge pair or as the node-id triple of from-start, via
  // and to-end, per the requested form.
  const auto ban = [&](std::uint32_t in, std::uint32_t out_edge) {
    if (options.restrictions == RestrictionForm::pairs) {
      spec.restriction_pairs.push_back({in, out_edge});
    } else {
      const GraphEdge& a = spec.edges[in];
      const GraphEdge& b = spec.edges[out_edge];
      spec.restriction_triples.push_back(
          {spec.nodes[a.source].osm_id, spec.nodes[a.target].osm_id, spec.nodes[b.target].osm_id});
    }
  };
  // Reused per arriving edge: the edges of the to-ways that leave the via node.
  std::vector<std::uint32_t> named;
  for (const RestrictionRecord& r : restrictions) {
    const bool only = r.kind.starts_with("only_");
    // Kinds that are neither no_ nor only_ are skipped and counted nowhere.
    if (!only && !r.kind.starts_with("no_")) continue;
    if (r.via_ways > 0) {
      ++stats.restrictions_via_way;
      continue;
    }
    // Only a single via node is resolved; none, several, or a via not on any drivable way leaves
    // via NONE and the restriction unmatched.
    const std::uint32_t via_pos = r.via_nodes.size() == 1 ? position_of(r.via_nodes[0]) : NONE;
    const std::uint32_t via = via_pos == NONE ? NONE : node_index[via_pos];
    bool written = false;
    for (std::int64_t from_id : r.from_ways) {
      const WayRecord* from = via == NONE ? nullptr : find_way(from_id);
      if (!from) continue;
      for (std::size_t i = from->first_ref; i + 1 < from->first_ref + from->ref_count; ++i) {
        // A from-way segment arrives at the via node forward when its later ref is the via,
        // backward when its earlier one is; an absent edge is NONE and skipped.
        for (std::uint32_t in : {ref_node[i + 1] == via ? seg_forward[i] : NONE,
                                 ref_node[i] == via ? seg_backward[i] : NONE}) {
          if (in == NONE) continue;
          named.clear();
          for (std::int64_t to_id : r.to_ways) {
            const WayRecord* to = find_way(to_id);
            if (!to) continue;
            for (std::size_t j = to->first_ref; j + 1 < to->first_ref + to->ref_count; ++j) {
              // To-way edges leave the via node forward from its earlier ref or backward from its
              // later ref.
              for (std::uint32_t out_edge : {ref_node[j] == via ? seg_forward[j] : NONE,
                                             ref_node[j + 1] == via ? seg_backward[j] : NONE}) {
                if (out_edge == NONE) continue;
                // When from and to are the same way, only the edge back to where `in` came from,
                // the U-turn, is named.
                if (from == to && spec.edges[out_edge].target != spec.edges[in].source) continue;
                named.push_back(out_edge);
              }
            }
          }
          // A from-edge with no named turn writes nothing.
          if (named.empty()) continue;
          written = true;
          if (!only) {
            for (std::uint32_t out_edge : named) ban(in, out_edge);
            continue;
          }
          // only_ restrictions ban every other edge leaving the via node, including the U-turn
          // onto the from-way unless it is named.
          for (std::uint32_t k = out_offsets[via]; k < out_offsets[via + 1]; ++k)
            if (std::find(named.begin(), named.end(), out_edges[k]) == named.end())
              ban(in, out_edges[k]);
        }
      }
    }
    // Each relation is counted once, as unmatched when no arriving edge had a named turn.
    if (!written)
      ++stats.restrictions_unmatched;
    else
      ++(only ? stats.restrictions_only : stats.restrictions_no);
  }
  // Overlapping relations can ban the same turn twice; sort then unique leaves one entry each.
  std::sort(spec.restriction_pairs.begin(), spec.restriction_pairs.end());
  spec.restriction_pairs.erase(
      std::unique(spec.restriction_pairs.begin(), spec.restriction_pairs.end()),
      spec.restriction_pairs.end());
  // Triples are ordered and compared through their three ids as an array, from, via, then to.
  const auto triple_key = [](const GraphSpec::Triple& t) {
    return std::array{t.from_osm_id, t.via_osm_id, t.to_osm_id};
  };
  std::sort(spec.restriction_triples.begin(), spec.restriction_triples.end(),
            [&](const auto& a, const auto& b) { return triple_key(a) < triple_key(b); });
  spec.restriction_triples.erase(
      std::unique(spec.restriction_triples.begin(), spec.restriction_triples.end(),
                  [&](const auto& a, const auto& b) { return triple_key(a) == triple_key(b); }),
      spec.restriction_triples.end());
  return out;
}

// Reads the file into memory and wraps any conversion error with the file name.
OsmGraph osm_to_graph_file(const std::filesystem::path& pbf, const OsmGraphOptions& options) {
  const std::vector<unsigned char> bytes = file_bytes(pbf);
  return util::with_context(fmt::format("Converting {}", pbf.string()),
                            [&] { return osm_to_graph(bytes, options); });
}

}  // namespace test_support
