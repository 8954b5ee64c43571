#include "database.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/log.h"
#include "util/numfmt.h"
#include "util/text.h"

namespace velorin_routing::database {

namespace {

constexpr std::string_view kTarget = "velorin_routing::database";

// The client library is loaded on first use rather than linked: it pulls in a few dozen shared
// libraries (TLS, Kerberos, LDAP, ...) whose loading would otherwise slow down the start of every
// command, including those that never open a connection. Only its types come from its header.
#define VR_PQ_FUNCTIONS(X) \
  X(PQclear)               \
  X(PQconnectPoll)         \
  X(PQconnectStartParams)  \
  X(PQconsumeInput)        \
  X(PQenterPipelineMode)   \
  X(PQerrorMessage)        \
  X(PQexitPipelineMode)    \
  X(PQgetResult)           \
  X(PQfformat)             \
  X(PQfinish)              \
  X(PQftype)               \
  X(PQfname)               \
  X(PQgetisnull)           \
  X(PQgetlength)           \
  X(PQgetvalue)            \
  X(PQisBusy)              \
  X(PQnfields)             \
  X(PQntuples)             \
  X(PQparameterStatus)     \
  X(PQpipelineStatus)      \
  X(PQpipelineSync)        \
  X(PQresultErrorField)    \
  X(PQresultErrorMessage)  \
  X(PQresultStatus)        \
  X(PQsendQuery)           \
  X(PQsendQueryParams)     \
  X(PQsetNoticeReceiver)   \
  X(PQsetSingleRowMode)    \
  X(PQsocket)              \
  X(PQstatus)              \
  X(PQtransactionStatus)

constexpr const char* kClientLibrary = "libpq.so.5";

struct ClientLibrary {
#define VR_PQ_MEMBER(name) decltype(&::name) name = nullptr;
  VR_PQ_FUNCTIONS(VR_PQ_MEMBER)
#undef VR_PQ_MEMBER
};

ClientLibrary load_client_library() {
  // Never unloaded: connections may stay open until the process ends.
  void* handle = ::dlopen(kClientLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw util::Error(fmt::format("cannot load the database client library {}: {}", kClientLibrary,
                                  why ? why : "unknown error"));
  }
  ClientLibrary lib;
#define VR_PQ_RESOLVE(name)                                                                       \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                         \
  if (lib.name == nullptr) {                                                                      \
    throw util::Error(                                                                            \
        fmt::format("the database client library {} has no function {}", kClientLibrary, #name)); \
  }
  VR_PQ_FUNCTIONS(VR_PQ_RESOLVE)
#undef VR_PQ_RESOLVE
  return lib;
}

// The loaded library; throws util::Error when it cannot be loaded (and tries again on the next
// call). Only `connect` can be the first caller: everything else works on a connection or result.
const ClientLibrary& pq() {
  static const ClientLibrary lib = load_client_library();
  return lib;
}

// Type oids of the built-in types read here (pg_type.dat).
constexpr Oid kBoolOid = 16;
constexpr Oid kNameOid = 19;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kUnknownOid = 705;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;

std::string type_name(Oid oid) {
  switch (oid) {
    case kBoolOid:
      return "boolean";
    case 17:
      return "bytea";
    case kNameOid:
      return "name";
    case kInt8Oid:
      return "bigint";
    case kInt2Oid:
      return "smallint";
    case 23:
      return "integer";
    case kTextOid:
      return "text";
    case kFloat4Oid:
      return "real";
    case kFloat8Oid:
      return "double precision";
    case kUnknownOid:
      return "unknown";
    case kBpcharOid:
      return "character";
    case kVarcharOid:
      return "character varying";
    case 1700:
      return "numeric";
    default:
      return fmt::format("type oid {}", oid);
  }
}

// libpq's messages span several lines (a tab-indented hint, one line per tried address); the
// error chain and the broken-connection line want one line each.
std::string one_line(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out.empty() ? std::string("unknown client error") : out;
}

std::string connection_error(const PGconn* conn) {
  return one_line(conn ? pq().PQerrorMessage(conn) : "out of memory");
}

// A message of the server as "SEVERITY: message", with its detail when there is one.
std::string server_message(const PGresult* result) {
  const char* primary = pq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* severity = pq().PQresultErrorField(result, PG_DIAG_SEVERITY);
  std::string out = fmt::format("{}: {}", severity ? severity : "ERROR",
                                primary ? primary : pq().PQresultErrorMessage(result));
  if (const char* detail = pq().PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL)) {
    out += fmt::format("; DETAIL: {}", detail);
  }
  return one_line(out);
}

// The severity of a server message, untranslated. A pooler (and a server before 9.6) sends only
// the one in the server's language, which is then the pooler's own English.
std::string_view severity_of(const PGresult* result) {
  const char* severity = pq().PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = pq().PQresultErrorField(result, PG_DIAG_SEVERITY);
  return severity != nullptr ? severity : "";
}

// A message with which the server (or a pooler) ends the session.
bool ends_session(const PGresult* result) {
  const std::string_view severity = severity_of(result);
  return severity == "FATAL" || severity == "PANIC";
}

// The five-character SQLSTATE of a server message, or "" for a failure of the client itself.
std::string sqlstate(const PGresult* result) {
  const char* state = result ? pq().PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

// Repeatable read takes one snapshot for the whole transaction; read only is what a hot standby
// and a role that may only read allow.
constexpr const char* kBeginReads = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
// The SQLSTATEs of a statement that a hot standby cancelled for a conflict with the replay of the
// primary's changes (serialization_failure), and of a session that the server ended for staying
// idle too long (idle_session_timeout).
constexpr std::string_view kRecoveryConflict = "40001";
constexpr std::string_view kIdleSessionEnded = "57P05";

// A hot standby, as the server (from PostgreSQL 14 on) reports it at connection, also through a
// pooler.
bool in_hot_standby(PGconn* conn) {
  const char* value = pq().PQparameterStatus(conn, "in_hot_standby");
  return value != nullptr && std::string_view(value) == "on";
}

}  // namespace

namespace detail {

struct Connection {
  PGconn* conn = nullptr;

  // Why the connection ended: the server's own words when it sent them (with a statement, or
  // between two, when the client library hands them on as a notice and then reports only that
  // the server closed the connection), else the client's message from when the end was first
  // seen. Each later failure of the connection names it, rather than "no connection to the
  // server".
  std::optional<std::string> server_end;
  std::string server_end_state;  // its SQLSTATE
  std::optional<std::string> client_end;
  // The broken-connection line goes to standard error once per connection.
  bool end_reported = false;

  // How the connection reads, kept whole when a statement is read again on a new connection.
  struct StatementReads {
    // The server refused a transaction block (a pooler that hands out server connections
    // statement by statement): every read transaction on this connection reads statement by
    // statement.
    bool statements_only = false;
    // The warning that the reads are not one snapshot has been given.
    bool announced = false;
    // While a read transaction reads statement by statement: the settings of each statement's
    // transaction, read-only first, and the target to connect to again for a statement that a
    // standby cancels or a session that the server ended.
    std::optional<std::vector<std::pair<std::string, std::string>>> settings;
    std::optional<config::DatabaseConnection> target;
    // Settings (name and value) the server refused in a statement's transaction: left out of the
    // later ones.
    std::set<std::pair<std::string, std::string>> refused_settings;
  };
  StatementReads reads;

  std::string end_reason() const {
    if (server_end) return *server_end;
    return client_end.value_or("the connection has been closed");
  }
};

}  // namespace detail

namespace {

// Server notices (warnings from functions or from the session start, for example) go to the log
// instead of stderr; the message with which the server ends the session is kept as the reason of
// the connection's end.
void on_server_message(void* connection, const PGresult* result) noexcept {
  // Called from inside the C client: nothing may propagate out of here.
  try {
    if (ends_session(result)) {
      auto* c = static_cast<detail::Connection*>(connection);
      if (!c->server_end) {
        c->server_end = server_message(result);
        c->server_end_state = sqlstate(result);
      }
      return;
    }
    const std::string message = server_message(result);
    std::string_view level = severity_of(result);
    if (level.empty()) level = "NOTICE";
    if (level == "WARNING") {
      log::warn(kTarget, "{}", message);
    } else if (level.substr(0, 5) == "DEBUG") {
      log::debug(kTarget, "{}", message);
    } else {
      log::info(kTarget, "{}", message);
    }
  } catch (...) {
  }
}

// Straight to standard error, not through the log: a lost connection is always reported, once,
// with why it ended.
void report_lost(detail::Connection& c) noexcept {
  try {
    if (pq().PQstatus(c.conn) != CONNECTION_BAD) return;
    if (!c.client_end) c.client_end = connection_error(c.conn);
    if (c.end_reported) return;
    c.end_reported = true;
    const std::string line =
        fmt::format("Database connection error: {}\n", util::printable_text(c.end_reason()));
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
  }
}

// Why a statement failed, and the server's SQLSTATE for it ("" for the client's own failures).
struct Failure {
  std::string message;
  std::string state;
};

// Why a statement failed: the server's error ("SEVERITY: message", with its detail), or, when the
// connection has ended, why it ended.
Failure failure_of(detail::Connection& c, const PGresult* result) {
  if (result != nullptr && pq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) != nullptr) {
    Failure f{server_message(result), sqlstate(result)};
    if (ends_session(result) && !c.server_end) {
      c.server_end = f.message;
      c.server_end_state = f.state;
    }
    return f;
  }
  if (pq().PQstatus(c.conn) == CONNECTION_BAD) {
    if (!c.client_end) c.client_end = connection_error(c.conn);
    return {c.end_reason(), c.server_end ? c.server_end_state : ""};
  }
  // An error of the client itself on a live connection.
  const char* text = pq().PQerrorMessage(c.conn);
  if (*text == '\0' && result != nullptr) text = pq().PQresultErrorMessage(result);
  return {one_line(text), ""};
}

std::string failure_text(detail::Connection& c, const PGresult* result) {
  return failure_of(c, result).message;
}

using Clock = std::chrono::steady_clock;

// "10 s", or "250 ms" for a time that is not whole seconds.
std::string duration_text(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return fmt::format("{} s", time.count() / 1000);
  return fmt::format("{} ms", time.count());
}

// Drives the start-up of a connection begun with PQconnectStartParams to its end, so that the
// notice receiver is in place before the server's first message. The client leaves the time
// limit of a polled start-up to its caller: a server that accepts the connection and never
// answers (a stopped server process behind a live socket) would otherwise be waited for forever.
// Returns the error of the wait itself, if any; the client's own failures show in its status and
// message.
std::string complete_connection(PGconn* conn, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state == PGRES_POLLING_READING || state == PGRES_POLLING_WRITING) {
    pollfd fd{pq().PQsocket(conn),
              static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (fd.fd < 0) return "no socket to wait on";
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return fmt::format("the server did not complete the start-up within {} (timeout expired)",
                         duration_text(timeout));
    }
    const int ready = ::poll(
        &fd, 1,
        static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max())));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fmt::format("could not wait for the server: {}", std::strerror(errno));
    }
    if (ready == 0) continue;
    state = pq().PQconnectPoll(conn);
  }
  return {};
}

