#pragma once
// Log lines in captured standard output, for tests that check a module's events.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The events of `target` (exactly that target) in uncoloured log output, each as
// "LEVEL message" with the level unpadded ("INFO Loaded 3 ...").
std::vector<std::string> log_events(const std::string& out, std::string_view target);

// Runs `body` with standard output captured and returns what it wrote.
template <typename F>
std::string capture_stdout(F&& body) {
  testing::internal::CaptureStdout();
  try {
    body();
  } catch (...) {
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    throw;
  }
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace test_support
