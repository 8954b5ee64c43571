#include "util/replace_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sticky_protections.h"
#include "support/system_call_pause.h"
#include "util/error.h"
#include "util/standard_streams.h"

namespace util = velorin_routing::util;
namespace fs = std::filesystem;

namespace {

// Ids of users and groups that need no entry in the user database: alice and bob share the group
// team; bob's own group is users.
constexpr uid_t kAlice = 4242;
constexpr uid_t kBob = 4343;
constexpr gid_t kTeam = 4444;
constexpr gid_t kUsers = 4545;

bool is_root() { return ::geteuid() == 0; }

struct stat stat_of(const fs::path& path) {
  struct stat s {};
  EXPECT_EQ(::lstat(path.c_str(), &s), 0) << path;
  return s;
}

// The extended attributes of `path` (ACLs among them), by name.
std::map<std::string, std::string> attributes_of(const fs::path& path) {
  std::map<std::string, std::string> attributes;
  std::string names(1 << 16, '\0');
  const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  for (ssize_t at = 0; at < n;) {
    const std::string name(names.c_str() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    std::string value(1 << 16, '\0');
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    attributes[name] = value;
  }
  return attributes;
}

// An ACL in the form the kernel keeps as system.posix_acl_access or system.posix_acl_default:
// entries of (tag, permissions, id), in tag order.
std::string acl(const std::vector<posix_acl_xattr_entry>& entries) {
  const posix_acl_xattr_header header{POSIX_ACL_XATTR_VERSION};
  std::string value(reinterpret_cast<const char*>(&header), sizeof header);
  for (const posix_acl_xattr_entry& entry : entries) {
    value.append(reinterpret_cast<const char*>(&entry), sizeof entry);
  }
  return value;
}

constexpr std::uint32_t kNoId = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);

// Replaces `out` by `text` in a child of the test; a failure is reported on standard error and
// ends the child with status 1.
void replace_or_report(const fs::path& out, const std::string& text) {
  try {
    util::replace_file(out, [&](std::ostream& o) { o << text; });
  } catch (const util::Error& e) {
    const std::string report = util::error_report(e);
    (void)!::write(STDERR_FILENO, report.data(), report.size());
    _exit(1);
  }
}

// The kinds of event an inotify watch on one file has seen. The kernel queues an event as the
// change happens, so every event of a change that has returned can be read.
class Watch {
 public:
  explicit Watch(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, file.c_str(), IN_ALL_EVENTS), 0) << std::strerror(errno);
  }
  ~Watch() { ::close(fd_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The events queued since the last call, as one mask.
  std::uint32_t events() {
    std::uint32_t seen = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return seen;
      for (ssize_t at = 0; at < n;) {
        inotify_event event{};
        std::memcpy(&event, buffer + at, sizeof event);
        seen |= event.mask;
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
  }

 private:
  int fd_;
};

// A file that more than its name makes what it is, or that the writer could not make anew as it
// is, takes the new contents in place: it keeps its inode, and with it every name, its owner,
// group and permissions and a watch on it, which sees each run change the file. Nothing is left
// beside it. Two runs, the second writing more than the first.
struct InPlaceCase {
  std::string what;
  std::string output;                                 // the file, in the scratch directory
  std::function<void(const fs::path& dir)> setup;     // once the file holds the old contents
  std::vector<std::string> names;                     // every name of the file
  std::function<bool()> enter = [] { return true; };  // makes the writing child who it is
};

void expect_written_in_place(const InPlaceCase& c) {
  SCOPED_TRACE(c.what);
  const test_support::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // other users reach into it
  const fs::path file = dir.write(c.output, "previous document\n");
  c.setup(dir.path());
  const struct stat before = stat_of(file);
  auto expected = test_support::directory_contents(dir.path());
  Watch watch(file);
  for (const std::string text : {"new\n", "a newer document, longer than the old one\n"}) {
    const test_support::ProcessResult r = test_support::run_in_child([&] {
      if (!c.enter()) _exit(3);
      replace_or_report(dir.path() / c.output, text);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& name : c.names) expected[name] = text;
    EXPECT_EQ(test_support::directory_contents(dir.path()), expected);
    const struct stat after = stat_of(file);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    const std::uint32_t seen = watch.events();
    EXPECT_TRUE((seen & IN_MODIFY) != 0 && (seen & IN_CLOSE_WRITE) != 0) << std::hex << seen;
    EXPECT_EQ(seen & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED), 0u) << std::hex << seen;
  }
  // A set-up may have closed a directory to writing: open again, for the removal.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_directory()) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
    }
  }
}

}  // namespace

