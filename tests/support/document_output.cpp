/*
 * Checks that pathorn sends its output document through standard output exactly where a file run
 * would have saved it. A run with `-o reference.json` sets the truth: its console report and the
 * file it wrote. Each later case changes only where `-o` points and how standard output is wired
 * (pipe, shell redirection, redirection shared with standard error). Its captured output must
 * equal that report, file name swapped, with the document spliced in.
 */
#include "support/document_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_support {

namespace {

// Resumes the search just past the inserted text, so a replacement that contains `from` is not
// scanned again.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::string> with_output(std::vector<std::string> args, const std::string& output) {
  args.insert(args.end(), {"-o", output});
  return args;
}

}  // namespace

void expect_document_through_standard_output(const std::vector<std::string>& args,
                                             const RunOptions& options) {
  const std::string reference = "reference.json";
  // The report of this run, with its file name swapped, is what every other case must reproduce.
  const ProcessResult truth = run_pathorn(with_output(args, reference), options);
  ASSERT_EQ(truth.status, 0) << truth.err;
  const std::string document = read_file(options.cwd / reference);
  ASSERT_FALSE(document.empty());
  // E.g. "Route saved to reference.json" becomes "Route saved to /dev/stdout".
  const auto report_for = [&](const std::string& output) {
    return replaced(truth.out, reference, output);
  };
  // Where the document goes into the report: where it was saved.
  const auto with_document = [&](const std::string& report, const std::string& output) {
    std::size_t at = report.find("\nRoute saved to " + output + "\n");
    if (at == std::string::npos) {
      // analyse logs the saving instead
      at = report.find(" INFO pathorn: Detailed results saved to " + output + "\n");
      // rfind finds the newline that ends the previous line, and one past it is the start of the
      // log line (one past npos is 0 when it is the first line). With neither marker, the document
      // goes at the end.
      at = at == std::string::npos ? report.size() : report.rfind('\n', at) + 1;
    }
    return report.substr(0, at) + document + report.substr(at);
  };

  struct Case {
    std::string output;
    std::string redirected_to;  // empty: standard output is a pipe
    bool error_too = false;     // standard error goes to the same file (2>&1)
  };
  const Case cases[] = {
      {"/dev/stdout", ""},    {"/dev/stdout", "out.txt"},       {"/proc/self/fd/1", "out.txt"},
      {"out.txt", "out.txt"}, {"/dev/stdout", "out.txt", true},
  };
  for (const Case& c : cases) {
    // E.g. "> out.txt 2>&1". The shell truncates out.txt, so the file read back holds only this
    // run's output.
    const std::string redirection = "> " + c.redirected_to + (c.error_too ? " 2>&1" : "");
    SCOPED_TRACE("-o " + c.output + (c.redirected_to.empty() ? " | ..." : " " + redirection));
    ProcessResult r;
    if (c.redirected_to.empty()) {
      r = run_pathorn(with_output(args, c.output), options);
    } else {
      r = run_redirected(PATHORN_BIN, with_output(args, c.output), redirection, options);
      r.out = read_file(options.cwd / c.redirected_to);
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(normalised_output(r.out),
              normalised_output(with_document(report_for(c.output), c.output)));
  }

  // "-": the document alone, ready for a pipe; the report goes to standard error.
  std::vector<std::string> dash = args;
  dash.push_back("--output=-");
  const ProcessResult r = run_pathorn(dash, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(normalised_output(r.out), normalised_output(document));
  EXPECT_EQ(normalised_output(r.err), normalised_output(report_for("-")));
  // `-` names standard output, never a file in the working directory.
  EXPECT_FALSE(std::filesystem::exists(options.cwd / "-"));

  RunOptions unread = options;
  unread.output_unread = true;
  const ProcessResult gone = run_pathorn(dash, unread);
  EXPECT_EQ(gone.status, 0) << gone.err;
}

}  // namespace test_support
