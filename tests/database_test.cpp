// Database access against a real PostgreSQL + PostGIS server (tests/support/pg_cluster.sh); the
// pure pieces (number text, tokens, labels) also run without one.

#include "database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_events.h"
#include "support/pg_test_db.h"
#include "support/pooler.h"
#include "support/process.h"
#include "support/standby.h"
#include "util/error.h"
#include "util/log.h"

namespace {

namespace db = velorin_routing::database;
namespace log = velorin_routing::log;
namespace config = velorin_routing::config;
using velorin_routing::util::Error;

// Every level, no colours: the log lines are part of what these tests check.
void install_logger() {
  static const bool installed = [] {
    log::Filter filter;
    filter.default_level = log::Level::Trace;
    return log::install(filter, false);
  }();
  (void)installed;
}

template <typename F>
std::vector<std::string> error_chain(F&& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.chain();
  }
  ADD_FAILURE() << "no error was raised";
  return {};
}

std::string joined(const std::vector<std::string>& chain) {
  std::string out;
  for (const auto& m : chain) out += m + " | ";
  return out;
}

// Runs `body` with stdout and stderr captured.
struct Captured {
  std::string out;
  std::string err;
};
template <typename F>
Captured capture(F&& body) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    body();
  } catch (...) {
    std::fflush(stdout);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    throw;
  }
  std::fflush(stdout);
  Captured c;
  c.err = testing::internal::GetCapturedStderr();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string node_row(std::int64_t id, double lat, double lon) {
  return fmt::format(
      "({0}, {1:.17g}, {2:.17g}, ST_SetSRID(ST_MakePoint({2:.17g}, {1:.17g}), 4326))", id, lat,
      lon);
}

// ---- Pure pieces ----

TEST(DatabaseText, EnvelopeNumbersInShortestForm) {
  EXPECT_EQ(db::envelope_sql({8.0, 47.25, -0.5, 0.0000001}),
            "ST_MakeEnvelope(8, 47.25, -0.5, 0.0000001, 4326)");
  EXPECT_EQ(db::envelope_sql({8.5, 47, 8.6, 47.4}), "ST_MakeEnvelope(8.5, 47, 8.6, 47.4, 4326)");
}

TEST(DatabaseText, TokensSplitOnUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"Lindenstrasse 10 Musterstadt", {"Lindenstrasse", "10", "Musterstadt"}},
      {" \t\n\v\f\r ", {}},
      {"", {}},
      // no-break space, ideographic space, em space, narrow no-break space, next line
      {"a\u00a0b\u3000c\u2003d\u202fe\u0085f", {"a", "b", "c", "d", "e", "f"}},
      // punctuation and zero-width space (not white space) stay inside tokens
      {"Main Street 5, Springfield", {"Main", "Street", "5,", "Springfield"}},
      {"x\u200by", {"x\u200by"}},
      // malformed UTF-8 never splits, even an overlong blank
      {"a\xc0\xa0"
       "b \xff",
       {"a\xc0\xa0"
        "b",
        "\xff"}},
      {"Ende\xe3\x80", {"Ende\xe3\x80"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto t : db::address_tokens(c.text)) got.emplace_back(t);
    EXPECT_EQ(got, c.tokens) << c.text;
  }
}

