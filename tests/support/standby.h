#pragma once
// A hot standby of the throwaway cluster (tests/support/pg_cluster.sh standby), for tests of how
// the commands read from a server that replays another's changes.

#include <cstdint>
#include <filesystem>

#include "support/pg_test_db.h"

namespace test_support {

class Standby {
 public:
  // Starts a standby of the cluster of `settings` and returns once it accepts connections. It
  // holds what the cluster held at that moment and follows its changes; a read that their replay
  // conflicts with is cancelled at once. Throws std::runtime_error with the script's output when
  // it cannot be started.
  explicit Standby(const PgTestSettings& settings);
  // Stops the standby and deletes its directory.
  ~Standby();
  Standby(const Standby&) = delete;
  Standby& operator=(const Standby&) = delete;

  std::uint16_t port() const { return port_; }

  // Returns once the standby has replayed everything the cluster had written when it was called.
  void catch_up() const;

 private:
  PgTestSettings settings_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
