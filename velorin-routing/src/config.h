#pragma once
// The configuration directory: database.yaml, navigation.yaml and vehicles/<name>.yaml, read into
// plain records once per run.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velorin_routing::config {

struct DatabaseConnection {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;  // a setting; goes only into the connection string, never into output
  std::string database;

  // "host={} port={} user={} password={} dbname={}", values quoted where the keyword/value
  // format needs it. Carries the password: never log or print it.
  std::string connection_string() const;
};

struct DatabaseConfig {
  std::optional<DatabaseConnection> master;
  std::optional<DatabaseConnection> production;
  std::optional<DatabaseConnection> local;
};

struct Coordinate {
  double latitude = 0.0;   // degrees
  double longitude = 0.0;  // degrees
  std::optional<std::string> address;
};

struct RouteConfig {
  Coordinate start;
  Coordinate end;
  std::string profile = "car-fast";
  std::map<std::string, bool> avoid_tolls;  // country code as written -> avoid
};

struct NavigationConfig {
  std::string vehicle = "velor_in";
  RouteConfig route;
};

struct EvConfig {
  std::optional<std::string> name;
  float vehicle_mass_kg = 2000.0f;
  float battery_capacity_kwh = 75.0f;
  float base_consumption_wh_per_km = 180.0f;
  float regen_efficiency = 0.65f;
  float motor_efficiency = 0.9f;
  float aero_factor = 0.6f;
  std::optional<float> time_weight;
  std::map<std::string, float> road_class_factors;
  std::map<std::string, float> speed_table;  // km/h per road class name
  std::optional<float> initial_charge_kwh;
  std::optional<float> min_charge_kwh;
  float charge_target_pct = 0.8f;  // fraction of capacity
  std::optional<float> max_charge_power_kw;
  std::vector<std::string> plug_types;
  std::optional<float> forecast_drive_speed_factor;
  std::optional<float> forecast_intersection_delay_s;
  std::optional<std::uint32_t> forecast_intersection_min_out_degree;
};

struct Config {
  DatabaseConfig database;
  NavigationConfig navigation;
  EvConfig vehicle;
  std::string vehicle_file;  // the vehicle file's path as messages show it (util::message_text)

  // Finds the directory (trying "../.." joined with it as a fallback) and reads the three files
  // in the order database.yaml, navigation.yaml, vehicle file. Throws util::Error.
  static Config load_from_dir(const std::string& dir);
};

}  // namespace velorin_routing::config