TEST(DatabaseText, AnchorTokens) {
  struct Case {
    std::string token;
    bool anchor;
  };
  const Case cases[] = {
      {"Lindenstrasse", true}, {"10", true},           {"Musterstadt", false},
      {"STREET", true},        {"MAIN", false},        {"Norwegen", true},
      {"Broadway", true},      {"Hauptstraße", false}, {"Marktplatz", true},
      {"Gasse", true},         {"+7", true},           {"-12", true},
      {"007", true},           {"2147483647", true},   {"-2147483648", true},
      {"2147483648", false},   {"-2147483649", false}, {"99999999999999999999", false},
      {"12a", false},          {"+", false},           {"-", false},
      {"+-1", false},          {"5,", false},          {"ＳＴＲＥＥＴ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db::is_anchor_token(c.token), c.anchor) << c.token;
}

TEST(DatabaseText, AddressLabels) {
  struct Case {
    db::AddressFields fields;
    std::string label;
  };
  const Case cases[] = {
      {{.name = "Station 4", .street = "Main Road", .postcode = "8000", .brand = "Fuel Stop"},
       "Fuel Stop, Main Road"},
      {{.name = "Town Hall",
        .street = "Lindenstrasse",
        .housenumber = "10",
        .city = "Musterstadt",
        .postcode = "12345",
        .operator_name = "City"},
       "Town Hall, Lindenstrasse 10, 12345 Musterstadt"},
      // a postcode without a city adds nothing, a house number without a street neither
      {{.housenumber = "7", .postcode = "12345", .category = "bench"}, "bench"},
      {{.category = "charging_station", .operator_name = "Acme Power"}, "Acme Power"},
      {{.category = "bench"}, "bench"},
      {{.city = "Musterstadt"}, "Musterstadt"},
      {{}, "(47.5, 8.25)"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::address_label(c.fields, 47.5, 8.25), c.label);
}

// ---- Against the server ----

// How a client reaches the server: directly, through a pooler in front of it, or on a hot standby
// of it.
struct Path {
  const char* name;
  std::optional<test_support::PoolMode> pooler;
  bool standby = false;
};
const Path kDirect{"direct", std::nullopt};
const Path kStatementPooler{"statement pooler", test_support::PoolMode::Statement};
const Path kStandby{"hot standby", std::nullopt, true};

class DatabaseTest : public test_support::PgTest {
 protected:
  void SetUp() override {
    install_logger();
    PgTest::SetUp();
  }
  db::Client client() { return db::connect(db().connection()); }

  // The test database's target along `path`, with the pooler or the standby it needs started in
  // `pooler` or `standby`; nothing when the pooler cannot be tested here (the test is then
  // skipped).
  std::optional<config::DatabaseConnection> through(const Path& path,
                                                    std::optional<test_support::Pooler>& pooler,
                                                    std::optional<test_support::Standby>& standby) {
    config::DatabaseConnection target = db().connection();
    if (path.pooler) {
      if (!test_support::pooler_testable()) return std::nullopt;
      pooler.emplace(settings(), *path.pooler);
      target.port = pooler->port();
    }
    if (path.standby) {
      standby.emplace(settings());
      target.port = standby->port();
    }
    return target;
  }
};

TEST_F(DatabaseTest, ConnectFailuresNameHostAndPortButNeverThePassword) {
  struct Case {
    std::string name;
    std::function<void(velorin_routing::config::DatabaseConnection&)> change;
    std::string cause;
  };
  const Case cases[] = {
      {"refused", [](auto& c) { c.port = 1; }, "Connection refused"},
      {"wrong password", [](auto& c) { c.password = "wrong secret 'x"; },
       "password authentication failed"},
      // Keywords inside a value stay part of the value.
      {"database name is only a name", [](auto& c) { c.database = "postgres user=postgres"; },
       "database \"postgres user=postgres\" does not exist"},
      {"no socket there", [](auto& c) { c.host = "/nonexistent/socket/dir"; },
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = db().connection();
    c.change(target);
    std::vector<std::string> chain;
    const Captured io = capture([&] { chain = error_chain([&] { db::connect(target); }); });
    ASSERT_EQ(chain.size(), 2u) << joined(chain);
    EXPECT_EQ(chain[0],
              fmt::format("Failed to connect to database at {}:{}", target.host, target.port));
    EXPECT_TRUE(contains(chain[1], c.cause)) << chain[1];
    EXPECT_FALSE(contains(chain[1], "\n"));
    for (const std::string& secret : {target.password, settings().password}) {
      EXPECT_FALSE(contains(joined(chain), secret));
      EXPECT_FALSE(contains(io.out, secret));
      EXPECT_FALSE(contains(io.err, secret));
    }
  }
}

// A socket that takes connections into its backlog and never answers them: what a client sees of
// a server whose process has stopped.
struct SilentListener {
  int fd = -1;
  ~SilentListener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(DatabaseConnect, ServerThatNeverAnswersEndsTheStartUpWithATimeout) {
  const test_support::TempDir dir;
  struct Case {
    std::string name;
    std::function<velorin_routing::config::DatabaseConnection(SilentListener&)> listen;
    std::string cause;
  };
  const Case cases[] = {
      {"TCP address",
       [](SilentListener& l) {
         l.fd = ::socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         socklen_t size = sizeof a;
         EXPECT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), size), 0);
         EXPECT_EQ(::listen(l.fd, 8), 0);
         EXPECT_EQ(::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &size), 0);
         velorin_routing::config::DatabaseConnection target;
         target.host = "127.0.0.1";
         target.port = ntohs(a.sin_port);
         return target;
       },
       "connection to server at \"127.0.0.1\", port "},
      {"socket directory",
       [&dir](SilentListener& l) {
         l.fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         const std::string path = (dir.path() / ".s.PGSQL.5999").string();
         EXPECT_LT(path.size(), sizeof a.sun_path);
         std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
         EXPECT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         EXPECT_EQ(::listen(l.fd, 8), 0);
         velorin_routing::config::DatabaseConnection target;
         target.host = dir.path().string();
         target.port = 5999;
         return target;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentListener listener;
    auto target = c.listen(listener);
    target.user = "someone";
    target.password = "secret";
    target.database = "roads";
    const std::vector<std::string> chain =
        error_chain([&] { db::connect(target, std::chrono::milliseconds(300)); });
    ASSERT_EQ(chain.size(), 2u) << joined(chain);
    EXPECT_EQ(chain[0],
              fmt::format("Failed to connect to database at {}:{}", target.host, target.port));
    EXPECT_EQ(
        chain[1],
        fmt::format("{}the server did not complete the start-up within 300 ms "
                    "(timeout expired)",
                    c.cause.empty() ? "" : c.cause + std::to_string(target.port) + " failed: "));
  }
}

// The sockets of this process connected to `port` on the loopback address.
std::set<int> sockets_to(std::uint16_t port) {
  std::set<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    if (peer.ss_family == AF_INET &&
        ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) == port) {
      out.insert(fd);
    }
  }
  return out;
}

TEST_F(DatabaseTest, TcpConnectionsDeclareAVanishedServerDeadWithinAMinute) {
  const std::set<int> before = sockets_to(settings().port);
  db::Client c = client();
  std::set<int> added;
  for (const int fd : sockets_to(settings().port)) {
    if (!before.contains(fd)) added.insert(fd);
  }
  ASSERT_EQ(added.size(), 1u);
  const int fd = *added.begin();
  const auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  const int silence_s = option(IPPROTO_TCP, TCP_KEEPIDLE) +
                        option(IPPROTO_TCP, TCP_KEEPINTVL) * option(IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_GT(silence_s, 0);
  EXPECT_LE(silence_s, 60);
  const int unacknowledged_ms = option(IPPROTO_TCP, TCP_USER_TIMEOUT);
  EXPECT_GT(unacknowledged_ms, 0);
  EXPECT_LE(unacknowledged_ms, 60'000);
}

TEST_F(DatabaseTest, ConnectsThroughUnixSocketDirectory) {
  db().exec({"INSERT INTO nodes VALUES " + node_row(1, 47, 8) + ", " + node_row(2, 47.1, 8),
             "INSERT INTO routing_edges (from_node, to_node, distance_m) VALUES (1, 2, 10)"});
  auto target = db().connection();
  target.host = settings().socket_dir;
  db::Client c = db::connect(target);
  EXPECT_EQ(db::load_nodes(c, std::nullopt).size(), 2u);
}

TEST_F(DatabaseTest, ServerNoticesGoToTheLogAndANormalEndPrintsNothing) {
  // A setting the server cannot apply at session start draws a warning during the handshake,
  // before any statement.
  db().exec(
      {"CREATE FUNCTION noisy() RETURNS bigint LANGUAGE plpgsql AS "
       "$$ BEGIN RAISE NOTICE 'hello from the server'; RETURN 1; END $$",
       "ALTER DATABASE " + db().name() +
           " SET default_text_search_config = 'pg_catalog.nonexistent'"});
  const Captured io = capture([&] {
    db::Client c = client();
    const db::Rows rows = db::query_one(c, "SELECT noisy()");
    EXPECT_EQ(rows.get<std::int64_t>(0, 0), 1);
  });
  EXPECT_TRUE(contains(io.out, "velorin_routing::database: NOTICE: hello from the server"))
      << io.out;
  EXPECT_TRUE(contains(io.out,
                       " WARN velorin_routing::database: WARNING: invalid value for parameter "
                       "\"default_text_search_config\""))
      << io.out;
  EXPECT_EQ(io.err, "");
}

// What the server says when it ends a session for an administrator (as the tests' terminate
// does), and the line that reports it.
const std::string kTerminated = "FATAL: terminating connection due to administrator command";
const std::string kTerminatedLine = "Database connection error: " + kTerminated + "\n";

// The connection is lost while idle and the client is dropped without another statement: the
// loss is still reported, once, with the server's reason.
TEST_F(DatabaseTest, ConnectionLostWhileIdleIsReportedWhenTheClientIsDropped) {
  std::optional<db::Client> c(client());
  db().terminate_other_sessions();
  const Captured io = capture([&] { c.reset(); });
  EXPECT_EQ(io.err, kTerminatedLine);
}

// Every statement after the loss fails with the server's reason, not with the client's words
// for a closed connection.
TEST_F(DatabaseTest, DroppedConnectionIsReportedOnceAndStatementsFail) {
  db::Client c = client();
  db().terminate_other_sessions();
  std::vector<std::string> first, second;
  const Captured io = capture([&] {
    first = error_chain([&] { db::load_nodes(c, std::nullopt); });
    second = error_chain([&] { db::load_edges(c, std::nullopt); });
  });
  EXPECT_EQ(first, (std::vector<std::string>{"Failed to query nodes", kTerminated}));
  EXPECT_EQ(second, (std::vector<std::string>{"Failed to query routing edges", kTerminated}));
  EXPECT_EQ(io.err, kTerminatedLine);
}

// A small network around the box (8.5, 47) to (8.6, 47.4).
void road_fixture(test_support::PgTestDatabase& d) {
  d.exec({"INSERT INTO nodes VALUES " + node_row(1, 47, 8.5) +  // on the box corner: inside
              ", " + node_row(2, 47.2, 8.55) + ", " + node_row(3, 47.4, 8.6) + ", " +
              node_row(4, 47.2, 9.0) +          // outside
              ", " + node_row(5, 47.1, 8.52) +  // inside, no edge
              ", " + node_row(6, 47.3, 8.58) +  // only receives an edge
              ", " + node_row(8, 47.05, 8.51),  // only an edge leaving the box
          "INSERT INTO routing_edges VALUES "
          "(1, 2, 100, 12.5, 'primary', 80, true, 'asphalt', 'CH', 400.5, 410.25), "
          "(2, 1, NULL, 12.5, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
          "(2, 3, 101, 7, 'residential', 30, false, NULL, 'CH', NULL, NULL), "
          "(2, 6, 102, 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
          "(8, 4, 103, 40, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
          "(7, 2, 104, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"});
}

std::vector<std::int64_t> ids(const std::vector<db::NodeData>& nodes) {
  std::vector<std::int64_t> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

std::vector<std::pair<std::int64_t, std::int64_t>> edge_pairs(const std::vector<db::EdgeData>& e) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& x : e) out.emplace_back(x.from_node, x.to_node);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DatabaseTest, LoadsNodesAndEdgesWithAndWithoutBox) {
  road_fixture(db());
  db::Client c = client();
  struct Case {
    std::optional<db::BoundingBox> box;
    std::vector<std::int64_t> nodes;
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;
    std::vector<std::string> log_lines;
  };
  const Case cases[] = {
      {db::BoundingBox{8.5, 47, 8.6, 47.4},
       {1, 2, 3, 6, 8},
       {{1, 2}, {2, 1}, {2, 3}, {2, 6}},
       {"Loading nodes from database...", "Using bounding box: (8.5, 47) to (8.6, 47.4)",
        "Loaded 5 nodes", "Loading edges from routing_edges table...", "Loaded 4 edges"}},
      {std::nullopt,
       {1, 2, 3, 4, 6, 8},
       {{1, 2}, {2, 1}, {2, 3}, {2, 6}, {7, 2}, {8, 4}},
       {"Loading all nodes (no bounding box)", "Loaded 6 nodes",
        "Loading edges from routing_edges table...", "Loaded 6 edges"}},
      {db::BoundingBox{0, 0, 0.1, 0.1}, {}, {}, {"Loaded 0 nodes", "Loaded 0 edges"}},
  };
  for (const auto& k : cases) {
    std::vector<db::NodeData> nodes;
    std::vector<db::EdgeData> edges;
    const Captured io = capture([&] {
      nodes = db::load_nodes(c, k.box);
      edges = db::load_edges(c, k.box);
    });
    EXPECT_EQ(ids(nodes), k.nodes);
    EXPECT_EQ(edge_pairs(edges), k.edges);
    for (const auto& line : k.log_lines) {
      EXPECT_TRUE(contains(io.out, " INFO velorin_routing::database: " + line + "\n"))
          << line << "\n"
          << io.out;
    }
  }

  const auto nodes = db::load_nodes(c, std::nullopt);
  EXPECT_EQ(nodes[0].lat, 47.0);
  EXPECT_EQ(nodes[0].lon, 8.5);
  EXPECT_EQ(nodes[1].lat, 47.2);
  const auto edges = db::load_edges(c, std::nullopt);
  const auto find = [&](std::int64_t from, std::int64_t to) {
    for (const auto& e : edges) {
      if (e.from_node == from && e.to_node == to) return e;
    }
    ADD_FAILURE() << from << "->" << to;
    return db::EdgeData{};
  };
  const db::EdgeData full = find(1, 2);
  EXPECT_EQ(full.way_id, 100);
  EXPECT_EQ(full.distance_m, 12.5f);
  EXPECT_EQ(full.highway_type, "primary");
  EXPECT_EQ(full.speed_limit_kmh, 80);
  EXPECT_EQ(full.is_toll, true);
  EXPECT_EQ(full.surface, "asphalt");
  EXPECT_EQ(full.country_code, "CH");
  EXPECT_EQ(full.from_elevation_m, 400.5f);
  EXPECT_EQ(full.to_elevation_m, 410.25f);
  const db::EdgeData bare = find(2, 1);
  EXPECT_EQ(bare.distance_m, 12.5f);
  EXPECT_FALSE(bare.way_id || bare.highway_type || bare.speed_limit_kmh || bare.is_toll ||
               bare.surface || bare.country_code || bare.from_elevation_m || bare.to_elevation_m);
  EXPECT_EQ(find(2, 3).is_toll, false);
}

// A NULL in a required column, a column of another type or a missing relation fails the whole
// call with a clear chain.
TEST_F(DatabaseTest, BadColumnsAndMissingRelationsFail) {
  using Op = std::function<void(db::Client&)>;
  const Op nodes = [](db::Client& c) { db::load_nodes(c, std::nullopt); };
  const Op edges = [](db::Client& c) { db::load_edges(c, std::nullopt); };
  const Op edges_in_box = [](db::Client& c) { db::load_edges(c, db::BoundingBox{8, 46, 9, 48}); };
  const Op near = [](db::Client& c) { db::find_routable_nodes_near(c, 47.2, 8.55, 100, {}); };
  const Op ways = [](db::Client& c) { db::load_way_statistics(c, std::nullopt); };
  const Op oneway = [](db::Client& c) { db::load_oneway_statistics(c, std::nullopt); };
  const Op crossings = [](db::Client& c) { db::load_intersection_nodes(c, std::nullopt); };
  struct Case {
    std::string setup;
    Op op;
    std::vector<std::string> chain;  // the last entry only needs to be contained
  };
  const Case cases[] = {
      {"UPDATE routing_edges SET distance_m = NULL WHERE from_node = 2 AND to_node = 6",
       edges,
       {"Failed to query routing edges",
        "error retrieving column 3: distance_m: unexpected NULL value"}},
      {"ALTER TABLE routing_edges ALTER distance_m TYPE double precision",
       edges,
       {"Failed to query routing edges",
        "error retrieving column 3: distance_m: cannot read double precision as real"}},
      {"ALTER TABLE routing_edges ALTER speed_limit_kmh TYPE integer",
       edges_in_box,
       {"Failed to query routing edges",
        "error retrieving column 5: speed_limit_kmh: cannot read integer as smallint"}},
      {"ALTER TABLE routing_edges ALTER surface TYPE bytea USING surface::bytea",
       edges,
       {"Failed to query routing edges",
        "error retrieving column 7: surface: cannot read bytea as text"}},
      {"UPDATE routing_edges SET to_node = NULL WHERE from_node = 7",
       edges,
       {"Failed to query routing edges",
        "error retrieving column 1: to_node: unexpected NULL value"}},
      {"UPDATE nodes SET lat = NULL WHERE id = 3",
       nodes,
       {"Failed to query nodes", "error retrieving column 1: lat: unexpected NULL value"}},
      {"ALTER TABLE nodes ALTER lon TYPE real",
       near,
       {"Failed to query routable nodes near point",
        "error retrieving column 2: lon: cannot read real as double precision"}},
      {"DROP TABLE routing_edges",
       nodes,
       {"Failed to query nodes", "relation \"routing_edges\" does not exist"}},
      {"DROP TABLE routing_edges",
       edges,
       {"Failed to query routing edges", "relation \"routing_edges\" does not exist"}},
      {"DROP TABLE routing_edges",
       near,
       {"Failed to query routable nodes near point", "relation \"routing_edges\" does not exist"}},
      {"DROP TABLE way_nodes",
       ways,
       {"Failed to query way statistics", "relation \"way_nodes\" does not exist"}},
      {"DROP TABLE routing_edges",
       oneway,
       {"Failed to query one-way statistics", "relation \"routing_edges\" does not exist"}},
      {"DROP TABLE road_segments",
       crossings,
       {"Failed to query intersection nodes", "relation \"road_segments\" does not exist"}},
      // A number that is not finite in a required column fails the row like a NULL.
      {"UPDATE nodes SET lat = 'Infinity' WHERE id = 3",
       nodes,
       {"Failed to query nodes", "error retrieving column 1: lat: non-finite value inf"}},
      {"UPDATE nodes SET lon = 'NaN' WHERE id = 2",
       near,
       {"Failed to query routable nodes near point",
        "error retrieving column 2: lon: non-finite value NaN"}},
      {"UPDATE routing_edges SET distance_m = '-Infinity' WHERE from_node = 2 AND to_node = 6",
       edges_in_box,
       {"Failed to query routing edges",
        "error retrieving column 3: distance_m: non-finite value -inf"}},
      {"WITH ways AS (INSERT INTO road_segments (id) VALUES (500), (501)), "
       "on_ways AS (INSERT INTO way_nodes VALUES (500, 5), (501, 5)) "
       "UPDATE nodes SET lon = '-Infinity' WHERE id = 5",
       crossings,
       {"Failed to query intersection nodes",
        "error retrieving column 3: lon: non-finite value -inf"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.setup);
    test_support::PgTestDatabase fresh(settings());
    road_fixture(fresh);
    fresh.exec({k.setup});
    db::Client c = db::connect(fresh.connection());
    const auto chain = error_chain([&] { k.op(c); });
    ASSERT_EQ(chain.size(), k.chain.size()) << joined(chain);
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) EXPECT_EQ(chain[i], k.chain[i]);
    EXPECT_TRUE(contains(chain.back(), k.chain.back())) << chain.back();
    // The rest of a failed result has been read: the connection takes the next statement, which
    // fails the same way.
    EXPECT_EQ(error_chain([&] { k.op(c); }), chain);
  }
}

// Rows arrive one at a time; a result of several blocks of records comes back whole and in order.
TEST_F(DatabaseTest, LargeLoadsComeBackWholeAndInOrder) {
  db().exec(
      {"INSERT INTO nodes (id, lat, lon, geometry) SELECT g, 47 + g * 1e-6, 8, "
       "ST_SetSRID(ST_MakePoint(8, 47 + g * 1e-6), 4326) FROM generate_series(1, 40000) g",
       "INSERT INTO routing_edges (from_node, to_node, distance_m) SELECT g, g + 1, g "
       "FROM generate_series(1, 39999) g"});
  db::Client c = db::connect(db().connection());
  const std::vector<db::NodeData> nodes = db::load_nodes(c, db::BoundingBox{7, 46, 9, 48});
  ASSERT_EQ(nodes.size(), 40000u);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    ASSERT_EQ(nodes[i].id, static_cast<std::int64_t>(i + 1));
  }
  std::vector<db::EdgeData> edges = db::load_edges(c, std::nullopt);
  ASSERT_EQ(edges.size(), 39999u);
  std::sort(edges.begin(), edges.end(),
            [](const db::EdgeData& a, const db::EdgeData& b) { return a.from_node < b.from_node; });
  for (std::size_t i = 0; i < edges.size(); ++i) {
    ASSERT_EQ(edges[i].from_node, static_cast<std::int64_t>(i + 1));
    ASSERT_EQ(edges[i].to_node, static_cast<std::int64_t>(i + 2));
    ASSERT_EQ(edges[i].distance_m, static_cast<float>(i + 1));
  }
}

// What a statement sees of its transaction and of the settings of the commands' reads: isolation,
// read only, then each of `db::BULK_READ_SETTINGS`.
std::vector<std::string> read_state(db::Client& c) {
  const db::Rows r = db::query_one(
      c,
      "SELECT current_setting('transaction_isolation'), current_setting('transaction_read_only'), "
      "current_setting('jit'), current_setting('work_mem'), "
      "current_setting('synchronize_seqscans'), "
      "current_setting('max_parallel_workers_per_gather'), "
      "current_setting('idle_in_transaction_session_timeout')");
  std::vector<std::string> state;
  for (int i = 0; i < 7; ++i) state.push_back(r.get<std::string>(0, i));
  return state;
}

const std::vector<std::string> kInReadTransaction = {
    "repeatable read", "on", "off", "64MB", "off", "0", "0"};

// The settings hold inside the transaction and nowhere after it, however it ends: committed,
// dropped, or after a statement in it failed.
TEST_F(DatabaseTest, ReadTransactionHoldsTheSettingsAndLeavesNothingBehind) {
  db::Client c = client();
  const std::vector<std::string> before = read_state(c);
  ASSERT_NE(before, kInReadTransaction);
  struct Case {
    const char* name;
    bool failed_statement;
    bool commit;
  };
  for (const Case k :
       {Case{"committed", false, true}, Case{"dropped", false, false},
        Case{"failed, dropped", true, false}, Case{"failed, committed", true, true}}) {
    SCOPED_TRACE(k.name);
    {
      db::ReadTransaction reads(c, db().connection());
      EXPECT_EQ(read_state(c), kInReadTransaction);
      if (k.failed_statement) {
        EXPECT_EQ(error_chain([&] { db::query(c, "SELECT * FROM no_such_table"); }).size(), 1u);
      }
      if (k.commit) reads.commit();
    }
    EXPECT_EQ(read_state(c), before);
    EXPECT_EQ(db::query_one(c, "SELECT 1::bigint").get<std::int64_t>(0, 0), 1);
  }
}

// A setting the server does not list, or refuses, leaves the transaction and the other settings
// as they are: in one transaction, and in a transaction per statement behind a pooler that
// refuses transaction blocks (at the server's default isolation) and on a hot standby.
TEST_F(DatabaseTest, SettingsTheServerLacksOrRefusesLeaveTheOthers) {
  road_fixture(db());
  struct Case {
    std::vector<db::Setting> settings;
    std::vector<std::string> state;  // from read only on; empty entries: the server's default
  };
  const Case cases[] = {
      {{{"no_such_setting", "1"}, {"work_mem", "64MB"}}, {"on", "", "64MB", "", "", ""}},
      // Only with a restart of the server.
      {{{"work_mem", "64MB"}, {"max_connections", "5"}, {"jit", "off"}},
       {"on", "off", "64MB", "", "", ""}},
      // Not a value of the setting.
      {{{"synchronize_seqscans", "maybe"},
        {"no_such_setting", "1"},
        {"max_parallel_workers_per_gather", "0"}},
       {"on", "", "", "", "0", ""}},
      // Never settable.
      {{{"is_superuser", "on"}}, {"on", "", "", "", "", ""}},
      // The one refused before keeps its default; the setting with another value applies.
      {{{"synchronize_seqscans", "maybe"},
        {"no_such_setting", "1"},
        {"synchronize_seqscans", "off"}},
       {"on", "", "", "off", "", ""}},
  };
  for (const Path& path : {kDirect, kStatementPooler, kStandby}) {
    SCOPED_TRACE(path.name);
    std::optional<test_support::Pooler> pooler;
    std::optional<test_support::Standby> standby;
    const std::optional<config::DatabaseConnection> target = through(path, pooler, standby);
    if (!target) return;
    db::Client c = db::connect(*target);
    const std::vector<std::string> defaults = read_state(c);
    for (const Case& k : cases) {
      SCOPED_TRACE(k.settings.front().name);
      std::vector<std::string> expected = {path.pooler ? defaults[0] : "repeatable read"};
      expected.insert(expected.end(), k.state.begin(), k.state.end());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].empty()) expected[i] = defaults[i];
      }
      db::ReadTransaction reads(c, *target, k.settings);
      EXPECT_EQ(read_state(c), expected);
      EXPECT_EQ(db::load_nodes(c, std::nullopt).size(), 6u);
      reads.commit();
      EXPECT_EQ(read_state(c), defaults);
    }
  }
}

