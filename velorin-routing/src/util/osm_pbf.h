#pragma once
// Telling an OpenStreetMap extract in PBF form by its first bytes, for messages about a file that
// was given where another kind was expected.

#include <cstddef>
#include <span>

namespace velorin_routing::util {

// The bytes an OpenStreetMap PBF file may need before it can be told as one: the length word and
// the largest BlobHeader a reader accepts (64 KiB).
inline constexpr std::size_t OSM_PBF_HEAD_BYTES = 4 + 64 * 1024;

// Whether `head`, the first bytes of a file, begin as an OpenStreetMap PBF file does: a 4-byte
// big-endian length, then a BlobHeader message of that length whose type is "OSMHeader". Only the
// structure counts, never the file's name.
bool begins_as_osm_pbf(std::span<const unsigned char> head);

}  // namespace velorin_routing::util
