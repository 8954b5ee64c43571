/*
 * Builds the car and electric-vehicle routing profiles that price road edges, picks one by name,
 * and applies per-country toll overrides. Speeds and factors sit in text maps keyed by road class;
 * an edge without a class is looked up as "unclassified", and a class missing from the speed table
 * falls back to 30 km/h. Each profile's cost first asks the toll rule and then hands the numbers
 * to the detail helpers. The pricers copy those per-class lookups into fixed slots ahead of time.
 * RoutingProfile wraps either kind in a variant and dispatches with std::visit, and
 * upper_case_code normalises the country codes that the toll map is keyed by.
 */
#include "profile.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "util/log.h"
#include "util/text.h"

namespace velorin_routing::profile {

namespace {

// Log target passed to log::warn when a profile name is unknown.
constexpr std::string_view TARGET = "velorin_routing::profile";
// Key used when an edge has no highway type, so such edges are priced like the "unclassified"
// entry of whichever table is asked.
constexpr std::string_view UNCLASSIFIED = "unclassified";
// Speed of a road class that the profile's table lacks, km/h; also the floor of the speed bound.
constexpr float FALLBACK_SPEED_KMH = 30.0f;
// Factor of a road class that the EV factor table lacks.
constexpr float EV_FALLBACK_FACTOR = 1.18f;
// compute_energy_inline never returns less than this, even when the summed terms come out smaller,
// negative or NaN (fmaxf returns the other operand for a NaN).
constexpr float EV_MIN_EDGE_WH = 0.1f;

// Returns the stored value or the fallback without inserting the key, so const tables can be
// queried.
template <typename V>
V lookup_or(const TextMap<V>& map, std::string_view key, V fallback) {
  auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

std::string_view class_key(OptText highway_type) {
  return highway_type ? *highway_type : UNCLASSIFIED;
}

// Because the search starts at the fallback, the bound is never below 30 km/h: an empty table, or
// one whose fastest class is 20 km/h, still yields 30.
float largest_speed_kmh(const TextMap<float>& speeds) {
  // fmaxf: a NaN entry never becomes the bound.
  float best = FALLBACK_SPEED_KMH;
  for (const auto& [cls, kmh] : speeds) best = std::fmaxf(best, kmh);
  return best;
}

OptText opt_text(const std::optional<std::string>& text) {
  return text ? OptText(*text) : std::nullopt;
}

// A class absent from the table costs the same as an unknown one: 30 km/h.
float class_speed(const TextMap<float>& speeds, OptText highway_type) {
  return lookup_or(speeds, class_key(highway_type), FALLBACK_SPEED_KMH);
}

// Created once on first use and kept for the life of the process; when "C.UTF-8" cannot be opened
// this is locale_t(0), and upper_case_code then leaves non-ASCII characters unchanged.
locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

// Encodes one code point in one to four bytes chosen by its range; for example 0xE9 becomes 0xC3
// 0xA9 (0xC0 | 3, then 0x80 | 0x29).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Upper-case forms that are longer than one character (the unconditional multi-character
// mappings of Unicode's special casing, sorted by code point); every other character maps one to
// one through the C library.
struct ExpandingUpper {
  char32_t cp;
  std::string_view upper;
};
// Must stay sorted by ascending code point, because expanding_upper binary-searches it.
constexpr ExpandingUpper EXPANDING_UPPER[] = {
    {0x00DF, "SS"},
    {0x0149, "\u02BCN"},
    {0x01F0, "J\u030C"},
    {0x0390, "\u0399\u0308\u0301"},
    {0x03B0, "\u03A5\u0308\u0301"},
    {0x0587, "\u0535\u0552"},
    {0x1E96, "H\u0331"},
    {0x1E97, "T\u0308"},
    {0x1E98, "W\u030A"},
    {0x1E99, "Y\u030A"},
    {0x1E9A, "A\u02BE"},
    {0x1F50, "\u03A5\u0313"},
    {0x1F52, "\u03A5\u0313\u0300"},
    {0x1F54, "\u03A5\u0313\u0301"},
    {0x1F56, "\u03A5\u0313\u0342"},
    {0x1F80, "\u1F08\u0399"},
    {0x1F81, "\u1F09\u0399"},
    {0x1F82, "\u1F0A\u0399"},
    {0x1F83, "\u1F0B\u0399"},
    {0x1F84, "\u1F0C\u0399"},
    {0x1F85, "\u1F0D\u0399"},
    {0x1F86, "\u1F0E\u0399"},
    {0x1F87, "\u1F0F\u0399"},
    {0x1F88, "\u1F08\u0399"},
    {0x1F89, "\u1F09\u0399"},
    {0x1F8A, "\u1F0A\u0399"},
    {0x1F8B, "\u1F0B\u0399"},
    {0x1F8C, "\u1F0C\u0399"},
    {0x1F8D, "\u1F0D\u0399"},
    {0x1F8E, "\u1F0E\u0399"},
    {0x1F8F, "\u1F0F\u0399"},
    {0x1F90, "\u1F28\u0399"},
    {0x1F91, "\u1F29\u0399"},
    {0x1F92, "\u1F2A\u0399"},
    {0x1F93, "\u1F2B\u0399"},
    {0x1F94, "\u1F2C\u0399"},
    {0x1F95, "\u1F2D\u0399"},
    {0x1F96, "\u1F2E\u0399"},
    {0x1F97, "\u1F2F\u0399"},
    {0x1F98, "\u1F28\u0399"},
    {0x1F99, "\u1F29\u0399"},
    {0x1F9A, "\u1F2A\u0399"},
    {0x1F9B, "\u1F2B\u0399"},
    {0x1F9C, "\u1F2C\u0399"},
    {0x1F9D, "\u1F2D\u0399"},
    {0x1F9E, "\u1F2E\u0399"},
    {0x1F9F, "\u1F2F\u0399"},
    {0x1FA0, "\u1F68\u0399"},
    {0x1FA1, "\u1F69\u0399"},
    {0x1FA2, "\u1F6A\u0399"},
    {0x1FA3, "\u1F6B\u0399"},
    {0x1FA4, "\u1F6C\u0399"},
    {0x1FA5, "\u1F6D\u0399"},
    {0x1FA6, "\u1F6E\u0399"},
    {0x1FA7, "\u1F6F\u0399"},
    {0x1FA8, "\u1F68\u0399"},
    {0x1FA9, "\u1F69\u0399"},
    {0x1FAA, "\u1F6A\u0399"},
    {0x1FAB, "\u1F6B\u0399"},
    {0x1FAC, "\u1F6C\u0399"},
    {0x1FAD, "\u1F6D\u0399"},
    {0x1FAE, "\u1F6E\u0399"},
    {0x1FAF, "\u1F6F\u0399"},
    {0x1FB2, "\u1FBA\u0399"},
    {0x1FB3, "\u0391\u0399"},
    {0x1FB4, "\u0386\u0399"},
    {0x1FB6, "\u0391\u0342"},
    {0x1FB7, "\u0391\u0342\u0399"},
    {0x1FBC, "\u0391\u0399"},
    {0x1FC2, "\u1FCA\u0399"},
    {0x1FC3, "\u0397\u0399"},
    {0x1FC4, "\u0389\u0399"},
    {0x1FC6, "\u0397\u0342"},
    {0x1FC7, "\u0397\u0342\u0399"},
    {0x1FCC, "\u0397\u0399"},
    {0x1FD2, "\u0399\u0308\u0300"},
    {0x1FD3, "\u0399\u0308\u0301"},
    {0x1FD6, "\u0399\u0342"},
    {0x1FD7, "\u0399\u0308\u0342"},
    {0x1FE2, "\u03A5\u0308\u0300"},
    {0x1FE3, "\u03A5\u0308\u0301"},
    {0x1FE4, "\u03A1\u0313"},
    {0x1FE6, "\u03A5\u0342"},
    {0x1FE7, "\u03A5\u0308\u0342"},
    {0x1FF2, "\u1FFA\u0399"},
    {0x1FF3, "\u03A9\u0399"},
    {0x1FF4, "\u038F\u0399"},
    {0x1FF6, "\u03A9\u0342"},
    {0x1FF7, "\u03A9\u0342\u0399"},
    {0x1FFC, "\u03A9\u0399"},
    {0xFB00, "FF"},
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
    {0xFB13, "\u0544\u0546"},
    {0xFB14, "\u0544\u0535"},
    {0xFB15, "\u0544\u053B"},
    {0xFB16, "\u054E\u0546"},
    {0xFB17, "\u0544\u053D"},
};

// lower_bound lands on the first entry not below cp, which for a character between two entries is
// the next larger one; the equality check turns that case into an empty view, meaning the
// character has no expanding form.
std::string_view expanding_upper(char32_t cp) {
  const auto* it = std::lower_bound(std::begin(EXPANDING_UPPER), std::end(EXPANDING_UPPER), cp,
                                    [](const ExpandingUpper& e, char32_t c) { return e.cp < c; });
  return it != std::end(EXPANDING_UPPER) && it->cp == cp ? it->upper : std::string_view{};
}

}  // namespace

// ---- car profiles ----

CarProfile CarProfile::car_fast() {
  // Classes missing from this table run at 30 km/h, and this function fills no factors, so each
  // factor lookup falls back to 1.0.
  CarProfile p;
  p.name = "car-fast";
  p.speeds = {{"motorway", 130.0f},     {"motorway_link", 80.0f},  {"trunk", 110.0f},
              {"trunk_link", 60.0f},    {"primary", 80.0f},        {"primary_link", 50.0f},
              {"secondary", 70.0f},     {"secondary_link", 40.0f}, {"tertiary", 60.0f},
              {"tertiary_link", 30.0f}, {"unclassified", 40.0f},   {"residential", 30.0f},
              {"service", 20.0f},       {"living_street", 10.0f}};
  return p;
}

// Prices edges by length alone; speeds only come into play for max_speed_ms.
CarProfile CarProfile::car_short() {
  CarProfile p;
  p.name = "car-short";
  p.use_distance = true;
  return p;
}

float CarProfile::compute_cost_inline(OptText highway_type, bool has_speed_limit,
                                      std::int16_t speed_limit_kmh, bool is_toll,
                                      OptText country_code, float distance_m) const {
  // The toll rule comes first, so the distance profile refuses avoided toll roads too.
  if (detail::toll_refused(tolls, is_toll, country_code)) return IMPASSABLE;
  // Cost is the edge length in metres once the toll rule has let the edge through.
  if (use_distance) return distance_m;
  return detail::car_travel_cost(class_speed(speeds, highway_type),
                                 lookup_or(factors, class_key(highway_type), 1.0f), has_speed_limit,
                                 speed_limit_kmh, distance_m);
}

// A missing speed limit is passed as "no limit" with a zero value, and a missing toll flag counts
// as not tolled.
float CarProfile::compute_cost(const database::EdgeData& edge) const {
  return compute_cost_inline(opt_text(edge.highway_type), edge.speed_limit_kmh.has_value(),
                             edge.speed_limit_kmh.value_or(0), edge.is_toll.value_or(false),
                             opt_text(edge.country_code), edge.distance_m);
}

// Converts km/h to m/s; for car_fast that is 130 / 3.6, about 36.1 m/s.
double CarProfile::max_speed_ms() const {
  return static_cast<double>(largest_speed_kmh(speeds)) / 3.6;
}

// ---- electric-vehicle profile ----

EvProfile EvProfile::from_config(const config::EvConfig& vehicle) {
  EvProfile p;
  p.name = "ev-default";
  p.speeds = {{"motorway", 120.0f},     {"motorway_link", 80.0f},  {"trunk", 100.0f},
              {"trunk_link", 60.0f},    {"primary", 80.0f},        {"primary_link", 50.0f},
              {"secondary", 70.0f},     {"secondary_link", 40.0f}, {"tertiary", 60.0f},
              {"tertiary_link", 30.0f}, {"unclassified", 40.0f},   {"residential", 30.0f},
              {"service", 20.0f},       {"living_street", 10.0f}};
  // Entries in the config's speed table replace or add classes before the speed bound is worked
  // out at the end.
  for (const auto& [cls, kmh] : vehicle.speed_table) p.speeds[cls] = kmh;
  p.factors = {{"motorway", 1.0f},       {"motorway_link", 1.0f},   {"trunk", 1.0f},
               {"trunk_link", 1.0f},     {"primary", 1.05f},        {"primary_link", 1.06f},
               {"secondary", 1.12f},     {"secondary_link", 1.14f}, {"tertiary", 1.22f},
               {"tertiary_link", 1.24f}, {"unclassified", 1.15f},   {"road", 1.15f},
               {"residential", 1.45f},   {"living_street", 1.55f},  {"service", 1.5f},
               {"track", 1.6f}};
  // Configured factors below 1.0 are raised to 1.0; a NaN factor also becomes 1.0.
  for (const auto& [cls, factor] : vehicle.road_class_factors) {
    p.factors[cls] = std::fmaxf(factor, 1.0f);
  }
  p.vehicle_mass_kg = vehicle.vehicle_mass_kg;
  p.battery_capacity_kwh = vehicle.battery_capacity_kwh;
  p.base_consumption_wh_per_km = vehicle.base_consumption_wh_per_km;
  p.regen_efficiency = vehicle.regen_efficiency;
  p.motor_efficiency = vehicle.motor_efficiency;
  p.aero_factor = vehicle.aero_factor;
  p.time_weight = vehicle.time_weight.value_or(4.5f);
  // Taken after the config overrides, so a configured faster class raises the bound.
  p.max_speed_kmh = largest_speed_kmh(p.speeds);
  return p;
}

// Cuts base consumption to 83.3% but not below 100 Wh/km (150 gives 124.95, while 110 gives 100),
// and raises regeneration by 0.05 up to 1.0 (0.7 gives 0.75).
EvProfile EvProfile::from_config_efficient(const config::EvConfig& vehicle) {
  EvProfile p = from_config(vehicle);
  p.name = "ev-efficient";
  p.base_consumption_wh_per_km = std::fmaxf(vehicle.base_consumption_wh_per_km * 0.833f, 100.0f);
  p.regen_efficiency = std::fminf(vehicle.regen_efficiency + 0.05f, 1.0f);
  return p;
}

float EvProfile::road_class_factor(OptText highway_type) const {
  auto it = factors.find(class_key(highway_type));
  return it == factors.end() ? EV_FALLBACK_FACTOR : std::fmaxf(it->second, 1.0f);
}

float EvProfile::compute_cost_inline(OptText highway_type, bool has_speed_limit,
                                     std::int16_t speed_limit_kmh, bool is_toll,
                                     OptText country_code, float distance_m, float from_elevation_m,
                                     float to_elevation_m, bool has_from_elevation,
                                     bool has_to_elevation) const {
  if (detail::toll_refused(tolls, is_toll, country_code)) return IMPASSABLE;
  return detail::ev_cost_terms(*this, class_speed(speeds, highway_type),
                               road_class_factor(highway_type), has_speed_limit, speed_limit_kmh,
                               distance_m, from_elevation_m, to_elevation_m, has_from_elevation,
                               has_to_elevation, false);
}

float EvProfile::compute_cost(const database::EdgeData& edge) const {
  OptText cls = opt_text(edge.highway_type);
  // Missing elevations are passed as 0 together with false presence flags, so the helper can tell
  // "unknown" from sea level.
  if (detail::toll_refused(tolls, edge.is_toll.value_or(false), opt_text(edge.country_code))) {
    return IMPASSABLE;
  }
  return detail::ev_cost_terms(
      *this, class_speed(speeds, cls), road_class_factor(cls), edge.speed_limit_kmh.has_value(),
      edge.speed_limit_kmh.value_or(0), edge.distance_m, edge.from_elevation_m.value_or(0.0f),
      edge.to_elevation_m.value_or(0.0f), edge.from_elevation_m.has_value(),
      edge.to_elevation_m.has_value(), true);
}

float EvProfile::compute_energy_inline(OptText highway_type, bool has_speed_limit,
                                       std::int16_t speed_limit_kmh, bool has_from_elevation,
                                       bool has_to_elevation, float distance_m,
                                       float from_elevation_m, float to_elevation_m) const {
  float speed = class_speed(speeds, highway_type);
  // The estimate takes the smaller of limit and class speed and has no cap.
  if (has_speed_limit) speed = std::fminf(static_cast<float>(speed_limit_kmh), speed);
  float v = speed / 3.6f;
  float climb = detail::climb_energy_wh(vehicle_mass_kg, motor_efficiency, regen_efficiency,
                                        has_from_elevation, has_to_elevation, from_elevation_m,
                                        to_elevation_m);
  // Base consumption per km, plus climb energy, plus an aerodynamic term of
  // distance·aero_factor·v²/3600. For example, 1000 m at 36 km/h (v = 10 m/s), 150 Wh/km,
  // aero_factor 0.5 and no climb gives 150 + 13.9 = 163.9 Wh.
  float sum = ((distance_m / 1000.0f * base_consumption_wh_per_km) + climb) +
              distance_m * (v * (aero_factor * v)) / 3600.0f;
  return std::fmaxf(sum, EV_MIN_EDGE_WH);
}

// ---- pricers of graph edges ----

CarEdgePricer CarEdgePricer::prepare(const CarProfile& profile) {
  // Keeps a pointer to the profile, so the pricer must not outlive it. Slots 0 to 13 follow
  // graph::ROAD_CLASS_NAMES, and slot 14 is the no-class case, read as "unclassified". The car
  // pricer defaults missing factors to 1.0 without clamping.
  CarEdgePricer pricer;
  pricer.profile = &profile;
  for (int slot = 0; slot < 15; ++slot) {
    OptText cls = slot < 14 ? OptText(graph::ROAD_CLASS_NAMES[slot]) : std::nullopt;
    pricer.class_speed_kmh[slot] = class_speed(profile.speeds, cls);
    pricer.class_factor[slot] = lookup_or(profile.factors, class_key(cls), 1.0f);
  }
  return pricer;
}

EvEdgePricer EvEdgePricer::prepare(const EvProfile& profile) {
  EvEdgePricer pricer;
  pricer.profile = &profile;
  // Same slot layout as the car pricer, but the factors go through road_class_factor, so they get
  // the 1.18 fallback and the 1.0 floor.
  for (int slot = 0; slot < 15; ++slot) {
    OptText cls = slot < 14 ? OptText(graph::ROAD_CLASS_NAMES[slot]) : std::nullopt;
    pricer.class_speed_kmh[slot] = class_speed(profile.speeds, cls);
    pricer.class_factor[slot] = profile.road_class_factor(cls);
  }
  return pricer;
}

// ---- profile selection ----

RoutingProfile RoutingProfile::by_name_with_config(std::string_view name,
                                                   const config::EvConfig& vehicle) {
  // Names must match exactly, including case.
  if (name == "car-fast") return {CarProfile::car_fast()};
  if (name == "car-short") return {CarProfile::car_short()};
  if (name == "ev-default") return {EvProfile::from_config(vehicle)};
  if (name == "ev-efficient") return {EvProfile::from_config_efficient(vehicle)};
  // Any other name is logged through util::message_text and replaced by car-fast, so this function
  // always returns a profile.
  log::warn(TARGET, "Unknown profile '{}', falling back to car-fast", util::message_text(name));
  return {CarProfile::car_fast()};
}

// Returns a reference into whichever profile the variant currently holds, so writes change that
// profile's toll rules.
TextMap<bool>& RoutingProfile::tolls() {
  return std::visit([](auto& p) -> TextMap<bool>& { return p.tolls; }, kind);
}

// Works on its own copy of the profile and returns it. allow_all empties the toll map and ignores
// both lists. Codes are upper-cased first, so "de" and "DE" share one entry; true means avoid,
// false means allow.
RoutingProfile RoutingProfile::with_toll_overrides(
    RoutingProfile profile, const std::optional<std::vector<std::string>>& avoid,
    const std::optional<std::vector<std::string>>& allow, bool allow_all) {
  TextMap<bool>& tolls = profile.tolls();
  if (allow_all) {
    tolls.clear();
    return profile;
  }
  if (avoid) {
    for (const auto& code : *avoid) tolls[upper_case_code(code)] = true;
  }
  // Allow entries come last, so they win over an avoid entry for the same country.
  if (allow) {
    for (const auto& code : *allow) tolls[upper_case_code(code)] = false;
  }
  return profile;
}

std::optional<float> RoutingProfile::usable_cost(const database::EdgeData& edge) const {
  // The negated comparisons also reject NaN distances and costs, which a plain "< 0" test would
  // let through.
  if (!(edge.distance_m >= 0.0f)) return std::nullopt;
  if (edge.speed_limit_kmh && *edge.speed_limit_kmh < 0) return std::nullopt;
  const float cost = compute_cost(edge);
  // Negative, NaN and impassable costs all come back as nullopt, so callers see only costs the
  // search can use.
  if (!(cost >= 0.0f) || is_impassable(cost)) return std::nullopt;
  return cost;
}

float RoutingProfile::compute_cost(const database::EdgeData& edge) const {
  return std::visit([&](const auto& p) { return p.compute_cost(edge); }, kind);
}

const std::string& RoutingProfile::name() const {
  return std::visit([](const auto& p) -> const std::string& { return p.name; }, kind);
}

std::string_view RoutingProfile::cost_unit() const {
  // The wording follows the car profile's use_distance flag; every EV profile reports energy.
  if (const CarProfile* c = car()) return c->use_distance ? "distance (meters)" : "time (seconds)";
  return "energy (Wh)";
}

// Walks the text one code point at a time. An undecodable byte is copied unchanged, and characters
// in the expanding table are replaced by their longer forms. ASCII letters are shifted by hand,
// independent of the locale, and everything else goes through towupper_l. For example, "de"
// becomes "DE".
std::string upper_case_code(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  locale_t loc = utf8_locale();
  for (std::size_t pos = 0; pos < code.size();) {
    char32_t cp = 0;
    const std::size_t len = util::decode_utf8(code, pos, cp);
    if (len == 0) {  // not UTF-8: keep the byte as it is
      out += code[pos++];
      continue;
    }
    pos += len;
    if (std::string_view wide = expanding_upper(cp); !wide.empty()) {
      out += wide;
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp);
    } else {
      char32_t upper = loc != locale_t(0) ? static_cast<char32_t>(towupper_l(cp, loc)) : cp;
      append_utf8(out, upper);
    }
  }
  return out;
}

}  // namespace velorin_routing::profile
