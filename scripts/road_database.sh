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
#   pg_road_name_clashes NAME      prints what the database NAME holds already under the names
#                                  that the schema would take, or nothing
#
# The schema's names are unqualified: its tables go, and pathorn finds them, in the first schema
# of the owner role's search_path that exists.

road_schema=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tools/osm-convert" && pwd)/schema.sql
road_maintenance_db=postgres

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

# Each statement is finished even when a signal stops the script; the schema is not begun once
# such a stop has come while pg_create_road_database sets up the database.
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

pg_road_name_clashes() {
  local names
  names=$(sed -nE 's/^CREATE (TABLE|VIEW|INDEX) ([a-z_]+) .*/\2/p' "$road_schema")
  road_psql_owner "$1" -tA -v names="$names" <<'SQL'
SELECT string_agg(name, ', ' ORDER BY name) || ' in its schema ' || quote_ident(current_schema())
FROM regexp_split_to_table(:'names', '\s+') AS name
WHERE EXISTS (SELECT FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
              WHERE c.relname = name AND n.nspname = current_schema())
   OR EXISTS (SELECT FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace
              WHERE t.typname = name AND n.nspname = current_schema())
SQL
}

# Drops the database whose name in statements is QUOTED. WITH (FORCE) ends the sessions in it
# first, but only where the role may end each of them: a role that is no superuser may not end
# an autovacuum worker (the set-up's rows start one), nor another role's session. A plain DROP
# DATABASE ends autovacuum workers itself and gives other sessions a few seconds to go. The
# errors show only when both fail.
pg_drop_database() {
  local force
  force=$(road_psql_admin "$road_maintenance_db" -c "DROP DATABASE IF EXISTS $1 WITH (FORCE)" 2>&1) &&
    return
  road_psql_admin "$road_maintenance_db" -c "DROP DATABASE IF EXISTS $1" 2>/dev/null && return
  printf '%s\n' "$force" >&2
  return 1
}

# Drops the database whose name in statements is QUOTED, which pg_create_road_database made, after
# WHAT ("setting up NAME failed"), and says whether it went, and if not, how to remove it.
pg_drop_made() {
  if pg_to_the_end pg_drop_database "$1"; then
    echo "pg_create_road_database: $2; the database is dropped again" >&2
  else
    echo "pg_create_road_database: $2, and dropping the database failed too; it stays. A superuser (or its owner, once its other sessions have ended) removes it in psql with:
  DROP DATABASE $1 WITH (FORCE);" >&2
  fi
}

# The caller has seen that no database NAME exists. When PostGIS or the schema cannot be set up,
# or a hang-up, Ctrl-C or `kill` stops the script before they are, the database just created is
# dropped again: a half-made database would otherwise be taken as ready by the next run and fail
# it the same way. A stop ends the script as the signal would have, through the traps in force
# before.
pg_create_road_database() {
  local status=0 outcome="" names quoted owned
  # The names as statements take them, quoted where they need it; the fields are split at a
  # character that no name holds.
  names=$(road_psql_admin "$road_maintenance_db" -tA -F $'\x1f' -v db="$1" -v owner="$(road_db_owner)" \
    <<<"SELECT quote_ident(:'db'), coalesce(' OWNER ' || quote_ident(nullif(:'owner', '')), '')") ||
    return
  IFS=$'\x1f' read -r quoted owned <<<"$names"
  pg_saved_traps=$(trap -p INT TERM HUP)
  pg_stop_signal=""
  trap 'pg_stop_signal=INT' INT
  trap 'pg_stop_signal=TERM' TERM
  trap 'pg_stop_signal=HUP' HUP
  # A creation that failed, or that Ctrl-C cancelled, made nothing to drop.
  if ! pg_to_the_end road_psql_admin "$road_maintenance_db" \
      -c "CREATE DATABASE $quoted$owned"; then
    status=1
  else
    if [ -z "$pg_stop_signal" ] && ! pg_set_up_road_database "$1"; then
      outcome="setting up $1 failed"
    fi
    [ -z "$pg_stop_signal" ] || outcome="setting up $1 was interrupted"
    if [ -n "$outcome" ]; then
      pg_drop_made "$quoted" "$outcome"
      status=1
    fi
  fi
  trap - INT TERM HUP
  eval "$pg_saved_traps"
  [ -z "$pg_stop_signal" ] || kill -s "$pg_stop_signal" $$
  return $status
}
