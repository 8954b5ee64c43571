#!/usr/bin/env bash
# A throwaway PostgreSQL + PostGIS cluster for the database tests.
#
#   tests/support/pg_cluster.sh start DIR   initialises and starts a cluster in DIR and prints
#                                           `export` lines with its connection settings
#   tests/support/pg_cluster.sh stop DIR    stops that cluster's server and deletes DIR
#   tests/support/pg_cluster.sh standby DIR starts, in DIR, a hot standby that streams from the
#                                           cluster whose settings are exported, and prints an
#                                           `export` line with its port; stopped and deleted
#                                           (its replication slot dropped) by `stop DIR`
#
# By hand:  d=$(mktemp -d); eval "$(tests/support/pg_cluster.sh start "$d")"; ...;
#           tests/support/pg_cluster.sh stop "$d"
#
# The server listens on 127.0.0.1, ::1 (where the machine has it) and a Unix socket in
# DIR/socket, on a free port chosen at random. It refuses every connection from ::1 at the
# start-up, so that a host name resolving to ::1 before 127.0.0.1 shows whether a client moves
# on to the next address after a refused start-up. Two roles authenticate by SCRAM with random
# passwords: the superuser `postgres` (for test setup only) and the ordinary role `pathorn_test`,
# owner of the database `pathorn_test`, which holds PostGIS and the road-network schema
# (tools/osm-convert/schema.sql). Tests copy that database per test case, so it must stay free of
# connections. Diagnostics go to standard error; standard output carries only the export lines.
#
# The standby (a copy taken by pg_basebackup, the same roles and databases) listens on 127.0.0.1
# and a Unix socket in its DIR/socket. It cancels a read that the replay of the primary's changes
# conflicts with at once (max_standby_streaming_delay 0), where a server's default waits 30 s. It
# reports the oldest snapshot its sessions hold (hot_standby_feedback, every second), and the
# cluster keeps the rows that such a snapshot may see: the cleanup that the other tests' databases
# cause in the shared catalogs, which every session reads, never cancels a read or a connection
# start-up on the standby. What cancels a read there is a lock that the primary takes on a table
# the read holds, which the replay takes too. The standby is ready once it has reported, and has
# replayed what the cluster wrote before.
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
here=$(cd "$(dirname "$0")" && pwd)
marker=.pathorn-pg-cluster
role=pathorn_test
database=pathorn_test

die() { echo "pg_cluster: $*" >&2; exit 1; }

# Every standby of a test takes a replication slot and, while it is copied, two WAL senders, and a
# test run starts as many at once as it runs tests; a standby needs as many WAL senders as its
# primary has.
replication="-c max_wal_senders=40 -c max_replication_slots=40"

# The server refuses to run as root: as root, the cluster belongs to the `postgres` user.
as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

random_secret() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }

server_pid() {
  local pidfile=$1/data/postmaster.pid pid
  [ -f "$pidfile" ] || return 1
  pid=$(head -n1 "$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  # Only a live server of this cluster: the pid file may be stale and the pid reused.
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = postgres ] || return 1
  [ "$(readlink -f "/proc/$pid/cwd" 2>/dev/null)" = "$(readlink -f "$1/data")" ] || return 1
  echo "$pid"
}

stop_server() {
  local dir=$1 pid
  pid=$(server_pid "$dir") || return 0
  kill -INT "$pid" 2>/dev/null || return 0   # fast shutdown
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "pg_cluster: server $pid did not stop; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
}

# Drops the replication slot SLOT of the cluster whose settings are exported, once the standby
# that streamed through it has let go of it; nothing when that cluster is not reachable.
drop_slot() {
  local slot=$1 left
  [ -n "${PATHORN_TEST_PG_PORT:-}" ] || return 0
  for _ in $(seq 1 300); do
    left=$(PGPASSWORD=${PATHORN_TEST_PG_SUPERUSER_PASSWORD:-} "$PG_BIN/psql" -X -q -At \
      -h "${PATHORN_TEST_PG_HOST:-127.0.0.1}" -p "$PATHORN_TEST_PG_PORT" \
      -U "${PATHORN_TEST_PG_SUPERUSER:-postgres}" -d postgres -v slot="$slot" 2>/dev/null <<'SQL'
SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots
WHERE slot_name = :'slot' AND NOT active;
SELECT count(*) FROM pg_replication_slots WHERE slot_name = :'slot';
SQL
    ) || return 0
    [ "${left##*$'\n'}" = 0 ] && return 0
    sleep 0.1
  done
  echo "pg_cluster: the replication slot $slot is still in use; not dropped" >&2
}