// A role whose transactions may stay idle only for a moment: the server would end the session
// while the program works between two statements. The read transaction lifts the limit for
// itself, and only for itself.
TEST_F(DatabaseTest, ReadTransactionOutlastsTheRolesLimitOnIdleTransactions) {
  road_fixture(db());
  db().superuser_rows("ALTER ROLE " + settings().user + " IN DATABASE " + db().name() +
                      " SET idle_in_transaction_session_timeout = '1ms'");
  db::Client c = client();
  db::ReadTransaction reads(c, db().connection());
  const std::vector<std::int64_t> nodes = ids(db::load_nodes(c, std::nullopt));
  // A session of the role that went idle in its transaction after this one did: once the server
  // has ended it, the limit has passed for this one too.
  const test_support::PgSession later(settings(), settings().user, settings().password,
                                      db().name());
  later.query("BEGIN");
  later.wait_until_ended();
  const auto edges = edge_pairs(db::load_edges(c, std::nullopt));
  reads.commit();
  EXPECT_EQ(nodes, (std::vector<std::int64_t>{1, 2, 3, 4, 6, 8}));
  EXPECT_EQ(edges.size(), 6u);
  EXPECT_EQ(db::query_one(c, "SHOW idle_in_transaction_session_timeout").get<std::string>(0, 0),
            "1ms");
}