void put_be(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

std::uint64_t get_be(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

template <typename T>
struct Unwrap {
  using type = T;
  static constexpr bool optional = false;
};
template <typename T>
struct Unwrap<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

// The client fills every setting it is not given from PG* environment variables, and those can
// name a service file, another server address, start-up options (a search_path, for example) or
// session requirements. The configured target alone decides where the connection goes and what
// it reads, so while one of these lives the environment holds no variable whose name begins with
// "PG"; they are put back when it goes. Some are read while the start-up runs, not only when it
// begins, so it spans the whole connection attempt. The process runs no other thread then.
class PgEnvironmentSetAside {
 public:
  PgEnvironmentSetAside() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      const std::size_t eq = text.find('=');
      if (eq == std::string_view::npos || !text.starts_with("PG")) continue;
      saved_.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    for (const auto& [name, value] : saved_) ::unsetenv(name.c_str());
  }
  ~PgEnvironmentSetAside() {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  PgEnvironmentSetAside(const PgEnvironmentSetAside&) = delete;
  PgEnvironmentSetAside& operator=(const PgEnvironmentSetAside&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

using OpenConnection = std::unique_ptr<detail::Connection, detail::CloseConnection>;

// One connection attempt to the configured host, or to one of its addresses (`hostaddr`; the
// host name is still given for the authentication). The open connection, or null with `error`.
OpenConnection attempt(const config::DatabaseConnection& target, const std::string& port,
                       const char* hostaddr, std::chrono::milliseconds start_up_timeout,
                       std::string& error) {
  // Keyword/value arrays rather than a connection string: no configured value can add a keyword,
  // and the client never echoes a parse of text that holds the password. The database name is
  // taken as a name, never expanded as a connection string itself.
  //
  // A peer that vanishes (a host switched off, a cable pulled) sends nothing more, and a
  // statement would wait for its answer forever. Keep-alive probes after 30 s of silence, 10 s
  // apart, declare the connection dead after three unanswered ones, and data the peer has not
  // acknowledged within 60 s does the same: the waiting statement then fails within about a
  // minute. A live server answers the probes however long its statement runs. Both apply to TCP
  // only; the client leaves them off for a Unix-domain socket.
  const std::pair<const char*, const char*> settings[] = {
      {"host", target.host.c_str()},
      {"port", port.c_str()},
      {"user", target.user.c_str()},
      {"password", target.password.c_str()},
      {"dbname", target.database.c_str()},
      {"sslmode", "disable"},
      {"gssencmode", "disable"},
      {"client_encoding", "UTF8"},
      {"keepalives", "1"},
      {"keepalives_idle", "30"},
      {"keepalives_interval", "10"},
      {"keepalives_count", "3"},
      {"tcp_user_timeout", "60000"},
      {"hostaddr", hostaddr},  // null: not given
  };
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [key, value] : settings) {
    keys.push_back(key);
    values.push_back(value);
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  OpenConnection connection(new detail::Connection);
  PGconn* conn = pq().PQconnectStartParams(keys.data(), values.data(), /*expand_dbname=*/0);
  std::string wait_error;
  if (conn != nullptr && pq().PQstatus(conn) != CONNECTION_BAD) {
    pq().PQsetNoticeReceiver(conn, on_server_message, connection.get());
    wait_error = complete_connection(conn, start_up_timeout);
  }
  if (conn != nullptr && pq().PQstatus(conn) == CONNECTION_OK) {
    connection->conn = conn;
    return connection;
  }
  error = wait_error.empty() ? connection_error(conn) : wait_error;
  pq().PQfinish(conn);
  // A failure of the wait names the address as the client's own messages do.
  if (!wait_error.empty() && hostaddr != nullptr) {
    error =
        fmt::format("connection to server at \"{}\", port {} failed: {}", hostaddr, port, error);
  }
  // Given an address, the client names only the address; name the host beside it, as the client
  // does for a host name it resolved itself.
  if (hostaddr != nullptr && target.host != hostaddr) {
    const std::string plain = fmt::format("connection to server at \"{}\",", hostaddr);
    if (error.starts_with(plain)) {
      error.replace(0, plain.size(),
                    fmt::format("connection to server at \"{}\" ({}),", target.host, hostaddr));
    }
  }
  return nullptr;
}

}  // namespace

void detail::CloseConnection::operator()(detail::Connection* connection) const {
  if (PGconn* conn = connection->conn) {
    // A connection lost while idle shows only when the socket is read: first what the server
    // said last, then the end of the stream. A loss seen by a statement has already been reported
    // (the status is then no longer OK). An idle connection has nothing to read, so this never
    // waits.
    for (int round = 0; round < 8 && pq().PQstatus(conn) == CONNECTION_OK; ++round) {
      pollfd fd{pq().PQsocket(conn), POLLIN, 0};
      if (fd.fd < 0 || ::poll(&fd, 1, 0) <= 0) break;
      const bool read = pq().PQconsumeInput(conn) == 1;
      // Hands what was read, the server's last words among it, to the notice receiver.
      (void)pq().PQisBusy(conn);
      if (!read) report_lost(*connection);
    }
    pq().PQfinish(conn);
  }
  delete connection;
}
void Rows::Clear::operator()(pg_result* result) const { pq().PQclear(result); }

int Rows::size() const { return result_ ? pq().PQntuples(result_.get()) : 0; }

template <typename T>
T Rows::get(int row, int column) const {
  using V = typename Unwrap<T>::type;
  const PGresult* r = result_.get();
  const auto fail = [column](const std::string& why) -> util::Error {
    return util::Error(fmt::format("error retrieving column {}: {}", column, why));
  };
  if (r == nullptr || row < 0 || row >= pq().PQntuples(r)) throw fail("no such row");
  if (column < 0 || column >= pq().PQnfields(r)) {
    throw fail(fmt::format("no such column (the result has {})", pq().PQnfields(r)));
  }
  // A user who built the table by hand is told which of its columns is wrong by name, not only
  // by its place in the statement.
  const auto fail_in = [&](const std::string& why) {
    const char* name = pq().PQfname(r, column);
    return fail(fmt::format("{}: {}", util::message_text(name != nullptr ? name : "?"), why));
  };
  const Oid oid = pq().PQftype(r, column);
  Oid wanted = 0;
  std::string_view wanted_name;
  if constexpr (std::is_same_v<V, std::int64_t>) {
    wanted = kInt8Oid, wanted_name = "bigint";
  } else if constexpr (std::is_same_v<V, std::int16_t>) {
    wanted = kInt2Oid, wanted_name = "smallint";
  } else if constexpr (std::is_same_v<V, double>) {
    wanted = kFloat8Oid, wanted_name = "double precision";
  } else if constexpr (std::is_same_v<V, float>) {
    wanted = kFloat4Oid, wanted_name = "real";
  } else if constexpr (std::is_same_v<V, bool>) {
    wanted = kBoolOid, wanted_name = "boolean";
  } else {
    static_assert(std::is_same_v<V, std::string>);
    wanted_name = "text";
  }
  const bool type_ok = std::is_same_v<V, std::string>
                           ? (oid == kTextOid || oid == kVarcharOid || oid == kBpcharOid ||
                              oid == kNameOid || oid == kUnknownOid)
                           : oid == wanted;
  // The type is checked before NULL, so a wrong column type fails even on a NULL row.
  if (!type_ok) throw fail_in(fmt::format("cannot read {} as {}", type_name(oid), wanted_name));
  if (pq().PQgetisnull(r, row, column)) {
    if constexpr (Unwrap<T>::optional) {
      return std::nullopt;
    } else {
      throw fail_in("unexpected NULL value");
    }
  }
  const char* data = pq().PQgetvalue(r, row, column);
  const int len = pq().PQgetlength(r, row, column);
  if (pq().PQfformat(r, column) != 1) throw fail_in("value not in binary format");
  if constexpr (std::is_same_v<V, std::string>) {
    std::string text(data, static_cast<std::size_t>(len));
    if (!util::is_valid_utf8(text)) throw fail_in("text is not valid UTF-8");
    return text;
  } else {
    constexpr int size = std::is_same_v<V, bool> ? 1 : static_cast<int>(sizeof(V));
    if (len != size) throw fail_in(fmt::format("{} value of {} bytes", wanted_name, len));
    const std::uint64_t bits = get_be(data, size);
    if constexpr (std::is_same_v<V, bool>) {
      return bits != 0;
    } else if constexpr (std::is_floating_point_v<V>) {
      V v;
      if constexpr (sizeof v == sizeof(std::uint32_t)) {
        const auto b32 = static_cast<std::uint32_t>(bits);
        std::memcpy(&v, &b32, sizeof v);
      } else {
        std::memcpy(&v, &bits, sizeof v);
      }
      // Every number read here enters arithmetic (positions, lengths, elevations, powers), where
      // NaN and the infinities give meaningless results: a required one fails the row as a NULL
      // does, an optional one is unknown.
      if (!std::isfinite(v)) {
        if constexpr (Unwrap<T>::optional) {
          return std::nullopt;
        } else {
          throw fail_in(fmt::format("non-finite value {}", util::fmt_num(v)));
        }
      }
      return v;
    } else {
      // Two's complement from the big-endian bytes.
      using U = std::make_unsigned_t<V>;
      const auto u = static_cast<U>(bits);
      V v;
      std::memcpy(&v, &u, sizeof v);
      return v;
    }
  }
}

template std::int64_t Rows::get<std::int64_t>(int, int) const;
template std::int16_t Rows::get<std::int16_t>(int, int) const;
template double Rows::get<double>(int, int) const;
template float Rows::get<float>(int, int) const;
template bool Rows::get<bool>(int, int) const;
template std::string Rows::get<std::string>(int, int) const;
template std::optional<std::int64_t> Rows::get<std::optional<std::int64_t>>(int, int) const;
template std::optional<std::int16_t> Rows::get<std::optional<std::int16_t>>(int, int) const;
template std::optional<double> Rows::get<std::optional<double>>(int, int) const;
template std::optional<float> Rows::get<std::optional<float>>(int, int) const;
template std::optional<bool> Rows::get<std::optional<bool>>(int, int) const;
template std::optional<std::string> Rows::get<std::optional<std::string>>(int, int) const;

// Statement execution; the one place that reaches into the client and the result.
struct Statement {
  // The client's connection; null once it has been closed.
  static detail::Connection* connection(Client& client) {
    detail::Connection* c = client.connection_.get();
    return c != nullptr && c->conn != nullptr ? c : nullptr;
  }

  // A connection found broken after a statement is reported once.
  static void report_if_lost(Client& client) {
    if (detail::Connection* c = connection(client)) report_lost(*c);
  }

  // Why a statement that reads in a transaction of its own was not sent, or did not run.
  struct Unsent {
    Failure failure;
    // The server refused one of the settings, which later statements leave out: the statement
    // did not run, and goes again.
    bool setting_refused = false;
  };

  // Sends one statement and makes its results the next that the client hands out: on its own or,
  // while each statement reads in a transaction of its own, in a pipeline after its settings.
  // Every message before a pipeline's Sync runs in one transaction, which has ended by the Sync
  // (where a pooler that hands out server connections statement by statement looks whether one is
  // left open), and set_config with is_local applies a setting to it alone. On a hot standby the
  // pipeline begins the transaction read-only at REPEATABLE READ before anything takes a snapshot
  // and commits it before the Sync: a standby refuses SERIALIZABLE at the first snapshot, and
  // that may be the default of the role, the database or the server. Elsewhere it is the implicit
  // transaction of the pipeline, which a failure ends with the Sync, so that a pooler passes the
  // server's error on. A setting that the server refuses (it does not know the name, the value is
  // not one of the setting's, the setting cannot be changed now or by this role) fails the
  // transaction before the statement runs; later statements leave it out. Returns why the
  // statement did not run (the connection is gone, the transaction could not begin, or a setting
  // was refused), if it did not.
  static std::optional<Unsent> send(detail::Connection& c, const std::string& statement,
                                    const std::vector<Param>& params) {
    PGconn* conn = c.conn;
    if (params.size() > 65535) throw util::Error("too many statement parameters");

    // Parameters travel in binary form with explicit lengths: a value is never statement text,
    // and a NUL byte in it reaches the server (which refuses it) instead of cutting it short.
    std::vector<std::string> encoded(params.size());
    std::vector<Oid> types(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size(), 1);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (const auto* text = std::get_if<std::string>(&params[i])) {
        types[i] = kTextOid;
        encoded[i] = *text;
      } else {
        types[i] = kFloat8Oid;
        std::uint64_t bits;
        const double v = std::get<double>(params[i]);
        std::memcpy(&bits, &v, sizeof bits);
        put_be(encoded[i], bits);
      }
      if (encoded[i].size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw util::Error("statement parameter too large");
      }
      values[i] = encoded[i].data();
      lengths[i] = static_cast<int>(encoded[i].size());
    }
    const auto send_statement = [&] {
      return pq().PQsendQueryParams(conn, statement.c_str(), static_cast<int>(params.size()),
                                    types.data(), values.data(), lengths.data(), formats.data(),
                                    /*resultFormat=*/1) == 1;
    };
    const auto command = [&](const char* text) {
      return pq().PQsendQueryParams(conn, text, 0, nullptr, nullptr, nullptr, nullptr,
                                    /*resultFormat=*/1) == 1;
    };
    const auto unsent = [&] { return Unsent{failure_of(c, nullptr)}; };
    if (!c.reads.settings) {
      if (!send_statement()) return unsent();
      return std::nullopt;
    }

    std::vector<const std::pair<std::string, std::string>*> applied;
    for (const auto& setting : *c.reads.settings) {
      if (!c.reads.refused_settings.contains(setting)) applied.push_back(&setting);
    }
    const bool begins = in_hot_standby(conn);
    bool sent = pq().PQenterPipelineMode(conn) == 1 && (!begins || command(kBeginReads));
    for (const auto* setting : applied) {
      const char* pair[] = {setting->first.c_str(), setting->second.c_str()};
      sent = sent && pq().PQsendQueryParams(conn, "SELECT set_config($1, $2, true)", 2, nullptr,
                                            pair, nullptr, nullptr, /*resultFormat=*/1) == 1;
    }
    sent = sent && send_statement() && (!begins || command("COMMIT"));
    // Without its Sync the server would keep what it has answered to itself.
    if (!pq().PQpipelineSync(conn) || !sent) {
      finish(c);
      return unsent();
    }
    // The results of the BEGIN, if any, then of each setting.
    const std::size_t first_setting = begins ? 1 : 0;
    std::optional<Failure> failed;
    std::size_t position = 0;
    for (std::size_t i = 0; i < first_setting + applied.size(); ++i) {
      while (PGresult* raw = pq().PQgetResult(conn)) {
        const Rows result(raw);
        if (pq().PQresultStatus(raw) != PGRES_FATAL_ERROR) continue;
        Failure f = failure_of(c, raw);
        if (!failed) {
          failed = std::move(f);
          position = i;
        }
      }
      if (pq().PQstatus(conn) == CONNECTION_BAD) {
        finish(c);
        return unsent();
      }
    }
    if (!failed) return std::nullopt;
    // The statement was skipped.
    finish(c);
    const std::string_view kind = std::string_view(failed->state).substr(0, 2);
    if (position < first_setting || (kind != "42" && kind != "22" && kind != "55")) {
      return Unsent{*failed};
    }
    c.reads.refused_settings.insert(*applied[position - first_setting]);
    return Unsent{*failed, true};
  }

  // Ends what `send` began: in a pipeline, reads what is left of it up to its Sync and leaves it.
  // A failure leaves a transaction that the pipeline began open, failed: it is rolled back, so
  // that the connection is ready for the next statement.
  static void finish(detail::Connection& c) {
    PGconn* conn = c.conn;
    if (pq().PQpipelineStatus(conn) == PQ_PIPELINE_OFF) return;
    // Each statement of the pipeline ends its results with a null; a broken connection ends them
    // all, and then the Sync never comes. (The count of nulls is only a guard.)
    for (int ends = 0; ends < 64;) {
      PGresult* raw = pq().PQgetResult(conn);
      if (raw == nullptr) {
        if (pq().PQstatus(conn) == CONNECTION_BAD) break;
        ++ends;
        continue;
      }
      const Rows result(raw);
      // The server may end the session before the Sync: its words are why.
      if (pq().PQresultStatus(raw) == PGRES_FATAL_ERROR) (void)failure_of(c, raw);
      if (pq().PQresultStatus(raw) == PGRES_PIPELINE_SYNC) break;
    }
    pq().PQexitPipelineMode(conn);
    if (pq().PQstatus(conn) == CONNECTION_OK && pq().PQtransactionStatus(conn) == PQTRANS_INERROR) {
      (void)commands(c, "ROLLBACK");
    }
  }

  // Sends the statement and hands its rows to `on_rows`: all of them as one Rows, or, one row at a
  // time (single-row mode, where the server sends its rows without waiting for the client), each
  // as a Rows of one row as it arrives. Returns why the statement failed, if it did, once all of
  // its results have been read, so that the connection is ready for the next statement.
  //
  // While each statement reads in a transaction of its own, nothing of the reads is lost with
  // the session, and two ends of it are met with a new connection to the same target (the old
  // one goes first, unreported), once each per statement, with one warning that gives the
  // server's words:
  // - A hot standby cancels a statement whose snapshot the replay of the primary's changes
  //   conflicts with, once the replay has waited its limit for it (SQLSTATE 40001, a
  //   serialization failure: "canceling statement due to conflict with recovery"), and often ends
  //   the session moments later with the same SQLSTATE ("terminating connection due to conflict
  //   with recovery"). The statement is read once more from its start; `restart` is called first
  //   when rows went to `on_rows` before the cancel (the caller drops them). A second cancel fails
  //   it.
  // - The server ends a session that has stayed idle between two statements longer than the
  //   role's or the server's `idle_session_timeout` (SQLSTATE 57P05) before the next statement
  //   runs; the statement is sent again.
  // Only a failed new connection throws, with the error of `connect`.
  template <typename OnRows, typename Restart>
  static std::optional<std::string> read(Client& client, const std::string& statement,
                                         const std::vector<Param>& params, bool one_row_at_a_time,
                                         OnRows&& on_rows, Restart&& restart) {
    bool read_again = false;
    bool sent_again = false;
    for (;;) {
      detail::Connection* c = connection(client);
      const std::optional<Unsent> unsent = send(*c, statement, params);
      if (unsent && unsent->setting_refused) continue;
      std::optional<Failure> failure;
      if (unsent) failure = unsent->failure;
      bool complete = false;
      bool handed_over = false;
      if (!unsent) {
        if (one_row_at_a_time) pq().PQsetSingleRowMode(c->conn);
        while (PGresult* raw = pq().PQgetResult(c->conn)) {
          Rows rows(raw);
          const ExecStatusType status = pq().PQresultStatus(raw);
          if (failure) {
            // What comes after the failure may still be why the session ends.
            if (status == PGRES_FATAL_ERROR) (void)failure_of(*c, raw);
            continue;
          }
          switch (status) {
            case PGRES_SINGLE_TUPLE:
              handed_over = true;
              on_rows(std::move(rows));
              break;
            case PGRES_TUPLES_OK:  // all rows, or the end of the rows one at a time
              complete = true;
              if (!one_row_at_a_time) on_rows(std::move(rows));
              break;
            case PGRES_COMMAND_OK:
              failure = Failure{"the statement returned no rows", ""};
              break;
            default:
              failure = failure_of(*c, raw);
          }
        }
        finish(*c);
        if (!complete && !failure) failure = failure_of(*c, nullptr);
      }
      if (failure && c->reads.target) {
        const config::DatabaseConnection& target = *c->reads.target;
        if (failure->state == kRecoveryConflict && !read_again) {
          read_again = true;
          log::warn(kTarget, "Reading a statement again after the server cancelled it ({})",
                    failure->message);
          if (handed_over) restart();
          connect_again(client, target);
          continue;
        }
        if (failure->state == kIdleSessionEnded && !sent_again) {
          sent_again = true;
          warn_connecting_again(failure->message);
          connect_again(client, target);
          continue;
        }
      }
      report_lost(*c);
      if (failure) return failure->message;
      return std::nullopt;
    }
  }

  static void warn_connecting_again(const std::string& reason) {
    log::warn(kTarget, "Connecting again after the server ended the session ({})", reason);
  }

  // Replaces the client's connection with a new one to `target` that reads the same way. The old
  // one goes first and unreported: the caller says why it went.
  static void connect_again(Client& client, config::DatabaseConnection target) {
    detail::Connection& old = *client.connection_;
    old.end_reported = true;
    detail::Connection::StatementReads reads = std::move(old.reads);
    client.connection_.reset();
    client = connect(target);
    client.connection_->reads = std::move(reads);
  }

  static Rows run(Client& client, const std::string& statement, const std::vector<Param>& params) {
    if (connection(client) == nullptr) throw util::Error("the connection has been closed");
    std::optional<Rows> rows;
    const std::optional<std::string> failure = read(
        client, statement, params, false, [&](Rows&& all) { rows = std::move(all); }, [] {});
    if (failure) throw util::Error(*failure);
    return std::move(*rows);
  }

  // Runs a statement without parameters one row at a time and hands each row, as a Rows of one
  // row, to `on_row` as it arrives; the client never holds more than one row's result. When the
  // statement is read again (`read`), `restart` comes first. Any failure, of the statement or of
  // `on_row` (a column that cannot be read), throws `context` over its error after the rest of the
  // result has been drained.
  template <typename OnRow, typename Restart>
  static void each_row(Client& client, const std::string& statement, const std::string& context,
                       OnRow&& on_row, Restart&& restart) {
    if (connection(client) == nullptr) {
      throw util::Error(context, util::Error("the connection has been closed"));
    }
    std::exception_ptr row_failure;
    const auto on_rows = [&](Rows&& row) {
      if (row_failure) return;
      try {
        on_row(row);
      } catch (...) {
        row_failure = std::current_exception();
      }
    };
    const std::optional<std::string> failure = util::with_context(
        context, [&] { return read(client, statement, {}, true, on_rows, restart); });
    if (row_failure) {
      util::with_context(context, [&] { std::rethrow_exception(row_failure); });
    }
    if (failure) throw util::Error(context, util::Error(*failure));
  }

  // Runs statements that are answered without rows, sent together as one text in one round trip
  // (separated by ";"). The server stops at the first that fails: its position
  // (from 0) and the server's or the client's error. A broken connection is left for the caller
  // to report.
  struct Refusal {
    std::size_t position = 0;
    std::string error;
  };
  static std::optional<Refusal> commands(detail::Connection& c, const std::string& statements) {
    if (pq().PQsendQuery(c.conn, statements.c_str()) != 1) {
      return Refusal{0, failure_text(c, nullptr)};
    }
    std::optional<Refusal> refusal;
    std::size_t position = 0;
    while (PGresult* raw = pq().PQgetResult(c.conn)) {
      const Rows result(raw);
      if (pq().PQresultStatus(raw) == PGRES_COMMAND_OK) {
        ++position;
        continue;
      }
      // Each failure is read, so that one with which the server (or a pooler) ends the session
      // is kept as the reason of the end.
      std::string error = failure_text(c, raw);
      if (!refusal) refusal = Refusal{position, std::move(error)};
    }
    return refusal;
  }
  static std::optional<Refusal> commands(Client& client, const std::string& statements) {
    detail::Connection* c = connection(client);
    if (c == nullptr) return Refusal{0, "the connection has been closed"};
    return commands(*c, statements);
  }

  static bool lost(Client& client) {
    detail::Connection* c = connection(client);
    return c == nullptr || pq().PQstatus(c->conn) == CONNECTION_BAD;
  }

  // `commands` for statements whose failure ends nothing: a broken connection is reported.
  static void commands_or_report(Client& client, const std::string& statements) {
    if (commands(client, statements)) Statement::report_if_lost(client);
  }
};

Client connect(const config::DatabaseConnection& target,
               std::chrono::milliseconds start_up_timeout) {
  const std::string context = fmt::format("Failed to connect to database at {}:{}",
                                          util::message_text(target.host), target.port);
  const std::pair<std::string_view, const std::string*> settings[] = {
      {"host", &target.host},
      {"user", &target.user},
      {"password", &target.password},
      {"database", &target.database}};
  for (const auto& [name, value] : settings) {
    // C strings would silently cut such a value short.
    if (value->find('\0') != std::string::npos) {
      throw util::Error(context, util::Error(fmt::format("the {} contains a NUL byte", name)));
    }
  }
  try {
    pq();
  } catch (const util::Error& e) {
    throw util::Error(context, e);
  }
  const std::string port = std::to_string(target.port);
  const PgEnvironmentSetAside no_pg_variables;

  // A socket directory (or no host: the client's default socket) is one attempt.
  if (target.host.empty() || target.host.front() == '/') {
    std::string why;
    if (OpenConnection c = attempt(target, port, nullptr, start_up_timeout, why)) {
      return Client(c.release());
    }
    throw util::Error(context, util::Error(why));
  }
  // The client moves to its next address only when a socket fails, not when a server refuses
  // the start-up or the authentication: the addresses are tried here, one connection each.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    throw util::Error(context,
                      util::Error(fmt::format("could not translate host name \"{}\" to address: {}",
                                              util::message_text(target.host), why)));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  std::string why = "the host name resolved to no address";
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    if (OpenConnection c = attempt(target, port, text, start_up_timeout, why)) {
      return Client(c.release());
    }
  }
  throw util::Error(context, util::Error(why));
}

