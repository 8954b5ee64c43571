// Entry of the `pathorn` executable: logger, command line, one command, exit status.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mapping_fault.h"
#include "util/standard_streams.h"

namespace {

// Exit statuses: 0 success or requested help, 1 command error, 2 command line rejected or empty,
// 101 start-up failure.
constexpr int kFailure = 1;
constexpr int kStartupFailure = 101;

// Set when a write went to a pipe without a reader. Such a reader has seen all it wanted, so the
// run keeps its own status, as if the signal had ended it quietly.
volatile std::sig_atomic_t g_reader_gone = 0;

void note_reader_gone(int) { g_reader_gone = 1; }

// The run's status once standard output is flushed: a report that could not be written whole
// (a full disk, /dev/full) fails the run.
int finish(int status) {
  const auto failure = velorin_routing::util::standard_output_failure();
  if (!failure || g_reader_gone) return status;
  return velorin_routing::util::report_error(*failure, kFailure);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file or a connection: a closed standard output must not hand its
  // number to the database connection that would then receive the report.
  if (!velorin_routing::util::set_up_standard_streams()) return kStartupFailure;
  // A graph file cut short by another program while the run reads it ends the run as an error.
  velorin_routing::util::exit_on_mapping_faults();

  // A reader that closes the pipe early gets a failed write, not a dead process.
  struct sigaction on_pipe {};
  on_pipe.sa_handler = note_reader_gone;
  on_pipe.sa_flags = SA_RESTART;
  sigemptyset(&on_pipe.sa_mask);
  sigaction(SIGPIPE, &on_pipe, nullptr);

  if (!velorin_routing::log::install_from_env()) {
    velorin_routing::util::write_standard_error(
        "Unable to install global subscriber: a process-wide logger exists already\n");
    return kStartupFailure;
  }

  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = pathorn::cli::parse(args, pathorn::cli::colours_from_env());
  if (const auto* stop = std::get_if<pathorn::cli::Stop>(&parsed)) {
    if (stop->stream == pathorn::cli::Stream::Out) {
      velorin_routing::util::write_standard_output(stop->text);
    } else {
      velorin_routing::util::write_standard_error(stop->text);
    }
    return finish(stop->status);
  }

  // An exception other than an Error that escapes a command (out of memory, say) is still a
  // command failure.
  return finish(velorin_routing::util::exit_status_of("", [&] {
    pathorn::dispatch(std::move(std::get<pathorn::cli::Cli>(parsed)));
    return 0;
  }));
}