// The connection ends after the reads but before their transaction: the commit fails with the
// server's reason instead of the run going on as if the transaction had ended.
TEST_F(DatabaseTest, AConnectionThatEndsBeforeTheTransactionFailsTheCommit) {
  road_fixture(db());
  db::Client c = client();
  std::vector<std::string> chain;
  const Captured io = capture([&] {
    db::ReadTransaction reads(c, db().connection());
    EXPECT_EQ(db::load_nodes(c, std::nullopt).size(), 6u);
    db().terminate_other_sessions();
    chain = error_chain([&] { reads.commit(); });
  });
  EXPECT_EQ(chain, (std::vector<std::string>{"Failed to end the read transaction", kTerminated}));
  EXPECT_EQ(io.err, kTerminatedLine);
}

// The node and the edge statements of one transaction read one state of the database: a load that
// commits between them shows in neither.
TEST_F(DatabaseTest, ReadsInOneTransactionSeeOneSnapshot) {
  road_fixture(db());
  db::Client c = client();
  db::ReadTransaction reads(c, db().connection());
  const std::vector<std::int64_t> nodes = ids(db::load_nodes(c, std::nullopt));
  db().exec({"INSERT INTO nodes VALUES " + node_row(9, 47.25, 8.55),
             "INSERT INTO routing_edges (from_node, to_node, distance_m) VALUES (2, 9, 4), "
             "(9, 2, 4)",
             "DELETE FROM routing_edges WHERE from_node = 7"});
  const auto edges = edge_pairs(db::load_edges(c, std::nullopt));
  reads.commit();
  EXPECT_EQ(nodes, (std::vector<std::int64_t>{1, 2, 3, 4, 6, 8}));
  EXPECT_EQ(edges, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                       {1, 2}, {2, 1}, {2, 3}, {2, 6}, {7, 2}, {8, 4}}));
  // The next statement outside it sees the load.
  EXPECT_EQ(edge_pairs(db::load_edges(c, std::nullopt)),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{
                {1, 2}, {2, 1}, {2, 3}, {2, 6}, {2, 9}, {8, 4}, {9, 2}}));
}

// A connection lost before the reads begin is reported once, and the first read fails with its
// own message.
TEST_F(DatabaseTest, ConnectionLostBeforeTheReadsFailsTheFirstRead) {
  db::Client c = client();
  db().terminate_other_sessions();
  std::vector<std::string> chain;
  const Captured io = capture([&] {
    db::ReadTransaction reads(c, db().connection());
    chain = error_chain([&] { db::load_nodes(c, std::nullopt); });
    reads.commit();
  });
  EXPECT_EQ(chain, (std::vector<std::string>{"Failed to query nodes", kTerminated}));
  EXPECT_EQ(io.err, kTerminatedLine);
}

// Another session that has read part of a large table leaves its scan position behind, and the
// server starts the next scan of that table there; the edges of the commands' session still come
// in the table's own order, so the same one of two edges between the same nodes is kept: also
// through a pooler that refuses transaction blocks, where each statement reads on its own.
TEST_F(DatabaseTest, EdgeOrderIsTheTablesWhateverOtherSessionsScanned) {
  // A scan is shared once the table exceeds a quarter of the server's buffers; rows of about
  // 1.9 kB (stored in line, uncompressed) put four on a page.
  db::Client plain = client();
  const std::int64_t buffers =
      db::query_one(plain, "SELECT setting::bigint FROM pg_settings WHERE name = 'shared_buffers'")
          .get<std::int64_t>(0, 0);
  const std::int64_t rows = (buffers / 4 + 512) * 4;
  db().exec(
      {fmt::format("INSERT INTO routing_edges (from_node, to_node, distance_m, surface) "
                   "SELECT g, g + 1, 1, repeat('x', 1800) FROM generate_series(1, {}) g",
                   rows)});
  const auto first_edges = [](db::Client& c) {
    std::vector<std::int64_t> from;
    db::each_edge(
        c, std::nullopt, [&] { from.clear(); },
        [&](db::EdgeData&& e) {
          if (from.size() < 3) from.push_back(e.from_node);
        });
    return from;
  };
  const auto scan_half = [&] {
    db().exec({"BEGIN", "DECLARE half CURSOR FOR SELECT from_node FROM routing_edges",
               fmt::format("FETCH {} FROM half", rows / 2), "COMMIT"});
  };
  scan_half();
  const std::vector<std::int64_t> shared = first_edges(plain);
  ASSERT_EQ(shared.size(), 3u);
  EXPECT_GT(shared[0], rows / 4) << "the server no longer shares scans: the fixture shows nothing";
  for (const Path& path : {kDirect, kStatementPooler}) {
    SCOPED_TRACE(path.name);
    std::optional<test_support::Pooler> pooler;
    std::optional<test_support::Standby> standby;
    const std::optional<config::DatabaseConnection> target = through(path, pooler, standby);
    if (!target) return;
    scan_half();
    db::Client tuned = db::connect(*target);
    db::ReadTransaction reads(tuned, *target);
    EXPECT_EQ(first_edges(tuned), (std::vector<std::int64_t>{1, 2, 3}));
  }
}

