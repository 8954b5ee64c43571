#pragma once
// The electric-vehicle trip document written with --output by `calculate-fast`: a GeoJSON
// FeatureCollection with one LineString per leg (battery and energy figures of the leg), one
// Point per charging stop, and the trip summary as the collection's properties. JSON form,
// rounding and saving as for the route documents (route_geojson.h).

#include <nlohmann/json.hpp>

#include "ev_routing.h"
#include "ev_routing_fast.h"
#include "graph.h"
#include "profile.h"
#include "route_geojson.h"

namespace pathorn {

// The geometry comes from the result's node paths (`leg_paths`), the figures from its legs;
// `start` and `end` are the requested points, `route_time_ms` the planner's run time.
nlohmann::json build_ev_geojson(const velorin_routing::graph::MappedGraph& graph,
                                const velorin_routing::ev_routing_fast::EvRouteFastResult& result,
                                const velorin_routing::profile::RoutingProfile& profile,
                                const velorin_routing::ev_routing::EvPlanParams& params,
                                LatLon start, LatLon end, double route_time_ms);

}  // namespace pathorn
