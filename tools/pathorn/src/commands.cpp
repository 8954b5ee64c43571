#include "commands.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include "analysis.h"
#include "calculate.h"
#include "calculate_fast.h"
#include "util/error.h"
#include "util/log.h"
#include "util/numfmt.h"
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

// A battery value and where it came from, as messages name it.
struct SourcedValue {
  std::string source;  // "--min-charge", or "`min_charge_kwh` in <vehicle file>"
  double value = 0.0;
  std::string shown;  // shortest form, for a vehicle key of its 32-bit value (0.1)
};

}  // namespace

void check_ev_values(const config::Config& cfg, std::optional<double> initial_charge,
                     std::optional<double> min_charge) {
  using velorin_routing::util::fail;
  using velorin_routing::util::fmt_num;
  const config::EvConfig& vehicle = cfg.vehicle;
  const auto key = [&](std::string_view name, float value) {
    return SourcedValue{fmt::format("`{}` in {}", name, cfg.vehicle_file),
                        static_cast<double>(value), fmt_num(value)};
  };
  const auto option = [](std::string_view name, double value) {
    return SourcedValue{fmt::format("--{}", name), value, fmt_num(value)};
  };
  const auto amount = [](const SourcedValue& v, std::string_view unit) {
    if (!std::isfinite(v.value) || v.value < 0.0) {
      fail("Invalid {}: {} (expected a finite number{}, 0 or more)", v.source, v.shown,
           unit.empty() ? "" : fmt::format(" of {}", unit));
    }
  };
  const auto fraction = [](const SourcedValue& v) {
    if (!(v.value >= 0.0 && v.value <= 1.0)) {
      fail("Invalid {}: {} (expected a fraction from 0 to 1)", v.source, v.shown);
    }
  };

  const SourcedValue capacity = key("battery_capacity_kwh", vehicle.battery_capacity_kwh);
  amount(capacity, "kWh");
  // A capacity of 0 states none: nothing to compare with.
  const auto charge = [&](const SourcedValue& v) {
    amount(v, "kWh");
    if (capacity.value > 0.0 && v.value > capacity.value) {
      fail("Invalid {}: {} (above the battery capacity of {} kWh)", v.source, v.shown,
           capacity.shown);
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
  fraction(key("charge_target_pct", vehicle.charge_target_pct));
  // A power of 0 would make every charging time infinite.
  if (vehicle.max_charge_power_kw &&
      !(*vehicle.max_charge_power_kw > 0.0f && std::isfinite(*vehicle.max_charge_power_kw))) {
    const SourcedValue power = key("max_charge_power_kw", *vehicle.max_charge_power_kw);
    fail("Invalid {}: {} (expected a finite number of kW, above 0)", power.source, power.shown);
  }

  // The energy model: each value enters every edge's cost and energy, where a NaN or infinity
  // turns into impassable roads or free ones, and a value of the wrong sign into roads that
  // give energy back.
  amount(key("vehicle_mass_kg", vehicle.vehicle_mass_kg), "kg");
  amount(key("base_consumption_wh_per_km", vehicle.base_consumption_wh_per_km), "Wh per km");
  fraction(key("regen_efficiency", vehicle.regen_efficiency));
  if (!(vehicle.motor_efficiency > 0.0f && vehicle.motor_efficiency <= 1.0f)) {
    const SourcedValue motor = key("motor_efficiency", vehicle.motor_efficiency);
    fail("Invalid {}: {} (expected a fraction above 0, up to 1)", motor.source, motor.shown);
  }
  amount(key("aero_factor", vehicle.aero_factor), "");
  // A weight of 0 or less adds nothing, by design; only a non-number is meaningless.
  const auto finite = [](const SourcedValue& v) {
    if (!std::isfinite(v.value)) {
      fail("Invalid {}: {} (expected a finite number)", v.source, v.shown);
    }
  };
  if (vehicle.time_weight) finite(key("time_weight", *vehicle.time_weight));
  const auto entry = [&](std::string_view map, const std::string& cls, float value) {
    return key(fmt::format("{}.{}", map, velorin_routing::util::message_text(cls)), value);
  };
  // Factors below 1 are raised to 1 when the profile is built.
  for (const auto& [cls, factor] : vehicle.road_class_factors) {
    finite(entry("road_class_factors", cls, factor));
  }
  // A speed of 0 closes the class to the cost; a negative one would make its roads cheap.
  for (const auto& [cls, kmh] : vehicle.speed_table) amount(entry("speed_table", cls, kmh), "km/h");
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