// The type of a column is checked even when it holds no value in any row, and text must be
// UTF-8 even where the server stores any bytes.
TEST_F(DatabaseTest, TypedReadsCheckTypeOnNullsAndTextEncoding) {
  road_fixture(db());
  db().exec({"ALTER TABLE routing_edges ALTER surface TYPE bytea USING NULL",
             "ALTER TABLE nodes ALTER lat TYPE real USING NULL"});
  {
    db::Client c = client();
    std::vector<std::string> errors;
    for (const auto& chain : {error_chain([&] { db::load_edges(c, std::nullopt); }),
                              error_chain([&] { db::load_nodes(c, std::nullopt); })}) {
      errors.push_back(chain.empty() ? "" : chain.back());
    }
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "error retrieving column 7: surface: cannot read bytea as text",
                          "error retrieving column 1: lat: cannot read real as double precision"}));
  }

  // Text that is not UTF-8 reaches the client only when the server stores any bytes and sends
  // them unconverted: a SQL_ASCII database whose table is read through a view that switches the
  // session's client encoding to SQL_ASCII.
  test_support::PgTestDatabase ascii(settings(), "SQL_ASCII");
  ascii.exec(
      {"CREATE TABLE edges (from_node bigint, to_node bigint, way_id bigint, "
       "distance_m real, highway_type text, speed_limit_kmh smallint, is_toll boolean, "
       "surface text, country_code text, from_elevation_m real, to_elevation_m real)",
       "INSERT INTO edges VALUES (1, 2, 3, 10, 'primary', NULL, NULL, NULL, 'CH', NULL, "
       "NULL), (2, 1, 3, 10, E'prim\\xE4ry', NULL, NULL, NULL, 'CH', NULL, NULL)",
       "CREATE FUNCTION raw_bytes() RETURNS boolean VOLATILE LANGUAGE sql AS "
       "$$SELECT set_config('client_encoding', 'SQL_ASCII', false) IS NOT NULL$$",
       "CREATE VIEW routing_edges AS SELECT * FROM edges WHERE raw_bytes()"});
  db::Client c = db::connect(ascii.connection());
  const auto chain = error_chain([&] { db::load_edges(c, std::nullopt); });
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.back(), "error retrieving column 4: highway_type: text is not valid UTF-8")
      << joined(chain);
}

// ---- Address search ----

void address_fixture(test_support::PgTestDatabase& d) {
  d.exec(
      {"INSERT INTO address_points (lat, lon, name, street, housenumber, city, postcode, "
       "country, category, brand, operator) VALUES "
       "(47.1, 8.1, NULL, 'Lindenstrasse', '10', 'Musterstadt', '12345', 'DE', NULL, NULL, NULL),"
       "(47.2, 8.2, NULL, 'Bahnhofweg', '10', 'Musterstadt', NULL, 'DE', NULL, NULL, NULL),"
       "(47.3, 8.3, 'l''Hôpital', NULL, NULL, 'Paris', NULL, 'FR', 'hospital', NULL, NULL),"
       "(47.4, 8.4, 'Station 4', 'Main Road', '', NULL, '8000', 'CH', NULL, 'Fuel Stop', NULL),"
       "(47.5, 8.25, NULL, NULL, NULL, NULL, NULL, 'AT', NULL, NULL, NULL),"
       "(47.6, 8.6, NULL, NULL, NULL, NULL, NULL, 'AT', 'charging', NULL, 'Acme Power')"});
}

