#!/usr/bin/env bash
# Converts an OpenStreetMap extract into the road-network database of a PostgreSQL server, and
# optionally into a road-graph file from the same conversion. `scripts/load_osm.sh --help` tells
# how it connects and what rights it needs.
#
# Two ways to the server:
# - The throwaway cluster of tests/support/pg_cluster.sh (the demo's and the tests'), when its
#   `export PATHORN_TEST_PG_*` lines are in the environment and no --connection is given: its
#   superuser creates the database and PostGIS, the test role owns and fills the tables.
# - Any other server, through libpq's own environment (PGHOST, PGPORT, PGUSER, PGPASSWORD,
#   PGSERVICE, ~/.pgpass, ...) and --connection, which libpq itself reads (build/pg-conninfo) and
#   psql gets through a service file of the script's own, never on its command line: one role
#   does everything. Where it may not, the script says what an administrator must run and ends
#   with status 1, before converting where the role's rights tell it beforehand.
#
# Either way the database --db NAME (default pathorn_osm; on another server PGDATABASE where it is
# set) is created on first use with PostGIS and
# tools/osm-convert/schema.sql (and dropped again when that set-up fails or a hang-up, Ctrl-C or
# `kill` stops the script before it is done, so that a rerun starts clean); an existing database
# without the tables gets them; a later load replaces its rows, with COPY in one transaction. The
# tables go where the role's unqualified names go: the first schema of its search_path that
# exists.
# Environment: PATHORN_BUILD_DIR (default build), PG_BIN (psql's directory).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/road_database.sh
. "$root/scripts/road_database.sh"
build=${PATHORN_BUILD_DIR:-$root/build}
psql_bin=${PG_BIN:-/usr/lib/postgresql/15/bin}/psql

usage_line="usage: $0 EXTRACT.osm.pbf [--db NAME] [--connection CONNINFO] [--graph OUTPUT.bin] [--country XX] [--restrictions pairs|triples|none]"

die() { echo "load_osm: $*" >&2; exit 1; }
usage() { die "$usage_line"; }

# Runs COMMAND, which writes to standard output. A reader of it that has gone (`| head -1`) has
# seen all it wanted: that is no failure of the script, which keeps its own status as the
# programs do.
output() { ("$@") || [ $? = 141 ]; }

help() {
  cat <<HELP
$usage_line

Converts an OpenStreetMap extract with build/osm-convert and loads it into a PostgreSQL database
with PostGIS, for pathorn calculate and analyse; --graph writes the road-graph file of
calculate-fast from the same conversion.

Options:
  --db NAME              the database to load (default: PGDATABASE where it is set, else
                         pathorn_osm): lower-case letters, digits and _; created with PostGIS
                         and the tables when it does not exist, given the tables when it has
                         none; its rows are replaced
  --connection CONNINFO  the server, as a libpq connection string: keyword=value pairs, for
                         example 'host=db.example.org port=5432 user=alice sslmode=require', or
                         a URI such as postgresql://alice@db.example.org:5432; without password
                         (give it through PGPASSWORD or ~/.pgpass) and without database (that
                         is --db). psql gets it through a service file readable by you alone,
                         never on a command line
  --graph OUTPUT.bin     also write the road-graph file
  --country XX           tag every edge with this country code (for the toll settings)
  --restrictions FORM    turn restrictions in the graph file: pairs (default), triples or none
                         (none: like the database, which has none)
  -h, --help             print this help and exit

The server: the throwaway cluster of tests/support/pg_cluster.sh when its PATHORN_TEST_PG_*
settings are exported and no --connection is given; otherwise the one of libpq's environment
(PGHOST, PGPORT, PGUSER, PGDATABASE, PGSERVICE, ...), the settings of --connection taking
precedence over a service's (PGSERVICE, or service= in the string), and a service's over the
variables', with the password from PGPASSWORD, ~/.pgpass or the service.
The tables go to the first schema of the role's search_path that exists (SHOW search_path; on a
stock server public, or a schema named after the role where there is one), and pathorn finds
them through the same search_path.
The role needs: for a new database, CREATEDB, and the right to create PostGIS in it (only a
superuser may, on a stock server); for an existing database with PostGIS, the right to create
tables in that schema (the database's owner has it in public); for a loaded one, the right to
replace the rows of the tables. Where the role may not, the script says what an administrator
must run.
HELP
}

