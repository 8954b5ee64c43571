#pragma once
// A document that `-o` sends to standard output: through the stream itself, in order with the
// console report, never through a second description of the same file.

#include <string>
#include <vector>

#include "support/process.h"

namespace test_support {

// Runs `pathorn` with `args` (a whole command line without `-o`) in `options.cwd` several ways
// and checks each against a run with `-o reference.json`, whose report R and document D it takes
// as the truth (timings aside):
// - `-o /dev/stdout` with standard output a pipe and a regular file (also one that standard error
//   shares), `-o /proc/self/fd/1`, and `-o` naming the very file standard output was redirected
//   to: standard output holds R with D
//   whole where the document was saved (before "\nRoute saved to ...\n" or the log line of a
//   saved analysis, else at the end);
// - `--output=-`: standard output holds D alone and standard error R, line for line;
// - `--output=-` with a pipe whose reader has gone: status 0.
void expect_document_through_standard_output(const std::vector<std::string>& args,
                                             const RunOptions& options);

}  // namespace test_support