Rows query(Client& client, const std::string& statement, const std::vector<Param>& params) {
  return Statement::run(client, statement, params);
}

Rows query_one(Client& client, const std::string& statement, const std::vector<Param>& params) {
  Rows rows = Statement::run(client, statement, params);
  if (rows.size() != 1) throw util::Error("query returned an unexpected number of rows");
  return rows;
}

Rows query_opt(Client& client, const std::string& statement, const std::vector<Param>& params) {
  Rows rows = Statement::run(client, statement, params);
  if (rows.size() > 1) throw util::Error("query returned an unexpected number of rows");
  return rows;
}

namespace {

// What a pooler that hands out server connections statement by statement answers a transaction
// block with, before it ends the connection.
constexpr std::string_view kStatementPoolingRefusal =
    "transaction blocks not allowed in statement pooling mode";

// "SET LOCAL name = 'value';". The settings are the program's own: the quoting only keeps the
// statement whole.
std::string set_local(const Setting& setting) {
  std::string name(setting.name);
  std::string value(setting.value);
  const auto doubled = [](std::string& text, char quote) {
    for (std::size_t at = text.find(quote); at != std::string::npos;
         at = text.find(quote, at + 2)) {
      text.insert(at, 1, quote);
    }
  };
  doubled(name, '"');
  doubled(value, '\'');
  return fmt::format("SET LOCAL \"{}\" = '{}';\n", name, value);
}

}  // namespace