input=""
db=""
connection=""
connection_given=0
convert_args=()
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) output help; exit 0 ;;
    --db) [ $# -ge 2 ] || usage; db=$2; shift 2 ;;
    --connection) [ $# -ge 2 ] || usage; connection=$2; connection_given=1; shift 2 ;;
    --graph) [ $# -ge 2 ] || usage; convert_args+=(--graph "$2"); shift 2 ;;
    --country) [ $# -ge 2 ] || usage; convert_args+=(--country "$2"); shift 2 ;;
    --restrictions) [ $# -ge 2 ] || usage; convert_args+=(--restrictions "$2"); shift 2 ;;
    -*) usage ;;
    *) [ -z "$input" ] || usage; input=$1; shift ;;
  esac
done
[ -n "$input" ] || usage
[ -e "$input" ] || die "no extract at $input"
[ ! -d "$input" ] || die "$input is a directory, not an extract"
[ -f "$input" ] || die "$input is not a regular file"

# The throwaway cluster: any of its settings exported, and no other server named.
cluster_settings=(HOST PORT USER PASSWORD SUPERUSER SUPERUSER_PASSWORD)
cluster=0
if [ "$connection_given" = 0 ]; then
  for v in "${cluster_settings[@]}"; do
    var=PATHORN_TEST_PG_$v
    [ -z "${!var:-}" ] || cluster=1
  done
fi
# Another server's database may come from libpq's environment, as its own tools take it.
[ -n "$db" ] || { [ "$cluster" = 1 ] || db=${PGDATABASE:-}; }
db=${db:-pathorn_osm}

# psql takes a name with "=" in it for a connection string; statements and advice quote it.
[[ $db =~ ^[a-z_][a-z0-9_]{0,62}$ ]] || die "database name must be lower-case letters, digits and _"
# The cluster's own databases: the load would fail in them only after the conversion, or fill
# the template of every database created later.
case $db in
  postgres | template0 | template1) die "$db is a system database of the cluster; choose another --db" ;;
esac

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

