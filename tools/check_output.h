// SPDX-License-Identifier: LGPL-2.1-or-later
// Where `tarvel check` says what it found: as lines for people, or as one
// JSON document for scripts. The judging does not know which.
#pragma once

#include <tarvel.h>

#include <cstddef>
#include <memory>
#include <string>

#include "check.h"

namespace cli {

class CheckOutput {
 public:
  virtual ~CheckOutput () = default;
  // One problem in @file, breaking the rule @rule (its stable identifier);
  // @line is 0 for the file as a whole.
  virtual void diagnostic (const std::string &file, int line, int column, check::Severity severity,
                           const char *rule, const std::string &message) = 0;
  // A file's verdict, after its diagnostics.
  virtual void verdict (const std::string &file, const check::FileReport &report) = 0;
  // A service read from several files, before what is said about them.
  virtual void split_service (const TarvelItem *item) = 0;
  // The declaration of @what (@object's @interface) in @file, which the
  // one in @winner shadows.
  virtual void shadowed (const char *file, const char *object, const char *interface, const std::string &what,
                         const char *winner) = 0;
  // The end: @rejected of @files would be rejected, with @warnings, which
  // fail the check when @strict.
  virtual void end (std::size_t rejected, std::size_t files, std::size_t warnings, bool strict) = 0;
};

// Diagnostics on stderr as compilers write them, verdicts on stdout.
std::unique_ptr<CheckOutput> check_text ();
// One document on stdout.
std::unique_ptr<CheckOutput> check_json ();

}  // namespace cli