// A symbolic link leads to the file it names, which is replaced, or created when the link dangles;
// the links stay as they are. A link that /proc keeps for an open file (/dev/fd/N) is no name in a
// directory: the file is written in place.
TEST(ReplaceFile, LinksLeadToTheFileTheyName) {
  struct Case {
    std::string output;   // in the scratch directory; "fd" for /dev/fd/N of an open old.txt
    std::string changed;  // the file that then holds the new contents
  };
  const Case cases[] = {
      {"old.txt", "old.txt"},    {"to-old", "old.txt"}, {"to-to-old", "old.txt"},
      {"to-new", "sub/new.txt"}, {"fd", "old.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const test_support::TempDir dir;
    const auto old = dir.write("old.txt", "previous\n");
    std::filesystem::create_directory(dir.path() / "sub");
    std::filesystem::create_symlink("old.txt", dir.path() / "to-old");
    std::filesystem::create_symlink("to-old", dir.path() / "to-to-old");
    std::filesystem::create_symlink("sub/new.txt", dir.path() / "to-new");
    const int fd = ::open(old.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(fd, &before), 0);
    auto expected = test_support::directory_contents(dir.path());
    expected[c.changed] = "new\n";

    util::replace_file(c.output == "fd" ? std::filesystem::path(fmt::format("/dev/fd/{}", fd))
                                        : dir.path() / c.output,
                       [](std::ostream& out) { out << "new\n"; });
    EXPECT_EQ(test_support::directory_contents(dir.path()), expected);
    struct stat after {};
    ASSERT_EQ(::stat(old.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, c.changed != "old.txt" || c.output == "fd");
    ::close(fd);
  }
}

// A target that is standard output's or standard error's own file, by any name, is written
// through that stream after what the program wrote there before, never over it: standard output
// a pipe or a regular file (whose name then leads to it as well).
TEST(ReplaceFile, StandardStreamsOwnFileIsWrittenThroughTheStream) {
  struct Case {
    std::string target;  // "file": the name of the file standard output was sent to
    bool output_to_file;
    bool through_error;  // the target is standard error's
  };
  const Case cases[] = {
      {"/dev/stdout", false, false}, {"/proc/self/fd/1", false, false},
      {"/dev/stdout", true, false},  {"file", true, false},
      {"/dev/stderr", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.output_to_file ? ", output to a file" : ""));
    const test_support::TempDir dir;
    const auto file = dir.write("out.txt", "previous contents, longer than the new ones\n");
    const test_support::ProcessResult r = test_support::run_in_child([&] {
      if (c.output_to_file) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) _exit(3);
      }
      util::write_standard_output("report\n");
      util::write_standard_error("error before\n");
      util::replace_file(c.target == "file" ? file : std::filesystem::path(c.target),
                         [](std::ostream& out) { out << "document\n"; });
      util::write_standard_output("saved\n");
    });
    EXPECT_EQ(r.status, 0);
    const std::string out = c.output_to_file ? test_support::read_file(file) : r.out;
    EXPECT_EQ(out, c.through_error ? "report\nsaved\n" : "report\ndocument\nsaved\n");
    EXPECT_EQ(r.err, c.through_error ? "error before\ndocument\n" : "error before\n");
  }
}