namespace {

// Once per connection.
void announce_statement_reads(detail::Connection& c, std::string_view why) {
  if (c.reads.announced) return;
  c.reads.announced = true;
  log::warn(kTarget, "Reading statement by statement ({}), so the reads are not one snapshot", why);
}

// From now on, until the transaction ends, each statement reads in a transaction of its own.
void read_statement_by_statement(detail::Connection& c, const config::DatabaseConnection& target,
                                 std::span<const Setting> settings) {
  c.reads.target = target;
  c.reads.settings.emplace();
  c.reads.settings->emplace_back("transaction_read_only", "on");
  for (const Setting& s : settings) c.reads.settings->emplace_back(s.name, s.value);
}

// The transaction's end: statements outside it go on their own, without settings.
void end_statement_reads(Client& client) {
  if (detail::Connection* c = Statement::connection(client)) {
    c->reads.settings.reset();
    c->reads.target.reset();
  }
}

}  // namespace

ReadTransaction::ReadTransaction(Client& client, const config::DatabaseConnection& target,
                                 std::span<const Setting> settings)
    : client_(client) {
  // The transaction and its settings in one round trip, as cheap as the settings alone.
  std::string begin = std::string(kBeginReads) + ";\n";
  for (const Setting& s : settings) begin += set_local(s);
  std::optional<Statement::Refusal> refused;
  detail::Connection* c = nullptr;
  for (bool connected_again = false;; connected_again = true) {
    c = Statement::connection(client);
    if (c == nullptr) return;
    if (c->reads.statements_only || in_hot_standby(c->conn)) {
      if (!c->reads.statements_only) announce_statement_reads(*c, "the server is a hot standby");
      read_statement_by_statement(*c, target, settings);
      statement_by_statement_ = true;
      return;
    }
    refused = Statement::commands(client, begin);
    if (!refused) {
      open_ = true;
      return;
    }
    // A session that the server ended for staying idle since the last transaction has lost
    // nothing: the transaction begins on a new connection.
    if (connected_again || !Statement::lost(client) || c->server_end_state != kIdleSessionEnded) {
      break;
    }
    Statement::warn_connecting_again(c->end_reason());
    Statement::connect_again(client, target);
  }
  const bool lost = Statement::lost(client);
  // The pooler refuses the transaction once the server has begun it, whether or not a setting
  // failed first.
  const bool pooled_statements =
      lost && (refused->error.find(kStatementPoolingRefusal) != std::string::npos ||
               c->end_reason().find(kStatementPoolingRefusal) != std::string::npos);
  if (lost && !pooled_statements) {
    // The next statement fails with its own message.
    Statement::report_if_lost(client);
    return;
  }
  if (pooled_statements || refused->position == 0) {
    if (pooled_statements) {
      // The pooler has ended the connection; it goes before the next one is opened.
      client.connection_.reset();
      client = connect(target);
      c = Statement::connection(client);
    }
    c->reads.statements_only = true;
    // The pooler's own words, without the client's lines on the closed connection.
    announce_statement_reads(*c, pooled_statements ? std::string(kStatementPoolingRefusal)
                                                   : util::message_text(refused->error));
    read_statement_by_statement(*c, target, settings);
    statement_by_statement_ = true;
    return;
  }
  // The server lacks or refuses one of the settings, which ended the transaction: begin again
  // and try each on its own, so that the others still apply.
  Statement::commands_or_report(client, "ROLLBACK");
  if (Statement::commands(client, kBeginReads)) {
    Statement::report_if_lost(client);
    return;
  }
  open_ = true;
  for (const Setting& s : settings) {
    if (Statement::commands(client, "SAVEPOINT read_setting;\n" + set_local(s) +
                                        "RELEASE SAVEPOINT read_setting;")) {
      if (Statement::lost(client)) {
        Statement::report_if_lost(client);
        return;
      }
      Statement::commands_or_report(
          client, "ROLLBACK TO SAVEPOINT read_setting;\nRELEASE SAVEPOINT read_setting;");
    }
  }
}

