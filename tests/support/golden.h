#pragma once
// Golden files: expected documents kept under tests/golden/. Running the tests with
// PATHORN_UPDATE_GOLDEN=1 rewrites them from the actual output (review the diff before committing).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace test_support {

// Success when `actual` equals the file's content byte for byte.
::testing::AssertionResult matches_golden(const std::filesystem::path& golden,
                                          const std::string& actual);

}  // namespace test_support
