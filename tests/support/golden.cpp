/*
 * Compares a test's output with a stored golden file, or rewrites that file when
 * PATHORN_UPDATE_GOLDEN holds any non-empty value.
 */
#include "support/golden.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace test_support {

::testing::AssertionResult matches_golden(const std::filesystem::path& golden,
                                          const std::string& actual) {
  // An empty value counts as unset, so the comparison still runs; in update mode the check
  // succeeds whatever the file held.
  if (const char* update = std::getenv("PATHORN_UPDATE_GOLDEN"); update && *update) {
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << actual;
    return ::testing::AssertionSuccess() << "rewrote " << golden;
  }
  std::ifstream in(golden, std::ios::binary);
  if (!in) {
    return ::testing::AssertionFailure()
           << "missing golden file " << golden << " (PATHORN_UPDATE_GOLDEN=1 writes it)";
  }
  // The whole file is read in binary mode, so line endings take part in the byte-for-byte
  // comparison.
  const std::string expected((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (expected == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "differs from " << golden << "\n--- expected\n"
                                       << expected << "\n--- actual\n"
                                       << actual;
}

}  // namespace test_support
