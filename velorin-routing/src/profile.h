#pragma once
// Routing profiles: turn one road edge into a 32-bit search cost (travel time, distance or
// energy), and estimate the battery energy of an edge for the charge planner.
//
// Every cost is evaluated in 32-bit floats in a fixed order of operations, so that the database
// form (`compute_cost` on `EdgeData`) and the raw-field form used on graph edges agree.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config.h"
#include "graph.h"
#include "records.h"

namespace velorin_routing::profile {

// The impassable marker. Consumers treat every cost that is not below it (the marker, +inf,
// NaN) as an edge that must not be used.
inline constexpr float IMPASSABLE = std::numeric_limits<float>::max();
inline bool is_impassable(float cost) { return !(cost < IMPASSABLE); }

// Hash and equality that let the maps be probed with a string_view without allocating.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Road-class names and country codes as the raw-field forms receive them; absent means the edge
// has no class / no country.
using OptText = std::optional<std::string_view>;

struct EvProfile;

// The arithmetic of the costs, shared by the text-keyed forms below and the code-keyed pricers
// of graph edges, so that both give the same bits.
namespace detail {

inline float car_travel_cost(float class_speed_kmh, float factor, bool has_speed_limit,
                             std::int16_t speed_limit_kmh, float distance_m) {
  // A limit only ever lowers the class speed; a limit of 0 gives an infinite (impassable) time.
  float speed = has_speed_limit ? std::fminf(static_cast<float>(speed_limit_kmh), class_speed_kmh)
                                : class_speed_kmh;
  float seconds = distance_m / 1000.0f / speed * 3600.0f;
  return seconds * factor;
}

// Potential energy won or spent between the two ends, Wh; only with both elevations.
inline float climb_energy_wh(float mass_kg, float motor_efficiency, float regen_efficiency,
                             bool has_from, bool has_to, float from_m, float to_m) {
  if (!(has_from && has_to)) return 0.0f;
  float dh = to_m - from_m;
  float joules = dh * (mass_kg * 9.81f);
  if (dh > 0.0f) return joules / (motor_efficiency * 3600.0f);
  return joules * regen_efficiency / 3600.0f;
}

// Everything of the EV cost after the toll rule. The database form and the raw-field form order
// the time term differently; `record_form` selects which.
float ev_cost_terms(const EvProfile& p, float class_speed_kmh, float factor, bool has_speed_limit,
                    std::int16_t speed_limit_kmh, float distance_m, float from_m, float to_m,
                    bool has_from, bool has_to, bool record_form);

// Index of a road-class name in graph::ROAD_CLASS_NAMES, -1 for any other text.
inline int road_class_index(std::string_view name) {
  int code = -1;
  switch (name.size()) {
    case 5:
      code = 2;
      break;  // trunk
    case 7:
      code = name[0] == 'p' ? 4 : 12;
      break;  // primary, service
    case 8:
      code = name[0] == 'm' ? 0 : 8;
      break;  // motorway, tertiary
    case 9:
      code = 6;
      break;  // secondary
    case 10:
      code = 3;
      break;  // trunk_link
    case 11:
      code = 11;
      break;  // residential
    case 12:
      code = name[0] == 'p' ? 5 : 10;
      break;  // primary_link, unclassified
    case 13:
      code = name[0] == 'm' ? 1 : name[0] == 't' ? 9 : 13;
      break;
    case 14:
      code = 7;
      break;  // secondary_link
    default:
      return -1;
  }
  // Graph edges carry the code table's own text, recognised by its address without comparing.
  if (name.data() == graph::ROAD_CLASS_NAMES[code].data()) return code;
  return name == graph::ROAD_CLASS_NAMES[code] ? code : -1;
}

}  // namespace detail

struct CarProfile {
  std::string name;
  TextMap<float> speeds;   // road-class name -> km/h
  TextMap<float> factors;  // road-class name -> travel-time multiplier
  TextMap<bool> tolls;     // upper-case country code -> toll roads impassable there
  bool use_distance = false;

