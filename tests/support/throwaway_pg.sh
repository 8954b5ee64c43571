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
#                                  and tools/osm-convert/schema.sql (dropped again if those fail or a
#                                  signal stops the script meanwhile)
#   pg_set_up_road_database NAME   PostGIS and tools/osm-convert/schema.sql in the existing database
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

# Runs ARGS (a psql helper and its arguments) to its end whatever stops the script meanwhile: a
# hang-up or `kill` sent to the whole process group does not end the psql, and the shell acts on
# the signal only once the call has returned, that is once the server has finished or failed the
# statement. A psql that died would leave its statement running in the server: a CREATE DATABASE
# would commit after the script had looked for the database to drop. Ctrl-C still cancels the
# statement, through psql itself.
pg_to_the_end() {
  ( trap '' TERM HUP; "$@" )
}

# The signal that came while pg_create_road_database was making a database, acted on once the step
# under way is over, and the signal traps it replaced meanwhile.
pg_stop_signal=""
pg_saved_traps=""

# NAME goes into statements unquoted: callers pass plain identifiers only. Each statement is
# finished even when a signal stops the script; the schema is not begun once such a stop has come
# while pg_create_road_database sets up the database.
pg_set_up_road_database() {
  pg_to_the_end pg_as_super -d "$1" -c 'CREATE EXTENSION IF NOT EXISTS postgis' &&
    [ -z "$pg_stop_signal" ] &&
    pg_to_the_end pg_as_role -d "$1" -1 -f "$(dirname "${BASH_SOURCE[0]}")/../../tools/osm-convert/schema.sql"
}

pg_drop_database() {
  pg_as_super -d postgres -c "DROP DATABASE IF EXISTS $1 WITH (FORCE)"
}

# Drops the database NAME that pg_create_road_database made, after WHAT ("setting up NAME failed"),
# and says whether it went.
pg_drop_made() {
  if pg_to_the_end pg_drop_database "$1"; then
    echo "pg_create_road_database: $2; the database is dropped again" >&2
  else
    echo "pg_create_road_database: $2, and dropping the database failed too; it stays" >&2
  fi
}

# NAME goes into statements unquoted: callers pass plain identifiers only; the caller has seen
# that no database NAME exists. When PostGIS or the schema cannot be set up, or a hang-up, Ctrl-C
# or `kill` stops the script before they are, the database just created is dropped again: a
# half-made database would otherwise be taken as ready by the next run and fail it the same way.
# A stop ends the script as the signal would have, through the traps in force before.
pg_create_road_database() {
  local status=0 outcome=""
  pg_saved_traps=$(trap -p INT TERM HUP)
  pg_stop_signal=""
  trap 'pg_stop_signal=INT' INT
  trap 'pg_stop_signal=TERM' TERM
  trap 'pg_stop_signal=HUP' HUP
  # A creation that failed, or that Ctrl-C cancelled, made nothing to drop.
  if ! pg_to_the_end pg_as_super -d postgres -c "CREATE DATABASE $1 OWNER $PATHORN_TEST_PG_USER"; then
    status=1
  else
    if [ -z "$pg_stop_signal" ] && ! pg_set_up_road_database "$1"; then
      outcome="setting up $1 failed"
    fi
    [ -z "$pg_stop_signal" ] || outcome="setting up $1 was interrupted"
    if [ -n "$outcome" ]; then
      pg_drop_made "$1" "$outcome"
      status=1
    fi
  fi
  trap - INT TERM HUP
  eval "$pg_saved_traps"
  [ -z "$pg_stop_signal" ] || kill -s "$pg_stop_signal" $$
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
