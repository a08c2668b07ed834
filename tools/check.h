// SPDX-License-Identifier: LGPL-2.1-or-later
// The description checker of `tarvel check`: the rules of the
// configuration-file format, applied with line and column positions.
#pragma once

#include <string>
#include <vector>

namespace check {

enum class Severity { warning, error };

struct Diagnostic {
  int line;  // 1-based; 0 when the diagnostic is about the file as a whole
  int column;
  Severity severity;
  std::string message;
};

enum class Outcome {
  accepted,    // the library reads the file (warnings may remain)
  rejected,    // the library rejects the file
  unreadable,  // the file is missing, a directory, or cannot be read
};

// Checks the description file at @path and appends its problems to @out,
// in the order of their positions within the file.
Outcome check_file (const char *path, std::vector<Diagnostic> &out);

// Checks an in-memory document as if it had been read from a file.
Outcome check_text (std::string text, std::vector<Diagnostic> &out);

}  // namespace check
