#pragma once
// Changing a file under a program that has it open or mapped, the ways other programs do.

#include <filesystem>
#include <span>

namespace test_support {

enum class FileChange {
  written_in_place,        // new contents of the same size over the old ones (`dd conv=notrunc`)
  written_keeping_mtime,   // the same, then the modification time set back (`touch -r`)
  grown_keeping_mtime,     // `bytes` (any size) written over the start, the file made one byte
                           // longer than before, then the modification time set back
  written_renamed_away,    // the file renamed to PATH.old, then written there in place
  written_link_repointed,  // PATH, a symbolic link, pointed at an identical copy of its file (made
                           // beside it as FILE.copy), then the file it named written in place
  access_time_set,         // read, or `touch -a`
  mode_changed,            // `chmod`
  hole_punched,            // the first page's blocks given back (`fallocate -p`): it reads zeros
  renamed_over,            // a new file renamed over the path, as the graph converter writes
  removed,                 // the path unlinked
};

// Makes the change; `bytes` are the new contents (the same size as the file when written in
// place) and are not used to punch a hole or remove the file. First waits until the file
// system's clock has passed the file's change time: file times may be coarser than the steps of a
// test, and a change within the same tick would leave them as they were.
void change_file(const std::filesystem::path& path, std::span<const unsigned char> bytes,
                 FileChange how);

}  // namespace test_support
