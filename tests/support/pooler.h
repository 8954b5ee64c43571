#pragma once
// A PgBouncer in front of the throwaway cluster, for tests of what a command leaves on a pooled
// server connection and of how it reads through a pooler that refuses transactions.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/pg_test_db.h"

namespace test_support {

// The pooler program, when it is installed.
std::optional<std::filesystem::path> pooler_program();

// Whether a test of the pooler can run: without the program it skips the calling test (fails it
// where CI=true asks for everything) and returns false.
bool pooler_testable();

enum class PoolMode { Transaction, Statement };

class Pooler {
 public:
  // Starts the pooler on 127.0.0.1 at a free port, in front of the cluster of `settings`, for
  // every database of it and the test role alone, with one server connection per database and
  // role. As root it runs as the cluster's owner (it refuses to run as root). Returns once it
  // listens; throws std::runtime_error with its output when it cannot be started.
  Pooler(const PgTestSettings& settings, PoolMode mode);
  // Stops the pooler and waits for it. It also ends, killed by the system, when the thread that
  // started it ends in any other way.
  ~Pooler();
  Pooler(const Pooler&) = delete;
  Pooler& operator=(const Pooler&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  // Starts the program with the configuration file; true once it listens, false when it ended
  // before (its port taken meanwhile, for example).
  bool start();
  void stop();
  void read_output(int fd);

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;  // what the pooler has written so far
  bool output_ended_ = false;
};

}  // namespace test_support
