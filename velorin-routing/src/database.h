#pragma once
// Access to the road-network database (PostgreSQL with PostGIS): one connection per `connect`,
// loads of nodes and edges, address search, routable nodes near a point and network statistics.
//
// Every statement goes through the client's parameterised call with binary results; values are
// read by column index with their type and size checked, so a NULL in a required column or a
// column of another type fails the whole load and nothing partial is returned.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.h"
#include "records.h"

struct pg_conn;
struct pg_result;

namespace velorin_routing::database {

namespace detail {
// The client library's handle of one connection, with what the program keeps about the connection
// (why it ended, how it reads); defined in database.cpp.
struct Connection;
struct CloseConnection {
  void operator()(Connection* connection) const;
};
}  // namespace detail

// One open connection. Move-only; destroying it closes the connection (and reports a loss of the
// connection that no statement has seen yet). Server notices go to the log; a message with which
// the server ends the session ("FATAL: terminating connection due to ...") is kept as the reason
// of every failure the end causes.
class Client {
 public:
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  ~Client() = default;

 private:
  explicit Client(detail::Connection* connection) : connection_(connection) {}

  // On the heap, where the client library reports the server's messages to it wherever the
  // Client is moved.
  std::unique_ptr<detail::Connection, detail::CloseConnection> connection_;

  friend Client connect(const config::DatabaseConnection& target,
                        std::chrono::milliseconds start_up_timeout);
  friend struct Statement;
  friend class ReadTransaction;
};

// How long one connection attempt may take, from opening the socket to the end of the
// authentication.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10'000};

// Opens one connection without TLS to the target, and only the target: the client's PG*
// environment variables are set aside while it connects. A host name's addresses are tried in
// the order of resolution until one server completes the start-up and the authentication, each
// within `start_up_timeout`. TCP connections send keep-alive probes, so that a statement waiting
// on a vanished server fails within about a minute.
// Throws util::Error "Failed to connect to database at {host}:{port}" over the client's error
// (the last attempt's). The password never appears in any message.
Client connect(const config::DatabaseConnection& target,
               std::chrono::milliseconds start_up_timeout = CONNECT_TIMEOUT);

// A server setting and its value, for the span of a read transaction.
struct Setting {
  std::string_view name;
  std::string_view value;
};

// The settings of the commands' one-shot analytical reads: no JIT compilation (its start-up cost
// exceeds what it saves on statements of this size), a `work_mem` that holds a box's sorts and
// hashes in memory, and a row order that is the same from run to run for the same data (and so
// which of two edges between the same nodes is kept): no synchronised sequential scans, so a scan
// starts at the table's first block whatever other sessions scan or have scanned, and no parallel
// workers, whose rows arrive in whatever order the workers produce them. A limit that the server or
// the role sets on the time a transaction may stay idle is lifted: between two statements the
// server waits, in the transaction, while the program works on what it has read.
inline constexpr Setting BULK_READ_SETTINGS[] = {
    {"jit", "off"},
    {"work_mem", "64MB"},
    {"synchronize_seqscans", "off"},
    {"max_parallel_workers_per_gather", "0"},
    {"idle_in_transaction_session_timeout", "0"},
};

// A read-only transaction at REPEATABLE READ on the client's connection: every statement in it
// sees the database as it was at its start, and a pooler that hands out server connections
// transaction by transaction keeps all of it on one. Its settings are local to it, so nothing of
// it outlives it on a pooled server connection.
//
// - The settings go with the transaction's start in one round trip. When the server lacks or
//   refuses one of them, the transaction begins again and each is tried on its own: one it lacks
//   or refuses keeps its default, the others apply.
// - Statement by statement instead, each statement read-only in a transaction of its own with the
//   settings, and with one warning that the reads are not one snapshot:
//   - on a hot standby, which cancels a transaction whose snapshot the replay of the primary's
//     changes would invalidate once it has waited its limit for it: a snapshot held over all the
//     reads, and over the program's own work between them, would be cancelled where a statement's
//     own is not;
//   - behind a pooler that hands out server connections statement by statement, which refuses the
//     transaction and ends the connection: the client is then connected again to `target` (the
//     old connection is gone first, so there are never two), and this and every later
//     transaction on it read statement by statement. Any other refusal of the transaction reads
//     the same way.
//   Each statement goes in one round trip with its settings, which apply to it alone; a setting
//   that the server refuses keeps its default. On a hot standby the statement's transaction is
//   REPEATABLE READ, which a standby allows whatever the default isolation of the role, the
//   database or the server (a standby refuses SERIALIZABLE); elsewhere it is the server's
//   default (a single statement sees one snapshot at any). A statement that a hot standby
//   cancels for a conflict with the replay is read once more, on a new connection to `target`
//   and with one warning (the loads that hand rows over as they come start over); a second
//   cancel fails it.
// - A session that the server ended for staying idle between two transactions, or between two
//   statements that read on their own (`idle_session_timeout`, SQLSTATE 57P05), has lost nothing
//   of the reads: the transaction begins, or the statement goes, on a new connection to `target`,
//   with the warning "Connecting again after the server ended the session (...)".
// - Any other connection lost meanwhile is reported as any statement reports it, and the next
//   statement fails with its own message. Only a failed new connection fails the construction,
//   with the error of `connect`.
class ReadTransaction {
 public:
  ReadTransaction(Client& client, const config::DatabaseConnection& target,
                  std::span<const Setting> settings = BULK_READ_SETTINGS);
  // Rolls back a transaction that was not committed, so that a failure on the way leaves nothing
  // open on the server connection.
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

  // Ends the transaction. A connection that ends here, before the transaction has ended, throws
  // util::Error "Failed to end the read transaction" over why it ended; a loss that a statement
  // of the transaction met before has been reported and dealt with by that statement's caller.
  void commit();