// A file its owner made read-only is refused, as a write in place would refuse it, although the
// directory would take its replacement. Run as `nobody` when the test runs as root.
TEST(ReplaceFile, ReadOnlyFileIsRefusedAndKept) {
  const test_support::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const auto out = dir.write("out.txt", "previous\n");
  ::chmod(out.c_str(), 0444);
  const auto expected = test_support::directory_contents(dir.path());
  const test_support::ProcessResult r = test_support::run_in_child([&] {
    if (!test_support::drop_root_privileges()) _exit(3);
    try {
      util::replace_file(out, [](std::ostream& o) { o << "new\n"; });
    } catch (const util::Error& e) {
      const std::string report = util::error_report(e);
      (void)!::write(2, report.data(), report.size());
      _exit(1);
    }
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Cannot write " + out.string() + "\n\nCaused by:\n    Permission denied\n");
  EXPECT_EQ(test_support::directory_contents(dir.path()), expected);
}

// A stop signal that comes while the new contents are written removes the temporary file and
// ends the process as the signal would have; the previous file stays. A signal the process
// ignores changes nothing.
TEST(ReplaceFile, StopSignalWhileWritingKeepsThePreviousFile) {
  struct Case {
    int signal;
    bool ignored;
  };
  const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGTERM, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}", ::strsignal(c.signal), c.ignored ? ", ignored" : ""));
    const test_support::TempDir dir;
    const auto out = dir.write("out.txt", "previous\n");
    auto expected = test_support::directory_contents(dir.path());
    if (c.ignored) expected["out.txt"] = "new\n";
    const test_support::ProcessResult r = test_support::run_in_child([&] {
      if (c.ignored) ::signal(c.signal, SIG_IGN);
      util::replace_file(out, [&](std::ostream& o) {
        o << "new\n" << std::flush;
        ::kill(::getpid(), c.signal);
      });
    });
    EXPECT_EQ(r.status, c.ignored ? 0 : 128 + c.signal);
    EXPECT_EQ(test_support::directory_contents(dir.path()), expected);
  }
}

TEST(ReplaceFile, FileWithMoreThanItsNameIsWrittenInPlace) {
  // Too long for the temporary file's name beside it (".{name}.{pid}-{n}.tmp"), not for the file's.
  const std::string long_name = std::string(250, 'd') + ".json";
  const InPlaceCase cases[] = {
      {"a second hard link",
       "doc.json",
       [](const fs::path& dir) { fs::create_hard_link(dir / "doc.json", dir / "doc2.json"); },
       {"doc.json", "doc2.json"}},
      {"a name too long for a temporary file", long_name, [](const fs::path&) {}, {long_name}},
      // Needs no root: run as root, the directory and the file are alice's, who writes.
      {"a file in the writer's own directory that it made read-only",
       "mine/doc.json",
       [](const fs::path& dir) {
         if (is_root()) {
           ASSERT_EQ(::chown((dir / "mine").c_str(), kAlice, kTeam), 0);
           ASSERT_EQ(::chown((dir / "mine/doc.json").c_str(), kAlice, kTeam), 0);
         }
         ASSERT_EQ(::chmod((dir / "mine").c_str(), 0555), 0);
       },
       {"mine/doc.json"},
       [] { return !is_root() || test_support::become_user(kAlice, kTeam); }},
  };
  for (const InPlaceCase& c : cases) expect_written_in_place(c);

  // A new file of such a name is created as it is; a writer that fails, or a write that the
  // file-size limit stops, leaves none.
  const test_support::TempDir dir;
  util::replace_file(dir.path() / long_name, [](std::ostream& o) { o << "new\n"; });
  // Other names of the same length.
  const std::string failing = std::string(250, 'e') + ".json";
  const std::string limited_name = std::string(250, 'f') + ".json";
  EXPECT_THROW(util::replace_file(dir.path() / failing,
                                  [](std::ostream&) { throw util::Error("no document"); }),
               util::Error);
  const fs::path limited = dir.path() / limited_name;
  const test_support::ProcessResult r = test_support::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit four_bytes{4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &four_bytes) != 0) _exit(3);
    replace_or_report(limited, "longer than four bytes\n");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Cannot write " + limited.string() + "\n\nCaused by:\n    File too large\n");
  EXPECT_EQ(test_support::directory_contents(dir.path()),
            (std::map<std::string, std::string>{{long_name, "new\n"}}));
}

