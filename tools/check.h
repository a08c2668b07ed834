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

// What a diagnostic tells of: its severity and the stable identifier of
// the rule it reports, which --json gives (tarvel(1) lists them). The
// errors of the format's own rules take their identifiers from the
// format's table (descriptions::format::rule_id ()).
struct Kind {
  Severity severity;
  const char *rule;
};

namespace rules {
// The file as a whole.
inline constexpr Kind unreadable{Severity::error, "unreadable"};
inline constexpr Kind directory{Severity::error, "directory"};
inline constexpr Kind not_conf_name{Severity::warning, "not-conf-name"};
// The loader's refusal: not well-formed XML at a place, or the file as a
// whole (too large, an encoding that cannot be read, ...).
inline constexpr Kind xml_malformed{Severity::error, "xml-malformed"};
inline constexpr Kind xml_refused{Severity::error, "xml-refused"};
// What the library reads otherwise than it looks.
inline constexpr Kind unknown_attribute{Severity::warning, "unknown-attribute"};
inline constexpr Kind attribute_twice{Severity::warning, "attribute-twice"};
inline constexpr Kind empty_name{Severity::warning, "empty-name"};
inline constexpr Kind interface_without_name{Severity::warning, "interface-without-name"};
inline constexpr Kind interface_twice{Severity::warning, "interface-twice"};
inline constexpr Kind missing_version{Severity::warning, "missing-version"};
inline constexpr Kind emits_not_boolean{Severity::warning, "emits-not-boolean"};
inline constexpr Kind content_in_interface{Severity::warning, "content-in-interface"};
inline constexpr Kind object_without_name{Severity::warning, "object-without-name"};
inline constexpr Kind object_twice{Severity::warning, "object-twice"};
inline constexpr Kind object_without_interfaces{Severity::warning, "object-without-interfaces"};
inline constexpr Kind second_objects{Severity::warning, "second-objects"};
// A service split over several files (--dir).
inline constexpr Kind user_ignored{Severity::warning, "user-ignored"};
inline constexpr Kind interface_shadowed{Severity::warning, "interface-shadowed"};
}  // namespace rules

struct Diagnostic {
  int line;  // 1-based; 0 when the diagnostic is about the file as a whole
  int column;  // 1-based, in characters
  Severity severity;
  const char *rule;  // a static string: the rule's stable identifier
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
