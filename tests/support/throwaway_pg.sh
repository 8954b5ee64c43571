# shellcheck shell=bash
# Sourced by scripts that need a database for a while (the demo's map, the EV benchmark's
# charging stations): a throwaway cluster of pg_cluster.sh that is stopped when the script ends or is
# interrupted. Run from the project root. The psql helpers work on any cluster of pg_cluster.sh whose
# PATHORN_TEST_PG_* settings are exported (scripts/load_osm.sh sources this file for them).
#
#   throwaway_pg_start NAME        starts the cluster and exports its PATHORN_TEST_PG_* settings
#   pg_as_super ARGS / pg_as_role ARGS
#                                  psql as the superuser / the ordinary role (ARGS: -d DB, ...)
#   pg_create_road_database NAME   creates the database NAME for the ordinary role, with PostGIS
#                                  and tests/support/schema.sql (dropped again if those fail or a
#                                  signal stops the script meanwhile)
#   pg_set_up_road_database NAME   PostGIS and tests/support/schema.sql in the existing database
#                                  NAME, the schema in one transaction
#   throwaway_pg_psql < SQL        runs SQL as the ordinary role in its database
#   throwaway_pg_database_yaml F   writes a database.yaml whose master target is the cluster

throwaway_pg_dir=""

throwaway_pg_stop() {
  [ -z "$throwaway_pg_dir" ] || tests/support/pg_cluster.sh stop "$throwaway_pg_dir" || true
  throwaway_pg_dir=""
}

throwaway_pg_start() {
  trap throwaway_pg_stop EXIT
  trap 'throwaway_pg_stop; exit 130' INT
  trap 'throwaway_pg_stop; exit 143' TERM
  throwaway_pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/pathorn-$1-pg-XXXXXX")
  local settings
  # A cluster that does not start must stop the script here, not leave it without settings.
  if ! settings=$(tests/support/pg_cluster.sh start "$throwaway_pg_dir" 2>/dev/null); then
    echo "throwaway_pg: the PostgreSQL cluster did not start (tests/support/pg_cluster.sh start DIR shows why)" >&2
    return 1
  fi
  eval "$settings"
}

pg_as_super() {
  PGPASSWORD=$PATHORN_TEST_PG_SUPERUSER_PASSWORD "${PG_BIN:-/usr/lib/postgresql/15/bin}/psql" -X -q \
    -v ON_ERROR_STOP=1 -h "$PATHORN_TEST_PG_HOST" -p "$PATHORN_TEST_PG_PORT" \
    -U "$PATHORN_TEST_PG_SUPERUSER" "$@"
}

pg_as_role() {
  PGPASSWORD=$PATHORN_TEST_PG_PASSWORD "${PG_BIN:-/usr/lib/postgresql/15/bin}/psql" -X -q \
    -v ON_ERROR_STOP=1 -h "$PATHORN_TEST_PG_HOST" -p "$PATHORN_TEST_PG_PORT" \
    -U "$PATHORN_TEST_PG_USER" "$@"
}

# NAME goes into statements unquoted: callers pass plain identifiers only.
pg_set_up_road_database() {
  pg_as_super -d "$1" -c 'CREATE EXTENSION IF NOT EXISTS postgis' &&
    pg_as_role -d "$1" -1 -f "$(dirname "${BASH_SOURCE[0]}")/schema.sql"
}

pg_drop_database() {
  pg_as_super -d postgres -c "DROP DATABASE IF EXISTS $1 WITH (FORCE)" || true
}

# The database pg_create_road_database is making, until it is set up, and the signal traps it
# replaced meanwhile.
pg_half_made=""
pg_saved_traps=""

pg_restore_traps() {
  trap - INT TERM HUP
  eval "$pg_saved_traps"
}

# The trap for SIGNAL while a database is being made: the database is dropped, then the script
# ends as the signal would have ended it, through the traps in force before. The shell runs a trap
# only once the psql call it waits for has returned.
pg_drop_half_made() {
  if [ -n "$pg_half_made" ]; then
    echo "pg_create_road_database: setting up $pg_half_made was interrupted; the database is dropped again" >&2
    pg_drop_database "$pg_half_made"
    pg_half_made=""
  fi
  pg_restore_traps
  kill -s "$1" $$
}

# NAME goes into statements unquoted: callers pass plain identifiers only; the caller has seen
# that no database NAME exists. When PostGIS or the schema cannot be set up, or a hang-up, Ctrl-C
# or `kill` stops the script before they are, the database just created is dropped again: a
# half-made database would otherwise be taken as ready by the next run and fail it the same way.
pg_create_road_database() {
  local status=0
  pg_saved_traps=$(trap -p INT TERM HUP)
  # Set before the creation: a signal that comes during it is acted on once psql has returned.
  pg_half_made=$1
  trap 'pg_drop_half_made INT' INT
  trap 'pg_drop_half_made TERM' TERM
  trap 'pg_drop_half_made HUP' HUP
  if ! pg_as_super -d postgres -c "CREATE DATABASE $1 OWNER $PATHORN_TEST_PG_USER"; then
    status=1
  elif ! pg_set_up_road_database "$1"; then
    echo "pg_create_road_database: setting up $1 failed; the database is dropped again" >&2
    pg_drop_database "$1"
    status=1
  fi
  pg_half_made=""
  pg_restore_traps
  return $status
}

throwaway_pg_psql() { pg_as_role -d "$PATHORN_TEST_PG_DB"; }

throwaway_pg_database_yaml() {
  cat >"$1" <<YAML
# The throwaway cluster of this run.
master:
  host: $PATHORN_TEST_PG_HOST
  port: $PATHORN_TEST_PG_PORT
  user: $PATHORN_TEST_PG_USER
  password: $PATHORN_TEST_PG_PASSWORD
  database: $PATHORN_TEST_PG_DB
YAML
}