// Another user's file that the writer may write but not give away, and a writable file in a
// directory that takes no new file from the writer.
TEST(ReplaceFile, FileTheWriterCannotMakeAnewIsWrittenInPlace) {
  if (!is_root()) GTEST_SKIP() << "needs root to give the files to other users";
  const InPlaceCase cases[] = {
      {"alice's file in the team's directory, written by bob",
       "team/doc.json",
       [](const fs::path& dir) {
         ASSERT_EQ(::chown((dir / "team").c_str(), 0, kTeam), 0);
         ASSERT_EQ(::chmod((dir / "team").c_str(), 0775), 0);
         ASSERT_EQ(::chown((dir / "team/doc.json").c_str(), kAlice, kTeam), 0);
         ASSERT_EQ(::chmod((dir / "team/doc.json").c_str(), 0660), 0);
       },
       {"team/doc.json"},
       [] { return test_support::become_user(kBob, kUsers, {kTeam}); }},
      {"bob's file in root's directory",
       "locked/doc.json",
       [](const fs::path& dir) {
         ASSERT_EQ(::chown((dir / "locked/doc.json").c_str(), kBob, kUsers), 0);
       },
       {"locked/doc.json"},
       [] { return test_support::become_user(kBob, kUsers); }},
  };
  for (const InPlaceCase& c : cases) expect_written_in_place(c);
}