void ReadTransaction::commit() {
  if (statement_by_statement_) {
    statement_by_statement_ = false;
    end_statement_reads(client_);
    return;
  }
  if (!open_) return;
  open_ = false;
  // A statement that met the loss has reported it, and its caller has dealt with it.
  if (Statement::lost(client_)) return;
  if (const std::optional<Statement::Refusal> refused = Statement::commands(client_, "COMMIT")) {
    Statement::report_if_lost(client_);
    throw util::Error("Failed to end the read transaction", util::Error(refused->error));
  }
}

ReadTransaction::~ReadTransaction() {
  if (statement_by_statement_) {
    end_statement_reads(client_);
    return;
  }
  if (!open_) return;
  try {
    Statement::commands_or_report(client_, "ROLLBACK");
  } catch (...) {
  }
}

std::string envelope_sql(const BoundingBox& box) {
  return fmt::format("ST_MakeEnvelope({}, {}, {}, {}, 4326)", util::fmt_num(box.min_lon),
                     util::fmt_num(box.min_lat), util::fmt_num(box.max_lon),
                     util::fmt_num(box.max_lat));
}

namespace {

NodeData node_at(const Rows& rows, int i) {
  return {rows.get<std::int64_t>(i, 0), rows.get<double>(i, 1), rows.get<double>(i, 2)};
}

std::vector<NodeData> read_nodes(const Rows& rows) {
  std::vector<NodeData> nodes;
  nodes.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) nodes.push_back(node_at(rows, i));
  return nodes;
}

