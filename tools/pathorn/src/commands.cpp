#include "commands.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include "analysis.h"
#include "calculate.h"
#include "calculate_fast.h"
#include "charging.h"
#include "util/error.h"
#include "util/log.h"
#include "util/numfmt.h"
#include "util/replace_file.h"
#include "util/standard_streams.h"
#include "util/text.h"

namespace pathorn {

namespace config = velorin_routing::config;
namespace database = velorin_routing::database;

const config::DatabaseConnection& get_database_connection(const config::DatabaseConfig& database,
                                                          const std::string& target) {
  const std::optional<config::DatabaseConnection>* chosen = nullptr;
  if (target == "master") {
    chosen = &database.master;
  } else if (target == "production") {
    chosen = &database.production;
  } else if (target == "local") {
    chosen = &database.local;
  } else {
    // The name is the command line's word: shown printable, and cut when very long.
    velorin_routing::util::fail("Invalid target '{}'. Use 'master', 'production', or 'local'",
                                velorin_routing::util::message_text(target));
  }
  if (!chosen->has_value()) velorin_routing::util::fail("'{}' database not configured", target);
  return **chosen;
}

database::ResolvedAddress resolve_logged(database::Client& client, std::string_view which,
                                         const std::string& text) {
  database::ResolvedAddress r = database::resolve_address(client, text);
  velorin_routing::log::info(
      "pathorn", "Resolved {}: \"{}\" -> ({}, {}) '{}'", which,
      velorin_routing::util::message_text(text), velorin_routing::util::fmt_num(r.lat),
      velorin_routing::util::fmt_num(r.lon), velorin_routing::util::message_text(r.label));
  return r;
}

database::BoundingBox route_box(LatLon start, LatLon end, double margin) {
  return {std::fmin(start.lon, end.lon) - margin, std::fmin(start.lat, end.lat) - margin,
          std::fmax(start.lon, end.lon) + margin, std::fmax(start.lat, end.lat) + margin};
}

namespace {

// The value as the error shows it: the number form of the reports, except that a magnitude whose
// digits would fill a line keeps its exponent (1e+300).
std::string value_text(double value) {
  if (std::isfinite(value) && std::fabs(value) >= 1e16) return fmt::format("{}", value);
  return velorin_routing::util::fmt_num(value);
}

// NaN fails every comparison, so it is out of every range.
void check_range(std::string_view what, double value, double limit, std::string_view source) {
  if (value >= -limit && value <= limit) return;
  velorin_routing::util::fail("Invalid {} {} from {}: it must be a number from -{} to {}", what,
                              value_text(value), source, limit, limit);
}

}  // namespace

void check_latitude(std::string_view which, double latitude, std::string_view source) {
  check_range(fmt::format("{} latitude", which), latitude, 90.0, source);
}

void check_longitude(std::string_view which, double longitude, std::string_view source) {
  check_range(fmt::format("{} longitude", which), longitude, 180.0, source);
}

void check_margin(double margin, std::string_view source) {
  if (std::isfinite(margin) && margin >= 0.0) return;
  velorin_routing::util::fail(
      "Invalid bounding-box margin {} from {}: it must be a finite number of at least 0",
      value_text(margin), source);
}

std::string navigation_file_of(const std::string& config_dir) {
  return velorin_routing::util::message_text(
      (std::filesystem::path(config_dir) / "navigation.yaml").string());
}

namespace {

// A vehicle value and where it came from, as messages name it.
struct SourcedValue {
  std::string source;  // "--min-charge", or "`min_charge_kwh` in <vehicle file>"
  double value = 0.0;
  std::string shown;  // shortest form, for a vehicle key of its 32-bit value (0.1)
};

// The accepted ranges of the vehicle values, far wider than any road vehicle needs: the heaviest
// road vehicles weigh under 1,000 t, truck batteries hold about 1 MWh, lorries use 1,000-2,000 Wh
// per km, electric drives turn well over half the energy into motion, and `aero_factor` (half the
// air density times drag coefficient times frontal area, kg/m) is about 0.4 for a car and 5 for a
// lorry. Narrow enough that with every value at its bound an edge costs under 4e12 Wh per metre of
// its length and of its climb, so no cost, energy or charging time leaves the range of a 32-bit
// float on any road of the earth. Float bounds, so that a key's 32-bit value compares exactly.
constexpr float MAX_MASS_KG = 10'000'000.0f;
constexpr float MAX_BATTERY_KWH = 1'000'000.0f;  // capacity, initial charge and reserve
constexpr float MAX_BASE_WH_PER_KM = 100'000.0f;
constexpr float MIN_MOTOR_EFFICIENCY = 0.01f;
constexpr float MAX_AERO_FACTOR = 1'000.0f;
constexpr float MAX_TIME_WEIGHT = 1'000'000.0f;  // Wh per second of travel
constexpr float MAX_CLASS_FACTOR = 1'000'000.0f;
constexpr float MIN_CLASS_SPEED_KMH = 1.0f;
constexpr float MAX_CLASS_SPEED_KMH = 1'000.0f;

[[noreturn]] void refuse(const SourcedValue& v, std::string_view expected) {
  velorin_routing::util::fail("Invalid {}: {} (expected {})", v.source, v.shown, expected);
}

// `what` from `low` to `high`; NaN fails both comparisons.
void check_within(const SourcedValue& v, std::string_view what, float low, float high) {
  if (v.value >= static_cast<double>(low) && v.value <= static_cast<double>(high)) return;
  using velorin_routing::util::fmt_num;
  refuse(v, fmt::format("{} from {} to {}", what, fmt_num(low), fmt_num(high)));
}

// A finite number up to `high`: below the range nothing happens (a weight of 0 or less adds no
// time, a class factor below 1 is raised to 1).
void check_up_to(const SourcedValue& v, std::string_view what, float high) {
  if (std::isfinite(v.value) && v.value <= static_cast<double>(high)) return;
  refuse(v, fmt::format("{}, up to {}", what, velorin_routing::util::fmt_num(high)));
}

}  // namespace

void check_ev_values(const config::Config& cfg, std::optional<double> initial_charge,
                     std::optional<double> min_charge) {
  using velorin_routing::util::fmt_num;
  const config::EvConfig& vehicle = cfg.vehicle;
  const auto key = [&](std::string_view name, float value) {
    return SourcedValue{fmt::format("`{}` in {}", name, cfg.vehicle_file),
                        static_cast<double>(value), fmt_num(value)};
  };
  // A command-line number keeps its exponent when its digits would fill a line.
  const auto option = [](std::string_view name, double value) {
    return SourcedValue{fmt::format("--{}", name), value, value_text(value)};
  };

  const SourcedValue capacity = key("battery_capacity_kwh", vehicle.battery_capacity_kwh);
  check_within(capacity, "a number of kWh", 0.0f, MAX_BATTERY_KWH);
  // A capacity of 0 states none: nothing to compare with.
  const auto charge = [&](const SourcedValue& v) {
    check_within(v, "a number of kWh", 0.0f, MAX_BATTERY_KWH);
    if (capacity.value > 0.0 && v.value > capacity.value) {
      velorin_routing::util::fail("Invalid {}: {} (above the battery capacity of {} kWh)", v.source,
                                  v.shown, capacity.shown);
    }
  };
  if (initial_charge) {
    charge(option("initial-charge", *initial_charge));
  } else if (vehicle.initial_charge_kwh) {
    charge(key("initial_charge_kwh", *vehicle.initial_charge_kwh));
  }
  if (min_charge) {
    charge(option("min-charge", *min_charge));
  } else if (vehicle.min_charge_kwh) {
    charge(key("min_charge_kwh", *vehicle.min_charge_kwh));
  }
  check_within(key("charge_target_pct", vehicle.charge_target_pct), "a fraction", 0.0f, 1.0f);
  // The reports show whole kW: a power below 1 kW would charge "at 0 kW" or "at 1 kW" for far
  // longer than the report's power gives.
  if (vehicle.max_charge_power_kw &&
      !velorin_routing::charging::is_plannable_power_kw(*vehicle.max_charge_power_kw)) {
    refuse(key("max_charge_power_kw", *vehicle.max_charge_power_kw),
           fmt::format("a number of kW from {} to {}",
                       fmt_num(velorin_routing::charging::MIN_POWER_KW),
                       fmt_num(velorin_routing::charging::MAX_POWER_KW)));
  }

  // The energy model: each value enters every edge's cost and energy, where a NaN or infinity
  // turns into impassable roads or free ones, a value of the wrong sign into roads that give
  // energy back, and a huge one into costs that overflow into impassable roads.
  check_within(key("vehicle_mass_kg", vehicle.vehicle_mass_kg), "a number of kg", 0.0f,
               MAX_MASS_KG);
  check_within(key("base_consumption_wh_per_km", vehicle.base_consumption_wh_per_km),
               "a number of Wh per km", 0.0f, MAX_BASE_WH_PER_KM);
  check_within(key("regen_efficiency", vehicle.regen_efficiency), "a fraction", 0.0f, 1.0f);
  // The climb energy divides by it.
  check_within(key("motor_efficiency", vehicle.motor_efficiency), "a fraction",
               MIN_MOTOR_EFFICIENCY, 1.0f);
  check_within(key("aero_factor", vehicle.aero_factor), "a number", 0.0f, MAX_AERO_FACTOR);
  if (vehicle.time_weight) {
    check_up_to(key("time_weight", *vehicle.time_weight), "a finite number of Wh per second",
                MAX_TIME_WEIGHT);
  }
  const auto entry = [&](std::string_view map, const std::string& cls, float value) {
    return key(fmt::format("{}.{}", map, velorin_routing::util::message_text(cls)), value);
  };
  for (const auto& [cls, factor] : vehicle.road_class_factors) {
    check_up_to(entry("road_class_factors", cls, factor), "a finite number", MAX_CLASS_FACTOR);
  }
  // A speed of 0 closes the class to the cost; a negative one would make its roads cheap, and one
  // near 0 would price them beyond any float.
  for (const auto& [cls, kmh] : vehicle.speed_table) {
    if (kmh == 0.0f) continue;
    check_within(entry("speed_table", cls, kmh), "0, or a number of km/h", MIN_CLASS_SPEED_KMH,
                 MAX_CLASS_SPEED_KMH);
  }
}

std::string elevation_profile_text(double ascent_m, double descent_m,
                                   std::optional<float> min_elevation_m,
                                   std::optional<float> max_elevation_m) {
  using velorin_routing::util::fmt_fixed;
  std::string text = "\n--- Elevation Profile ---\n";
  text += fmt::format("Total ascent:    {} m\n", fmt_fixed(ascent_m, 0));
  text += fmt::format("Total descent:   {} m\n", fmt_fixed(descent_m, 0));
  if (min_elevation_m && max_elevation_m) {
    text += fmt::format("Min elevation:   {} m\n", fmt_fixed(*min_elevation_m, 0));
    text += fmt::format("Max elevation:   {} m\n", fmt_fixed(*max_elevation_m, 0));
  }
  return text;
}

void dispatch(cli::Cli cli) {
  std::visit(
      [](const auto& options) {
        using T = std::decay_t<decltype(options)>;
        // `-o -` puts the document on standard output, alone, so that it can be piped on.
        if (options.output && velorin_routing::util::names_standard_output(*options.output)) {
          velorin_routing::util::reports_to_standard_error();
        }
        if constexpr (std::is_same_v<T, cli::Calculate>) {
          run_calculate(options);
        } else if constexpr (std::is_same_v<T, cli::CalculateFast>) {
          run_calculate_fast(options);
        } else {
          analysis::run_analyse(options);
        }
      },
      cli.command);
}

}  // namespace pathorn
