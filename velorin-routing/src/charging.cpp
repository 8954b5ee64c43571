#include "charging.h"

#include <fmt/format.h>

#include <string_view>

#include "util/error.h"
#include "util/log.h"
#include "util/numfmt.h"
#include "util/text.h"

namespace velorin_routing::charging {

namespace {

constexpr std::string_view kTarget = "velorin_routing::charging";

// A plug name as matching compares it: Unicode-trimmed, ASCII capitals lowered.
std::string plug_key(std::string_view name) {
  return util::to_lower_ascii(util::trim_white_space(name));
}

}  // namespace

std::string display_name(const ChargingStation& station) {
  if (station.operator_name) return *station.operator_name;
  if (station.network) return *station.network;
  return fmt::format("Station #{}", station.id);
}

std::vector<ChargingStation> load_charging_stations(database::Client& client,
                                                    const std::optional<database::BoundingBox>& box,
                                                    std::optional<float> min_power_kw) {
  log::info(kTarget, "Loading charging stations...");

  // Only numbers the program computed enter the statement text, in their shortest form.
  std::vector<std::string> conditions;
  if (box) conditions.push_back("ST_Intersects(geometry, " + database::envelope_sql(*box) + ")");
  if (min_power_kw) conditions.push_back("power_kw >= " + util::fmt_num(*min_power_kw));
  std::string filter;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    filter += (i == 0 ? "WHERE " : " AND ") + conditions[i];
  }
  const std::string statement =
      "SELECT id, source, lat, lon, power_kw, operator, network, plug_types, is_fast_ac, "
      "is_fast_dc\n"
      "FROM charging_stations\n" +
      filter +
      "\n"
      "ORDER BY id";

  std::vector<ChargingStation> stations =
      util::with_context("Failed to query charging stations", [&] {
        const database::Rows rows = database::query(client, statement);
        std::vector<ChargingStation> read;
        read.reserve(static_cast<std::size_t>(rows.size()));
        for (int i = 0; i < rows.size(); ++i) {
          ChargingStation s;
          s.id = rows.get<std::int64_t>(i, 0);
          s.source = rows.get<std::string>(i, 1);
          s.lat = rows.get<double>(i, 2);
          s.lon = rows.get<double>(i, 3);
          // NaN and the infinities read as absent (and PostgreSQL sorts NaN above every number,
          // so it passes a minimum); so does a power that states none a charge could use, too
          // small to show as at least 1 kW or far above any charger.
          s.power_kw = rows.get<std::optional<float>>(i, 4);
          if (s.power_kw && !is_plannable_power_kw(*s.power_kw)) s.power_kw.reset();
          s.operator_name = rows.get<std::optional<std::string>>(i, 5);
          s.network = rows.get<std::optional<std::string>>(i, 6);
          s.plug_types = rows.get<std::optional<std::string>>(i, 7);
          s.is_fast_ac = rows.get<std::optional<bool>>(i, 8).value_or(false);
          s.is_fast_dc = rows.get<std::optional<bool>>(i, 9).value_or(false);
          // Like a NULL power in the statement, an unknown power does not reach a minimum.
          if (min_power_kw && !s.power_kw) continue;
          read.push_back(std::move(s));
        }
        return read;
      });

  log::info(kTarget, "Loaded {} charging stations", stations.size());
  if (!stations.empty()) {
    // The thresholds are words of the message only: the counts come from the stored flags.
    std::size_t fast_dc = 0;
    std::size_t fast_ac = 0;
    std::size_t with_power = 0;
    for (const ChargingStation& s : stations) {
      fast_dc += s.is_fast_dc ? 1 : 0;
      fast_ac += s.is_fast_ac ? 1 : 0;
      with_power += s.power_kw ? 1 : 0;
    }
    log::info(kTarget, "  {} fast_dc (>=50kW), {} fast_ac (>=19kW), {} with known power output",
              fast_dc, fast_ac, with_power);
  }
  return stations;
}

bool station_has_compatible_plug(const ChargingStation& station,
                                 const std::vector<std::string>& vehicle_plugs) {
  if (!station.plug_types) return false;
  std::vector<std::string> station_plugs;
  std::string_view rest = *station.plug_types;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string key = plug_key(rest.substr(0, comma));
    if (!key.empty()) station_plugs.push_back(std::move(key));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (station_plugs.empty()) return false;
  for (const std::string& plug : vehicle_plugs) {
    const std::string wanted = plug_key(plug);
    for (const std::string& have : station_plugs) {
      if (have == wanted) return true;
    }
  }
  return false;
}

std::vector<ChargingStation> filter_by_plug_types(std::vector<ChargingStation> stations,
                                                  const std::vector<std::string>& vehicle_plugs) {
  if (vehicle_plugs.empty()) return stations;
  const std::size_t before = stations.size();
  std::vector<ChargingStation> kept;
  for (ChargingStation& s : stations) {
    if (station_has_compatible_plug(s, vehicle_plugs)) kept.push_back(std::move(s));
  }
  log::info(kTarget, "Plug filter: {} -> {} stations (vehicle supports: {})", before, kept.size(),
            fmt::join(vehicle_plugs, ", "));
  return kept;
}

}  // namespace velorin_routing::charging
