-- The road-network schema that pathorn reads and the load script of osm-convert fills
-- (scripts/load_osm.sh sets it up in a database with PostGIS). Geometries are declared in SRID
-- 4326 so that the envelope tests (&& and ST_Intersects) compare like with like.
-- Required columns carry no NOT NULL constraint on purpose: the tests store NULLs to show that
-- the loaders refuse them.

CREATE TABLE nodes (
  id bigint PRIMARY KEY,
  lat double precision,
  lon double precision,
  geometry geometry(Point, 4326)
);
CREATE INDEX nodes_geometry_idx ON nodes USING gist (geometry);

CREATE TABLE routing_edges (
  from_node bigint,
  to_node bigint,
  way_id bigint,
  distance_m real,
  highway_type text,
  speed_limit_kmh smallint,
  is_toll boolean,
  surface text,
  country_code text,
  from_elevation_m real,
  to_elevation_m real
);
CREATE INDEX routing_edges_from_node_idx ON routing_edges (from_node);
CREATE INDEX routing_edges_to_node_idx ON routing_edges (to_node);

-- The address search reads the view, never the table.
CREATE TABLE address_points (
  id bigserial PRIMARY KEY,
  lat double precision NOT NULL,
  lon double precision NOT NULL,
  name text,
  street text,
  housenumber text,
  city text,
  postcode text,
  country text,
  category text,
  brand text,
  operator text,
  geometry geometry(Point, 4326)
);
CREATE INDEX address_points_geometry_idx ON address_points USING gist (geometry);

CREATE VIEW addresses AS
  SELECT lat, lon, name, street, housenumber, city, postcode, country, category, brand, operator
  FROM address_points;

CREATE TABLE road_segments (
  id bigint PRIMARY KEY,
  geometry geometry(LineString, 4326)
);
CREATE INDEX road_segments_geometry_idx ON road_segments USING gist (geometry);

CREATE TABLE way_nodes (
  way_id bigint NOT NULL,
  node_id bigint NOT NULL
);
CREATE INDEX way_nodes_way_id_idx ON way_nodes (way_id);
CREATE INDEX way_nodes_node_id_idx ON way_nodes (node_id);

CREATE TABLE charging_stations (
  id bigint PRIMARY KEY,
  source text,
  lat double precision,
  lon double precision,
  power_kw real,
  operator text,
  network text,
  plug_types text,
  is_fast_ac boolean,
  is_fast_dc boolean,
  geometry geometry(Point, 4326)
);
CREATE INDEX charging_stations_geometry_idx ON charging_stations USING gist (geometry);
