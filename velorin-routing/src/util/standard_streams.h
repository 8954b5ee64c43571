#pragma once
// Standard input, output and error as every program of the project holds them: their descriptors
// 0, 1 and 2 stay taken for the whole run, and output that did not arrive fails the run.

#include <optional>
#include <string_view>

#include "util/error.h"

namespace velorin_routing::util {

// Holds each of the descriptors 0, 1 and 2 that the program was started without: /dev/null is
// opened on it as a path only. No file or socket opened later can then take its number (a report
// written to standard output must never reach a database connection or a file), while reading
// and writing it still fail with "Bad file descriptor" as on the closed descriptor, so a run
// whose output goes nowhere still learns it. Call it first in `main`. Returns false, after
// reporting why on standard error behind `prefix`, when a descriptor cannot be held; the program
// should then end without doing anything.
[[nodiscard]] bool hold_standard_descriptors(std::string_view prefix = "");

// Flushes standard output. Nothing when everything written to it so far arrived; else the error
// "Failed to write to standard output", with the system's reason when the last flush failed (a
// write that failed before leaves no reason behind).
std::optional<Error> standard_output_failure();

// The exit status of a program that is about to end with `status`: when standard output failed,
// the failure is reported on standard error behind `prefix`, and a success becomes 1.
int exit_status_after_output(int status, std::string_view prefix = "");

}  // namespace velorin_routing::util
