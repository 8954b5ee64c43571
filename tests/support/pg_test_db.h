#pragma once
// A scratch database per test on the throwaway cluster of tests/support/pg_cluster.sh.
//
// The cluster's settings come from the PATHORN_TEST_PG_* variables that the script prints. Each
// test gets its own copy of the schema database, so tests running in parallel never see each
// other's rows; the copy is dropped when the test ends.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "support/process.h"

struct pg_conn;

namespace test_support {

struct PgTestSettings {
  std::string host;
  std::uint16_t port = 0;
  std::string socket_dir;
  std::string user;
  std::string password;
  std::string database;  // holds the schema; used as the template of the scratch databases
  std::string superuser;
  std::string superuser_password;
};

// Absent when the variables are not set (no cluster was started).
std::optional<PgTestSettings> pg_test_settings();

// The rows of a result, each a list of its columns as text (NULL as "").
using Rows = std::vector<std::vector<std::string>>;

// A connection of its own to the cluster, closed when the object goes.
class PgSession {
 public:
  // As `user` to `database`, on the cluster's port or on `port` (a pooler in front of it).
  PgSession(const PgTestSettings& s, const std::string& user, const std::string& password,
            const std::string& database, std::optional<std::uint16_t> port = std::nullopt);
  // As the superuser, in the cluster's database "postgres": it may see every session's statement
  // and lock what the test role may not.
  static PgSession superuser(const PgTestSettings& s);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Runs one statement and returns its rows; throws std::runtime_error with the server's message.
  Rows query(std::string_view sql) const;
  // Returns once the server has ended this session: its last message, then the end of the stream.
  void wait_until_ended() const;

 private:
  pg_conn* conn_;
};

class PgTestDatabase {
 public:
  explicit PgTestDatabase(const PgTestSettings& settings);
  // An empty database (no schema, no PostGIS) in the server encoding `encoding`, for example
  // "SQL_ASCII", which stores any bytes in text columns.
  PgTestDatabase(const PgTestSettings& settings, const std::string& encoding);
  ~PgTestDatabase();
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // The test role's target for this database over TCP.
  velorin_routing::config::DatabaseConnection connection() const;
  // A database.yaml whose `master` target is this database, on the cluster's port or on `port` of
  // the same host (a relay in front of it).
  std::string master_yaml(std::optional<std::uint16_t> port = std::nullopt) const;
  // A login role of its own that may read every table of this database and hold at most
  // `connection_limit` connections at a time (dropped with the database), and the database.yaml
  // whose `master` target is this database as that role.
  std::string limited_role_yaml(int connection_limit);
  // Runs each statement in order as the test role (owner of every table); throws
  // std::runtime_error with the server's message on failure.
  void exec(std::initializer_list<std::string_view> statements) const;
  // The rows of one query on a connection of its own: as the test role to this database, on the
  // cluster's port or on `port` (a pooler in front of it).
  Rows rows(std::string_view sql, std::optional<std::uint16_t> port = std::nullopt) const;
  // The same as the superuser, in the cluster's database "postgres".
  Rows superuser_rows(std::string_view sql) const;
  // Ends every other session of the test role on this database, on the cluster or on a standby of
  // it at `port`, and waits until the server has closed this process's connections to them.
  void terminate_other_sessions(std::optional<std::uint16_t> port = std::nullopt) const;
  // Runs `program` on another thread with `table` locked against it, calls `meanwhile` once the
  // program waits for the table, then releases the table and returns what the program did: the
  // test acts while the program stands at its first statement on that table. A program that ends
  // without reaching the table is not waited for, and `meanwhile` is not called.
  ProcessResult run_held_at(const std::string& table, const std::function<ProcessResult()>& program,
                            const std::function<void()>& meanwhile) const;

 private:
  PgTestSettings settings_;
  std::string name_;
  std::string role_;  // the limited role, once made
  pg_conn* owner_ = nullptr;
};

// A test that needs the database: skips with a message when no cluster is configured, and fails
// instead when CI=true.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { db_.reset(); }

  const PgTestSettings& settings() const { return *settings_; }
  PgTestDatabase& db() { return *db_; }

 private:
  std::optional<PgTestSettings> settings_;
  std::optional<PgTestDatabase> db_;
};

}  // namespace test_support
