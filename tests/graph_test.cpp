// The road-graph file: open failures, decoding across versions, restrictions, embedded blocks and
// their fallbacks, the main component, and files whose contents lie.

#include "graph.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/file_change.h"
#include "support/graph_writer.h"
#include "support/log_events.h"
#include "support/process.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mapping_fault.h"

namespace {

namespace vr = velorin_routing;
using test_support::GraphEdge;
using test_support::GraphFile;
using test_support::GraphSpec;
using vr::graph::EdgeView;
using vr::graph::IncomingEdge;
using vr::graph::MappedGraph;
using Bytes = std::vector<unsigned char>;

// A function-local static makes the install run once per process, however many opens follow; the
// filter lets Info through, which the checks need because they compare INFO lines as well as WARN
// lines.
void install_logger() {
  static const bool installed = vr::log::install(vr::log::Filter{vr::log::Level::Info, {}}, false);
  (void)installed;
}

// Log events of the graph module as "LEVEL message".
std::vector<std::string> graph_events(const std::string& out) {
  // Only lines tagged with the graph module's target are kept, so lines from other modules never
  // enter the counts and comparisons below.
  return test_support::log_events(out, "velorin_routing::graph");
}

// The outcome of one open attempt: `graph` is set when the open returned and `error` when it threw
// the project's error type; `events` are filled either way.
struct Opened {
  std::optional<MappedGraph> graph;
  std::vector<std::string> error;  // the error chain when open failed
  // The graph module's log lines written during the open, each as "LEVEL message", in the order
  // logged.
  std::vector<std::string> events;
  // Kept because several expected warnings name the file they came from.
  std::string path;
};

// Owns a temporary directory for the files written here. Every write without a name goes to the
// same "g.bin", so each write replaces the file the previous one left.
class Files {
 public:
  std::string write(const Bytes& bytes, const std::string& name = "g.bin") {
    const auto path = dir_.path() / name;
    test_support::write_bytes(path, bytes);
    return path.string();
  }
  // Writes the bytes and opens them at once; the path is recorded in the result.
  Opened open(const Bytes& bytes) { return open_path(write(bytes)); }
  Opened open_path(const std::string& path) {
    // The logger is installed before capture starts, so even the first open's lines are captured.
    install_logger();
    Opened r;
    r.path = path;
    // Capturing starts before the open so every line the open logs to stdout lands in `events`.
    testing::internal::CaptureStdout();
    // Only the project's error type is caught, because its chain is the expected outcome of a
    // failed open; anything else escapes and fails the test.
    try {
      r.graph.emplace(MappedGraph::open(path));
    } catch (const vr::util::Error& e) {
      r.error = e.chain();
    }
    // Buffered output is flushed first, or lines still in the stdio buffer would be missing from
    // the capture.
    std::fflush(stdout);
    r.events = graph_events(testing::internal::GetCapturedStdout());
    return r;
  }

 private:
  test_support::TempDir dir_;
};

GraphSpec nodes_spec(std::uint32_t version, std::uint32_t nodes,
                     std::vector<std::pair<std::uint32_t, std::uint32_t>> edges) {
  GraphSpec spec;
  spec.version = version;
  for (std::uint32_t i = 0; i < nodes; ++i) {
    spec.nodes.push_back({48.0f + 0.001f * static_cast<float>(i), 11.0f, 1000 + i});
  }
  for (auto [a, b] : edges) {
    GraphEdge e;
    // Comma operators set the three fields; every edge is 10 m and keeps the other defaults.
    e.source = a, e.target = b, e.length_m = 10.0f;
    spec.edges.push_back(e);
  }
  return spec;
}

// A small network with a one-way tail: 0<->1<->2 ->3, 4 isolated.
GraphSpec small_spec(std::uint32_t version) {
  // Nodes 1 and 2 both have out-degree 2, and {0, 1, 2} is the strongly connected part: 3 of 5
  // nodes, the 60.0% in the expected log lines.
  return nodes_spec(version, 5, {{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 3}});
}

// Copies a node's incoming row into a vector so it can be compared or tested for emptiness.
std::vector<IncomingEdge> incoming(const MappedGraph& g, std::uint32_t v) {
  std::vector<IncomingEdge> out;
  for (IncomingEdge in : g.incoming_edges(v)) out.push_back(in);
  return out;
}

// Reduces each incoming entry to (source node, edge index) for comparison with a literal list.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(const std::vector<IncomingEdge>& in) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (auto e : in) out.emplace_back(e.source, e.edge);
  return out;
}

