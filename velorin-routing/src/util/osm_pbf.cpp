/*
 * Recognises an OpenStreetMap PBF head by walking its BlobHeader's protobuf fields, skipping each
 * by wire type and keeping the last field 1 string as the blob type.
 */
#include "util/osm_pbf.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace velorin_routing::util {

namespace {

// A protobuf varint at `pos`, moving `pos` past it; nothing when it runs past `end` or past ten
// bytes.
std::optional<std::uint64_t> varint(std::span<const unsigned char> bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  // Ten 7-bit groups cover 64 bits; an eleventh byte or running out gives nothing.
  for (unsigned shift = 0; shift < 70 && pos < bytes.size(); shift += 7) {
    const unsigned char b = bytes[pos++];
    value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return value;
  }
  return std::nullopt;
}

}  // namespace

bool begins_as_osm_pbf(std::span<const unsigned char> head) {
  if (head.size() < 4) return false;
  const std::uint64_t length = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) |
                               (std::uint64_t{head[2]} << 8) | std::uint64_t{head[3]};
  if (length > head.size() - 4) return false;
  const std::span<const unsigned char> header = head.subspan(4, length);
  std::optional<std::string_view> type;
  for (std::size_t pos = 0; pos < header.size();) {
    const auto key = varint(header, pos);
    if (!key) return false;
    std::uint64_t skip = 0;
    // Wire types 0 varint, 1 eight bytes, 2 length-prefixed, 5 four bytes; groups and others
    // reject.
    switch (*key & 7) {
      case 0:
        if (!varint(header, pos)) return false;
        break;
      case 1:
        skip = 8;
        break;
      case 2: {
        const auto size = varint(header, pos);
        if (!size) return false;
        skip = *size;
        break;
      }
      case 5:
        skip = 4;
        break;
      default:
        return false;
    }
    // Compared against the remaining bytes, so a huge declared size cannot overflow pos.
    if (skip > header.size() - pos) return false;
    // Field 1, a length-delimited string: the blob's type.
    if (*key == ((1 << 3) | 2))
      type = std::string_view(reinterpret_cast<const char*>(header.data() + pos), skip);
    pos += skip;
  }
  // An empty optional compares unequal, so a header without field 1 fails.
  return type == "OSMHeader";
}

}  // namespace velorin_routing::util