// Storage taken from and given back to the system directly, page by page. Blocks of the general
// heap would not do: once the heap has seen one large block freed it serves blocks of that size
// from its own pool, and a pool only shrinks from its top, so every block emptied while the
// records are moved out would stay resident until the last one goes, and the load would hold
// two copies of its records at its peak.
template <typename T>
struct SystemPages {
  using value_type = T;
  SystemPages() = default;
  template <typename U>
  SystemPages(const SystemPages<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* p =
        ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { (void)::munmap(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const SystemPages<U>&) const noexcept {
    return true;
  }
};

// Records that arrive one at a time, gathered in blocks and moved once into a vector of the exact
// size: a growing vector would copy its contents on every growth and may end up with twice the
// room it needs. Each block is returned to the system as soon as it has been moved, so the peak
// stays near one copy of the records.
template <typename T>
class RecordBlocks {
 public:
  void push(T&& record) {
    if (blocks_.empty() || blocks_.back().size() == BLOCK) {
      blocks_.emplace_back();
      blocks_.back().reserve(BLOCK);
    }
    blocks_.back().push_back(std::move(record));
    ++size_;
  }
  std::size_t size() const { return size_; }
  // Hands the records over in order, each block returned to the system once it is handed over.
  template <typename F>
  void drain(F&& f) {
    for (Block& block : blocks_) {
      for (T& record : block) f(std::move(record));
      Block().swap(block);
    }
    blocks_.clear();
    size_ = 0;
  }
  std::vector<T> take() {
    std::vector<T> out;
    out.reserve(size_);
    drain([&](T&& record) { out.push_back(std::move(record)); });
    return out;
  }

 private:
  using Block = std::vector<T, SystemPages<T>>;
  static constexpr std::size_t BLOCK = 16384;
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

}  // namespace

namespace {

// Logs the start of the node load and returns its statement.
std::string node_statement(const std::optional<BoundingBox>& box) {
  log::info(kTarget, "Loading nodes from database...");
  if (box) {
    log::info(kTarget, "Using bounding box: ({}, {}) to ({}, {})", util::fmt_num(box->min_lon),
              util::fmt_num(box->min_lat), util::fmt_num(box->max_lon),
              util::fmt_num(box->max_lat));
    return "SELECT n.id, n.lat, n.lon\n"
           "FROM nodes n\n"
           "WHERE n.geometry && " +
           envelope_sql(*box) +
           "\n"
           "AND (\n"
           "EXISTS (SELECT 1 FROM routing_edges re WHERE re.from_node = n.id)\n"
           "OR EXISTS (SELECT 1 FROM routing_edges re WHERE re.to_node = n.id)\n"
           ")\n"
           "ORDER BY n.id";
  }
  log::info(kTarget, "Loading all nodes (no bounding box)");
  return "SELECT n.id, n.lat, n.lon\n"
         "FROM nodes n\n"
         "WHERE EXISTS (SELECT 1 FROM routing_edges re WHERE re.from_node = n.id)\n"
         "OR EXISTS (SELECT 1 FROM routing_edges re WHERE re.to_node = n.id)\n"
         "ORDER BY n.id";
}

std::string edge_statement(const std::optional<BoundingBox>& box) {
  if (box) {
    return "WITH bbox_nodes AS (\n"
           "SELECT id FROM nodes\n"
           "WHERE geometry && " +
           envelope_sql(*box) +
           "\n"
           ")\n"
           "SELECT re.from_node, re.to_node, re.way_id, re.distance_m,\n"
           "re.highway_type, re.speed_limit_kmh, re.is_toll, re.surface, re.country_code,\n"
           "re.from_elevation_m, re.to_elevation_m\n"
           "FROM routing_edges re\n"
           "WHERE re.from_node IN (SELECT id FROM bbox_nodes)\n"
           "AND re.to_node IN (SELECT id FROM bbox_nodes)";
  }
  return "SELECT from_node, to_node, way_id, distance_m,\n"
         "highway_type, speed_limit_kmh, is_toll, surface, country_code,\n"
         "from_elevation_m, to_elevation_m\n"
         "FROM routing_edges";
}

std::vector<NodeData> fetch_nodes(Client& client, const std::string& statement) {
  RecordBlocks<NodeData> blocks;
  Statement::each_row(
      client, statement, "Failed to query nodes",
      [&](const Rows& row) { blocks.push(node_at(row, 0)); },
      [&] { blocks = RecordBlocks<NodeData>(); });
  return blocks.take();
}

// Every edge of the statement to `on_edge` (`restart` before they come again); returns their
// number.
template <typename OnEdge, typename Restart>
std::uint64_t fetch_edges(Client& client, const std::string& statement, OnEdge&& on_edge,
                          Restart&& restart) {
  std::uint64_t count = 0;
  const auto again = [&] {
    count = 0;
    restart();
  };
  Statement::each_row(
      client, statement, "Failed to query routing edges",
      [&](const Rows& row) {
        EdgeData e;
        e.from_node = row.get<std::int64_t>(0, 0);
        e.to_node = row.get<std::int64_t>(0, 1);
        e.way_id = row.get<std::optional<std::int64_t>>(0, 2);
        e.distance_m = row.get<float>(0, 3);
        e.highway_type = row.get<std::optional<std::string>>(0, 4);
        e.speed_limit_kmh = row.get<std::optional<std::int16_t>>(0, 5);
        e.is_toll = row.get<std::optional<bool>>(0, 6);
        e.surface = row.get<std::optional<std::string>>(0, 7);
        e.country_code = row.get<std::optional<std::string>>(0, 8);
        e.from_elevation_m = row.get<std::optional<float>>(0, 9);
        e.to_elevation_m = row.get<std::optional<float>>(0, 10);
        on_edge(std::move(e));
        ++count;
      },
      again);
  return count;
}

}  // namespace

std::vector<NodeData> load_nodes(Client& client, const std::optional<BoundingBox>& box) {
  std::vector<NodeData> nodes = fetch_nodes(client, node_statement(box));
  log::info(kTarget, "Loaded {} nodes", nodes.size());
  return nodes;
}

void each_edge(Client& client, const std::optional<BoundingBox>& box,
               const std::function<void()>& restart,
               const std::function<void(EdgeData&&)>& on_edge) {
  log::info(kTarget, "Loading edges from routing_edges table...");
  const std::uint64_t count = fetch_edges(client, edge_statement(box), on_edge, restart);
  log::info(kTarget, "Loaded {} edges", count);
}

std::vector<EdgeData> load_edges(Client& client, const std::optional<BoundingBox>& box) {
  RecordBlocks<EdgeData> blocks;
  each_edge(
      client, box, [&] { blocks = RecordBlocks<EdgeData>(); },
      [&](EdgeData&& e) { blocks.push(std::move(e)); });
  return blocks.take();
}

// ---- Address search ----

namespace {

bool is_i32(std::string_view token) {
  std::size_t i = 0;
  bool negative = false;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    i = 1;
  }
  if (i == token.size()) return false;
  std::int64_t value = 0;
  for (; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
    value = value * 10 + (token[i] - '0');
    if (value > 2147483648LL) return false;
  }
  return negative || value <= 2147483647LL;
}

}  // namespace

std::vector<std::string_view> address_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    // A malformed byte counts as a character of its own that is not white space (the server
    // rejects such text later); overlong forms are malformed, so an encoded ASCII blank never
    // splits a token.
    char32_t cp = 0;
    std::size_t len = util::decode_utf8(text, i, cp);
    const bool space = len != 0 && util::is_white_space(cp);
    if (len == 0) len = 1;
    if (space && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

bool is_anchor_token(std::string_view token) {
  if (is_i32(token)) return true;
  // The street words are ASCII, and the only characters whose lower-case form holds an ASCII
  // letter are ASCII capitals, the dotted capital I (i) and the Kelvin sign (k), neither of which
  // occurs in these words, so ASCII lower-casing decides the same as full Unicode lower-casing.
  const std::string lower = util::to_lower_ascii(token);
  for (std::string_view word : {"strasse", "street", "road", "weg", "platz", "gasse"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string address_label(const AddressFields& f, double lat, double lon) {
  std::vector<std::string> parts;
  if (!f.brand.empty()) {
    parts.push_back(f.brand);
  } else if (!f.name.empty()) {
    parts.push_back(f.name);
  }
  if (!f.street.empty()) {
    parts.push_back(f.housenumber.empty() ? f.street : f.street + " " + f.housenumber);
  }
  if (!f.postcode.empty() && !f.city.empty()) {
    parts.push_back(f.postcode + " " + f.city);
  } else if (!f.city.empty()) {
    parts.push_back(f.city);
  }
  if (parts.empty()) {
    if (!f.operator_name.empty()) {
      parts.push_back(f.operator_name);
    } else if (!f.category.empty()) {
      parts.push_back(f.category);
    }
  }
  if (parts.empty()) return fmt::format("({}, {})", util::fmt_num(lat), util::fmt_num(lon));
  std::string label = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) label += ", " + parts[i];
  return label;
}

ResolvedAddress resolve_address(Client& client, const std::string& query_text) {
  // Every token adds nine pattern tests per row of the view: a long text keeps the server busy
  // for minutes. A refused text is repeated nowhere, not even in the log.
  if (query_text.size() > MAX_ADDRESS_QUERY_BYTES) {
    util::fail("Address query too long: {} bytes (the limit is {})", query_text.size(),
               MAX_ADDRESS_QUERY_BYTES);
  }
  const std::vector<std::string_view> tokens = address_tokens(query_text);
  if (tokens.size() > MAX_ADDRESS_QUERY_TOKENS) {
    util::fail("Address query has too many words: {} (the limit is {})", tokens.size(),
               MAX_ADDRESS_QUERY_TOKENS);
  }
  log::info(kTarget, "Resolving address: '{}'", util::message_text(query_text));
  if (tokens.empty()) throw util::Error("Empty address query");

  // The statement text depends only on the number of tokens: each token's pattern, its score when
  // it does not match and the threshold are bound parameters.
  std::vector<Param> params;
  std::string score;
  double threshold = 0.0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const bool anchor = is_anchor_token(tokens[i]);
    if (anchor) threshold += 1.0;
    params.emplace_back("%" + std::string(tokens[i]) + "%");
    params.emplace_back(anchor ? 0.0 : 0.5);
    const std::size_t p = 2 * i + 1;
    if (i > 0) score += "\n+ ";
    score += fmt::format(
        "CASE WHEN street ILIKE ${0} OR housenumber ILIKE ${0} OR city ILIKE ${0}"
        " OR postcode ILIKE ${0} OR country ILIKE ${0} OR name ILIKE ${0}"
        " OR category ILIKE ${0} OR brand ILIKE ${0} OR operator ILIKE ${0}"
        " THEN 1.0::double precision ELSE ${1}::double precision END",
        p, p + 1);
  }
  params.emplace_back(threshold);
  const std::string statement = fmt::format(
      "SELECT lat, lon, name, street, housenumber, city, postcode, category, brand, operator, "
      "score\n"
      "FROM (\n"
      "SELECT lat, lon,\n"
      "COALESCE(name, '') AS name, COALESCE(street, '') AS street,\n"
      "COALESCE(housenumber, '') AS housenumber, COALESCE(city, '') AS city,\n"
      "COALESCE(postcode, '') AS postcode, COALESCE(category, '') AS category,\n"
      "COALESCE(brand, '') AS brand, COALESCE(operator, '') AS operator,\n"
      "({}) AS score\n"
      "FROM addresses\n"
      ") scored\n"
      "WHERE score >= ${}::double precision\n"
      "ORDER BY score DESC\n"
      "LIMIT 1",
      score, params.size());

  struct Found {
    double lat = 0.0;
    double lon = 0.0;
    AddressFields fields;
  };
  // The search text may come from the navigation file: quoted in messages in printable form, a
  // long one cut.
  const std::string shown = util::message_text(query_text);
  const std::optional<Found> found = util::with_context(
      fmt::format("Failed to resolve address: '{}'", shown), [&]() -> std::optional<Found> {
        const Rows rows = query_opt(client, statement, params);
        if (rows.empty()) return std::nullopt;
        Found r;
        r.lat = rows.get<double>(0, 0);
        r.lon = rows.get<double>(0, 1);
        AddressFields& f = r.fields;
        f.name = rows.get<std::string>(0, 2);
        f.street = rows.get<std::string>(0, 3);
        f.housenumber = rows.get<std::string>(0, 4);
        f.city = rows.get<std::string>(0, 5);
        f.postcode = rows.get<std::string>(0, 6);
        f.category = rows.get<std::string>(0, 7);
        f.brand = rows.get<std::string>(0, 8);
        f.operator_name = rows.get<std::string>(0, 9);
        return r;
      });
  if (!found) util::fail("No match found for address: '{}'", shown);
  const double lat = found->lat;
  const double lon = found->lon;
  ResolvedAddress result{lat, lon, address_label(found->fields, lat, lon)};
  log::debug(kTarget, "Resolved '{}' -> ({}, {}) '{}'", shown, util::fmt_num(lat),
             util::fmt_num(lon), util::message_text(result.label));
  return result;
}

// ---- Routable nodes near a point ----

std::vector<NodeData> find_routable_nodes_near(Client& client, double lat, double lon,
                                               double radius_m,
                                               const std::optional<BoundingBox>& box) {
  const std::string point =
      fmt::format("ST_MakePoint({}, {})::geography,", util::fmt_num(lon), util::fmt_num(lat));
  const std::string box_clause =
      box ? "AND ST_Intersects(n.geometry, " + envelope_sql(*box) + ")\n" : std::string();
  const std::string statement =
      "SELECT DISTINCT\n"
      "n.id,\n"
      "n.lat,\n"
      "n.lon,\n"
      "ST_Distance(\n" +
      point +
      "\n"
      "n.geometry::geography\n"
      ") as distance_m\n"
      "FROM nodes n\n"
      "WHERE EXISTS (\n"
      "SELECT 1 FROM routing_edges re\n"
      "WHERE re.from_node = n.id OR re.to_node = n.id\n"
      ")\n" +
      box_clause +
      "AND ST_DWithin(\n"
      "n.geometry::geography,\n" +
      point + "\n" + util::fmt_num(radius_m) +
      "\n"
      ")\n"
      "ORDER BY distance_m\n"
      "LIMIT 20";
  return util::with_context("Failed to query routable nodes near point",
                            [&] { return read_nodes(query(client, statement)); });
}

// ---- Network statistics ----

WayStatistics load_way_statistics(Client& client, const std::optional<BoundingBox>& box) {
  const std::string in_box =
      box ? "WHERE ST_Intersects(\nrs.geometry,\n" + envelope_sql(*box) + "\n)\n" : std::string();
  const std::string statement =
      "WITH way_stats AS (\n"
      "SELECT\n"
      "rs.id as way_id,\n"
      "COUNT(DISTINCT wn.node_id) as node_count\n"
      "FROM road_segments rs\n"
      "LEFT JOIN way_nodes wn ON rs.id = wn.way_id\n" +
      in_box +
      "GROUP BY rs.id\n"
      "),\n"
      "way_connections AS (\n"
      "SELECT DISTINCT\n"
      "wn1.way_id as way_id,\n"
      "COUNT(DISTINCT wn2.way_id) as connection_count\n"
      "FROM way_nodes wn1\n"
      "INNER JOIN way_nodes wn2 ON wn1.node_id = wn2.node_id AND wn1.way_id != wn2.way_id\n" +
      (box ? "INNER JOIN road_segments rs ON wn1.way_id = rs.id\n" + in_box : std::string()) +
      "GROUP BY wn1.way_id\n"
      ")\n"
      "SELECT\n"
      "(SELECT COUNT(*) FROM way_stats)::BIGINT as total_ways,\n"
      "(SELECT COUNT(*) FROM way_stats)::BIGINT as total_road_segments,\n"
      "COALESCE((SELECT AVG(node_count)::DOUBLE PRECISION FROM way_stats), 0.0) as "
      "avg_nodes_per_way,\n"
      "(SELECT COUNT(*) FROM way_stats ws\n"
      "LEFT JOIN way_connections wc ON ws.way_id = wc.way_id\n"
      "WHERE wc.connection_count IS NULL OR wc.connection_count = 0)::BIGINT as "
      "ways_with_no_connections";
  return util::with_context("Failed to query way statistics", [&] {
    const Rows rows = query_one(client, statement);
    return WayStatistics{rows.get<std::int64_t>(0, 0), rows.get<std::int64_t>(0, 1),
                         rows.get<double>(0, 2), rows.get<std::int64_t>(0, 3)};
  });
}

OneWayStatistics load_oneway_statistics(Client& client, const std::optional<BoundingBox>& box) {
  std::string in_box;
  if (box) {
    const std::string envelope = envelope_sql(*box);
    in_box =
        "INNER JOIN nodes n1 ON re.from_node = n1.id\n"
        "INNER JOIN nodes n2 ON re.to_node = n2.id\n"
        "WHERE ST_Intersects(n1.geometry, " +
        envelope +
        ")\n"
        "AND ST_Intersects(n2.geometry, " +
        envelope + ")\n";
  }
  const std::string statement =
      "WITH edge_pairs AS (\n"
      "SELECT re.from_node, re.to_node\n"
      "FROM routing_edges re\n" +
      in_box +
      "),\n"
      "classified AS (\n"
      "SELECT\n"
      "e1.from_node,\n"
      "e1.to_node,\n"
      "CASE WHEN e2.from_node IS NOT NULL THEN false ELSE true END as is_oneway\n"
      "FROM edge_pairs e1\n"
      "LEFT JOIN edge_pairs e2 ON e1.from_node = e2.to_node AND e1.to_node = e2.from_node\n"
      ")\n"
      "SELECT\n"
      "COUNT(*) FILTER (WHERE is_oneway) as oneway_edges,\n"
      "COUNT(*) FILTER (WHERE NOT is_oneway) as bidirectional_edges,\n"
      "COUNT(*) as total_edges\n"
      "FROM classified";
  return util::with_context("Failed to query one-way statistics", [&] {
    const Rows rows = query_one(client, statement);
    return OneWayStatistics{rows.get<std::int64_t>(0, 0), rows.get<std::int64_t>(0, 1),
                            rows.get<std::int64_t>(0, 2)};
  });
}

namespace {

// Every row of the intersection statement, checked and handed to `on_node` in order (`restart`
// before they come again).
template <typename OnNode, typename Restart>
void each_intersection_node(Client& client, const std::optional<BoundingBox>& box, OnNode&& on_node,
                            Restart&& restart) {
  const std::string statement =
      "SELECT\n"
      "n.id,\n"
      "COUNT(DISTINCT wn.way_id) as way_count,\n"
      "n.lat,\n"
      "n.lon\n"
      "FROM nodes n\n"
      "INNER JOIN way_nodes wn ON n.id = wn.node_id\n"
      "INNER JOIN road_segments rs ON wn.way_id = rs.id\n" +
      (box ? "WHERE ST_Intersects(\nn.geometry,\n" + envelope_sql(*box) + "\n)\n" : std::string()) +
      "GROUP BY n.id, n.lat, n.lon\n"
      "HAVING COUNT(DISTINCT wn.way_id) > 1\n"
      "ORDER BY way_count DESC, n.id";
  Statement::each_row(
      client, statement, "Failed to query intersection nodes",
      [&](const Rows& row) {
        on_node(IntersectionNode{row.get<std::int64_t>(0, 0), row.get<std::int64_t>(0, 1),
                                 row.get<double>(0, 2), row.get<double>(0, 3)});
      },
      restart);
}

}  // namespace

std::vector<IntersectionNode> load_intersection_nodes(Client& client,
                                                      const std::optional<BoundingBox>& box) {
  std::vector<IntersectionNode> nodes;
  each_intersection_node(
      client, box, [&](IntersectionNode&& n) { nodes.push_back(n); }, [&] { nodes.clear(); });
  return nodes;
}

std::uint64_t count_intersection_nodes(Client& client, const std::optional<BoundingBox>& box) {
  std::uint64_t count = 0;
  each_intersection_node(
      client, box, [&](IntersectionNode&&) { ++count; }, [&] { count = 0; });
  return count;
}

}  // namespace velorin_routing::database