bool has_event(const Opened& o, const std::string& prefix) {
  // rfind from position 0 can only match at the start, so this is a prefix test.
  for (const auto& e : o.events) {
    if (e.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Log lines begin with their level, so a WARN prefix picks out exactly the warnings.
bool any_warning(const Opened& o) { return has_event(o, "WARN"); }

// ---------------------------------------------------------------------------------------------
// Open failures

struct FailureCase {
  std::string name;
  // Builds the file bytes for the case.
  std::function<Bytes()> bytes;
  // Receives the bytes that were built, because some messages quote the file's size.
  std::function<std::string(const Bytes&)> message;
};

// A bare 64-byte header: the magic, the version and zeros elsewhere. The version cases can use it
// because the version is rejected before any field that gives a size is read.
Bytes header_only(std::uint32_t version) {
  Bytes b(64, 0);
  std::memcpy(b.data(), "VLRN", 4);
  test_support::put_u32(b, test_support::header_pos::version, version);
  return b;
}

// The file is taken by value, so each case edits its own copy through offsets from its layout, and
// only the bytes come back.
Bytes with(GraphFile f, const std::function<void(Bytes&, const test_support::GraphLayout&)>& edit) {
  edit(f.bytes, f.layout);
  return f.bytes;
}

// The small version-2 graph with the float header field at `pos` set to `value`.
std::function<Bytes()> header_f32(std::size_t pos, float value) {
  // Returns a builder rather than bytes so the case list can hold it; the file is built afresh on
  // each call.
  return [=] {
    return with(build_graph_file(small_spec(2)), [=](Bytes& b, const test_support::GraphLayout&) {
      test_support::put_f32(b, pos, value);
    });
  };
}

TEST(GraphOpen, FailsWithItsMessage) {
  using namespace test_support;
  const std::vector<FailureCase> cases = {
      {"empty", [] { return Bytes{}; },
       [](const Bytes&) { return "Graph file too small for header (0 bytes)"; }},
      {"63 bytes", [] { return Bytes(63, 0); },
       [](const Bytes&) { return "Graph file too small for header (63 bytes)"; }},
      {"magic",
       [] {
         // Any four bytes other than the magic; the message lists them in decimal, as read.
         Bytes b(64, 0);
         b[0] = 80;
         b[1] = 75;
         b[2] = 3;
         b[3] = 4;
         return b;
       },
       [](const Bytes&) { return "Invalid magic bytes: [80, 75, 3, 4]"; }},
      // The version is checked before any size: these headers promise nothing else.
      {"version 0", [] { return header_only(0); },
       [](const Bytes&) { return "Unsupported graph format version: 0 (expected 1–7)"; }},
      {"version 8", [] { return header_only(8); },
       [](const Bytes&) { return "Unsupported graph format version: 8 (expected 1–7)"; }},
      {"one byte short",
       [] {
         // One byte less than the built file, so the expected minimum is the full built size,
         // which is b.size() + 1 of the shortened bytes.
         Bytes b = build_graph_file(small_spec(2)).bytes;
         b.pop_back();
         return b;
       },
       [](const Bytes& b) {
         return "Graph file truncated: " + std::to_string(b.size()) + " bytes, expected at least " +
                std::to_string(b.size() + 1);
       }},
      {"grid size overflows",
       [] {
         return with(build_graph_file(small_spec(2)), [](Bytes& b, const GraphLayout&) {
           // Both grid dimensions at their maximum push the needed size past 64 bits; the expected
           // figure is 2^64 - 1, so the size computation saturates instead of wrapping to a small
           // size the file could meet.
           put_u32(b, header_pos::grid_rows, 0xFFFFFFFFu);
           put_u32(b, header_pos::grid_cols, 0xFFFFFFFFu);
         });
       },
       [](const Bytes& b) {
         return "Graph file truncated: " + std::to_string(b.size()) +
                " bytes, expected at least 18446744073709551615";
       }},
      {"node count past the file",
       [] {
         return with(build_graph_file(small_spec(7)), [](Bytes& b, const GraphLayout&) {
           // With n = 2^32 - 1 the three per-node terms come to 32·n = 137,438,953,440 bytes, plus
           // 232 for the rest: 137,438,953,672, reported in full without overflow.
           put_u32(b, header_pos::node_count, 0xFFFFFFFFu);
         });
       },
       [](const Bytes& b) {
         const std::uint64_t n = 0xFFFFFFFFull;
         const std::uint64_t end = 64 + 20 * n + 8 * n + 5 * 32 + 4 * 2 + 4 * n;
         return "Graph file truncated: " + std::to_string(b.size()) + " bytes, expected at least " +
                std::to_string(end);
       }},
      {"no nodes", [] { return build_graph_file(nodes_spec(7, 0, {})).bytes; },
       [](const Bytes&) { return "Graph file has no nodes"; }},
      {"NaN cell size",
       header_f32(header_pos::cell_size_deg, std::numeric_limits<float>::quiet_NaN()),
       [](const Bytes&) {
         // The message gives both the cell size and the origin as stored, so the small graph's
         // origin (48, 11) appears though only the cell size is wrong.
         return "Graph file has an invalid grid: cell size NaN degrees, origin (48, 11)";
       }},
      {"zero cell size", header_f32(header_pos::cell_size_deg, 0.0f),
       [](const Bytes&) {
         return "Graph file has an invalid grid: cell size 0 degrees, origin (48, 11)";
       }},
      {"infinite origin",
       [] {
         return with(build_graph_file(small_spec(2)), [](Bytes& b, const GraphLayout&) {
           // Two fields spoiled at once: the single message carries both values, the negative cell
           // size and the infinite longitude.
           put_f32(b, header_pos::cell_size_deg, -0.5f);
           put_f32(b, header_pos::origin_lon, std::numeric_limits<float>::infinity());
         });
       },
       [](const Bytes&) {
         return "Graph file has an invalid grid: cell size -0.5 degrees, origin (48, inf)";
       }},
      // Each non-finite origin coordinate alone, with the valid cell size of 0.01 degrees.
      {"NaN origin latitude",
       header_f32(header_pos::origin_lat, std::numeric_limits<float>::quiet_NaN()),
       [](const Bytes&) {
         return "Graph file has an invalid grid: cell size 0.01 degrees, origin (NaN, 11)";
       }},
      {"infinite origin latitude",
       header_f32(header_pos::origin_lat, std::numeric_limits<float>::infinity()),
       [](const Bytes&) {
         return "Graph file has an invalid grid: cell size 0.01 degrees, origin (inf, 11)";
       }},
      {"NaN origin longitude",
       header_f32(header_pos::origin_lon, std::numeric_limits<float>::quiet_NaN()),
       [](const Bytes&) {
         return "Graph file has an invalid grid: cell size 0.01 degrees, origin (48, NaN)";
       }},
      {"infinite origin longitude",
       header_f32(header_pos::origin_lon, -std::numeric_limits<float>::infinity()),
       [](const Bytes&) {
         return "Graph file has an invalid grid: cell size 0.01 degrees, origin (48, -inf)";
       }},
      // Without embedded blocks open walks every edge range; a decreasing first_edge would
      // overlap them.
      {"decreasing first_edge",
       [] {
         return with(build_graph_file(small_spec(2)), [](Bytes& b, const GraphLayout& l) {
           // Offset 8 in a node record is first_edge. Node 1's is 1 and E is 5, so node 2 may take
           // 1..=5; 0 lies below that range and would make the edge ranges overlap.
           put_u32(b, l.nodes + 2 * l.node_record_size + 8, 0);
         });
       },
       [](const Bytes&) { return "Graph file corrupt: first_edge of node 2 is 0, outside 1..=5"; }},
      {"first_edge past E",
       [] {
         return with(build_graph_file(small_spec(4)), [](Bytes& b, const GraphLayout& l) {
           // Nodes 3 and 4 have no outgoing edges, so node 3's first_edge is already E = 5 and
           // node 4's only allowed value is 5; 6 is past it.
           put_u32(b, l.nodes + 4 * l.node_record_size + 8, 6);
         });
       },
       [](const Bytes&) { return "Graph file corrupt: first_edge of node 4 is 6, outside 5..=5"; }},
  };
  Files files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = c.bytes();
    const Opened o = files.open(bytes);
    // Every case must fail with a single message and no cause behind it.
    ASSERT_FALSE(o.graph.has_value());
    ASSERT_EQ(o.error.size(), 1u);
    EXPECT_EQ(o.error[0], c.message(bytes));
  }
}

TEST(GraphOpen, MissingFileCarriesTheSystemError) {
  Files files;
  // A path whose directory does not exist, so the system open itself fails.
  const Opened o = files.open_path("/nonexistent/dir/routing_graph.bin");
  ASSERT_FALSE(o.graph.has_value());
  // Two entries: the context naming the file, then the operating system's reason.
  ASSERT_EQ(o.error.size(), 2u);
  EXPECT_EQ(o.error[0], "Failed to open graph file: /nonexistent/dir/routing_graph.bin");
  EXPECT_EQ(o.error[1], "No such file or directory");
}

// Only a regular file is opened: a FIFO would wait for a writer, a device never ends, and a
// directory has no bytes of its own; the error names the file and why.
TEST(GraphOpen, OnlyARegularFileIsOpened) {
  Files files;
  test_support::TempDir dir;
  const auto fifo = dir.path() / "fifo.bin";
  // A FIFO nobody writes to; opening it must not block.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = dir.path() / "zero.bin";
  // A link to a character device: the check sees the target's type, not the link's.
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::pair<std::string, std::string> cases[] = {
      {fifo.string(), "not a regular file"},
      {zero.string(), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {dir.path().string(), "Is a directory"},
  };
  // A directory is turned down with the system's own reason, the other three with the regular-file
  // check's text.
  for (const auto& [path, reason] : cases) {
    const Opened o = files.open_path(path);
    EXPECT_FALSE(o.graph.has_value()) << path;
    EXPECT_EQ(o.error, (std::vector<std::string>{"Failed to open graph file: " + path, reason}));
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding

// Everything a reader can ask of a graph, as text, so two opens compare at once.
std::string dump(const MappedGraph& g) {
  // Node lines carry position, OSM id, edge range, membership, routability and incoming (source,
  // edge) pairs; edge lines carry every decoded field, with "-" for an absent name; restrictions
  // follow. Equal dumps mean nothing a reader can ask differs.
  std::string s;
  for (std::uint32_t v = 0; v < g.node_count(); ++v) {
    auto [lat, lon] = g.node_lat_lon(v);
    auto [first, end] = g.out_edge_range(v);
    s += fmt::format("n{} {} {} {} [{},{}) mc={} r={} in=", v, lat, lon, g.node_osm_id(v), first,
                     end, g.in_main_component(v), g.is_routable_node(v));
    for (auto in : g.incoming_edges(v)) s += fmt::format("({},{})", in.source, in.edge);
    s += "\n";
  }
  for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
    const EdgeView v = g.edge(e);
    s += fmt::format("e{} {} {} {} {} {} {} {} {} {} {}\n", e, v.target, v.distance_m,
                     v.highway_type.value_or("-"), v.speed_limit_kmh, v.is_toll, v.has_elevation,
                     v.access_class, v.country_code.value_or("-"), v.from_elevation_m,
                     v.to_elevation_m);
  }
  // Pair lines follow the last edge line, each starting with "p "; the version-2 comparison cuts
  // the dump at the first of them.
  for (auto p : g.restriction_pairs) s += fmt::format("p {} {}\n", p.from_edge, p.to_edge);
  for (auto t : g.restriction_triples) {
    s += fmt::format("t {} {} {}\n", t.from_osm_id, t.via_osm_id, t.to_osm_id);
  }
  return s;
}

// A graph file replaced while it is open (a new conversion over it): the open graph keeps reading
// the old contents, where a rewrite in place would cut its mapping short (a bus error).
TEST(GraphOpen, ReplacedFileLeavesAnOpenGraphIntact) {
  test_support::TempDir dir;
  const auto path = dir.path() / "g.bin";
  // The graph that stays open; its dump is taken before the path gets new contents.
  test_support::write_synthetic_graph(path, 2000, 7);
  const MappedGraph old = MappedGraph::open(path.string());
  const std::string before = dump(old);
  // Puts the five-node graph at the path while `old` is still mapped.
  test_support::write_graph_file(path, small_spec(7));
  EXPECT_EQ(dump(old), before);
  // A fresh open sees the new contents, so the path did change and only `old` still shows the
  // earlier bytes.
  EXPECT_EQ(MappedGraph::open(path.string()).node_count(), 5u);
}

// A value the compiler must compute: the read behind it cannot be left out.
template <typename T>
void keep(T value) {
  // A volatile store must be performed, so the read that produces `value` cannot be dropped and
  // its fault, if any, happens.
  [[maybe_unused]] volatile T sink = value;
}

// A graph file cut short in place by another program (`truncate`, `cp` over it) while a run reads
// it: the read of a lost page ends the run with the top level's report, after what it printed,
// wherever that read happens. A fault on any other mapping stays a bus error.
TEST(GraphOpen, FileCutShortUnderAnOpenGraphEndsTheRunWithAReport) {
  test_support::TempDir dir;
  const auto path = dir.path() / "g.bin";
  // The reverse block must be present for the third case, which reads an incoming row straight
  // from the mapping.
  const test_support::GraphLayout layout = test_support::write_synthetic_graph(path, 2000, 7);
  ASSERT_TRUE(layout.rcsr);
  // The exact standard-error text: the top-level form with the open's path and the cause beneath
  // it.
  const std::string report = "Error: Failed to read graph file: " + path.string() +
                             "\n\nCaused by:\n    the graph file changed while it was being read\n";
  struct Case {
    const char* name;
    std::uint64_t cut_to;  // bytes
    std::function<void(const MappedGraph&)> read;
  };
  const std::vector<Case> cases = {
      {"node record, file emptied", 0, [](const MappedGraph& g) { keep(g.node_lat_lon(0).first); }},
      {"snapping, file emptied", 0,
       [](const MappedGraph& g) {
         // Snapping walks grid cells and node records, so it touches the emptied mapping.
         keep(g.find_nearest([](std::uint32_t) { return true; }, 48.1, 11.5, 1000.0).has_value());
       }},
      {"mapped reverse adjacency, cut after the base sections", layout.base_end,
       [](const MappedGraph& g) { keep(g.incoming_edges(g.node_count() - 1).empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the file, since the previous case truncated it.
    test_support::write_synthetic_graph(path, 2000, 7);
    // The fault ends the process, so the read runs in a child and only its status and output are
    // examined.
    const test_support::ProcessResult r = test_support::run_in_child([&] {
      // Installed first, before the graph is mapped.
      vr::util::exit_on_mapping_faults();
      std::fputs("printed before the fault\n", stdout);
      const MappedGraph g = MappedGraph::open(path.string());
      // Exit code 4 marks a failed truncate and 3 a read that did not fault, both distinct from
      // the expected status 1.
      if (::truncate(path.c_str(), static_cast<off_t>(c.cut_to)) != 0) ::_exit(4);
      c.read(g);
      ::_exit(3);  // the read did not fault
    });
    // Status 1 comes from the report, not from a death by signal.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, report);
    // What was printed comes out before the report, followed only by the open's log lines when
    // an earlier test of this process installed the logger.
    const std::string printed = "printed before the fault\n";
    // The line printed before the fault must come out first, ahead of everything else on stdout.
    ASSERT_TRUE(r.out.starts_with(printed)) << r.out;
    const std::string rest = r.out.substr(printed.size());
    // Every remaining line must be a graph log line: the newline count equals the number of graph
    // events.
    EXPECT_EQ(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')),
              graph_events(rest).size())
        << r.out;
  }

  // Someone else's mapping of a file cut short.
  test_support::write_synthetic_graph(path, 2000, 7);
  const test_support::ProcessResult other = test_support::run_in_child([&] {
    vr::util::exit_on_mapping_faults();
    // A graph is open, so the handler is active, but the fault below happens on a different
    // mapping.
    const MappedGraph g = MappedGraph::open(path.string());
    const int fd = ::open(path.c_str(), O_RDONLY);
    // A second, private mapping of the same file, made outside the graph.
    void* p = ::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
    // Exit 4 if the file, the mapping or the truncate failed.
    if (fd < 0 || p == MAP_FAILED || ::truncate(path.c_str(), 0) != 0) ::_exit(4);
    (void)*static_cast<volatile const unsigned char*>(p);
    ::_exit(3);
  });
  // The graph's report must not appear for a fault outside the graph's own mapping.
  EXPECT_EQ(other.err.find("the graph file changed"), std::string::npos) << other.err;
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's own handler reports it.
  EXPECT_NE(other.err.find("AddressSanitizer"), std::string::npos) << other.err;
#else
  // 128 + SIGBUS: the child died of the signal instead of exiting with the report's status.
  EXPECT_EQ(other.status, 128 + SIGBUS);
#endif
}

// A graph file changed by another program while a run has it open. Written in place, the mapping
// mixes two files, and the graph tells so from the open file's size and modification time, under
// whatever name the file has now. A new file renamed over the path, a removed path or a link
// pointed elsewhere leaves the mapping the whole file it was opened on: no change. Neither is
// reading the file or changing its attributes; a writer that sets the modification time back goes
// unseen, unless the size changed.
TEST(GraphOpen, FileWrittenInPlaceIsToldFromAReplacedOne) {
  using test_support::FileChange;
  test_support::TempDir dir;
  const auto path = dir.path() / "g.bin";
  const auto linked = dir.path() / "linked.bin";  // the file behind `path` where that is a link
  // The base spec; `other` differs from it only in node ids.
  const GraphSpec spec = test_support::make_synthetic_graph(2000, 7, 7);
  GraphSpec other = spec;  // the same size, other contents
  // Raising every OSM id by one changes the contents but keeps the file's size, so a same-size
  // write in place must be told by other means than size.
  for (auto& node : other.nodes) node.osm_id += 1;
  const Bytes other_bytes = test_support::build_graph_file(other).bytes;
  // The chain require_file_unchanged must throw when a change is reported: the context naming
  // `path`, then the cause.
  const std::vector<std::string> changed = {"Failed to read graph file: " + path.string(),
                                            "the graph file changed while it was being read"};
  struct Case {
    const char* name;
    FileChange how;
    bool through_link;
    bool changed;  // reported
    bool mapping_kept;
  };
  const Case cases[] = {
      {"another graph written in place", FileChange::written_in_place, false, true, false},
      {"written in place after a rename", FileChange::written_renamed_away, false, true, false},
      {"link pointed at a copy, then the file written", FileChange::written_link_repointed, true,
       true, false},
      {"hole punched", FileChange::hole_punched, false, true, false},
      {"another graph renamed over it", FileChange::renamed_over, false, false, true},
      {"removed", FileChange::removed, false, false, true},
      {"access time set", FileChange::access_time_set, false, false, true},
      {"mode changed", FileChange::mode_changed, false, false, true},
      {"modification time set back", FileChange::written_keeping_mtime, false, false, false},
      {"grown, modification time set back", FileChange::grown_keeping_mtime, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no file at the path, so a link can be created there and nothing of the
    // previous case remains.
    std::filesystem::remove(path);
    if (c.through_link) {
      // The file lives at `linked` and `path` becomes a link to it; the open goes through the
      // link.
      test_support::write_graph_file(linked, spec);
      std::filesystem::create_symlink(linked, path);
    } else {
      test_support::write_graph_file(path, spec);
    }
    const MappedGraph g = MappedGraph::open(path.string());
    const std::string before = dump(g);
    // A freshly opened file counts as unchanged.
    EXPECT_FALSE(g.file_changed());
    test_support::change_file(path, other_bytes, c.how);
    // Only changes to the mapped file itself are reported; each case's `changed` flag says which.
    EXPECT_EQ(g.file_changed(), c.changed);
    std::vector<std::string> error;
    try {
      g.require_file_unchanged();
    } catch (const vr::util::Error& e) {
      error = e.chain();
    }
    EXPECT_EQ(error, c.changed ? changed : std::vector<std::string>{});
    // What the mapping shows now is what the check is for.
    EXPECT_EQ(dump(g) == before, c.mapping_kept);
  }
}

TEST(GraphDecode, AllVersionsDecodeAlike) {
  // Edge 3 is forced into the long-length form, and restrictions, a TREF table and extension
  // filling are added, so every optional part is present.
  GraphSpec spec = test_support::make_synthetic_graph(900, 7, 2);
  spec.edges[3].force_long_length = true;
  spec.edges[5].length_m = 7000.0f;  // beyond the decimetre field
  // Stored out of order, so each version's reader must sort them the same way.
  spec.restriction_pairs = {{4, 6}, {1, 2}};
  spec.restriction_triples = {{3, 2, 1}, {-5, 0, 0}};
  spec.tref_entries = {"a", "", "bc"};
  spec.extension_fill.enabled = true;
  Files files;
  std::string reference;
  // Version 3 sets the reference dump; 5, 6 and 7 must equal it.
  for (std::uint32_t version : {3u, 5u, 6u, 7u}) {
    SCOPED_TRACE(version);
    spec.version = version;
    const Opened o = files.open(test_support::build_graph_file(spec).bytes);
    ASSERT_TRUE(o.graph.has_value());
    EXPECT_FALSE(any_warning(o));
    const std::string d = dump(*o.graph);
    if (reference.empty()) reference = d;
    EXPECT_EQ(d, reference);
  }
  // Version 2 has no restrictions; everything else is the same.
  spec.version = 2;
  const Opened v2 = files.open(test_support::build_graph_file(spec).bytes);
  ASSERT_TRUE(v2.graph.has_value());
  // Version 2 has no restrictions: the reference is cut at the newline ending the last edge line,
  // kept by the + 1, which drops every "p " and "t " line.
  EXPECT_EQ(dump(*v2.graph), reference.substr(0, reference.find("\np ") + 1));
}

TEST(GraphDecode, UnreadHeaderBytesAreIgnored) {
  Files files;
  for (std::uint32_t version : {1u, 2u, 3u}) {
    SCOPED_TRACE(version);
    GraphFile clean = test_support::build_graph_file(small_spec(version));
    Bytes dirty = clean.bytes;
    // Version 3 reads header bytes up to 56, versions 1 and 2 up to 40; only the rest, through
    // byte 63, is overwritten.
    const std::uint64_t from = version == 3 ? 56 : 40;
    // A running pattern that wraps through the unsigned char cast.
    for (std::uint64_t i = from; i < 64; ++i) dirty[i] = static_cast<unsigned char>(0xC3 + i);
    const Opened a = files.open(clean.bytes), b = files.open(dirty);
    ASSERT_TRUE(a.graph && b.graph);
    // Both opens must decode alike, and the dirty one must not warn.
    EXPECT_EQ(dump(*a.graph), dump(*b.graph));
    EXPECT_FALSE(any_warning(b));
  }
}

TEST(GraphDecode, TrailingBytesAreIgnored) {
  Files files;
  Bytes bytes = test_support::build_graph_file(small_spec(2)).bytes;
  // 100 bytes of 0xEE after the last section.
  bytes.insert(bytes.end(), 100, 0xEE);
  const Opened o = files.open(bytes);
  ASSERT_TRUE(o.graph);
  // The extra bytes are not taken as edges: the count stays the small graph's five.
  EXPECT_EQ(o.graph->edge_count(), 5u);
  EXPECT_FALSE(any_warning(o));
}

struct EdgeCase {
  std::string name;
  std::uint32_t version;
  // Sets the fields of the edge under test before the file is built.
  std::function<void(GraphEdge&)> edit;
  // Checks the decoded view of that edge.
  std::function<void(const EdgeView&)> check;
};

TEST(GraphDecode, EdgeFields) {
  const std::vector<EdgeCase> cases = {
      {"decimetres", 2, [](GraphEdge& e) { e.raw_length = 12345; },
       [](const EdgeView& v) { EXPECT_EQ(v.distance_m, 1234.5f); }},
      {"long length inside the table", 2,
       [](GraphEdge& e) { e.raw_length = 2, e.force_long_length = true; },
       [](const EdgeView& v) { EXPECT_EQ(v.distance_m, 7002.0f); }},
      {"long length past the table", 2,
       [](GraphEdge& e) { e.raw_length = 5, e.force_long_length = true; },
       [](const EdgeView& v) { EXPECT_EQ(v.distance_m, 0.0f); }},
      {"sloped in version 1", 1,
       [](GraphEdge& e) {
         // Raw 400 is 40 m in decimetres with a 30 m climb; version 1 returns the sloped length
         // sqrt(40² + 30²) = 50 m.
         e.raw_length = 400, e.elevations_m = std::pair{10.0f, 40.0f};
       },
       [](const EdgeView& v) {
         EXPECT_EQ(v.distance_m, 50.0f);
         EXPECT_TRUE(v.has_elevation);
         EXPECT_EQ(v.from_elevation_m, 10.0f);
         EXPECT_EQ(v.to_elevation_m, 40.0f);
       }},
      // The climb taken in 64 bits: 5.2f - 0.7f rounded to 32 bits first would give 10.9658566.
      {"sloped climb in 64 bits", 1,
       [](GraphEdge& e) {
         // 10 m across with a 4.5 m climb: sqrt(100 + 20.25) = sqrt(120.25), taken in double and
         // rounded once to the float 10.9658556.
         e.raw_length = 100, e.elevations_m = std::pair{0.7f, 5.2f};
       },
       [](const EdgeView& v) { EXPECT_EQ(v.distance_m, 10.9658556f); }},
      {"as stored from version 2", 2,
       [](GraphEdge& e) {
         // From version 2 the stored length is used as is, 40 m, elevations or not.
         e.raw_length = 400, e.elevations_m = std::pair{10.0f, 40.0f};
       },
       [](const EdgeView& v) { EXPECT_EQ(v.distance_m, 40.0f); }},
      {"version 1 without elevations", 1, [](GraphEdge& e) { e.raw_length = 400; },
       [](const EdgeView& v) { EXPECT_EQ(v.distance_m, 40.0f); }},
      {"class 13", 7, [](GraphEdge& e) { e.road_class = 13; },
       [](const EdgeView& v) { EXPECT_EQ(v.highway_type, "living_street"); }},
      {"class 0", 7, [](GraphEdge& e) { e.road_class = 0; },
       [](const EdgeView& v) { EXPECT_EQ(v.highway_type, "motorway"); }},
      {"class 14", 7, [](GraphEdge& e) { e.road_class = 14; },
       [](const EdgeView& v) { EXPECT_FALSE(v.highway_type); }},
      {"class 255", 7, [](GraphEdge& e) { e.road_class = 255; },
       [](const EdgeView& v) { EXPECT_FALSE(v.highway_type); }},
      {"country 34", 6, [](GraphEdge& e) { e.country = 34; },
       [](const EdgeView& v) { EXPECT_EQ(v.country_code, "XK"); }},
      {"country 46", 6, [](GraphEdge& e) { e.country = 46; },
       [](const EdgeView& v) { EXPECT_EQ(v.country_code, "TR"); }},
      {"country 1", 6, [](GraphEdge& e) { e.country = 1; },
       [](const EdgeView& v) { EXPECT_EQ(v.country_code, "AT"); }},
      {"country 0", 6, [](GraphEdge& e) { e.country = 0; },
       [](const EdgeView& v) { EXPECT_FALSE(v.country_code); }},
      {"country 47", 6, [](GraphEdge& e) { e.country = 47; },
       [](const EdgeView& v) { EXPECT_FALSE(v.country_code); }},
      {"flags 0xE1", 5, [](GraphEdge& e) { e.access_class = 7, e.toll = true; },
       [](const EdgeView& v) {
         // Access class 7 with toll set still leaves has_elevation false.
         EXPECT_EQ(v.access_class, 7);
         EXPECT_TRUE(v.is_toll);
         EXPECT_FALSE(v.has_elevation);
       }},
      {"speed", 5, [](GraphEdge& e) { e.speed_limit_kmh = 0; },
       [](const EdgeView& v) { EXPECT_EQ(v.speed_limit_kmh, 0); }},
  };
  Files files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two nodes and no edges yet; the edges added below put the one under test at index 5.
    GraphSpec spec = nodes_spec(c.version, 2, {});
    // Five long lengths, 7000 to 7004 m, ahead of the edge under test.
    for (int i = 0; i < 5; ++i) {
      GraphEdge e;
      // Five long lengths from node 0, 7000 to 7004 m; they fill the long-length table, so
      // raw_length 2 reads 7002 and raw_length 5 lies past it and decodes as 0.
      e.source = 0, e.target = 1, e.length_m = 7000.0f + static_cast<float>(i);
      spec.edges.push_back(e);
    }
    GraphEdge e;
    // The edge under test runs from node 1 back to node 0 with a speed of 50, which the speed case
    // overrides with 0.
    e.source = 1, e.target = 0, e.speed_limit_kmh = 50;
    c.edit(e);
    spec.edges.push_back(e);
    const Opened o = files.open(test_support::build_graph_file(spec).bytes);
    ASSERT_TRUE(o.graph);
    // Node 0's edges take indices 0 to 4, so node 1's edge is index 5.
    const EdgeView v = o.graph->edge(5);
    EXPECT_EQ(v.target, 0u);
    c.check(v);
  }
}

// The name tables queried directly, without a file.
TEST(GraphDecode, CodeTables) {
  EXPECT_EQ(vr::graph::road_class_name(7), "secondary_link");
  EXPECT_EQ(vr::graph::road_class_name(12), "service");
  EXPECT_EQ(vr::graph::country_code_name(5), "DE");
  EXPECT_EQ(vr::graph::country_code_name(10), "GB");
  EXPECT_EQ(vr::graph::country_code_name(24), "BA");
  EXPECT_EQ(vr::graph::country_code_name(45), "IS");
}

// ---------------------------------------------------------------------------------------------
// Restrictions

GraphSpec restricted_spec(std::uint32_t version) {
  // Ten parallel edges from node 0 to 1, so edge indices 0 to 9 exist for the pairs to name.
  GraphSpec spec =
      nodes_spec(version, 2, std::vector<std::pair<std::uint32_t, std::uint32_t>>(10, {0, 1}));
  // Pairs and triples stored out of order, some triples with negative ids.
  spec.restriction_pairs = {{5, 1}, {2, 9}, {2, 3}};
  spec.restriction_triples = {{1, 0, 0}, {-1, 0, 0}, {-1, 0, -7}};
  return spec;
}

TEST(GraphRestrictions, StoredUnsortedAreHeldSorted) {
  Files files;
  const Opened o = files.open(test_support::build_graph_file(restricted_spec(3)).bytes);
  ASSERT_TRUE(o.graph);
  EXPECT_FALSE(any_warning(o));
  using P = vr::graph::RestrictionPair;
  using T = vr::graph::RestrictionTriple;
  // Sorted by first field, then second: (2, 3), (2, 9), (5, 1).
  EXPECT_EQ(o.graph->restriction_pairs, (std::vector<P>{{2, 3}, {2, 9}, {5, 1}}));
  // Triples sort the same way, negative ids first.
  EXPECT_EQ(o.graph->restriction_triples, (std::vector<T>{{-1, 0, -7}, {-1, 0, 0}, {1, 0, 0}}));
  // The first line summarises the open, with both restriction counts.
  EXPECT_EQ(o.events.front(),
            "INFO Opened graph: 2 nodes, 10 edges, 1x1 grid, 3 restriction pairs, 3 OSM triples, "
            "0.0 MB");
}

struct PayloadCase {
  std::string name;
  // Damages the version-3 file through its layout before it is written.
  std::function<void(Bytes&, const test_support::GraphLayout&)> edit;
  // Builds the expected WARN lines from the path, the edited bytes and the layout, since they
  // quote offsets and lengths.
  std::function<std::vector<std::string>(const std::string& path, const Bytes&,
                                         const test_support::GraphLayout&)>
      warnings;
  // Restrictions expected to be loaded after the damage.
  std::size_t pairs, triples;
};

TEST(GraphRestrictions, DamagedPayload) {
  using namespace test_support;
  const std::vector<PayloadCase> cases = {
      {"empty payload at base_end",
       [](Bytes& b, const GraphLayout&) {
         // Header counts set to zero to match a payload that holds none.
         put_u32(b, header_pos::restriction_pair_count, 0);
         put_u32(b, header_pos::restriction_triple_count, 0);
         // Drops the three 8-byte pairs and three 24-byte triples, leaving the two counts as the
         // file's last eight bytes.
         b.resize(b.size() - 3 * 8 - 3 * 24);
         put_u32(b, b.size() - 8, 0);  // pair count 0
         put_u32(b, b.size() - 4, 0);  // triple count 0
       },
       [](const std::string&, const Bytes&, const GraphLayout&) {
         return std::vector<std::string>{};
       },
       0, 0},
      {"offset at the end of the file",
       [](Bytes& b, const GraphLayout&) {
         // An offset equal to the file length leaves no room even for the pair count; the warning
         // quotes the offset, the end of the base sections and the length.
         put_u64(b, header_pos::restriction_payload_offset, b.size());
       },
       [](const std::string& path, const Bytes& b, const GraphLayout& l) {
         return std::vector<std::string>{fmt::format(
             "WARN V3 graph {}: restriction_payload_offset {} invalid (base_file_end={}, len={}); "
             "header lists 3 pairs + 3 triples — turn restrictions were NOT loaded (routing "
             "behaves "
             "like unrestricted)",
             path, b.size(), l.base_end, b.size())};
       },
       0, 0},
      {"offset 0",
       [](Bytes& b, const GraphLayout&) { put_u64(b, header_pos::restriction_payload_offset, 0); },
       [](const std::string& path, const Bytes& b, const GraphLayout& l) {
         // Offset 0 points into the header and is refused the same way.
         return std::vector<std::string>{fmt::format(
             "WARN V3 graph {}: restriction_payload_offset 0 invalid (base_file_end={}, len={}); "
             "header lists 3 pairs + 3 triples — turn restrictions were NOT loaded (routing "
             "behaves "
             "like unrestricted)",
             path, l.base_end, b.size())};
       },
       0, 0},
      {"pair count overruns the file",
       [](Bytes& b, const GraphLayout& l) { put_u32(b, *l.restriction_payload, 1000000); },
       [](const std::string& path, const Bytes&, const GraphLayout& l) {
         // 1,000,000 pairs of 8 bytes need 8,000,000 bytes after the count at payload + 4; nothing
         // is loaded, and a second warning compares 0 + 0 with the header's 3 + 3.
         return std::vector<std::string>{
             fmt::format("WARN V3 graph {}: restriction pairs truncated at offset {} (expected "
                         "8000000 bytes past count)",
                         path, *l.restriction_payload + 4),
             fmt::format("WARN V3 graph {}: restriction payload/header mismatch — loaded 0 pairs + "
                         "0 triples vs header 3 + 3 (file may be corrupt or from an incompatible "
                         "writer)",
                         path)};
       },
       0, 0},
      {"triple count overruns the file",
       [](Bytes& b, const GraphLayout& l) { put_u32(b, *l.restriction_payload + 4 + 24, 4); },
       [](const std::string& path, const Bytes&, const GraphLayout& l) {
         // The triple count sits after the 4-byte pair count and three 8-byte pairs, at payload +
         // 28; 4 triples of 24 bytes need 96. The pairs already read are kept, the triples
         // dropped.
         return std::vector<std::string>{
             fmt::format("WARN V3 graph {}: restriction triples truncated at offset {} (expected "
                         "96 bytes past count)",
                         path, *l.restriction_payload + 4 + 24 + 4),
             fmt::format("WARN V3 graph {}: restriction payload/header mismatch — loaded 3 pairs + "
                         "0 triples vs header 3 + 3 (file may be corrupt or from an incompatible "
                         "writer)",
                         path)};
       },
       3, 0},
      {"header counts more pairs than stored",
       [](Bytes& b, const GraphLayout&) { put_u32(b, header_pos::restriction_pair_count, 4); },
       [](const std::string& path, const Bytes&, const GraphLayout&) {
         // Payload intact but the header claims 4 pairs: everything loads and only the mismatch is
         // reported.
         return std::vector<std::string>{
             fmt::format("WARN V3 graph {}: restriction payload/header mismatch — loaded 3 pairs + "
                         "3 triples vs "
                         "header 4 + 3 (file may be corrupt or from an incompatible writer)",
                         path)};
       },
       3, 3},
  };
  Files files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file per case, so each edit starts from undamaged bytes.
    GraphFile f = build_graph_file(restricted_spec(3));
    c.edit(f.bytes, f.layout);
    // Written first so the path is known for the expected warnings.
    const std::string path = files.write(f.bytes);
    const Opened o = files.open_path(path);
    ASSERT_TRUE(o.graph);
    std::vector<std::string> warnings;
    for (const auto& e : o.events) {
      // Only warnings are compared; INFO lines are not part of the expectation.
      if (e.rfind("WARN", 0) == 0) warnings.push_back(e);
    }
    EXPECT_EQ(warnings, c.warnings(path, f.bytes, f.layout));
    EXPECT_EQ(o.graph->restriction_pairs.size(), c.pairs);
    EXPECT_EQ(o.graph->restriction_triples.size(), c.triples);
  }
}

// ---------------------------------------------------------------------------------------------
// Embedded blocks and their fallbacks

using Storage = vr::graph::ReverseCsr::Storage;
using McStorage = vr::graph::MainComponent::Storage;

TEST(GraphBlocks, ValidBlocksAreUsedInPlace) {
  Files files;
  GraphFile f = test_support::build_graph_file(small_spec(5));
  const Opened o = files.open(f.bytes);
  ASSERT_TRUE(o.graph);
  EXPECT_EQ(o.graph->reverse.storage, Storage::Mapped);
  EXPECT_EQ(o.graph->main_component.storage, McStorage::Mapped);
  // Three lines: the summary, the reverse block at its offset, and the main-component bitset,
  // which starts 12 bytes into its block; 3 of 5 nodes is 60.0%.
  EXPECT_EQ(o.events,
            (std::vector<std::string>{
                "INFO Opened graph: 5 nodes, 5 edges, 1x1 grid, 0 restriction pairs, 0 OSM "
                "triples, 0.0 MB",
                fmt::format("INFO Reverse CSR: mmap-backed at offset {} (zero-copy, 5 edges)",
                            *f.layout.rcsr),
                fmt::format("INFO Main SCC: mmap-backed bitset at offset {} — 3 nodes (60.0%)",
                            *f.layout.mccm + 12)}));
}

TEST(GraphBlocks, WithoutBlocksBothAreBuiltQuietly) {
  Files files;
  GraphSpec spec = small_spec(4);
  spec.write_rcsr = false;
  const Opened o = files.open(test_support::build_graph_file(spec).bytes);
  ASSERT_TRUE(o.graph);
  EXPECT_EQ(o.graph->reverse.storage, Storage::Owned);
  EXPECT_EQ(o.graph->main_component.storage, McStorage::Owned);
  // Five lines: the summary, then two for each structure built.
  ASSERT_EQ(o.events.size(), 5u);
  EXPECT_EQ(o.events[1], "INFO Building reverse adjacency (5 edges)...");
  EXPECT_TRUE(o.events[2].starts_with("INFO Reverse adjacency built in "));
  EXPECT_TRUE(o.events[2].ends_with("ms"));
  // Nodes 1 and 2 tie at out-degree 2 and the later, node 2, starts: forward it reaches 2, 1, 3
  // and 0, backward 2, 1 and 0, and the three found both ways form the component.
  EXPECT_EQ(o.events[3], "INFO Computing main strongly connected component...");
  EXPECT_TRUE(o.events[4].starts_with(
      "INFO Main SCC: 3 nodes (60.0%), fwd-reach=4, bwd-reach=3, computed in "));
}

TEST(GraphBlocks, VersionFourNeverReadsAMainComponentBlock) {
  Files files;
  GraphFile f = test_support::build_graph_file(small_spec(5));
  // Only the version field changes; the main-component block stays valid in the bytes but is not
  // read, and that draws no warning.
  test_support::put_u32(f.bytes, test_support::header_pos::version, 4);
  const Opened o = files.open(f.bytes);
  ASSERT_TRUE(o.graph);
  EXPECT_EQ(o.graph->reverse.storage, Storage::Mapped);
  EXPECT_EQ(o.graph->main_component.storage, McStorage::Owned);
  EXPECT_FALSE(any_warning(o));
}

struct BlockCase {
  std::string name;
  std::function<void(Bytes&, const test_support::GraphLayout&)> edit;
  // Storage expected for the reverse adjacency after the damage.
  Storage reverse;
  // Storage expected for the main component after the damage.
  McStorage main;
  std::function<std::vector<std::string>(const std::string&, const test_support::GraphLayout&)>
      warnings;
};

TEST(GraphBlocks, RejectedBlocksFallBack) {
  using namespace test_support;
  // The reverse-block warning names the offset but not the path.
  auto rcsr_warning = [](const std::string&, const GraphLayout& l) {
    return std::vector<std::string>{fmt::format(
        "WARN V4+ graph: embedded reverse CSR at offset {} invalid; rebuilding from forward CSR",
        *l.rcsr)};
  };
  // The main-component warning names both.
  auto mccm_warning = [](const std::string& path, const GraphLayout& l) {
    return std::vector<std::string>{
        fmt::format("WARN V5 graph {}: embedded main SCC at offset {} invalid; computing at open",
                    path, *l.mccm)};
  };
  const std::vector<BlockCase> cases = {
      {"RCSR magic", [](Bytes& b, const GraphLayout& l) { b[*l.rcsr] = 'X'; }, Storage::Owned,
       McStorage::Mapped, rcsr_warning},
      {"RCSR node count", [](Bytes& b, const GraphLayout& l) { put_u32(b, *l.rcsr + 4, 6); },
       Storage::Owned, McStorage::Mapped, rcsr_warning},
      {"RCSR last row offset",
       [](Bytes& b, const GraphLayout& l) { put_u32(b, *l.rcsr + 12 + 4 * 5, 4); }, Storage::Owned,
       McStorage::Mapped, rcsr_warning},
      {"RCSR offset past the file",
       [](Bytes& b, const GraphLayout&) {
         // An offset near 2^64 cannot be read; both blocks fall back, and the main-component
         // offset, found from this one, is reported as 2^64 - 1, saturated rather than wrapped.
         put_u64(b, header_pos::reverse_csr_offset, 0xFFFFFFFFFFFFFFF0ull);
       },
       Storage::Owned, McStorage::Owned,
       [](const std::string& path, const GraphLayout&) {
         return std::vector<std::string>{
             "WARN V4+ graph: embedded reverse CSR at offset 18446744073709551600 invalid; "
             "rebuilding from forward CSR",
             fmt::format("WARN V5 graph {}: embedded main SCC at offset 18446744073709551615 "
                         "invalid; computing at open",
                         path)};
       }},
      {"MCCM magic", [](Bytes& b, const GraphLayout& l) { b[*l.mccm + 3] = 'X'; }, Storage::Mapped,
       McStorage::Owned, mccm_warning},
      {"MCCM byte count", [](Bytes& b, const GraphLayout& l) { put_u32(b, *l.mccm + 8, 2); },
       Storage::Mapped, McStorage::Owned, mccm_warning},
      {"MCCM bitset cut off", [](Bytes& b, const GraphLayout& l) { b.resize(*l.mccm + 12); },
       Storage::Mapped, McStorage::Owned, mccm_warning},
      // The main component is then computed over the rows; rows that decrease would make that
      // walk quadratic, so the block is rebuilt instead.
      {"RCSR rows decrease without MCCM",
       [](Bytes& b, const GraphLayout& l) {
         // Spoils the main-component magic, so the component must be computed over the reverse
         // rows.
         b[*l.mccm] = 'X';
         // Row offsets of the small graph are 0, 1, 3, 4, 5, 5; setting offset 2 to 5 puts it
         // above the next one, 4, so the rows decrease.
         put_u32(b, *l.rcsr + 12 + 4 * 2, 5);
       },
       Storage::Owned, McStorage::Owned,
       [&](const std::string& path, const GraphLayout& l) {
         // Both warnings, the reverse block's first.
         auto w = rcsr_warning(path, l);
         w.push_back(mccm_warning(path, l)[0]);
         return w;
       }},
  };
  Files files;
  // The same graph written without blocks: every fallback must decode to exactly this dump.
  const std::string reference = [&] {
    GraphSpec spec = small_spec(5);
    spec.write_rcsr = false;
    return dump(*files.open(build_graph_file(spec).bytes).graph);
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFile f = build_graph_file(small_spec(5));
    c.edit(f.bytes, f.layout);
    const std::string path = files.write(f.bytes);
    const Opened o = files.open_path(path);
    ASSERT_TRUE(o.graph);
    EXPECT_EQ(o.graph->reverse.storage, c.reverse);
    EXPECT_EQ(o.graph->main_component.storage, c.main);
    std::vector<std::string> warnings;
    for (const auto& e : o.events) {
      if (e.rfind("WARN", 0) == 0) warnings.push_back(e);
    }
    EXPECT_EQ(warnings, c.warnings(path, f.layout));
    EXPECT_EQ(dump(*o.graph), reference);
  }
}

TEST(GraphBlocks, TablesAndPoolsAreLocated) {
  Files files;
  GraphSpec spec = small_spec(7);
  // Two TREF entries: an offset table of three values at +8, so the payload starts at +8 + 12 =
  // +20.
  spec.tref_entries = {"x", "yz"};
  spec.tnam_entries.reset();  // TDST directly after TREF
  // One entry: its offset table holds two values at +8 and +12, so the payload starts at +16.
  spec.tdst_entries = std::vector<std::string>{"name"};
  GraphFile f = test_support::build_graph_file(spec);
  {
    const Opened o = files.open(f.bytes);
    ASSERT_TRUE(o.graph);
    ASSERT_TRUE(o.graph->tref);
    EXPECT_EQ(o.graph->tref->entry_count, 2u);
    EXPECT_EQ(o.graph->tref->offset_table_pos, *f.layout.tref + 8);
    EXPECT_EQ(o.graph->tref->payload_pos, *f.layout.tref + 20);
    // No TNAM is written, so that table is absent while TDST is still found after TREF.
    EXPECT_FALSE(o.graph->tnam);
    ASSERT_TRUE(o.graph->tdst);
    EXPECT_EQ(o.graph->tdst->payload_pos, *f.layout.tdst + 16);
    // TJXR is present with no entries.
    ASSERT_TRUE(o.graph->tjxr);
    EXPECT_EQ(o.graph->tjxr->entry_count, 0u);
  }
  {
    // A payload longer than the file: the pool is absent, without a word.
    Bytes b = f.bytes;
    // The second offset, the end of the one entry, raised to 1000, past the file.
    test_support::put_u32(b, *f.layout.tdst + 12, 1000);
    const Opened o = files.open(b);
    ASSERT_TRUE(o.graph);
    EXPECT_TRUE(o.graph->tref);
    EXPECT_FALSE(o.graph->tdst);
    EXPECT_FALSE(any_warning(o));
  }
  {
    // No reverse adjacency offset: nothing after the base sections is looked at.
    Bytes b = f.bytes;
    // With the reverse-block offset at 0, none of the four tables is looked for, and no warning
    // results.
    test_support::put_u64(b, test_support::header_pos::reverse_csr_offset, 0);
    const Opened o = files.open(b);
    ASSERT_TRUE(o.graph);
    EXPECT_FALSE(o.graph->tref || o.graph->tnam || o.graph->tdst || o.graph->tjxr);
    EXPECT_FALSE(any_warning(o));
  }
}

// ---------------------------------------------------------------------------------------------
// Reverse adjacency and main component

TEST(GraphComponents, LargestOutDegreeStartsTheSearch) {
  Files files;
  struct Case {
    std::string name;
    GraphSpec spec;
    std::vector<bool> members;
  };
  const std::vector<Case> cases = {
      // Node 1 has out-degree 2 and starts: forward reaches 4 nodes, backward 2.
      {"chain", nodes_spec(2, 4, {{0, 1}, {1, 0}, {1, 2}, {2, 3}}), {true, true, false, false}},
      // Out-degrees 3, 1, 3, 1 and a one-way link from {0, 1} to {2, 3}: the later node 2 starts.
      {"tie",
       nodes_spec(2, 4, {{0, 1}, {0, 1}, {0, 2}, {1, 0}, {2, 3}, {2, 3}, {2, 3}, {3, 2}}),
       {false, false, true, true}},
      {"single node", nodes_spec(2, 1, {}), {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Version 2 has no main-component block, so membership is computed at open.
    const Opened o = files.open(test_support::build_graph_file(c.spec).bytes);
    ASSERT_TRUE(o.graph);
    std::vector<bool> got;
    for (std::uint32_t v = 0; v < o.graph->node_count(); ++v) {
      got.push_back(o.graph->in_main_component(v));
    }
    // In the tie case, starting at node 0 would reach all four forward but only 0 and 1 backward,
    // giving {0, 1}; the expected {2, 3} shows node 2 started.
    EXPECT_EQ(got, c.members);
    // The test helper's own computation must agree with the same expected membership.
    EXPECT_EQ(c.members, test_support::compute_main_component(c.spec));
  }
}

TEST(GraphComponents, IncomingRowsAndRoutableNodes) {
  Files files;
  // Parallel edges 0 and 1 from node 0 to 1, edge 5 from node 3 to 1.
  GraphSpec spec = nodes_spec(5, 4, {{0, 1}, {0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 1}});
  // Node 3 takes node 0's OSM id 1000, so two sources of node 1 share an id.
  spec.nodes[3].osm_id = spec.nodes[0].osm_id;  // a shared id
  // Once with the mapped reverse block and once with rows built at open; both must give the same
  // answers.
  for (bool mapped : {true, false}) {
    SCOPED_TRACE(mapped);
    spec.write_rcsr = mapped;
    const Opened o = files.open(test_support::build_graph_file(spec).bytes);
    ASSERT_TRUE(o.graph);
    const MappedGraph& g = *o.graph;
    // Node 1's row lists edges 0 and 1 from node 0 and edge 5 from node 3, in edge order.
    EXPECT_EQ(pairs(incoming(g, 1)),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {0, 1}, {3, 5}}));
    // Nodes 0 and 3 both carry id 1000; edge 0, the first match in the row, is returned.
    EXPECT_EQ(g.incoming_edge_idx_from_source_osm(1, 1000), 0u);
    // Node 2, id 1002, has no edge into node 1.
    EXPECT_EQ(g.incoming_edge_idx_from_source_osm(1, 1002), std::nullopt);
    // Node 2's edge into node 0 is edge 3, after edges 0 and 1 from node 0 and edge 2 from node 1.
    EXPECT_EQ(g.incoming_edge_idx_from_source_osm(0, 1002), 3u);
  }
  // A node with outgoing but no incoming edges is never routable, even when marked a member.
  GraphSpec source_only = nodes_spec(5, 3, {{0, 1}, {1, 0}, {2, 0}});
  // All three marked members through the main-component block, node 2 included.
  source_only.main_component = std::vector<bool>{true, true, true};
  const Opened o = files.open(test_support::build_graph_file(source_only).bytes);
  ASSERT_TRUE(o.graph);
  EXPECT_TRUE(o.graph->in_main_component(2));
  // Node 2 has no incoming edge, so membership alone does not make it routable.
  EXPECT_FALSE(o.graph->is_routable_node(2));
  EXPECT_TRUE(o.graph->is_routable_node(0));
}

TEST(GraphComponents, MappedBitsLeastSignificantFirst) {
  Files files;
  // Nine nodes need two bitset bytes.
  GraphSpec spec = nodes_spec(5, 9, {{0, 1}, {1, 0}});
  // Written all false, so the bytes set below are the only members.
  spec.main_component = std::vector<bool>(9, false);
  GraphFile f = test_support::build_graph_file(spec);
  // Bit 0 is node 0 and bit 2 is node 2.
  f.bytes[*f.layout.mccm + 12] = 0b00000101;
  f.bytes[*f.layout.mccm + 13] = 0xFF;  // node 8, and bits past N that do not count
  const Opened o = files.open(f.bytes);
  ASSERT_TRUE(o.graph);
  std::vector<bool> got;
  for (std::uint32_t v = 0; v < 9; ++v) got.push_back(o.graph->in_main_component(v));
  EXPECT_EQ(got, (std::vector<bool>{true, false, true, false, false, false, false, false, true}));
  // 3 of 9 is 33.3%.
  EXPECT_TRUE(o.events.back().ends_with("— 3 nodes (33.3%)"));
}

// ---------------------------------------------------------------------------------------------
// Files whose contents lie: every access stays inside the mapping.

TEST(GraphHostile, LyingContentsAreHarmless) {
  using namespace test_support;
  Files files;
  // Version 5, so both blocks are mapped and valid, and the open does not walk the damaged
  // records.
  GraphFile f = build_graph_file(small_spec(5));
  const auto& l = f.layout;
  Bytes& b = f.bytes;
  put_u32(b, l.edges + 1 * l.edge_record_size, 999);              // edge 1 targets no node
  put_u32(b, l.nodes + 3 * l.node_record_size + 8, 4000000000u);  // first_edge far past E
  // Reverse entries start at rcsr + 16 + 20, after the 12-byte block header and six row offsets;
  // each entry is a source then an edge, so +12 is entry 1's edge.
  put_u32(b, *l.rcsr + 16 + 4 * 5 + 0, 77);                       // entry 0: no such source
  put_u32(b, *l.rcsr + 16 + 4 * 5 + 12, 88);                      // entry 1: no such edge
  put_u32(b, l.cell_offsets + 4, 1000);                           // cell end past N
  put_u32(b, l.cell_entries, 4242);                               // entry names no node
  const Opened o = files.open(b);
  ASSERT_TRUE(o.graph);  // both blocks valid: nothing walks the graph at open
  const MappedGraph& g = *o.graph;

  const EdgeView bad = g.edge(1);
  // A target past the node count reads as node 0.
  EXPECT_EQ(bad.target, 0u);
  EXPECT_EQ(bad.access_class, 7);
  // Node 3's first_edge of 4,000,000,000 is held to E = 5, which ends node 2's range at 5 and
  // leaves node 3 an empty range.
  EXPECT_EQ(g.out_edge_range(2), (std::pair<std::uint32_t, std::uint32_t>{3, 5}));
  EXPECT_EQ(g.out_edge_range(3), (std::pair<std::uint32_t, std::uint32_t>{5, 5}));
  for (std::uint32_t v = 0; v < g.node_count(); ++v) {
    // Entries naming no node or no edge are skipped, so every pair that comes out is in range.
    for (IncomingEdge in : g.incoming_edges(v)) {
      EXPECT_LT(in.source, g.node_count());
      EXPECT_LT(in.edge, g.edge_count());
    }
  }
  const auto all = [](std::uint32_t) { return true; };
  // A radius of 1e7 covers every node; each node reported must exist despite the bad cell offset
  // and entry.
  for (const auto& s : g.find_within(all, 48.002, 11.0, 1e7)) EXPECT_LT(s.node, g.node_count());
  EXPECT_EQ(g.find_within(all, 48.002, 11.0, 1e7).size(), 4u);  // node 0's entry was lost
  // The in-degree is the row's stored length: node 0's only entry names no node, yet counts.
  EXPECT_TRUE(incoming(g, 0).empty());
  // Node 0's row has length 1, so it counts as having an incoming edge though its one entry was
  // dropped.
  EXPECT_TRUE(g.is_routable_node(0));
}

TEST(GraphHostile, GridRowsBeyondThirtyTwoBits) {
  // A header of 2^31 + 1 rows (a file with 8 GB of cell offsets, say as a sparse hole): the home
  // cell of a far query saturates at row 2^31 - 1, whose northern neighbour has no 32-bit row and
  // must not wrap around to a negative one. The neighbours depend on the header alone.
  MappedGraph g;
  // A tiny cell size puts latitude 1.0 in a row far above 2^31, so the row saturates.
  g.header.cell_size_deg = 1e-30f;
  g.header.grid_rows = (std::uint32_t{1} << 31) + 1;
  g.header.grid_cols = 2;
  vr::graph::detail::CellQueue queue;
  const std::int32_t top = std::numeric_limits<std::int32_t>::max();
  // Neighbours of cell (2^31 - 1, 0) with a radius that admits any cell.
  g.push_neighbours(1.0, 0.0, 1e9, top, 0, queue);
  std::vector<std::pair<std::int32_t, std::int32_t>> cells;
  // Draining pops by the queue's own priority, so the cells are sorted afterwards for comparison.
  for (; !queue.empty(); queue.pop()) cells.emplace_back(queue.top().row, queue.top().col);
  std::sort(cells.begin(), cells.end());
  // Only the south and east neighbours: north has no 32-bit row, west would be column -1, and no
  // diagonal cell is pushed.
  EXPECT_EQ(cells, (std::vector<std::pair<std::int32_t, std::int32_t>>{{top - 1, 0}, {top, 1}}));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// The graph-writer text format, as the sample data uses it.

TEST(GraphWriterText, DescribesAFile) {
  // Nodes take indices in the order written, ids 11 to 14 as 0 to 3; a road line makes an edge
  // each way and an edge line one, six edges in all.
  const std::string text = R"(# a square of four junctions
version 7
cell_size 0.01
node 11 48.1000 11.5000
node 12 48.1010 11.5000
node 13 48.1010 11.5015
node 14 48.1000 11.5015   # corner
road 11 12 class=residential speed=30 country=DE
road 12 13 class=primary elev=500,510
edge 13 14 class=service length=7000.5
edge 14 11 toll=1 access=2 country=34 class=14
restrict_pair 11 12 13
restrict_triple 12 13 14
)";
  Files files;
  // An empty file only to get the path; write_graph_file then puts the graph there.
  const std::string path = files.write({}, "g.bin");
  test_support::write_graph_file(path, test_support::parse_graph_text(text));
  const Opened o = files.open_path(path);
  ASSERT_TRUE(o.graph);
  const MappedGraph& g = *o.graph;
  ASSERT_EQ(g.node_count(), 4u);
  ASSERT_EQ(g.edge_count(), 6u);
  // Index 2 is the third node written, id 13.
  EXPECT_EQ(g.node_osm_id(2), 13);
  // Node 1 (id 12) leaves to 11 and 13, in the order written.
  const auto [first, end] = g.out_edge_range(1);
  ASSERT_EQ(end - first, 2u);
  const EdgeView back = g.edge(first), up = g.edge(first + 1);
  // The reverse half of road 11 12 carries that road's class, speed and country.
  EXPECT_EQ(back.target, 0u);
  EXPECT_EQ(back.highway_type, "residential");
  EXPECT_EQ(back.speed_limit_kmh, 30);
  EXPECT_EQ(back.country_code, "DE");
  EXPECT_NEAR(back.distance_m, 111.2f, 0.5f);  // between the 32-bit positions
  EXPECT_EQ(up.target, 2u);
  EXPECT_TRUE(up.has_elevation);
  EXPECT_EQ(up.from_elevation_m, 500.0f);
  // Node 2 leaves first back to 12 along the road, then to 14 along the edge line with its
  // explicit length.
  EXPECT_EQ(g.edge(g.out_edge_range(2).first + 1).distance_m, 7000.5f);
  const EdgeView closing = g.edge(g.out_edge_range(3).first);
  EXPECT_TRUE(closing.is_toll);
  EXPECT_EQ(closing.access_class, 2);
  // country=34 decodes to XK and class=14 to no name, as in the edge field cases.
  EXPECT_EQ(closing.country_code, "XK");
  EXPECT_FALSE(closing.highway_type);
  // The pair names the file's edges 11->12 and 12->13.
  ASSERT_EQ(g.restriction_pairs.size(), 1u);
  // restrict_pair 11 12 13 names the edge 11 -> 12, node 0's first, then 12 -> 13.
  EXPECT_EQ(g.restriction_pairs[0].from_edge, g.out_edge_range(0).first);
  EXPECT_EQ(g.restriction_pairs[0].to_edge, first + 1);
  ASSERT_EQ(g.restriction_triples.size(), 1u);
  // restrict_triple keeps OSM ids, so the via is 13 itself.
  EXPECT_EQ(g.restriction_triples[0].via_osm_id, 13);

  // A node line with two numbers instead of three.
  EXPECT_THROW(test_support::parse_graph_text("node 1 2\n"), std::invalid_argument);
  // An edge to node 9, which was never declared.
  EXPECT_THROW(test_support::parse_graph_text("node 1 2 3\nedge 1 9\n"), std::invalid_argument);
  // An unknown key on a road line.
  EXPECT_THROW(test_support::parse_graph_text("node 1 2 3\nroad 1 1 colour=red\n"),
               std::invalid_argument);
}

}  // namespace
