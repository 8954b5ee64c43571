#pragma once
// Writing a file whole or not at all, opened as a shell's `>` would open it. The new contents go to
// a temporary file beside the target, which is synced and then renamed over the target: a reader
// that has the old file open or mapped keeps the old contents, and a write that fails (a full
// disk, a file size limit) leaves the target as it was, and so does a hang-up, Ctrl-C or `kill`
// (SIGHUP, SIGINT, SIGTERM) that comes before the rename: the temporary file is removed before the
// signal ends the process. One that comes once the rename has begun ends the process with the new
// file in place.
//
// Where nothing has the target's name, the new file takes it only while it is free: a file or a
// link that takes the name meanwhile is left alone and the write fails. Anything else that has the
// name is first opened for writing by the kernel (without truncating it), which applies the
// permissions and the protections of sticky directories (fs.protected_symlinks, _regular,
// _fifos): what it refuses is refused, before anything is written, renamed or removed.
//
// The new file takes the old one's place only where no one can tell it from the old file written
// anew: a regular file with one name, no mount point, whose owner, group, permissions and extended
// attributes (ACLs among them) the temporary file takes before any contents go in; until then it
// is readable by its creator alone. Any other regular file, and one whose directory takes no
// temporary file (or none with so long a name), is written in place: it keeps its inode, and with
// it every name, mount, owner, attribute and watch. The new contents are then made whole in
// memory, held to the file-size limit and their space reserved before the file is touched, so a
// failing writer, the limit or a full disk still leaves the previous contents, and a stop signal
// waits until they are written.
//
// The temporary file for a target NAME is .NAME.PID-N.tmp, locked by its writer until after the
// rename. One that a run killed outright (SIGKILL, a crash) left is removed by the next run on the
// same target, once its process is gone.
//
// A symbolic link is followed as the open follows it, and the file it names is replaced (or
// created, when the link dangles), as a write through the link would change it; the link stays. A
// file that the open made through a dangling link is removed again when the write fails. What is
// not a regular file (a device, a pipe) is written in place, and so is whatever a link kept by
// /proc leads to (/dev/fd/N): such a link names an open file, not a place in a directory.
//
// A target that is the open file of standard output or standard error (/dev/stdout,
// /proc/self/fd/1, or the name of the file the stream was redirected to) is written through that
// stream, after what the program wrote there before: a second description of the file would
// truncate what the stream wrote, and the stream's next write, at its own offset, would land
// over the new contents. One of standard input, output or error that the program was started
// without takes no document: "Bad file descriptor", as the closed descriptor would say.

#include <signal.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace velorin_routing::util {

// What a failure says above the system's message: when the file (or the temporary file beside
// it) cannot be created, and when it cannot be written. An empty message leaves the reason alone.
struct FileFailureMessages {
  std::string create;
  std::string write;
};

// "Cannot create {path}" (the file is new) and "Cannot write {path}" (it exists), the path as the
// caller gave it, cut when very long.
FileFailureMessages cannot_create_or_write(const std::filesystem::path& path);

// Calls `write` with a stream on the new contents; the file takes their place once `write`
// returns. An exception from `write` discards the new contents; when the stream had failed
// (its first failed write), the failure is reported instead.
void replace_file(const std::filesystem::path& path,
                  const std::function<void(std::ostream&)>& write,
                  const FileFailureMessages& messages);

void replace_file(const std::filesystem::path& path,
                  const std::function<void(std::ostream&)>& write);

void replace_file(const std::filesystem::path& path, std::span<const unsigned char> bytes);

// Writes the stream's contents to standard output, after everything written there so far
// (write_document_to_standard_output). When they did not all arrive, throws "Failed to write to
// standard output" with the system's reason, which the program's final check of standard output
// then leaves out; nothing is thrown when the reader of a pipe has gone, having seen all it wanted.
void write_to_standard_output(const std::function<void(std::ostream&)>& write);

// Whether an output file named on a command line is "-", which stands for standard output.
bool names_standard_output(std::string_view path);

// Whether the output file `output` named on a command line ("-": standard output) is the file
// that `other` names: an input file's path, or, with `other_is_output`, another output's name ("-"
// alike). Told by the file (device and inode, whatever the names and links that lead to it) where
// it exists, else by the directory that would hold it and the name in it.
bool names_one_file(std::string_view output, std::string_view other, bool other_is_output = false);

// An output file named on a command line: "-" is standard output (write_to_standard_output), any
// other name is replaced whole (replace_file).
void write_output_file(const std::string& path, const std::function<void(std::ostream&)>& write,
                       const FileFailureMessages& messages);

// The same for contents held whole in memory, failures reported as cannot_create_or_write says.
void write_output_file(const std::string& path, std::string_view contents);

// A stop signal sent to the process goes to any of its threads that does not block it. Threads
// started while this object lives start with the stop signals blocked and keep them so, leaving
// them to the thread that writes: its handler acts before its next step, so a stop that comes
// before the rename always keeps the previous file. Create one, in the thread that will write,
// around the start of every other thread (a reader's); that thread takes the signals again when
// the object goes, and acts then on one that came meanwhile.
class StopSignalsKeptFromNewThreads {
 public:
  StopSignalsKeptFromNewThreads();
  ~StopSignalsKeptFromNewThreads();
  StopSignalsKeptFromNewThreads(const StopSignalsKeptFromNewThreads&) = delete;
  StopSignalsKeptFromNewThreads& operator=(const StopSignalsKeptFromNewThreads&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace velorin_routing::util
