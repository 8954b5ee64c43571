#pragma once
// Charging stations of the road-network database and the plug filter that keeps the stations a
// vehicle can use.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "records.h"

namespace velorin_routing::charging {

// The charging powers a plan works with, kW, a station's and the vehicle's cap alike: from 1 kW,
// less than any charger delivers (a stored 0.5 kW is a slip, and the reports, which round to whole
// kW, would show it at twice the power its minutes were counted with), up to far beyond any
// charger built (the largest deliver a few MW).
inline constexpr float MIN_POWER_KW = 1.0f;
inline constexpr float MAX_POWER_KW = 100'000.0f;
// False also for NaN and the infinities.
inline bool is_plannable_power_kw(float kw) { return kw >= MIN_POWER_KW && kw <= MAX_POWER_KW; }

// One row of `charging_stations`, fields in the order of the loading statement's columns.
struct ChargingStation {
  std::int64_t id = 0;
  std::string source;
  double lat = 0.0;  // degrees
  double lon = 0.0;  // degrees
  // kW; absent when NULL or outside the plannable powers (not a number, below 1, or above 100,000)
  std::optional<float> power_kw;
  std::optional<std::string> operator_name;  // column `operator`
  std::optional<std::string> network;
  std::optional<std::string> plug_types;  // comma-separated, free spacing and case
  bool is_fast_ac = false;                // NULL reads as false
  bool is_fast_dc = false;                // NULL reads as false
};

// The operator (also when empty), else the network, else "Station #<id>".
std::string display_name(const ChargingStation& station);

// Stations in ascending id order, optionally inside `box` and with at least `min_power_kw` (a
// station without a known power never has the minimum).
// Throws util::Error "Failed to query charging stations" over the client's error.
std::vector<ChargingStation> load_charging_stations(database::Client& client,
                                                    const std::optional<database::BoundingBox>& box,
                                                    std::optional<float> min_power_kw);

// True when one of the vehicle's plug names equals one of the station's plug types (both trimmed,
// ASCII lower-cased). A station without plug data has no compatible plug.
bool station_has_compatible_plug(const ChargingStation& station,
                                 const std::vector<std::string>& vehicle_plugs);

// The stations with a compatible plug, in their order; every station when the vehicle names none.
std::vector<ChargingStation> filter_by_plug_types(std::vector<ChargingStation> stations,
                                                  const std::vector<std::string>& vehicle_plugs);

}  // namespace velorin_routing::charging
