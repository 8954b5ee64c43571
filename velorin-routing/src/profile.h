#pragma once
// Routing profiles: turn one road edge into a 32-bit search cost (travel time, distance or
// energy), and estimate the battery energy of an edge for the charge planner.
//
// Every cost is evaluated in 32-bit floats in a fixed order of operations, so that the database
// form (`compute_cost` on `EdgeData`) and the raw-field form used on graph edges agree.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config.h"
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

struct CarProfile {
  std::string name;
  TextMap<float> speeds;   // road-class name -> km/h
  TextMap<float> factors;  // road-class name -> travel-time multiplier
  TextMap<bool> tolls;     // upper-case country code -> toll roads impassable there
  bool use_distance = false;

  static CarProfile car_fast();
  static CarProfile car_short();

  float compute_cost(const database::EdgeData& edge) const;
  float compute_cost_inline(OptText highway_type, bool has_speed_limit, std::int16_t speed_limit_kmh,
                            bool is_toll, OptText country_code, float distance_m) const;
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
  float compute_cost_inline(OptText highway_type, bool has_speed_limit, std::int16_t speed_limit_kmh,
                            bool is_toll, OptText country_code, float distance_m,
                            float from_elevation_m, float to_elevation_m, bool has_from_elevation,
                            bool has_to_elevation) const;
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
  const std::string& name() const;
  // "time (seconds)", "distance (meters)" or "energy (Wh)".
  std::string_view cost_unit() const;

  const CarProfile* car() const { return std::get_if<CarProfile>(&kind); }
  const EvProfile* ev() const { return std::get_if<EvProfile>(&kind); }
  TextMap<bool>& tolls();
};

// Full Unicode upper-casing of a country code as the toll settings are keyed (simple case
// mappings plus the expanding ones such as U+00DF -> "SS").
std::string upper_case_code(std::string_view code);

}  // namespace velorin_routing::profile
