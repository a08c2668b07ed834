// SPDX-License-Identifier: LGPL-2.1-or-later
// The tool run as a user without privileges ("nobody"), which a test
// needs where root would read what the test makes unreadable.
//
// The dropped user must reach the program, the libraries it loads and the
// files its environment names (sanitizer suppressions): a build under a
// directory that only root may enter (/root is 0700) offers none of them.
// What that user cannot reach is copied to a directory it can.
#pragma once

#include <memory>
#include <string>

#include "test-support.h"
#include "tool-support.h"

namespace tool {

// Whether "nobody" may access @path with @mode (as access () takes it).
bool nobody_may (const std::string &path, int mode);

class Unprivileged {
 public:
  Unprivileged ();
  Unprivileged (const Unprivileged &) = delete;
  Unprivileged &operator= (const Unprivileged &) = delete;

  // Why the tool cannot run as "nobody" here; empty when it can.
  const std::string &skip () const { return skip_; }
  // How to start it: program, environment and the dropping of privileges.
  Start start () const;

 private:
  void stage_program ();
  void stage_libraries ();
  void stage_suppressions ();
  std::string copy (const std::string &from, const std::string &name, int mode);

  test::TempDir stage_;
  std::string program_;
  std::vector<std::string> env_;
  std::string skip_;
};

}  // namespace tool