TEST_F(DatabaseTest, ResolvesAddresses) {
  address_fixture(db());
  db::Client c = client();
  struct Case {
    std::string text;
    double lat;
    std::string label;  // empty: the error below
    std::vector<std::string> error;
  };
  const Case cases[] = {
      // anchors Lindenstrasse and 10 (threshold 2): 3.0 beats the Bahnhofweg row's 2.0
      {"Lindenstrasse 10 Musterstadt", 47.1, "Lindenstrasse 10, 12345 Musterstadt", {}},
      // 0.0 + 1.0 + 1.0 reaches the threshold 2 without the street
      {"Gartenstrasse 10 Linden", 47.1, "Lindenstrasse 10, 12345 Musterstadt", {}},
      // STREET is an anchor: no row reaches 2 (a free STREET would let the 10 rows through)
      {"MAIN STREET 10", 0, "", {"No match found for address: 'MAIN STREET 10'"}},
      {"Main Road 8000", 47.4, "Fuel Stop, Main Road", {}},
      // a no-break space separates tokens
      {"Bahnhofweg\u00a010", 47.2, "Bahnhofweg 10, Musterstadt", {}},
      {"l'Hôpital", 47.3, "l'Hôpital, Paris", {}},
      {"acme", 47.6, "Acme Power", {}},
      // the country column takes part in matching
      {"FR", 47.3, "l'Hôpital, Paris", {}},
      // % and _ keep their pattern meaning, a backslash makes the next character literal
      {"Lind%strasse 10", 47.1, "Lindenstrasse 10, 12345 Musterstadt", {}},
      {"Bahnhof_eg 10", 47.2, "Bahnhofweg 10, Musterstadt", {}},
      {"Linden\\strasse", 47.1, "Lindenstrasse 10, 12345 Musterstadt", {}},
      {"Lindenstrasse\\", 0, "", {"No match found for address: 'Lindenstrasse\\'"}},
      // text that tries to become SQL is only ever data
      {"Lindenstrasse';DROP/**/TABLE/**/address_points;--",
       0,
       "",
       {"No match found for address: 'Lindenstrasse';DROP/**/TABLE/**/address_points;--'"}},
      {"Lindenstrasse 10 ' OR ''=' ; DROP TABLE address_points; --",
       47.1,
       "Lindenstrasse 10, 12345 Musterstadt",
       {}},
      {"Bahnhofweg $1 ; SELECT pg_sleep(10) -- \\ 10", 47.2, "Bahnhofweg 10, Musterstadt", {}},
      {" \t\u3000", 0, "", {"Empty address query"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    if (k.label.empty()) {
      const auto chain = error_chain([&] { db::resolve_address(c, k.text); });
      EXPECT_EQ(chain, k.error);
    } else {
      const db::ResolvedAddress r = db::resolve_address(c, k.text);
      EXPECT_EQ(r.lat, k.lat);
      EXPECT_EQ(r.label, k.label);
    }
  }
  // The injection attempts left the data alone.
  EXPECT_EQ(db::resolve_address(c, "Lindenstrasse 10").lat, 47.1);
}

TEST_F(DatabaseTest, AddressSearchEdgeCases) {
  db::Client c = client();
  // Only free tokens: threshold 0, so an empty view is the only way to find nothing.
  EXPECT_EQ(error_chain([&] { db::resolve_address(c, "nowhere"); }),
            std::vector<std::string>{"No match found for address: 'nowhere'"});
  address_fixture(db());
  // An unmatched free token still adds 0.5: two of them carry a row over the threshold 1 that the
  // unmatched street sets; one alone does not.
  EXPECT_FALSE(db::resolve_address(c, "Gartenstrasse nirgends irgendwo").label.empty());
  EXPECT_EQ(error_chain([&] { db::resolve_address(c, "Gartenstrasse nirgends"); }),
            std::vector<std::string>{"No match found for address: 'Gartenstrasse nirgends'"});
  const Captured io = capture([&] {
    EXPECT_EQ(db::resolve_address(c, "nothing matches this").label.empty(), false);
    const db::ResolvedAddress r = db::resolve_address(c, "Lindenstrasse 10");
    EXPECT_EQ(r.lon, 8.1);
    EXPECT_EQ(error_chain([&] { db::resolve_address(c, "  "); }),
              std::vector<std::string>{"Empty address query"});
  });
  EXPECT_TRUE(contains(io.out,
                       "DEBUG velorin_routing::database: Resolved 'Lindenstrasse 10' -> "
                       "(47.1, 8.1) 'Lindenstrasse 10, 12345 Musterstadt'\n"))
      << io.out;
  EXPECT_TRUE(contains(io.out, " INFO velorin_routing::database: Resolving address: '  '\n"));

  db().exec({"DROP VIEW addresses",
             "CREATE VIEW addresses AS SELECT lat::real AS lat, lon, name, street, housenumber, "
             "city, postcode, country, category, brand, operator FROM address_points"});
  EXPECT_EQ(error_chain([&] { db::resolve_address(c, "Lindenstrasse 10"); }),
            (std::vector<std::string>{
                "Failed to resolve address: 'Lindenstrasse 10'",
                "error retrieving column 0: lat: cannot read real as double precision"}));
  db().exec({"DROP VIEW addresses"});
  const auto chain = error_chain([&] { db::resolve_address(c, "Lindenstrasse 10"); });
  ASSERT_EQ(chain.size(), 2u) << joined(chain);
  EXPECT_EQ(chain[0], "Failed to resolve address: 'Lindenstrasse 10'");
  EXPECT_TRUE(contains(chain[1], "relation \"addresses\" does not exist")) << chain[1];
}

// A found address whose position is not a finite number fails the search as a NULL would.
TEST_F(DatabaseTest, AddressPositionsThatAreNotFiniteFailTheSearch) {
  address_fixture(db());
  db().exec({"UPDATE address_points SET lat = 'Infinity' WHERE street = 'Bahnhofweg'",
             "UPDATE address_points SET lon = 'NaN' WHERE operator = 'Acme Power'"});
  db::Client c = client();
  struct Case {
    std::string text;
    std::string why;
  };
  const Case cases[] = {
      {"Bahnhofweg 10", "error retrieving column 0: lat: non-finite value inf"},
      {"acme", "error retrieving column 1: lon: non-finite value NaN"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(error_chain([&] { db::resolve_address(c, k.text); }),
              (std::vector<std::string>{"Failed to resolve address: '" + k.text + "'", k.why}));
  }
  EXPECT_EQ(db::resolve_address(c, "Lindenstrasse 10").lat, 47.1);
}

// Tokens as the search splits them, `count` of them, each "a", joined by `separator`.
std::string words(std::size_t count, const std::string& separator = " ") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? separator : "") + "a";
  return out;
}

TEST_F(DatabaseTest, AddressSearchTextsBeyondTheLimitsAreRefusedWithoutRepeatingThem) {
  address_fixture(db());
  db::Client c = client();
  const std::string ideographic_space = "\u3000", no_break_space = "\u00a0";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: searched
  };
  const Case cases[] = {
      {"64 tokens", words(64), ""},
      {"64 tokens among runs of white space", " \t" + words(64, ideographic_space + " ") + "\n",
       ""},
      {"65 tokens", words(65), "Address query has too many words: 65 (the limit is 64)"},
      {"65 tokens split by Unicode spaces", words(65, no_break_space),
       "Address query has too many words: 65 (the limit is 64)"},
      {"1000 bytes", std::string(1000, 'x'), ""},
      {"1001 bytes", std::string(1001, 'x'),
       "Address query too long: 1001 bytes (the limit is 1000)"},
      {"40000 tokens", words(40000), "Address query too long: 79999 bytes (the limit is 1000)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> chain;
    const Captured io = capture([&] {
      if (k.error.empty()) {
        EXPECT_FALSE(db::resolve_address(c, k.text).label.empty());
      } else {
        chain = error_chain([&] { db::resolve_address(c, k.text); });
      }
    });
    if (k.error.empty()) continue;
    EXPECT_EQ(chain, std::vector<std::string>{k.error});
    EXPECT_FALSE(contains(io.out + io.err, "a a a")) << "the text is repeated";
    EXPECT_FALSE(contains(io.out + io.err, "xxx")) << "the text is repeated";
  }
}

// ---- Routable nodes near a point ----

constexpr double kMetresPerDegreeLat = 111200.0;  // near 47 degrees north

TEST_F(DatabaseTest, RoutableNodesNearAPoint) {
  const double lat = 47.25, lon = 8.5;
  const double east = kMetresPerDegreeLat * std::cos(lat * M_PI / 180.0);
  std::string rows = node_row(1, lat + 10 / kMetresPerDegreeLat, lon) + ", " +  // 10 m
                     node_row(2, lat + 40 / kMetresPerDegreeLat, lon) + ", " +  // 40 m
                     node_row(3, lat + 5 / kMetresPerDegreeLat, lon) + ", " +   // 5 m, no edge
                     node_row(4, lat, lon - 20 / east) + ", " +                 // 20 m west
                     node_row(99, lat + 1, lon);
  db().exec({"INSERT INTO nodes VALUES " + rows,
             "INSERT INTO routing_edges (from_node, to_node, distance_m) VALUES "
             "(1, 99, 1), (99, 2, 1), (4, 99, 1)"});
  db::Client c = client();
  EXPECT_EQ(ids(db::find_routable_nodes_near(c, lat, lon, 30.0, std::nullopt)),
            (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(ids(db::find_routable_nodes_near(c, lat, lon, 50.0, std::nullopt)),
            (std::vector<std::int64_t>{1, 4, 2}));
  // The box leaves out the node to the west.
  const db::BoundingBox box{lon - 10 / east, lat - 1, lon + 1, lat + 2};
  EXPECT_EQ(ids(db::find_routable_nodes_near(c, lat, lon, 30.0, box)),
            (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(db::find_routable_nodes_near(c, lat, lon, 1.0, std::nullopt).empty());

  // More than 20 within the radius: the 20 nearest, nearest first. Node 1000 + i lies
  // 25.5 - i metres south, so node 1 (10 m) falls between 1016 and 1015 and node 4 (20 m) is 21st.
  std::string many;
  std::string edges;
  for (int i = 0; i < 25; ++i) {
    many += (i ? ", " : "") + node_row(1000 + i, lat - (25.5 - i) / kMetresPerDegreeLat, lon);
    edges += fmt::format("{}({}, 99, 1)", i ? ", " : "", 1000 + i);
  }
  db().exec({"INSERT INTO nodes VALUES " + many,
             "INSERT INTO routing_edges (from_node, to_node, distance_m) VALUES " + edges});
  const auto near = db::find_routable_nodes_near(c, lat, lon, 30.0, std::nullopt);
  EXPECT_EQ(ids(near), (std::vector<std::int64_t>{1024, 1023, 1022, 1021, 1020, 1019, 1018,
                                                  1017, 1016, 1,    1015, 1014, 1013, 1012,
                                                  1011, 1010, 1009, 1008, 1007, 1006}));
  ASSERT_FALSE(near.empty());
  EXPECT_EQ(near.front().lat, lat - 1.5 / kMetresPerDegreeLat);
  EXPECT_EQ(near.front().lon, lon);
}

// ---- Network statistics ----

// Ways 1, 2, 3 (no nodes), 5 and 6 lie in the box (8, 47) to (8.35, 47.5); way 4 lies outside;
// way 9 is in way_nodes but is no road segment. Node 4 lies outside the box.
void statistics_fixture(test_support::PgTestDatabase& d) {
  d.exec({"INSERT INTO nodes VALUES " + node_row(1, 47.1, 8.1) + ", " + node_row(2, 47.1, 8.2) +
              ", " + node_row(3, 47.1, 8.3) + ", " + node_row(4, 47.1, 8.4) + ", " +
              node_row(50, 47.5, 9.5) + ", " + node_row(51, 47.5, 9.6),
          "INSERT INTO road_segments VALUES "
          "(1, 'SRID=4326;LINESTRING(8.1 47.1, 8.3 47.1)'),"
          "(2, 'SRID=4326;LINESTRING(8.3 47.1, 8.4 47.1)'),"
          "(3, 'SRID=4326;LINESTRING(8.2 47.2, 8.25 47.2)'),"
          "(4, 'SRID=4326;LINESTRING(9.5 47.5, 9.6 47.5)'),"
          "(5, 'SRID=4326;LINESTRING(8.3 47.1, 8.3 47.2)'),"
          "(6, 'SRID=4326;LINESTRING(8.1 47.1, 8.1 47.2)')",
          "INSERT INTO way_nodes VALUES (1, 1), (1, 2), (1, 3), (2, 3), (2, 4), (5, 3), (5, 4), "
          "(6, 1), (4, 50), (4, 51), (9, 2)",
          "INSERT INTO routing_edges (from_node, to_node, distance_m) VALUES "
          "(1, 2, 1), (2, 1, 1), (3, 4, 1), (3, 4, 1), (4, 3, 1), (1, 3, 1), (50, 51, 1)"});
}

TEST_F(DatabaseTest, NetworkStatistics) {
  statistics_fixture(db());
  db::Client c = client();
  struct Case {
    std::optional<db::BoundingBox> box;
    db::WayStatistics ways;
    db::OneWayStatistics oneway;
    std::vector<std::int64_t> crossings;  // id, way count, ...
  };
  const Case cases[] = {
      {std::nullopt, {6, 6, 10.0 / 6.0, 2}, {2, 6, 8}, {3, 3, 1, 2, 4, 2}},
      {db::BoundingBox{8, 47, 8.35, 47.5}, {5, 5, 1.6, 1}, {1, 2, 3}, {3, 3, 1, 2}},
      {db::BoundingBox{0, 0, 0.1, 0.1}, {0, 0, 0.0, 0}, {0, 0, 0}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.box ? db::envelope_sql(*k.box) : "no box");
    const db::WayStatistics w = db::load_way_statistics(c, k.box);
    EXPECT_EQ(w.total_ways, k.ways.total_ways);
    EXPECT_EQ(w.total_road_segments, k.ways.total_road_segments);
    EXPECT_DOUBLE_EQ(w.avg_nodes_per_way, k.ways.avg_nodes_per_way);
    EXPECT_EQ(w.ways_with_no_connections, k.ways.ways_with_no_connections);
    const db::OneWayStatistics o = db::load_oneway_statistics(c, k.box);
    EXPECT_EQ(o.oneway_edges, k.oneway.oneway_edges);
    EXPECT_EQ(o.bidirectional_edges, k.oneway.bidirectional_edges);
    EXPECT_EQ(o.total_edges, k.oneway.total_edges);
    std::vector<std::int64_t> crossings;
    for (const auto& n : db::load_intersection_nodes(c, k.box)) {
      crossings.push_back(n.id);
      crossings.push_back(n.way_count);
      if (n.id == 3) {
        EXPECT_EQ(n.lat, 47.1);
        EXPECT_EQ(n.lon, 8.3);
      }
    }
    EXPECT_EQ(crossings, k.crossings);
    EXPECT_EQ(db::count_intersection_nodes(c, k.box), k.crossings.size() / 2);
  }
}

TEST_F(DatabaseTest, PgVariablesSetAsideWhileConnectingAndPutBack) {
  // The client would send these as session settings; the process keeps them for its own use.
  ::setenv("PGAPPNAME", "from the environment", 1);
  ::setenv("PGOPTIONS", "-c work_mem=1234kB", 1);
  db::Client c = client();
  const db::Rows rows =
      db::query_one(c, "SELECT current_setting('application_name'), current_setting('work_mem')");
  EXPECT_EQ(rows.get<std::string>(0, 0), "");
  EXPECT_NE(rows.get<std::string>(0, 1), "1234kB");
  EXPECT_STREQ(std::getenv("PGAPPNAME"), "from the environment");
  EXPECT_STREQ(std::getenv("PGOPTIONS"), "-c work_mem=1234kB");
  ::unsetenv("PGAPPNAME");
  ::unsetenv("PGOPTIONS");
}

// ---- On a hot standby ----

// The warnings of the database module in captured output.
std::vector<std::string> warnings_in(const std::string& out) {
  std::vector<std::string> warnings;
  for (const std::string& event : test_support::log_events(out, "velorin_routing::database")) {
    if (event.starts_with("WARN ")) warnings.push_back(event);
  }
  return warnings;
}

const std::string kOnAStandby =
    "WARN Reading statement by statement (the server is a hot standby), so the reads are not one "
    "snapshot";

// The test database's target on `standby`.
config::DatabaseConnection on(const test_support::Standby& standby,
                              const test_support::PgTestDatabase& d) {
  config::DatabaseConnection target = d.connection();
  target.port = standby.port();
  return target;
}

// The lock that DDL takes, on `table` of the primary: its replay takes it on the standby too, and
// once the standby has caught up, a statement there that held the table has been cancelled
// ("canceling statement due to conflict with recovery"), at once on the tests' standby.
void lock_on_the_primary(const test_support::PgTestDatabase& d,
                         const test_support::Standby& standby, const std::string& table) {
  d.exec({"BEGIN", "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE", "COMMIT"});
  standby.catch_up();
}

// On a hot standby no transaction of the reads outlives its statement: the replay of a lock that
// the primary takes on a table read before, which cancels a transaction still holding that table
// (this standby at once, a server by default after 30 s), goes ahead between two statements, and
// the reads go on; so does the replay of a cleanup that a snapshot held meanwhile would conflict
// with. They say once that they are not one snapshot.
TEST_F(DatabaseTest, OnAHotStandbyNoSnapshotIsHeldBetweenStatements) {
  road_fixture(db());
  const test_support::Standby standby(settings());
  const config::DatabaseConnection target = on(standby, db());
  std::vector<std::int64_t> nodes;
  std::vector<std::pair<std::int64_t, std::int64_t>> edges;
  const std::string out = test_support::capture_stdout([&] {
    db::Client c = db::connect(target);
    db::ReadTransaction reads(c, target);
    nodes = ids(db::load_nodes(c, std::nullopt));
    lock_on_the_primary(db(), standby, "nodes");
    edges = edge_pairs(db::load_edges(c, std::nullopt));
    reads.commit();
  });
  EXPECT_EQ(nodes, (std::vector<std::int64_t>{1, 2, 3, 4, 6, 8}));
  EXPECT_EQ(edges.size(), 6u);
  EXPECT_EQ(warnings_in(out), (std::vector<std::string>{kOnAStandby}));
}

// The standby cancels a statement that holds a table whose lock the replay of the primary's
// changes takes. One that is a transaction of its own is read again, once, on a new connection
// with the same settings, with a warning, and gives what it gives without the conflict: also a
// load that has handed rows over before the cancel, which then starts over, and counts only the
// rows of the read again. A second cancel of the statement fails it; a later statement on the new
// connection is read again the same way. The old session, which the standby often ends moments
// after the cancel, goes without a word.
TEST_F(DatabaseTest, OnAHotStandbyACancelledStatementIsReadAgain) {
  statistics_fixture(db());
  // Once it holds its table, a statement reports its settings and waits for an advisory lock that
  // the test holds on the standby: the way statistics before their first row (key 1), the edges at
  // the first edge from node 4, after four others (key 2).
  db().exec(
      {"CREATE FUNCTION held(key bigint) RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
       "RAISE NOTICE 'reading with %', concat_ws(' ', "
       "current_setting('transaction_isolation'), current_setting('transaction_read_only'), "
       "current_setting('jit'), current_setting('work_mem'), "
       "current_setting('synchronize_seqscans'), "
       "current_setting('max_parallel_workers_per_gather'), "
       "current_setting('idle_in_transaction_session_timeout')); "
       "PERFORM pg_advisory_xact_lock_shared(key); RETURN true; END $$",
       "ALTER TABLE road_segments RENAME TO road_segments_stored",
       "CREATE VIEW road_segments AS SELECT * FROM road_segments_stored WHERE (SELECT held(1))",
       "ALTER TABLE routing_edges RENAME TO routing_edges_stored",
       "CREATE VIEW routing_edges AS SELECT * FROM routing_edges_stored "
       "WHERE from_node <> 4 OR held(2)"});
  const test_support::Standby standby(settings());
  const config::DatabaseConnection target = on(standby, db());
  // Of another role than the reads, whose sessions the test may end.
  const test_support::PgSession holder(settings(), settings().superuser,
                                       settings().superuser_password, db().name(), standby.port());

  const auto way_statistics = [](db::Client& c) {
    const db::WayStatistics w = db::load_way_statistics(c, std::nullopt);
    return fmt::format("ways {} {} {} {}", w.total_ways, w.total_road_segments, w.avg_nodes_per_way,
                       w.ways_with_no_connections);
  };
  // Before the edges come again, the old session has ended: the standby ended it, or the test
  // does, and waits until the end has reached the client.
  const auto end_old_session = [&] { db().terminate_other_sessions(standby.port()); };
  const auto edges = [&](db::Client& c) {
    int restarts = 0;
    std::vector<db::EdgeData> edges;
    db::each_edge(
        c, std::nullopt,
        [&] {
          ++restarts;
          edges.clear();
          end_old_session();
        },
        [&](db::EdgeData&& e) { edges.push_back(std::move(e)); });
    std::string text = fmt::format("edges, started over {} times:", restarts);
    for (const auto& [from, to] : edge_pairs(edges)) text += fmt::format(" {}-{}", from, to);
    return text;
  };
  const std::string ways = fmt::format("ways 6 6 {} 2", 10.0 / 6.0);
  const std::string all_edges = "edges, started over 1 times: 1-2 1-3 2-1 3-4 3-4 4-3 50-51";
  const std::string read_again =
      "WARN Reading a statement again after the server cancelled it (ERROR: canceling statement "
      "due to conflict with recovery; DETAIL: User was holding a relation lock for too long.)";

  // What the test does while the reads run, in order: cancel the read that waits on a key by a
  // lock on its table, or let the reads of a key go on.
  struct Step {
    int key;
    const char* cancel_by_locking;  // nullptr: let go
  };
  const Step cancel_ways{1, "road_segments_stored"};
  const Step cancel_edges{2, "routing_edges_stored"};
  const Step let_ways_go{1, nullptr};
  const Step let_edges_go{2, nullptr};
  struct Case {
    const char* name;
    std::vector<std::function<std::string(db::Client&)>> reads;
    std::vector<Step> steps;
    std::vector<std::string> read;  // what each read gave, and then the failure, if any
    int reads_again;                // warnings
    int attempts;                   // reads that the server ran (each reports its settings once)
    int edges_loaded;               // the count that the edge load logs; -1: none
  };
  const Case cases[] = {
      {"before the first row", {way_statistics}, {cancel_ways, let_ways_go}, {ways}, 1, 2, -1},
      {"after some rows", {edges}, {cancel_edges, let_edges_go}, {all_edges}, 1, 2, 7},
      {"cancelled twice",
       {way_statistics},
       {cancel_ways, cancel_ways, let_ways_go},
       {"Failed to query way statistics",
        "ERROR: canceling statement due to conflict with recovery; DETAIL: User was holding a "
        "relation lock for too long."},
       1,
       2,
       -1},
      {"a later statement on the new connection",
       {way_statistics, edges},
       {cancel_ways, let_ways_go, cancel_edges, let_edges_go},
       {ways, all_edges},
       2,
       4,
       7},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    holder.query("SELECT pg_advisory_lock(1), pg_advisory_lock(2)");
    std::vector<std::string> read;
    std::atomic<bool> ended{false};
    const Captured io = capture([&] {
      std::thread reader([&] {
        try {
          db::Client c = db::connect(target);
          db::ReadTransaction reads(c, target);
          for (const auto& r : k.reads) read.push_back(r(c));
          reads.commit();
        } catch (const Error& e) {
          for (const std::string& m : e.chain()) read.push_back(m);
        }
        ended = true;
      });
      for (const Step& step : k.steps) {
        if (step.cancel_by_locking == nullptr) {
          holder.query(fmt::format("SELECT pg_advisory_unlock({})", step.key));
          continue;
        }
        const std::string waiting = fmt::format(
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = {} AND NOT "
            "granted",
            step.key);
        while (!ended && holder.query(waiting).at(0).at(0) == "0") ::usleep(10'000);
        if (ended) break;
        lock_on_the_primary(db(), standby, step.cancel_by_locking);
      }
      holder.query("SELECT pg_advisory_unlock_all()");
      reader.join();
    });
    EXPECT_EQ(read, k.read);
    std::vector<std::string> warnings = {kOnAStandby};
    warnings.insert(warnings.end(), k.reads_again, read_again);
    EXPECT_EQ(warnings_in(io.out), warnings);
    // Every read ran with the settings of the commands' reads, the first and the read again.
    const std::vector<std::string> events =
        test_support::log_events(io.out, "velorin_routing::database");
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         "INFO NOTICE: reading with repeatable read on off 64MB off 0 0"),
              k.attempts)
        << io.out;
    if (k.edges_loaded >= 0) {
      EXPECT_EQ(std::count(events.begin(), events.end(),
                           fmt::format("INFO Loaded {} edges", k.edges_loaded)),
                1)
          << io.out;
      EXPECT_EQ(std::count_if(events.begin(), events.end(),
                              [](const std::string& e) { return e.starts_with("INFO Loaded "); }),
                1);
    }
    // A statement cancelled twice fails (every read but the failed one gave its text); the
    // standby may have ended its session too, and then the line says so in the standby's words.
    if (k.read.size() == k.reads.size()) {
      EXPECT_EQ(io.err, "");
    } else if (!io.err.empty()) {
      EXPECT_EQ(io.err,
                "Database connection error: FATAL: terminating connection due to conflict with "
                "recovery; DETAIL: User was holding a relation lock for too long.\n");
    }
  }
}

// A statement that fails on a standby, where the server then ends the session before the end of
// the statement's pipeline: the failure is the statement's own, and the line that reports the
// lost connection gives the server's words, as does the next statement.
TEST_F(DatabaseTest, OnAHotStandbyTheServersLastWordsAfterAFailedStatementArePassedOn) {
  const test_support::Standby standby(settings());
  const config::DatabaseConnection target = on(standby, db());
  std::vector<std::string> failed;
  std::vector<std::string> next;
  const Captured io = capture([&] {
    db::Client c = db::connect(target);
    db::ReadTransaction reads(c, target);
    // The session is told to end while the statement runs, and ends once it has failed.
    failed = error_chain([&] {
      db::query(c, "SELECT pg_terminate_backend(pg_backend_pid()), 1 / (pg_backend_pid() * 0)");
    });
    next = error_chain([&] { db::load_nodes(c, std::nullopt); });
    reads.commit();
  });
  EXPECT_EQ(failed, std::vector<std::string>{"ERROR: division by zero"});
  EXPECT_EQ(next, (std::vector<std::string>{"Failed to query nodes", kTerminated}));
  EXPECT_EQ(io.err, kTerminatedLine);
}

// A hot standby refuses SERIALIZABLE at a transaction's first snapshot, and a default of
// SERIALIZABLE may come from the role, the database or the server (a postgresql.conf copied from
// the primary). Each statement still reads in a read-only transaction at REPEATABLE READ with the
// settings of the commands' reads, directly and behind a pooler that hands out server connections
// statement by statement, whose server connection keeps what it had.
TEST_F(DatabaseTest, OnAHotStandbyEachStatementReadsAtRepeatableReadWhateverTheDefault) {
  road_fixture(db());
  const test_support::Standby standby(settings());
  const test_support::PgSession standby_super(
      settings(), settings().superuser, settings().superuser_password, "postgres", standby.port());
  // Where the default comes from: the role or the database, set on the primary (the standby
  // replays its catalogue), or the standby's own configuration (last: the standby's sessions that
  // catch up cannot read after it).
  struct Case {
    const char* name;
    std::string alter;  // empty: the server's configuration
  };
  const Case cases[] = {
      {"role", "ALTER ROLE " + settings().user + " IN DATABASE " + db().name()},
      {"database", "ALTER DATABASE " + db().name()},
      {"server", ""},
  };
  const std::vector<std::string> pooled_state = {"work_mem",
                                                 "jit",
                                                 "synchronize_seqscans",
                                                 "max_parallel_workers_per_gather",
                                                 "idle_in_transaction_session_timeout",
                                                 "default_transaction_isolation"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.alter.empty()) {
      standby_super.query("ALTER SYSTEM SET default_transaction_isolation = 'serializable'");
      standby_super.query("SELECT pg_reload_conf()");
    } else {
      db().superuser_rows(k.alter + " SET default_transaction_isolation = 'serializable'");
      standby.catch_up();
    }
    const auto default_isolation = [&](std::optional<std::uint16_t> port) {
      return db().rows("SHOW default_transaction_isolation", port).at(0).at(0);
    };
    // A server reads its configuration again a moment after it is told to.
    while (default_isolation(standby.port()) != "serializable") ::usleep(10'000);
    std::optional<test_support::Pooler> pooler;
    if (test_support::pooler_testable()) {
      test_support::PgTestSettings in_front = settings();
      in_front.port = standby.port();
      pooler.emplace(in_front, test_support::PoolMode::Statement);
    }
    std::vector<std::uint16_t> ports = {standby.port()};
    if (pooler) ports.push_back(pooler->port());
    for (const std::uint16_t port : ports) {
      SCOPED_TRACE(port == standby.port() ? "direct" : "statement pooler");
      const auto server_connection = [&] {
        std::vector<std::string> state;
        for (const std::string& name : pooled_state) {
          state.push_back(db().rows("SHOW " + name, port).at(0).at(0));
        }
        return state;
      };
      const std::vector<std::string> before = server_connection();
      EXPECT_EQ(before.back(), "serializable");
      config::DatabaseConnection target = db().connection();
      target.port = port;
      db::Client c = db::connect(target);
      db::ReadTransaction reads(c, target);
      EXPECT_EQ(read_state(c), kInReadTransaction);
      EXPECT_EQ(ids(db::load_nodes(c, std::nullopt)),
                (std::vector<std::int64_t>{1, 2, 3, 4, 6, 8}));
      reads.commit();
      EXPECT_EQ(server_connection(), before);
    }
    if (!k.alter.empty()) {
      db().superuser_rows(k.alter + " RESET default_transaction_isolation");
      standby.catch_up();
    }
  }
}

// The server ends a session of a role with `idle_session_timeout` that stays idle between two
// reads longer than that. Nothing of the reads is lost with it: the next read transaction begins
// on a new connection, and on a hot standby, where each statement reads in a transaction of its
// own, the next statement goes on a new connection with the same settings; one warning each time
// gives the server's words, and no connection line is printed.
TEST_F(DatabaseTest, ASessionTheServerEndsForStayingIdleBetweenReadsIsConnectedAgain) {
  road_fixture(db());
  db().superuser_rows("ALTER ROLE " + settings().user + " IN DATABASE " + db().name() +
                      " SET idle_session_timeout = '1s'");
  const test_support::Standby standby(settings());
  const std::string connected_again =
      "WARN Connecting again after the server ended the session (FATAL: terminating connection "
      "due to idle-session timeout)";
  struct Case {
    const char* name;
    std::optional<std::uint16_t> port;
    bool one_transaction;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"between two read transactions", std::nullopt, false, {connected_again}},
      {"between two statements on a standby", standby.port(), true, {kOnAStandby, connected_again}},
      {"between two read transactions on a standby",
       standby.port(),
       false,
       {kOnAStandby, connected_again}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    config::DatabaseConnection target = db().connection();
    target.port = k.port.value_or(target.port);
    std::vector<std::int64_t> nodes;
    std::vector<std::string> state;
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;
    const Captured io = capture([&] {
      db::Client c = db::connect(target);
      std::optional<db::ReadTransaction> reads(std::in_place, c, target);
      nodes = ids(db::load_nodes(c, std::nullopt));
      if (!k.one_transaction) {
        reads->commit();
        reads.reset();
      }
      // A session of the role that went idle after this one did: once the server has ended it,
      // it has ended this one too.
      test_support::PgSession(settings(), settings().user, settings().password, db().name(), k.port)
          .wait_until_ended();
      if (!reads) reads.emplace(c, target);
      state = read_state(c);
      edges = edge_pairs(db::load_edges(c, std::nullopt));
      reads->commit();
    });
    EXPECT_EQ(nodes, (std::vector<std::int64_t>{1, 2, 3, 4, 6, 8}));
    EXPECT_EQ(state, kInReadTransaction);
    EXPECT_EQ(edges.size(), 6u);
    EXPECT_EQ(warnings_in(io.out), k.warnings);
    EXPECT_EQ(io.err, "");
  }
}

}  // namespace