cmd_stop() {
  local dir=$1
  [ -e "$dir" ] || return 0
  [ -d "$dir" ] || die "$dir is not a directory"
  if [ -e "$dir/$marker" ]; then
    stop_server "$dir"
    if [ -f "$dir/slot" ]; then drop_slot "$(cat "$dir/slot")"; fi
    rm -rf -- "$dir"
  elif [ -z "$(ls -A -- "$dir")" ]; then
    rmdir -- "$dir"
  else
    die "$dir holds no cluster of this script; not deleting it"
  fi
}

# Starts the server of DIR/data on a random free port with the server options OPTIONS and prints
# the port. A port taken between the choice and the start makes the start fail, so a few are
# tried. A port taken on only one of the addresses does not: the server starts on the others, and
# the tests' connections to that address would reach another program.
start_server() {
  local dir=$1 options=$2 port
  for _ in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    rm -f "$dir/server.log"
    if as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-p $port -k '$dir/socket' $options" start </dev/null >&2; then
      if ! grep -q 'could not bind .*Address already in use' "$dir/server.log"; then
        echo "$port"
        return 0
      fi
      stop_server "$dir"
    fi
  done
  die "the server did not start"
}

# An empty DIR, marked as this script's and owned by the server's user.
make_cluster_dir() {
  local dir=$1
  mkdir -p -- "$dir"
  [ -z "$(ls -A -- "$dir")" ] || die "$dir is not empty"
  touch "$dir/$marker"
  mkdir "$dir/socket"
  if [ "$(id -u)" = 0 ]; then chown -R postgres: "$dir"; fi
  chmod 755 "$dir"
}

cmd_start() {
  local dir=$1
  make_cluster_dir "$dir"
  dir=$(cd "$dir" && pwd)

  local super_pw role_pw
  super_pw=$(random_secret)
  role_pw=$(random_secret)
  # The password file is read by initdb and removed at once; it never reaches a command line.
  (umask 077; printf '%s\n' "$super_pw" >"$dir/pwfile")
  if [ "$(id -u)" = 0 ]; then chown postgres: "$dir/pwfile"; fi

  trap 'echo "pg_cluster: start failed; server log:" >&2; tail -n 20 "$dir/server.log" >&2 2>/dev/null || true; stop_server "$dir"' ERR

  as_owner "$PG_BIN/initdb" -D "$dir/data" -U postgres --pwfile="$dir/pwfile" \
    --auth-local=scram-sha-256 --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 --no-sync \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; false; }
  rm -f "$dir/pwfile"
  local hba="$dir/data/pg_hba.conf"
  { echo "host all all ::1/128 reject"; cat "$hba"; } >"$hba.new"
  mv "$hba.new" "$hba"
  chmod 600 "$hba"
  if [ "$(id -u)" = 0 ]; then chown postgres: "$hba"; fi

  local port
  port=$(start_server "$dir" "-c listen_addresses=127.0.0.1,::1 -c fsync=off -c full_page_writes=off -c synchronous_commit=off $replication")
  export PGPASSWORD=$super_pw
  local psql=("$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres)
  # The password is hex digits, so it quotes safely; it goes through standard input, not argv.
  "${psql[@]}" -d postgres >&2 <<SQL
CREATE ROLE $role LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD '$role_pw';
CREATE DATABASE $database OWNER $role;
SQL
  "${psql[@]}" -d "$database" -c 'CREATE EXTENSION postgis' >&2
  PGPASSWORD=$role_pw "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" \
    -U "$role" -d "$database" -f "$here/../../tools/osm-convert/schema.sql" >&2
  trap - ERR

  printf 'export PATHORN_TEST_PG_HOST=%q\n' 127.0.0.1
  printf 'export PATHORN_TEST_PG_PORT=%q\n' "$port"
  printf 'export PATHORN_TEST_PG_SOCKET_DIR=%q\n' "$dir/socket"
  printf 'export PATHORN_TEST_PG_USER=%q\n' "$role"
  printf 'export PATHORN_TEST_PG_PASSWORD=%q\n' "$role_pw"
  printf 'export PATHORN_TEST_PG_DB=%q\n' "$database"
  printf 'export PATHORN_TEST_PG_SUPERUSER=%q\n' postgres
  printf 'export PATHORN_TEST_PG_SUPERUSER_PASSWORD=%q\n' "$super_pw"
  echo "pg_cluster: server running on port $port in $dir" >&2
}

