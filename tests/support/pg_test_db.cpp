/*
 * Gives each test its own scratch database on a PostgreSQL cluster through libpq. pg_test_settings
 * reads the cluster from environment variables. PgTestDatabase copies the schema database under a
 * unique name in a short-lived superuser PgSession, keeps owner_ open as the test role for
 * statements, grants and table locks, and drops the database and any limited role when it goes.
 * rows, superuser_rows and a terminate_other_sessions given a port each open a PgSession of their
 * own that closes after its one statement. terminate_other_sessions and run_held_at also wait on
 * socket state and on pg_locks, so that a test acts only once the server side has caught up.
 */
#include "support/pg_test_db.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace test_support {

namespace {

// Unset and empty variables both give "", which pg_test_settings treats as not configured.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Connects with libpq's keyword arrays, which end at the nullptr entry; via_port replaces the
// cluster's port to reach a pooler or standby on the same host. On failure the connection is freed
// before throwing, so a caller never holds a failed PGconn.
PGconn* open(const PgTestSettings& s, const std::string& user, const std::string& password,
             const std::string& database, std::optional<std::uint16_t> via_port = std::nullopt) {
  const std::string port = std::to_string(via_port.value_or(s.port));
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {s.host.c_str(),   port.c_str(), user.c_str(), password.c_str(),
                          database.c_str(), "disable",    nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message is copied before PQfinish, which frees the connection that PQerrorMessage's text
    // belongs to.
    const std::string why = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("test database connection failed: " + why);
  }
  // Notices of the setup statements are no part of what the tests check.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return conn;
}

// Runs one statement and returns its rows as text (NULL as "").
Rows run(PGconn* conn, std::string_view sql) {
  const std::string text(sql);
  PGresult* r = PQexecParams(conn, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(r);
  // Copied before PQclear frees the result; for a successful result it is empty.
  const std::string why = PQresultErrorMessage(r);
  Rows rows;
  if (status == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) {
      rows.emplace_back();
      // PQgetvalue gives "" for a NULL field, which is why NULL and an empty string look alike in
      // Rows.
      for (int j = 0; j < PQnfields(r); ++j) rows.back().emplace_back(PQgetvalue(r, i, j));
    }
  }
  PQclear(r);
  // Any other status, such as an error or a COPY state, throws; a command without rows returns an
  // empty Rows.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("test SQL failed: " + why + "in: " + text);
  }
  return rows;
}

// This process's TCP sockets to `server_port` whose own port is one of `client_ports`.
std::vector<int> sockets_from(const std::set<std::uint16_t>& client_ports,
                              std::uint16_t server_port) {
  std::vector<int> out;
  // Each entry of /proc/self/fd is named by one of this process's descriptor numbers; descriptors
  // that are not connected IPv4 sockets fail getsockname or getpeername, or the family check, and
  // are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in own{}, peer{};
    socklen_t own_size = sizeof own, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        own.sin_family != AF_INET || peer.sin_family != AF_INET) {
      continue;
    }
    // Both ports are turned to host order; the peer must be the server's port and the local end
    // one of the client ports the server reported.
    if (ntohs(peer.sin_port) == server_port && client_ports.contains(ntohs(own.sin_port))) {
      out.push_back(fd);
    }
  }
  return out;
}

// Whether the server has ended its stream on `fd` (or the socket is gone).
bool ended_by_server(int fd) {
  // A failing getsockopt counts as ended, for a descriptor closed meanwhile; so does any TCP state
  // other than established, such as CLOSE_WAIT after the server's FIN.
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
         info.tcpi_state != TCP_ESTABLISHED;
}

