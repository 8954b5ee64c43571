# shellcheck shell=bash
# Sourced by scripts/load_osm.sh (and, through tests/support/throwaway_pg.sh, by the demo and the
# benchmarks): setting up a road-network database, that is PostGIS and the tables of
# tools/osm-convert/schema.sql, and creating one that is dropped again when its set-up does not
# finish.
#
# The caller first defines how the set-up reaches the server:
#   road_psql_admin DB ARGS   psql in the database DB as the role that creates and drops the
#                             database and creates PostGIS in it
#   road_psql_owner DB ARGS   psql in DB as the role that creates the tables (and fills them)
#   road_db_owner             prints the role that is to own a database created here; nothing:
#                             the creating role owns it
# and may set road_maintenance_db, the database to connect to for creating and dropping one.
#
#   pg_create_road_database NAME   creates the database NAME with PostGIS and the schema (dropped
#                                  again if those fail or a signal stops the script meanwhile)
#   pg_set_up_road_database NAME   PostGIS and the schema in the existing database NAME, the
#                                  schema in one transaction; pg_set_up_failed names the step
#                                  that failed (extension or schema)
#   road_db_plain_name NAME        whether NAME may go into statements unquoted

road_schema=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tools/osm-convert" && pwd)/schema.sql
road_maintenance_db=postgres

# Database and role names go into statements unquoted, so only plain lower-case identifiers are
# taken: they mean the same quoted or not.
road_db_plain_name() { [[ $1 =~ ^[a-z_][a-z0-9_]{0,62}$ ]]; }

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
pg_set_up_failed=""

# NAME goes into statements unquoted: callers pass plain identifiers only. Each statement is
# finished even when a signal stops the script; the schema is not begun once such a stop has come
# while pg_create_road_database sets up the database.
pg_set_up_road_database() {
  pg_set_up_failed=extension
  # Quiet where PostGIS is there already: the notice would only say so.
  pg_to_the_end road_psql_admin "$1" -c 'SET client_min_messages = warning' \
    -c 'CREATE EXTENSION IF NOT EXISTS postgis' || return
  [ -z "$pg_stop_signal" ] || return
  pg_set_up_failed=schema
  pg_to_the_end road_psql_owner "$1" -1 -f "$road_schema" || return
  # shellcheck disable=SC2034 # read by the caller
  pg_set_up_failed=""
}

pg_drop_database() {
  road_psql_admin "$road_maintenance_db" -c "DROP DATABASE IF EXISTS $1 WITH (FORCE)"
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
  local status=0 outcome="" owner
  owner=$(road_db_owner)
  if [ -n "$owner" ] && ! road_db_plain_name "$owner"; then
    echo "pg_create_road_database: the owner must be a plain lower-case role name" >&2
    return 1
  fi
  pg_saved_traps=$(trap -p INT TERM HUP)
  pg_stop_signal=""
  trap 'pg_stop_signal=INT' INT
  trap 'pg_stop_signal=TERM' TERM
  trap 'pg_stop_signal=HUP' HUP
  # A creation that failed, or that Ctrl-C cancelled, made nothing to drop.
  if ! pg_to_the_end road_psql_admin "$road_maintenance_db" \
      -c "CREATE DATABASE $1${owner:+ OWNER $owner}"; then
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