# Builds those of the programs TOOL... that this build lacks.
build_missing() {
  local missing=() t
  for t in "$@"; do [ -x "$build/$t" ] || missing+=("$t"); done
  [ ${#missing[@]} = 0 ] && return
  # shellcheck source=scripts/steps.sh
  (cd "$root" && . scripts/steps.sh &&
    build_step "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -- "${missing[@]}")
}

# What the database needs before the load: missing (create it), no_tables (set them up) or
# ready. Found before converting, so that a refusal comes at once.
state=""
# For a server's role: what it is called in statements (quoted where needed) and whether it is a
# superuser, for the advice when a set-up step fails; and the database's name in statements.
role=""
superuser=""
db_sql=$db

cluster_check() {
  for v in "${cluster_settings[@]}"; do
    var=PATHORN_TEST_PG_$v
    [ -n "${!var:-}" ] || die "$var is not set: start a cluster with tests/support/pg_cluster.sh and eval its output"
  done
  # The tests copy that database for every case; map data in it would show up in all of them.
  [ "$db" != "${PATHORN_TEST_PG_DB:-}" ] || die "$db is the template of the test databases; choose another --db"
  # shellcheck source=tests/support/throwaway_pg.sh
  . "$root/tests/support/throwaway_pg.sh"
  if [ -z "$(road_psql_admin postgres -tA -v db="$db" <<<"SELECT 1 FROM pg_database WHERE datname = :'db'")" ]; then
    state=missing
  elif [ -z "$(road_psql_owner "$db" -tA -c "SELECT to_regclass('nodes')")" ]; then
    state=no_tables
  else
    state=ready
  fi
}

# psql in the database DB of the user's server as the user's role; -w: a missing password is an
# error, not a prompt (once per statement) that a script cannot answer. The settings of
# --connection reach it through pg-conninfo's service file.
server_psql() {
  local name=$1
  shift
  PATHORN_CONNINFO=$connection "$build/pg-conninfo" "$work/pg_service.conf" \
    "$psql_bin" -X -q -w -v ON_ERROR_STOP=1 -d "$name" "$@"
}

# The statements an administrator runs for a role that may not create the database or PostGIS.
admin_creates() {
  cat >&2 <<ADVICE
An administrator can create database $db with PostGIS for $role, in psql as a superuser:
  CREATE DATABASE $db_sql OWNER $role;
  \\c $db_sql
  CREATE EXTENSION postgis;
Then run this again; it sets up the tables.
ADVICE
}

# Ends the run after WHY with the statement an administrator runs in the existing database.
admin_adds_postgis() {
  die "$1. An administrator must run, in psql as a superuser connected to $db:
  CREATE EXTENSION postgis;
Then run this again; it sets up the tables."
}

# Who may create PostGIS in a database: a superuser, and where the server marks the extension
# trusted, a role with CREATE on the database (its owner has it).
postgis_trusted_sql="EXISTS (SELECT FROM pg_available_extensions e
  JOIN pg_available_extension_versions v ON v.name = e.name AND v.version = e.default_version
  WHERE e.name = 'postgis' AND v.trusted)"

server_check() {
  build_missing pg-conninfo osm-convert
  # libpq's own reading of the string: one it cannot read, or that holds a password or a
  # database, ends the run here, without being shown.
  local refused
  if ! refused=$(PATHORN_CONNINFO=$connection "$build/pg-conninfo" "$work/pg_service.conf" 2>&1); then
    die "$refused"
  fi
  road_psql_admin() { server_psql "$@"; }
  road_psql_owner() { server_psql "$@"; }
  road_db_owner() { :; }
  local info tables postgis available may_postgis create schema version
  # In the database itself first: a role may be allowed into its own database only. Fields are
  # split at a character that no name holds.
  if info=$(server_psql "$db" -tA -F $'\x1f' 2>"$work/connect.err" <<SQL
SELECT to_regclass('nodes') IS NOT NULL,
       EXISTS (SELECT FROM pg_extension WHERE extname = 'postgis'),
       EXISTS (SELECT FROM pg_available_extensions WHERE name = 'postgis'),
       rolsuper OR (has_database_privilege(current_database(), 'CREATE') AND $postgis_trusted_sql),
       coalesce(has_schema_privilege(current_schema(), 'CREATE'), false),
       coalesce(quote_ident(current_schema()), ''),
       rolsuper,
       current_setting('server_version_num')::int / 10000,
       quote_ident(current_user),
       quote_ident(current_database())
FROM pg_roles WHERE rolname = current_user
SQL
  ); then
    IFS=$'\x1f' read -r tables postgis available may_postgis create schema superuser version role \
      db_sql <<<"$info"
    if [ "$tables" = t ]; then
      state=ready
      return
    fi
    state=no_tables
    if [ "$postgis" = f ]; then
      [ "$available" = t ] || no_postgis "$version"
      [ "$may_postgis" = t ] ||
        admin_adds_postgis "database $db has no PostGIS, and role $role may not create extensions in it"
    fi
    # Unqualified names go to the first schema of the search_path that exists.
    [ -n "$schema" ] ||
      die "database $db has no schema of role $role's search_path to create the tables in (SHOW search_path shows it)"
    if [ "$create" = f ]; then
      die "role $role may not create the tables in the schema $schema of database $db. Its owner or a superuser must run, in psql connected to $db:
  GRANT CREATE ON SCHEMA $schema TO $role;
Then run this again."
    fi
    return
  fi
  # No way into it: ask a maintenance database whether it exists and whether the role may make it.
  local exists may_create m
  for m in postgres template1; do
    if info=$(server_psql "$m" -tA -F $'\x1f' -v db="$db" 2>/dev/null <<SQL
SELECT EXISTS (SELECT FROM pg_database WHERE datname = :'db'),
       rolcreatedb OR rolsuper,
       rolsuper OR $postgis_trusted_sql,
       rolsuper,
       EXISTS (SELECT FROM pg_available_extensions WHERE name = 'postgis'),
       current_setting('server_version_num')::int / 10000,
       quote_ident(current_user),
       quote_ident(:'db')
FROM pg_roles WHERE rolname = current_user
SQL
    ); then
      IFS=$'\x1f' read -r exists may_create may_postgis superuser available version role db_sql \
        <<<"$info"
      road_maintenance_db=$m
      break
    fi
  done
  if [ -z "$role" ] || [ "$exists" = t ]; then
    cat "$work/connect.err" >&2
    die "cannot connect to database $db (the server from libpq's environment or --connection; the password from PGPASSWORD or ~/.pgpass)"
  fi
  state=missing
  if [ "$may_create" = f ]; then
    echo "load_osm: database $db does not exist, and role $role may not create databases." >&2
    admin_creates
    exit 1
  fi
  [ "$available" = t ] || no_postgis "$version"
  # The new database, a copy of template1, has PostGIS already where template1 has it.
  if [ "$may_postgis" = f ] && [ "$(server_psql template1 -tA 2>/dev/null \
      -c "SELECT EXISTS (SELECT FROM pg_extension WHERE extname = 'postgis')")" != t ]; then
    echo "load_osm: database $db does not exist, and role $role may not create the extension postgis in it." >&2
    admin_creates
    exit 1
  fi
}

no_postgis() {
  die "the server has no PostGIS to create in database $db. Install it on the server (on Debian the package postgresql-$1-postgis-3), then run this again."
}

if [ "$cluster" = 1 ]; then cluster_check; else server_check; fi

# A database that has some of the set-up's names already, tables of its own: the set-up would
# fail on them after the conversion.
if [ "$state" = no_tables ]; then
  clashes=$(pg_road_name_clashes "$db")
  [ -z "$clashes" ] ||
    die "database $db already has $clashes, where the road-network tables would go; choose another --db"
fi

build_missing osm-convert
# The script goes to a file the server's client reads, not into memory.
"$build/osm-convert" "$input" --sql "$work/load.sql" "${convert_args[@]}"

case $state in
  missing)
    if ! pg_create_road_database "$db"; then
      # A role that is no superuser was most likely refused PostGIS.
      if [ "$superuser" = f ] && [ "$pg_set_up_failed" = extension ]; then
        echo "load_osm: role $role may not create the extension postgis." >&2
        admin_creates
      fi
      exit 1
    fi
    ;;
  no_tables)
    # A database without the tables (made by hand, or by a run killed while setting it up): set
    # them up here rather than fail the load on the first missing table. Someone else made the
    # database, so it is not for this script to advise dropping it.
    echo "load_osm: $db has no road-network tables; setting them up" >&2
    if ! pg_set_up_road_database "$db"; then
      if [ "$superuser" = f ] && [ "$pg_set_up_failed" = extension ]; then
        admin_adds_postgis "role $role may not create the extension postgis in database $db"
      fi
      die "setting up the tables in $db failed"
    fi
    ;;
esac
start=$EPOCHREALTIME
road_psql_owner "$db" -f "$work/load.sql"
seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
counts=$(road_psql_owner "$db" -tA -F ' ' -c "SELECT (SELECT count(*) FROM nodes), (SELECT count(*) FROM routing_edges),
  (SELECT count(*) FROM road_segments), (SELECT count(*) FROM addresses),
  (SELECT count(*) FROM charging_stations)")
read -r nodes edges ways addresses stations <<<"$counts"
output printf '%s: %s nodes, %s routing edges, %s road segments, %s addresses, %s charging stations; loaded in %s s\n' \
  "$db" "$nodes" "$edges" "$ways" "$addresses" "$stations" "$seconds"