std::string quote_ident(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

std::optional<PgTestSettings> pg_test_settings() {
  PgTestSettings s;
  s.host = env("PATHORN_TEST_PG_HOST");
  const std::string port = env("PATHORN_TEST_PG_PORT");
  s.socket_dir = env("PATHORN_TEST_PG_SOCKET_DIR");
  s.user = env("PATHORN_TEST_PG_USER");
  s.password = env("PATHORN_TEST_PG_PASSWORD");
  s.database = env("PATHORN_TEST_PG_DB");
  s.superuser = env("PATHORN_TEST_PG_SUPERUSER");
  s.superuser_password = env("PATHORN_TEST_PG_SUPERUSER_PASSWORD");
  // The passwords and socket_dir may stay empty; only host, port, user, database and superuser are
  // required.
  if (s.host.empty() || port.empty() || s.user.empty() || s.database.empty() ||
      s.superuser.empty()) {
    return std::nullopt;
  }
  // std::stoul throws on a port that is not a number.
  s.port = static_cast<std::uint16_t>(std::stoul(port));
  return s;
}

PgSession::PgSession(const PgTestSettings& s, const std::string& user, const std::string& password,
                     const std::string& database, std::optional<std::uint16_t> port)
    : conn_(open(s, user, password, database, port)) {}

PgSession PgSession::superuser(const PgTestSettings& s) {
  // Connects to "postgres" rather than the schema database, since CREATE DATABASE cannot copy a
  // template that has a session open.
  return PgSession(s, s.superuser, s.superuser_password, "postgres");
}

PgSession::~PgSession() { PQfinish(conn_); }

Rows PgSession::query(std::string_view sql) const { return run(conn_, sql); }

// Blocks until the socket is readable and lets libpq read; once the server has closed the
// connection PQconsumeInput returns 0 and the loop ends. EINTR restarts the poll, while a missing
// socket or any other poll error returns at once.
void PgSession::wait_until_ended() const {
  for (;;) {
    pollfd fd{PQsocket(conn_), POLLIN, 0};
    if (fd.fd < 0 || (::poll(&fd, 1, -1) < 0 && errno != EINTR)) return;
    if (PQconsumeInput(conn_) == 0) return;
  }
}

PgTestDatabase::PgTestDatabase(const PgTestSettings& settings) : PgTestDatabase(settings, "") {}

PgTestDatabase::PgTestDatabase(const PgTestSettings& settings, const std::string& encoding)
    : settings_(settings) {
  // The name joins the process id, a counter shared by all threads and a random number, e.g.
  // pathorn_t_4242_0_531977, so parallel test processes and several databases in one test get
  // distinct names.
  static std::atomic<int> counter{0};
  std::random_device rd;
  name_ = "pathorn_t_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(rd() % 1000000);
  // Another encoding needs the bare template and a locale that fits every encoding.
  const std::string from = encoding.empty() ? " TEMPLATE " + quote_ident(settings_.database)
                                            : " TEMPLATE template0 ENCODING '" + encoding +
                                                  "' LC_COLLATE 'C' LC_CTYPE 'C'";
  // The test role is made owner so that it may create and drop tables in the copy.
  PgSession::superuser(settings_).query("CREATE DATABASE " + quote_ident(name_) + from + " OWNER " +
                                        quote_ident(settings_.user));
  // owner_ connects as the test role to the new database and serves exec, the grants and the lock
  // in run_held_at.
  owner_ = open(settings_, settings_.user, settings_.password, name_);
}

PgTestDatabase::~PgTestDatabase() {
  // The test role's connection goes before the drop; WITH (FORCE) ends any other session still on
  // the database.
  PQfinish(owner_);
  try {
    const PgSession super = PgSession::superuser(settings_);
    super.query("DROP DATABASE IF EXISTS " + quote_ident(name_) + " WITH (FORCE)");
    // The role is dropped after the database, which takes the role's grants on it and its tables
    // with it.
    if (!role_.empty()) super.query("DROP ROLE IF EXISTS " + quote_ident(role_));
  } catch (...) {
    // The cluster is thrown away at the end anyway.
  }
}

// Carries the test role's credentials with the scratch database's name; socket_dir is not used.
velorin_routing::config::DatabaseConnection PgTestDatabase::connection() const {
  velorin_routing::config::DatabaseConnection c;
  c.host = settings_.host;
  c.port = settings_.port;
  c.user = settings_.user;
  c.password = settings_.password;
  c.database = name_;
  return c;
}

namespace {

// Builds the YAML text with single-quoted strings and a numeric port, under the key master.
std::string yaml_of(const velorin_routing::config::DatabaseConnection& c) {
  return "master:\n  host: '" + c.host + "'\n  port: " + std::to_string(c.port) + "\n  user: '" +
         c.user + "'\n  password: '" + c.password + "'\n  database: '" + c.database + "'\n";
}

}  // namespace

std::string PgTestDatabase::master_yaml(std::optional<std::uint16_t> port) const {
  auto c = connection();
  c.port = port.value_or(c.port);
  return yaml_of(c);
}

// One limited role per database, since role_ holds the single name that the destructor drops.
std::string PgTestDatabase::limited_role_yaml(int connection_limit) {
  if (!role_.empty()) throw std::runtime_error("the limited role exists already");
  std::random_device rd;
  // Two random 32-bit numbers in decimal: digits only, so the password goes into the statement
  // without quoting.
  const std::string password = std::to_string(rd()) + std::to_string(rd());
  const std::string role = name_ + "_limited";
  const PgSession super = PgSession::superuser(settings_);
  super.query("CREATE ROLE " + quote_ident(role) + " LOGIN PASSWORD '" + password +
              "' CONNECTION LIMIT " + std::to_string(connection_limit));
  // Recorded before the grants, so the destructor drops the role even if a grant throws.
  role_ = role;
  super.query("GRANT CONNECT ON DATABASE " + quote_ident(name_) + " TO " + quote_ident(role));
  // Run through owner_, inside this database, which the superuser session in "postgres" cannot
  // reach; only tables that exist now are covered.
  run(owner_, "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + quote_ident(role));
  auto c = connection();
  c.user = role;
  c.password = password;
  return yaml_of(c);
}

// Each statement is a round trip of its own; a failing one throws and leaves the earlier ones
// applied.
void PgTestDatabase::exec(std::initializer_list<std::string_view> statements) const {
  for (std::string_view sql : statements) run(owner_, sql);
}

Rows PgTestDatabase::rows(std::string_view sql, std::optional<std::uint16_t> port) const {
  return PgSession(settings_, settings_.user, settings_.password, name_, port).query(sql);
}

Rows PgTestDatabase::superuser_rows(std::string_view sql) const {
  return PgSession::superuser(settings_).query(sql);
}

void PgTestDatabase::terminate_other_sessions(std::optional<std::uint16_t> port) const {
  // Client sessions of the test role only: an autovacuum worker may be visiting the database, and
  // the role may not signal it.
  const std::string terminate =
      "SELECT client_port, pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
      "datname = current_database() AND pid <> pg_backend_pid() AND usename = current_user "
      "AND backend_type = 'client backend'";
  std::set<std::uint16_t> ports;
  // Run through port when given, so that the server there lists and ends its own sessions;
  // otherwise on owner_, which the pg_backend_pid filter leaves alive.
  for (const std::vector<std::string>& session :
       port ? PgSession(settings_, settings_.user, settings_.password, name_, port).query(terminate)
            : run(owner_, terminate)) {
    // A session over a Unix socket has no port (-1).
    const std::string& port = session.at(0);
    // Only positive ports are kept: "" becomes -1 and is dropped.
    if (const int p = port.empty() ? -1 : std::stoi(port); p > 0) ports.insert(p);
  }
  // The server's own wait for a backend's exit has a deadline that a busy machine can pass. The
  // end of the server's stream, which follows the backend's last message, shows on the socket.
  for (const int fd : sockets_from(ports, port.value_or(settings_.port))) {
    while (!ended_by_server(fd)) ::usleep(10'000);
  }
}

ProcessResult PgTestDatabase::run_held_at(const std::string& table,
                                          const std::function<ProcessResult()>& program,
                                          const std::function<void()>& meanwhile) const {
  // The lock holds until the ROLLBACK below; nothing in this transaction is kept.
  run(owner_, "BEGIN");
  run(owner_, "LOCK TABLE " + quote_ident(table) + " IN ACCESS EXCLUSIVE MODE");
  ProcessResult result;
  std::atomic<bool> ended{false};
  // result is read only after the join; ended is atomic because the loop below polls it while the
  // thread runs.
  std::thread running([&] {
    result = program();
    ended = true;
  });
  // Asked in the locking transaction: pg_locks shows the locks as they are now. Only this
  // database's: a copy of the table in another test's database has the same oid.
  const std::string waiting = "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = '" +
                              quote_ident(table) +
                              "'::regclass AND database = (SELECT oid FROM pg_database WHERE "
                              "datname = current_database())";
  // True once any ungranted lock on the table exists in this database, that is, once the program's
  // session waits behind the exclusive lock.
  const auto waited_on = [&] { return run(owner_, waiting).at(0).at(0) != "0"; };
  try {
    while (!ended && !waited_on()) ::usleep(10'000);
    if (!ended) meanwhile();
  } catch (...) {
    // The lock is released before the join, since a program blocked on the table could otherwise
    // never end and the join would never return.
    run(owner_, "ROLLBACK");
    running.join();
    throw;
  }
  // Releasing the lock lets the waiting program go on; the join then waits for it to finish before
  // result is returned.
  run(owner_, "ROLLBACK");
  running.join();
  return result;
}

void PgTest::SetUp() {
  settings_ = pg_test_settings();
  if (!settings_) {
    // With CI=true a missing cluster fails the test; otherwise it is skipped and db_ stays empty.
    if (env("CI") == "true") {
      FAIL() << "PATHORN_TEST_PG_* are not set; CI needs the test cluster "
                "(tests/support/pg_cluster.sh start DIR)";
    }
    GTEST_SKIP() << "no test database: start one with tests/support/pg_cluster.sh start DIR and "
                    "eval its output";
  }
  db_.emplace(*settings_);
}

}  // namespace test_support