 private:
  Client& client_;
  bool open_ = false;
  bool statement_by_statement_ = false;
};

// A bound statement parameter: text or double precision.
using Param = std::variant<std::string, double>;

// All rows of one statement. Columns are read by index (from 0); a NULL where a value is
// required, a column of another type or a malformed value throws util::Error
// "error retrieving column {}: {}".
class Rows {
 public:
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  ~Rows() = default;

  int size() const;
  bool empty() const { return size() == 0; }

  // T is one of std::int64_t (bigint), std::int16_t (smallint), double (double precision),
  // float (real), bool (boolean), std::string (text, varchar, char, name), or std::optional of
  // one of them, which reads NULL as absent. A double or float must be a finite number: NaN or
  // an infinity fails the read as a NULL does ("non-finite value inf"), and reads as absent in an
  // optional.
  template <typename T>
  T get(int row, int column) const;

 private:
  struct Clear {
    void operator()(pg_result* result) const;
  };
  explicit Rows(pg_result* result) : result_(result) {}
  std::unique_ptr<pg_result, Clear> result_;
  friend struct Statement;
};

// Runs one statement (a single statement only) and returns all its rows. A failure throws the
// client's error; callers add their own context above it. When the connection turns out to be
// broken, "Database connection error: {}" is written to standard error once per connection.
Rows query(Client& client, const std::string& statement, const std::vector<Param>& params = {});
// The same, for statements that must return exactly one row, or zero or one row.
Rows query_one(Client& client, const std::string& statement, const std::vector<Param>& params = {});
Rows query_opt(Client& client, const std::string& statement, const std::vector<Param>& params = {});

// "ST_MakeEnvelope(min_lon, min_lat, max_lon, max_lat, 4326)" with the numbers in their shortest
// form (8.0 -> 8), the envelope of every spatial statement.
std::string envelope_sql(const BoundingBox& box);

// Rows of the loads and of the intersection list are read as the server sends them, one at a
// time, so the client never holds a whole result.
std::vector<NodeData> load_nodes(Client& client, const std::optional<BoundingBox>& box);
std::vector<EdgeData> load_edges(Client& client, const std::optional<BoundingBox>& box);

// The rows of `load_edges` (same statement, log lines and errors), each handed to `on_edge` as it
// arrives instead of gathered into a list: for callers that keep only a part of each edge. A
// failed row or statement throws after the edges before it have been handed over. When a hot
// standby cancels the statement after some edges and it is read again (ReadTransaction),
// `restart` is called before the edges come again from the first: the caller drops what it has.
void each_edge(Client& client, const std::optional<BoundingBox>& box,
               const std::function<void()>& restart,
               const std::function<void(EdgeData&&)>& on_edge);
// ---- Address search ----

struct ResolvedAddress {
  double lat = 0.0;
  double lon = 0.0;
  std::string label;
};

// Splits a search text on Unicode white space (no-break and ideographic spaces included).
std::vector<std::string_view> address_tokens(std::string_view text);

// A number that fits a 32-bit signed integer, or a word containing a street word.
bool is_anchor_token(std::string_view token);

// The text columns of the chosen address row, NULL read as empty.
struct AddressFields {
  std::string name = {};
  std::string street = {};
  std::string housenumber = {};
  std::string city = {};
  std::string postcode = {};
  std::string category = {};
  std::string brand = {};
  std::string operator_name = {};
};

// Brand or name, street with house number, postcode with city; else operator or category; else
// "(lat, lon)".
std::string address_label(const AddressFields& fields, double lat, double lon);

// The longest search text, in bytes and in tokens (`address_tokens`).
inline constexpr std::size_t MAX_ADDRESS_QUERY_BYTES = 1000;
inline constexpr std::size_t MAX_ADDRESS_QUERY_TOKENS = 64;

// Throws util::Error "Empty address query", "Failed to resolve address: '{}'" over the client's
// error, or "No match found for address: '{}'". A longer text fails before anything is sent with
// "Address query too long: {} bytes (the limit is 1000)" or "Address query has too many words: {}
// (the limit is 64)", which do not repeat the text.
ResolvedAddress resolve_address(Client& client, const std::string& query_text);

// ---- Routable nodes near a point ----

// Nodes with at least one routing edge within `radius_m` metres, nearest first, at most 20.
std::vector<NodeData> find_routable_nodes_near(Client& client, double lat, double lon,
                                               double radius_m,
                                               const std::optional<BoundingBox>& box);

// ---- Network statistics ----

struct WayStatistics {
  std::int64_t total_ways = 0;
  std::int64_t total_road_segments = 0;
  double avg_nodes_per_way = 0.0;
  std::int64_t ways_with_no_connections = 0;
};

struct OneWayStatistics {
  std::int64_t oneway_edges = 0;
  std::int64_t bidirectional_edges = 0;  // counted once per opposite partner
  std::int64_t total_edges = 0;
};

struct IntersectionNode {
  std::int64_t id = 0;
  std::int64_t way_count = 0;
  double lat = 0.0;
  double lon = 0.0;
};

WayStatistics load_way_statistics(Client& client, const std::optional<BoundingBox>& box);
OneWayStatistics load_oneway_statistics(Client& client, const std::optional<BoundingBox>& box);
// Nodes on more than one road segment, most ways first, then ascending id.
std::vector<IntersectionNode> load_intersection_nodes(Client& client,
                                                      const std::optional<BoundingBox>& box);
// The number of rows `load_intersection_nodes` returns, each row read and checked the same way
// (same statement and errors), without holding the list.
std::uint64_t count_intersection_nodes(Client& client, const std::optional<BoundingBox>& box);

}  // namespace velorin_routing::database
