// SPDX-License-Identifier: LGPL-2.1-or-later
// A file descriptor owned by a scope.
#pragma once

#include <unistd.h>

#include <utility>

namespace common {

// Owns a descriptor (none when negative) and closes it as its scope ends.
// Move-only: the descriptor is closed exactly once, by its last owner.
class Fd {
 public:
  Fd () = default;
  explicit Fd (int fd) noexcept : fd_ (fd) {}
  Fd (Fd &&other) noexcept : fd_ (std::exchange (other.fd_, -1)) {}
  Fd &operator= (Fd &&other) noexcept {
    if (this != &other) {
      reset ();
      fd_ = std::exchange (other.fd_, -1);
    }
    return *this;
  }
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

 private:
  int fd_ = -1;
};

}  // namespace common