  static CarProfile car_fast();
  static CarProfile car_short();

  float compute_cost(const database::EdgeData& edge) const;
  float compute_cost_inline(OptText highway_type, bool has_speed_limit,
                            std::int16_t speed_limit_kmh, bool is_toll, OptText country_code,
                            float distance_m) const;
  // Largest speed the profile can drive, m/s: the heuristic's bound.
  double max_speed_ms() const;
};

struct EvProfile {
  std::string name;
  TextMap<float> speeds;   // road-class name -> km/h
  TextMap<bool> tolls;     // upper-case country code -> toll roads impassable there
  TextMap<float> factors;  // road-class name -> cost factor, never below 1.0
  float vehicle_mass_kg = 0.0f;
  float battery_capacity_kwh = 0.0f;
  float base_consumption_wh_per_km = 0.0f;
  float regen_efficiency = 0.0f;
  float motor_efficiency = 0.0f;
  float aero_factor = 0.0f;  // drag Wh = length (m) x aero_factor x v^2 / 3600, v in m/s
  float time_weight = 0.0f;  // Wh per second of travel time; <= 0 adds nothing
  float max_speed_kmh = 0.0f;

  static EvProfile from_config(const config::EvConfig& vehicle);
  static EvProfile from_config_efficient(const config::EvConfig& vehicle);

  float compute_cost(const database::EdgeData& edge) const;
  float compute_cost_inline(OptText highway_type, bool has_speed_limit,
                            std::int16_t speed_limit_kmh, bool is_toll, OptText country_code,
                            float distance_m, float from_elevation_m, float to_elevation_m,
                            bool has_from_elevation, bool has_to_elevation) const;
  float road_class_factor(OptText highway_type) const;
  // Battery energy of an edge in Wh (at least 0.1): no toll rule, no time term, no class factor.
  float compute_energy_inline(OptText highway_type, bool has_speed_limit,
                              std::int16_t speed_limit_kmh, bool has_from_elevation,
                              bool has_to_elevation, float distance_m, float from_elevation_m,
                              float to_elevation_m) const;
};

struct RoutingProfile {
  std::variant<CarProfile, EvProfile> kind;

  // Never fails: an unknown name logs a WARN and gives "car-fast".
  static RoutingProfile by_name_with_config(std::string_view name, const config::EvConfig& vehicle);
  // allow_all clears every toll setting and ignores both lists; otherwise avoid codes are set to
  // true, then allow codes to false, each code upper-cased.
  static RoutingProfile with_toll_overrides(RoutingProfile profile,
                                            const std::optional<std::vector<std::string>>& avoid,
                                            const std::optional<std::vector<std::string>>& allow,
                                            bool allow_all);

  float compute_cost(const database::EdgeData& edge) const;
  // The cost of a database edge for routing and charge planning, or nothing when the edge must
  // not be used: impassable under the profile, or broken data that would be priced as a negative
  // or meaningless cost (a negative or NaN length, a negative speed limit, a negative cost).
  std::optional<float> usable_cost(const database::EdgeData& edge) const;
  const std::string& name() const;
  // "time (seconds)", "distance (meters)" or "energy (Wh)".
  std::string_view cost_unit() const;

