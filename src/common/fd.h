// SPDX-License-Identifier: LGPL-2.1-or-later
// A file descriptor owned by a scope.
#pragma once

#include <unistd.h>

namespace common {

// Owns a descriptor (none when negative) and closes it as its scope ends;
// it cannot be copied, so the descriptor is closed exactly once.
class Fd {
 public:
  explicit Fd (int fd) noexcept : fd_ (fd) {}
  Fd (const Fd &) = delete;
  Fd &operator= (const Fd &) = delete;
  ~Fd () { reset (); }

  int get () const noexcept { return fd_; }
  bool valid () const noexcept { return fd_ >= 0; }
  // The descriptor, or @fallback (AT_FDCWD, say) when there is none.
  int get_or (int fallback) const noexcept { return fd_ >= 0 ? fd_ : fallback; }
  void reset () noexcept {
    if (fd_ >= 0)
      close (fd_);
    fd_ = -1;
  }
  // Closes the descriptor held and owns @fd from now on.
  void adopt (int fd) noexcept {
    reset ();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace common
