// The steps the commands share, in-process: the loading box and the checks of the values that go
// into statements.
#include "commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "util/error.h"

namespace {

using pathorn::LatLon;

TEST(Commands, RouteBox) {
  const auto box = pathorn::route_box({47.0, 8.0}, {47.2, 7.9}, 0.05);
  EXPECT_EQ(box.min_lon, 7.9 - 0.05);
  EXPECT_EQ(box.min_lat, 47.0 - 0.05);
  EXPECT_EQ(box.max_lon, 8.0 + 0.05);
  EXPECT_EQ(box.max_lat, 47.2 + 0.05);
  // A coordinate that is not a number yields the other one.
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const auto half = pathorn::route_box({nan, 8.0}, {47.2, nan}, 1.0);
  EXPECT_EQ(half.min_lat, 46.2);
  EXPECT_EQ(half.max_lat, 48.2);
  EXPECT_EQ(half.min_lon, 7.0);
  EXPECT_EQ(half.max_lon, 9.0);
}

TEST(Commands, StatementValuesOutsideTheirRangeAreRefused) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const auto lat = [](double v) {
    return [v] { pathorn::check_latitude("start", v, "--start-lat"); };
  };
  const auto lon = [](double v) { return [v] { pathorn::check_longitude("end", v, "nav.yaml"); }; };
  const auto margin = [](double v) { return [v] { pathorn::check_margin(v, "--bbox-margin"); }; };
  struct Case {
    std::function<void()> check;
    std::string error;  // empty: accepted
  };
  const std::string lat_range = ": it must be a number from -90 to 90";
  const std::string lon_range = ": it must be a number from -180 to 180";
  const std::string margin_rule = ": it must be a finite number of at least 0";
  const Case cases[] = {
      {lat(90.0), ""},
      {lat(-90.0), ""},
      {lat(-0.0), ""},
      {lon(180.0), ""},
      {lon(-180.0), ""},
      {margin(0.0), ""},
      {margin(-0.0), ""},
      {margin(25.5), ""},
      {lat(90.000000000001), "Invalid start latitude 90.000000000001 from --start-lat" + lat_range},
      {lat(-91.0), "Invalid start latitude -91 from --start-lat" + lat_range},
      {lat(inf), "Invalid start latitude inf from --start-lat" + lat_range},
      {lat(nan), "Invalid start latitude NaN from --start-lat" + lat_range},
      {lat(1e300), "Invalid start latitude 1e+300 from --start-lat" + lat_range},
      {lon(180.5), "Invalid end longitude 180.5 from nav.yaml" + lon_range},
      {lon(-inf), "Invalid end longitude -inf from nav.yaml" + lon_range},
      {lon(-1e300), "Invalid end longitude -1e+300 from nav.yaml" + lon_range},
      {lon(nan), "Invalid end longitude NaN from nav.yaml" + lon_range},
      {margin(-1.0), "Invalid bounding-box margin -1 from --bbox-margin" + margin_rule},
      {margin(-0.0000001),
       "Invalid bounding-box margin -0.0000001 from --bbox-margin" + margin_rule},
      {margin(nan), "Invalid bounding-box margin NaN from --bbox-margin" + margin_rule},
      {margin(inf), "Invalid bounding-box margin inf from --bbox-margin" + margin_rule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      c.check();
      EXPECT_EQ(c.error, "");
    } catch (const velorin_routing::util::Error& e) {
      EXPECT_EQ(e.chain(), std::vector<std::string>{c.error});
    }
  }
}

}  // namespace