  const CarProfile* car() const { return std::get_if<CarProfile>(&kind); }
  const EvProfile* ev() const { return std::get_if<EvProfile>(&kind); }
  TextMap<bool>& tolls();
};

namespace detail {

inline float ev_cost_terms(const EvProfile& p, float class_speed_kmh, float factor,
                           bool has_speed_limit, std::int16_t speed_limit_kmh, float distance_m,
                           float from_m, float to_m, bool has_from, bool has_to, bool record_form) {
  float base = p.base_consumption_wh_per_km * distance_m / 1000.0f;
  float climb = climb_energy_wh(p.vehicle_mass_kg, p.motor_efficiency, p.regen_efficiency, has_from,
                                has_to, from_m, to_m);
  float speed = class_speed_kmh;
  // Unlike the car cost and the energy estimate, a limit above the class speed raises it here.
  if (has_speed_limit) speed = std::fmaxf(static_cast<float>(speed_limit_kmh), speed);
  speed = std::fminf(speed, p.max_speed_kmh);
  float v = speed / 3.6f;
  float drag = distance_m * (v * (p.aero_factor * v)) / 3600.0f;
  float time = 0.0f;
  if (p.time_weight > 0.0f) {
    time = record_form ? p.time_weight * (distance_m / v) : (distance_m * p.time_weight) / v;
  }
  float sum = ((base + climb) + drag) + time;
  return std::fmaxf(sum * factor, 0.1f);
}

// Toll roads are refused only where the code (as the edge carries it) is set to true.
inline bool toll_refused(const TextMap<bool>& tolls, bool is_toll, OptText country_code) {
  if (!is_toll || !country_code || tolls.empty()) return false;
  auto it = tolls.find(*country_code);
  return it != tolls.end() && it->second;
}

// Slot of a graph edge's class in the pricers' tables: the code, 14 for no class, -1 for a text
// outside the code table.
inline int class_slot(OptText highway_type) {
  return highway_type ? road_class_index(*highway_type) : 14;
}

}  // namespace detail

// Prices decoded graph edges with the per-class values looked up once instead of once per edge.
// Gives the same bits as `compute_cost_inline` on the edge's fields.
struct CarEdgePricer {
  const CarProfile* profile = nullptr;
  float class_speed_kmh[15] = {};  // slot 14: no class, priced as "unclassified"
  float class_factor[15] = {};

  static CarEdgePricer prepare(const CarProfile& profile);

  float cost(const graph::EdgeView& e) const {
    const CarProfile& p = *profile;
    if (detail::toll_refused(p.tolls, e.is_toll, e.country_code)) return IMPASSABLE;
    if (p.use_distance) return e.distance_m;
    const int slot = detail::class_slot(e.highway_type);
    if (slot < 0) {
      return p.compute_cost_inline(e.highway_type, e.speed_limit_kmh != 0, e.speed_limit_kmh,
                                   e.is_toll, e.country_code, e.distance_m);
    }
    return detail::car_travel_cost(class_speed_kmh[slot], class_factor[slot],
                                   e.speed_limit_kmh != 0, e.speed_limit_kmh, e.distance_m);
  }
};

struct EvEdgePricer {
  const EvProfile* profile = nullptr;
  float class_speed_kmh[15] = {};
  float class_factor[15] = {};

  static EvEdgePricer prepare(const EvProfile& profile);

  float cost(const graph::EdgeView& e) const {
    const EvProfile& p = *profile;
    if (detail::toll_refused(p.tolls, e.is_toll, e.country_code)) return IMPASSABLE;
    const int slot = detail::class_slot(e.highway_type);
    if (slot < 0) {
      return p.compute_cost_inline(e.highway_type, e.speed_limit_kmh != 0, e.speed_limit_kmh,
                                   e.is_toll, e.country_code, e.distance_m, e.from_elevation_m,
                                   e.to_elevation_m, e.has_elevation, e.has_elevation);
    }
    return detail::ev_cost_terms(p, class_speed_kmh[slot], class_factor[slot],
                                 e.speed_limit_kmh != 0, e.speed_limit_kmh, e.distance_m,
                                 e.from_elevation_m, e.to_elevation_m, e.has_elevation,
                                 e.has_elevation, false);
  }
};

// Full Unicode upper-casing of a country code as the toll settings are keyed (simple case
// mappings plus the expanding ones such as U+00DF -> "SS").
std::string upper_case_code(std::string_view code);

}  // namespace velorin_routing::profile
