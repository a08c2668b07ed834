// SPDX-License-Identifier: LGPL-2.1-or-later
// The description checker of `tarvel check`. The verdict comes from the
// library's own file loader and parser, run once on the file; positions
// and warnings come from that same load.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace check {

enum class Severity { warning, error };

struct Diagnostic {
  int line;  // 1-based; 0 when the diagnostic is about the file as a whole
  int column;  // 1-based, in characters
  Severity severity;
  std::string message;
};

enum class Outcome {
  accepted,    // the library reads the file (warnings may remain)
  rejected,    // the library rejects the file
  unreadable,  // the file is missing, a directory, or cannot be read
};

// One interface that an accepted file declares, where it declares it.
struct Declaration {
  std::optional<std::string> object;  // absent names stay absent
  std::optional<std::string> interface;
  int line, column;
};

struct FileReport {
  Outcome outcome = Outcome::unreadable;
  std::vector<Diagnostic> diagnostics;  // in the order of their positions
  // For an accepted file: its service, its user and what it declares.
  std::string service;
  std::optional<std::string> user;
  int service_line = 0, service_column = 0;
  std::vector<Declaration> declarations;
};

// Checks the description file at @path.
FileReport check_file (const char *path);

}  // namespace check
