#pragma once
// The kernel's protections of sticky directories open to all (/tmp): a link planted there by
// another user is not followed (fs.protected_symlinks), and another user's file or named pipe
// there is not opened for writing with O_CREAT (fs.protected_regular, fs.protected_fifos).

#include <sys/types.h>

#include <string>

namespace test_support {

// Switches the protections on while it lives (root only), and puts the values they had back when
// it goes, also when the test process dies first: a process of its own, outside the test's
// process tree, waits for that. The switch is for the whole machine: keep the object's life short.
class StickyProtectionsOn {
 public:
  StickyProtectionsOn();
  ~StickyProtectionsOn();
  StickyProtectionsOn(const StickyProtectionsOn&) = delete;
  StickyProtectionsOn& operator=(const StickyProtectionsOn&) = delete;

  // Empty when the protections are on, else why they are not.
  const std::string& why_not() const { return why_not_; }

 private:
  std::string why_not_;
  int release_ = -1;   // closed: the values go back
  int restored_ = -1;  // at its end: they went back
};

}  // namespace test_support
