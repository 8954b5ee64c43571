#pragma once
// Standard input, output and error as every program of the project holds them: their descriptors
// 0, 1 and 2 stay taken for the whole run, and output that did not arrive fails the run.

#include <exception>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace velorin_routing::util {

// Holds each of the descriptors 0, 1 and 2 that the program was started without: a path-only
// descriptor of an unnamed file of its own (of /dev/null where none can be made) takes its number.
// No file or socket opened later can then take it (a report written to standard output must never
// reach a database connection or a file), while reading and writing it still fail with "Bad file
// descriptor" as on the closed descriptor, so a run whose output goes nowhere still learns it.
// Also ignores SIGPIPE and SIGXFSZ: a write to a pipe whose reader has gone fails with "Broken
// pipe", and one past the file-size limit with "File too large", instead of ending the process,
// and the program reports it and ends with its own status (exit_status_after_output). Call it first
// in `main`. Returns false, after reporting why on standard error behind `prefix`, when a
// descriptor cannot be held; the program should then end without doing anything.
[[nodiscard]] bool set_up_standard_streams(std::string_view prefix = "");

// Flushes standard output. Nothing when everything written to it so far arrived; else the error
// "Failed to write to standard output", with the system's reason of the last failed
// write_standard_output or flush_standard_output (other writes and flushes leave none behind).
std::optional<Error> standard_output_failure();

// The exit status of a program that is about to end with `status`: when standard output failed,
// the failure is reported on standard error behind `prefix`, and a success becomes 1. A reader
// that has gone (standard_output_reader_gone) has seen all it wanted: `status` stays, unreported.
int exit_status_after_output(int status, std::string_view prefix = "");

// Like standard_output_failure, for a caller that reports the failure itself: a failure returned
// here is not returned again, by either function.
std::optional<Error> take_standard_output_failure();

// Whether the last failed write to standard output went to a pipe that no one reads any more, or
// standard output is such a pipe now: a reader that closed it early has seen all it wanted.
bool standard_output_reader_gone() noexcept;

// Writes `text` to standard output's buffer or to standard error, as far as the stream takes it.
// Nothing is thrown: a standard error that is closed or full loses the text and the program keeps
// its status; a failed standard output shows in standard_output_failure.
void write_standard_output(std::string_view text) noexcept;
void write_standard_error(std::string_view text) noexcept;

// From now on the program's report, the text given to write_standard_output (log lines included),
// goes to standard error, leaving standard output to a document that the command line sent there;
// write_document_to_standard_output writes that.
void reports_to_standard_error() noexcept;

// Writes `text` to standard output's buffer, after everything written there so far, wherever the
// report goes; a failed write shows in standard_output_failure.
void write_document_to_standard_output(std::string_view text) noexcept;

// Flushes standard output; false when that failed (the reason is kept for
// standard_output_failure).
bool flush_standard_output() noexcept;

// Reports an error that ends the program: what standard output holds goes out first, then
// `prefix` and the error's report (error_report) on standard error. Returns `status`, whether or
// not the report could be written.
int report_error(const Error& error, int status = 1, std::string_view prefix = "") noexcept;

// The same for any exception: an Error with its chain, any other as an error of its message.
int report_error(const std::exception& error, int status = 1,
                 std::string_view prefix = "") noexcept;

// The exit status of a program whose `body` returns one: an exception escaping the body is
// reported behind `prefix` (report_error) and gives status 1.
template <typename Body>
int exit_status_of(std::string_view prefix, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    return report_error(e, 1, prefix);
  }
}

}  // namespace velorin_routing::util
