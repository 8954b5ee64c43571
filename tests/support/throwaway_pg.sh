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
#   pg_set_up_road_database NAME   and the road-network schema (scripts/road_database.sh, here on
#                                  this cluster)
#   throwaway_pg_psql < SQL        runs SQL as the ordinary role in its database
#   throwaway_pg_database_yaml F   writes a database.yaml whose master target is the cluster

# shellcheck source=scripts/road_database.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/road_database.sh"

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

# The road-database set-up of scripts/road_database.sh on this cluster: the superuser creates the
# database and PostGIS, for the ordinary role, which owns and fills the tables.
road_psql_admin() { pg_as_super -d "$@"; }
road_psql_owner() { pg_as_role -d "$@"; }
road_db_owner() { printf '%s' "$PATHORN_TEST_PG_USER"; }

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