// A file bind-mounted over the target (as a container's volume is) takes the new contents in
// place, and the mount stays. A full file system keeps the previous contents: the space is
// reserved before the file is touched. Mounted in a mount namespace of the writing child's own.
TEST(ReplaceFile, BindMountedFileIsWrittenInPlace) {
  if (!is_root()) GTEST_SKIP() << "needs root to mount";
  struct Case {
    std::string what;
    bool full;
    std::string text;
    std::string kept;                        // what the mounted file then holds
    std::string err;                         // after "Error: Cannot write {target}"
    std::string source = "volume/doc.json";  // the file mounted, in the scratch directory
  };
  // More than the full file system has room for, the previous contents' page aside.
  const std::string big(8192, 'x');
  const Case cases[] = {
      {"room on the file system", false, "new document\n", "new document\n", ""},
      {"the file system full", true, big, "previous document\n",
       "\n\nCaused by:\n    No space left on device\n"},
      // Told from a plain file by its mount alone.
      {"a file of the target's own file system", false, "new document\n", "new document\n", "",
       "source.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test_support::TempDir dir;
    const fs::path target = dir.write("doc.json", "other document\n");
    const fs::path volume = dir.path() / "volume";
    fs::create_directory(volume);
    const test_support::ProcessResult r = test_support::run_in_child([&] {
      // The mounts go with the child; none reaches the rest of the system.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=64k") != 0) {
        _exit(77);
      }
      const fs::path mounted = dir.write(c.source, "previous document\n");
      if (::mount(mounted.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(77);
      if (c.full) {
        const int filler =
            ::open((volume / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        while (::write(filler, big.data(), 4096) > 0) {
        }
        if (errno != ENOSPC) _exit(4);
      }
      try {
        util::replace_file(target, [&](std::ostream& o) { o << c.text; });
      } catch (const util::Error& e) {
        std::fputs(util::error_report(e).c_str(), stderr);
      }
      std::fputs(test_support::read_file(target).c_str(), stdout);
      std::fflush(stderr);
      if (test_support::read_file(mounted) != test_support::read_file(target)) _exit(5);
    });
    if (r.status == 77) GTEST_SKIP() << "mounting is not permitted here";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.kept);
    EXPECT_EQ(r.err, c.err.empty() ? "" : "Error: Cannot write " + target.string() + c.err);
    EXPECT_EQ(test_support::read_file(target), "other document\n");  // under the mount
  }
}

// A file that can be made anew unnoticed is replaced by a new file (the inode changes) that has
// its owner, group, permissions and extended attributes, ACLs included, from the start: a
// temporary file never shows the contents to more users than the file does. Under umask 0, which
// would leave a new file open to all.
TEST(ReplaceFile, ReplacementHasTheFilesOwnerPermissionsAndAttributes) {
  const std::string named_user = acl({{ACL_USER_OBJ, ACL_READ | ACL_WRITE, kNoId},
                                      {ACL_USER, ACL_READ | ACL_WRITE, kAlice},
                                      {ACL_GROUP_OBJ, ACL_READ, kNoId},
                                      {ACL_MASK, ACL_READ | ACL_WRITE, kNoId},
                                      {ACL_OTHER, 0, kNoId}});
  const std::string inherited = acl({{ACL_USER_OBJ, ACL_READ | ACL_WRITE, kNoId},
                                     {ACL_USER, ACL_READ | ACL_WRITE, kBob},
                                     {ACL_GROUP_OBJ, ACL_READ | ACL_WRITE, kNoId},
                                     {ACL_MASK, ACL_READ | ACL_WRITE, kNoId},
                                     {ACL_OTHER, ACL_READ | ACL_WRITE, kNoId}});
  struct Case {
    std::string what;
    bool needs_root;
    std::function<int(const fs::path& dir, const fs::path& file)> setup;  // 0 or errno
  };
  const Case cases[] = {
      {"readable by its owner alone", false,
       [](const fs::path&, const fs::path& file) { return ::chmod(file.c_str(), 0600); }},
      {"alice's, replaced by root", true,
       [](const fs::path&, const fs::path& file) {
         return ::chown(file.c_str(), kAlice, kTeam) == 0 ? ::chmod(file.c_str(), 0640) : errno;
       }},
      {"an access ACL naming another user", false,
       [&](const fs::path&, const fs::path& file) {
         return ::setxattr(file.c_str(), "system.posix_acl_access", named_user.data(),
                           named_user.size(), 0) == 0
                    ? 0
                    : errno;
       }},
      {"extended attributes", false,
       [](const fs::path&, const fs::path& file) {
         return ::setxattr(file.c_str(), "user.origin", "survey", 6, 0) == 0 &&
                        ::setxattr(file.c_str(), "user.empty", "", 0, 0) == 0
                    ? 0
                    : errno;
       }},
      {"none of the ACL its directory gives new files", false,
       [&](const fs::path& dir, const fs::path&) {
         return ::setxattr(dir.c_str(), "system.posix_acl_default", inherited.data(),
                           inherited.size(), 0) == 0
                    ? 0
                    : errno;
       }},
  };
  std::vector<std::string> not_run;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !is_root()) {
      not_run.push_back(c.what + " (needs root)");
      continue;
    }
    const test_support::TempDir dir;
    const fs::path file = dir.write("doc.json", "previous document\n");
    if (const int err = c.setup(dir.path(), file); err != 0) {
      not_run.push_back(c.what + " (" + std::strerror(err) + ")");
      continue;
    }
    const struct stat before = stat_of(file);
    const auto attributes = attributes_of(file);
    auto expected = test_support::directory_contents(dir.path());
    expected["doc.json"] = "new\n";
    // What the temporary file is while the contents go in: owner, group and permissions.
    const auto shown = [](const struct stat& s) {
      return fmt::format("{}:{} {:o}\n", s.st_uid, s.st_gid, s.st_mode);
    };
    const test_support::ProcessResult r = test_support::run_in_child([&] {
      ::umask(0);
      util::replace_file(file, [&](std::ostream& o) {
        for (const auto& entry : fs::directory_iterator(dir.path())) {
          if (entry.path().filename().string().starts_with(".doc.json.")) {
            std::fputs(shown(stat_of(entry.path())).c_str(), stdout);
          }
        }
        o << "new\n";
      });
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown(before));
    EXPECT_EQ(test_support::directory_contents(dir.path()), expected);
    const struct stat after = stat_of(file);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(shown(after), shown(before));
    EXPECT_EQ(attributes_of(file), attributes);
  }
  if (!not_run.empty()) {
    std::string list;
    for (const std::string& what : not_run) list += (list.empty() ? "" : ", ") + what;
    GTEST_SKIP() << "not run: " << list;
  }
}

// A run killed while writing (SIGKILL, which no handler sees) leaves its temporary file; the next
// run on the same file removes it. Anything else stays: another target's, another user's, a live
// process's, one a process still holds locked, names of another form, what is no regular file.
TEST(ReplaceFile, TemporaryFileOfAKilledRunIsRemovedByTheNext) {
  const test_support::TempDir dir;
  const fs::path out = dir.write("doc.json", "previous document\n");
  const test_support::ProcessResult killed = test_support::run_in_child([&] {
    util::replace_file(out, [](std::ostream& o) {
      o << "partial" << std::flush;
      ::kill(::getpid(), SIGKILL);
    });
  });
  ASSERT_EQ(killed.status, 128 + SIGKILL);
  auto left = test_support::directory_contents(dir.path());
  left.erase("doc.json");
  ASSERT_EQ(left.size(), 1u);
  const std::string leftover = left.begin()->first;
  ASSERT_TRUE(leftover.starts_with(".doc.json.") && leftover.ends_with(".tmp")) << leftover;
  // The process's id, before the number of the temporary file.
  const std::string dead = leftover.substr(10, leftover.find('-') - 10);

  const auto plant = [&](const std::string& name) { return dir.write(name, "planted\n"); };
  for (const std::string& name :
       {".other.json." + dead + "-0.tmp", ".doc.json." + dead + "-0.tmp.part",
        ".doc.json." + dead + ".tmp", "doc.json." + dead + "-0.tmp",
        fmt::format(".doc.json.{}-1000.tmp", ::getpid())}) {
    plant(name);
  }
  const fs::path locked = plant(".doc.json." + dead + "-1001.tmp");
  const int lock = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  fs::create_symlink("doc.json", dir.path() / (".doc.json." + dead + "-1002.tmp"));
  fs::create_directory(dir.path() / (".doc.json." + dead + "-1003.tmp"));
  if (is_root()) {
    ASSERT_EQ(::chown(plant(".doc.json." + dead + "-1004.tmp").c_str(), kBob, kUsers), 0);
  }
  auto expected = test_support::directory_contents(dir.path());
  expected.erase(leftover);
  expected["doc.json"] = "new\n";

  util::replace_file(out, [](std::ostream& o) { o << "new\n"; });
  EXPECT_EQ(test_support::directory_contents(dir.path()), expected);
  ::close(lock);
}

namespace {

// What a write of "x\n" to `dir`/shared/out by one user came to: whether it was done, what the
// scratch directory then holds, and what a reader of a named pipe there got.
struct Outcome {
  bool done = false;
  std::map<std::string, std::string> files;
  std::string piped;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << (o.done ? "done" : "refused") << ", piped \"" << o.piped << "\"";
  for (const auto& [name, contents] : o.files) out << "; " << name << ": " << contents;
  return out;
}

}  // namespace

// Another user's link, file or named pipe in a sticky directory open to all (as /tmp is) is
// written, or refused, as a shell's `>` on the same path by the same user: with the kernel's
// protections on, a link planted there is not followed, and another user's file or pipe there is
// not opened for writing. Root as the writer too: the protections bind root.
TEST(ReplaceFile, StickyDirectoryEntriesAreOpenedAsTheShellOpensThem) {
  if (!is_root()) GTEST_SKIP() << "needs root to give the entries to other users";
  const auto link = [](std::string to, uid_t owner) {
    return [=](const fs::path& shared) {
      fs::create_symlink(to, shared / "out");
      ASSERT_EQ(::lchown((shared / "out").c_str(), owner, owner), 0);
    };
  };
  const auto bobs = [](bool pipe) {
    return [=](const fs::path& shared) {
      const fs::path out = shared / "out";
      if (pipe) {
        ASSERT_EQ(::mkfifo(out.c_str(), 0666), 0);
      } else {
        std::ofstream(out) << "bob's file\n";
      }
      ASSERT_EQ(::chown(out.c_str(), kBob, kUsers), 0);
      ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
    };
  };
  struct Case {
    std::string what;
    uid_t writer;  // 0: root
    std::function<void(const fs::path& shared)> setup;
  };
  const Case cases[] = {
      {"bob's link to alice's file, written by alice", kAlice, link("../home/rc", kBob)},
      {"bob's link to root's file, written by root", 0, link("../secret", kBob)},
      {"bob's link to a new file of alice's, written by alice", kAlice, link("../home/new", kBob)},
      {"alice's own link to her file, written by alice", kAlice, link("../home/rc", kAlice)},
      {"bob's file open to all, written by root", 0, bobs(false)},
      {"bob's file open to all, written by alice", kAlice, bobs(false)},
      {"bob's named pipe open to all, written by alice", kAlice, bobs(true)},
  };
  const test_support::StickyProtectionsOn protections;
  if (!protections.why_not().empty()) GTEST_SKIP() << protections.why_not();

  // Sets the case up in a scratch directory of its own and lets `writer`, run as the case's user,
  // write `dir`/shared/out.
  const auto outcome = [](const Case& c, const std::function<void(const fs::path&)>& writer) {
    const test_support::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path home = dir.path() / "home";
    fs::create_directory(home);
    std::ofstream(home / "rc") << "alice's file\n";
    EXPECT_EQ(::chown(home.c_str(), kAlice, kTeam), 0);
    EXPECT_EQ(::chown((home / "rc").c_str(), kAlice, kTeam), 0);
    const fs::path secret = dir.write("secret", "root's file\n");
    ::chmod(secret.c_str(), 0600);
    const fs::path shared = dir.path() / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    c.setup(shared);
    // A reader is there before the run: a pipe opened for writing never waits for one.
    const int reader = fs::is_fifo(fs::symlink_status(shared / "out"))
                           ? ::open((shared / "out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                           : -1;
    const test_support::ProcessResult r = test_support::run_in_child([&] {
      if (c.writer != 0 && !test_support::become_user(c.writer, kTeam)) _exit(3);
      writer(shared / "out");
    });
    Outcome o;
    o.done = r.status == 0;
    o.files = test_support::directory_contents(dir.path());
    char piped[64];
    const ssize_t n = reader >= 0 ? ::read(reader, piped, sizeof piped) : 0;
    if (n > 0) o.piped.assign(piped, static_cast<std::size_t>(n));
    if (reader >= 0) ::close(reader);
    return o;
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome shell = outcome(c, [](const fs::path& out) {
      ::execl("/bin/sh", "sh", "-c", "echo x > \"$0\"", out.c_str(), nullptr);
      _exit(127);
    });
    const Outcome ours = outcome(c, [](const fs::path& out) { replace_or_report(out, "x\n"); });
    EXPECT_EQ(ours, shell);
    refused += shell.done ? 0 : 1;
  }
  EXPECT_GT(refused, 0) << "the protections refused nothing";
}

namespace {

// What a run that takes `file` for a temporary file that a killed run left does (its sweep, in a
// PID namespace where the writer's PID names no process): removes it when it can lock it, and only
// while the name still leads to the file it locked.
void sweep_as_a_leftover(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened {};
  struct stat named {};
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
      ::lstat(file.c_str(), &named) == 0 && opened.st_ino == named.st_ino) {
    ::unlink(file.c_str());
  }
  if (fd >= 0) ::close(fd);
}

// The file a system call is about: the descriptor of flock, the old name of a rename or link.
fs::path file_of(const test_support::SystemCall& call) {
  const auto text = [](std::uint64_t pointer) { return reinterpret_cast<const char*>(pointer); };
  switch (call.number) {
    case SYS_flock: {
      std::error_code error;
      return fs::read_symlink(fmt::format("/proc/self/fd/{}", call.args[0]), error);
    }
    case SYS_rename:
    case SYS_link:
      return text(call.args[0]);
    default:  // renameat, renameat2, linkat
      return text(call.args[1]);
  }
}

}  // namespace

// A sweep for killed runs' temporary files by a run in another PID namespace sharing the
// directory, which cannot tell the writer's PID from a gone one, meets the writer's temporary file
// as soon as it exists and again before its rename: it is locked, or the writer makes another, and
// the document arrives whole, for a file replaced and a new one.
TEST(ReplaceFile, LiveTemporaryFileIsNeverSweptAway) {
  struct Case {
    std::string what;
    std::vector<long> calls;  // the writer stops at the first of these on its temporary file
    bool new_file;
  };
  const std::vector<long> renames = {SYS_rename, SYS_renameat, SYS_renameat2, SYS_link, SYS_linkat};
  const Case cases[] = {
      {"created, not yet locked", {SYS_flock}, false},
      {"created, not yet locked, for a new file", {SYS_flock}, true},
      {"written, about to be renamed", renames, false},
      {"written, about to be renamed, for a new file", renames, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test_support::TempDir dir;
    const fs::path out = dir.path() / "doc.json";
    if (!c.new_file) dir.write("doc.json", "previous document\n");
    const test_support::ProcessResult r = test_support::run_in_child([&] {
      std::atomic<bool> met{false};
      const bool paused =
          test_support::pause_at_system_calls(c.calls, [&](const test_support::SystemCall& call) {
            const fs::path file = file_of(call);
            if (met || !file.filename().string().starts_with(".doc.json.")) return;
            met = true;
            sweep_as_a_leftover(dir.path() / file.filename());
          });
      if (!paused) _exit(77);
      replace_or_report(out, "new\n");
      if (!met) _exit(4);
    });
    if (r.status == 77) GTEST_SKIP() << "this kernel stops no system calls for a test";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test_support::directory_contents(dir.path()),
              (std::map<std::string, std::string>{{"doc.json", "new\n"}}));
  }
}

// Two runs writing one hard-linked document in place take turns: while another holds the file's
// lock, a run waits for it (a blocked lock request in /proc/locks) and leaves the file as the
// other wrote it; then its own document arrives whole, under both names.
TEST(ReplaceFile, RunsWritingInPlaceTakeTurns) {
  const test_support::TempDir dir;
  const fs::path out = dir.write("doc.json", "previous document\n");
  fs::create_hard_link(out, dir.path() / "doc2.json");
  const int other = ::open(out.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  const std::string others = "the other run's document, the longer one\n";
  ASSERT_EQ(::pwrite(other, others.data(), others.size(), 0), static_cast<ssize_t>(others.size()));
  std::fflush(nullptr);
  const pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    replace_or_report(out, "new\n");
    _exit(0);
  }
  // The run's request, blocked behind ours: "N: -> FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE ...".
  const std::string waiting = fmt::format(" {} ", run);
  const std::string inode = fmt::format(":{} ", stat_of(out).st_ino);
  bool waited = false;
  int status = 0;
  while (!waited) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      waited = waited ||
               (line.find("-> FLOCK") != std::string::npos &&
                line.find(waiting) != std::string::npos && line.find(inode) != std::string::npos);
    }
    if (!waited && ::waitpid(run, &status, WNOHANG) == run) break;  // it never waited
    const timespec a_moment{0, 1000000};
    if (!waited) ::nanosleep(&a_moment, nullptr);
  }
  EXPECT_TRUE(waited) << "the run wrote while another held the lock";
  EXPECT_EQ(test_support::read_file(out), others);
  ASSERT_EQ(::flock(other, LOCK_UN), 0);
  ::close(other);
  if (waited) {
    ASSERT_EQ(::waitpid(run, &status, 0), run);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(test_support::directory_contents(dir.path()),
            (std::map<std::string, std::string>{{"doc.json", "new\n"}, {"doc2.json", "new\n"}}));
}