cmd_standby() {
  local dir=$1 name
  for name in HOST PORT SUPERUSER SUPERUSER_PASSWORD; do
    [ -n "$(printenv "PATHORN_TEST_PG_$name")" ] || die "PATHORN_TEST_PG_$name is not set"
  done
  make_cluster_dir "$dir"
  dir=$(cd "$dir" && pwd)
  trap 'echo "pg_cluster: standby start failed; server log:" >&2; tail -n 20 "$dir/server.log" >&2 2>/dev/null || true; stop_server "$dir"' ERR
  # The cluster keeps its log for the standby in a replication slot of its own, from before the
  # copy begins: a busy cluster (each new test database fills the log with a copy of its
  # template) would otherwise recycle the log before the copy, or the standby, has read it. -R
  # makes the copy a standby that streams from the cluster through the slot (its connection
  # settings, the password among them, go into the copy's own configuration). The password goes
  # through the environment, never a command line.
  local slot
  slot=pathorn_standby_$(random_secret)
  echo "$slot" >"$dir/slot"
  export PGPASSWORD=$PATHORN_TEST_PG_SUPERUSER_PASSWORD
  "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PATHORN_TEST_PG_HOST" -p "$PATHORN_TEST_PG_PORT" \
    -U "$PATHORN_TEST_PG_SUPERUSER" -d postgres -v slot="$slot" >/dev/null <<'SQL'
SELECT pg_create_physical_replication_slot(:'slot', true);
SQL
  as_owner "$PG_BIN/pg_basebackup" -h "$PATHORN_TEST_PG_HOST" -p "$PATHORN_TEST_PG_PORT" \
    -U "$PATHORN_TEST_PG_SUPERUSER" -D "$dir/data" -R -S "$slot" -X stream --checkpoint=fast \
    --no-sync >&2
  local port
  port=$(start_server "$dir" "-c listen_addresses=127.0.0.1 -c max_standby_streaming_delay=0 \
-c hot_standby_feedback=on -c wal_receiver_status_interval=1 $replication")
  # The cluster holds the standby's oldest snapshot in the slot once the standby has reported it
  # (the limit is only a safeguard against a standby that never does).
  local reported=f tries=0
  while [ "$reported" != t ]; do
    reported=$("$PG_BIN/psql" -X -q -At -v ON_ERROR_STOP=1 -h "$PATHORN_TEST_PG_HOST" \
      -p "$PATHORN_TEST_PG_PORT" -U "$PATHORN_TEST_PG_SUPERUSER" -d postgres -v slot="$slot" <<'SQL'
SELECT xmin IS NOT NULL FROM pg_replication_slots WHERE slot_name = :'slot';
SQL
    )
    [ "$reported" = t ] && break
    tries=$((tries + 1))
    [ "$tries" -lt 1200 ] || { stop_server "$dir"; die "the standby never reported its snapshots"; }
    sleep 0.1
  done
  # What the cluster wrote before it held them (the cleanup of the time of the copy, say) is
  # replayed before the standby takes a read.
  local written replayed=f
  written=$("$PG_BIN/psql" -X -q -At -v ON_ERROR_STOP=1 -h "$PATHORN_TEST_PG_HOST" \
    -p "$PATHORN_TEST_PG_PORT" -U "$PATHORN_TEST_PG_SUPERUSER" -d postgres \
    -c 'SELECT pg_current_wal_insert_lsn()')
  while [ "$replayed" != t ]; do
    replayed=$("$PG_BIN/psql" -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" \
      -U "$PATHORN_TEST_PG_SUPERUSER" -d postgres -v written="$written" <<'SQL'
SELECT pg_last_wal_replay_lsn() >= :'written'::pg_lsn;
SQL
    )
    [ "$replayed" = t ] || sleep 0.1
  done
  trap - ERR
  printf 'export PATHORN_TEST_PG_STANDBY_PORT=%q\n' "$port"
  echo "pg_cluster: standby running on port $port in $dir" >&2
}

[ $# = 2 ] || die "usage: $0 start|stop|standby DIR"
case $1 in
  start) cmd_start "$2" ;;
  stop) cmd_stop "$2" ;;
  standby) cmd_standby "$2" ;;
  *) die "usage: $0 start|stop|standby DIR" ;;
esac
