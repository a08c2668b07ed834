// SPDX-License-Identifier: LGPL-2.1-or-later
// What every verb of the tool shares: the exit codes, the parsing of its
// options and its usage errors, and the registry it reads.
#pragma once

#include <glib.h>
#include <tarvel.h>

#include <span>
#include <string>
#include <string_view>

namespace cli {

// Exit codes, the same for every verb (tarvel --help lists them).
constexpr int exit_ok = 0;
constexpr int exit_not_found = 1;
constexpr int exit_usage = 2;

// Parses the options of @verb, which takes @parameters, into @entries and
// leaves the arguments in @argc and @argv, without the "--" that ended the
// options. --help prints the verb's help and exits 0 (GOptionContext does
// that); a bad option is a usage error, said on stderr.
bool parse_verb (const char *verb, const char *parameters, const char *summary, const char *description,
                 const GOptionEntry *entries, int &argc, char **&argv);

// Says @message for @verb on stderr, with where to look; returns 2.
int usage_error (const char *verb, const std::string &message);

// The one value of an option that takes one, in @out: given twice, it is
// refused (false, @status set) rather than the last silently taken.
bool single (const char *verb, const char *option, char **values, const char *&out, int &status);

// What the verbs read without --dir: the library's own list, in its order.
std::string default_dirs_help ();

// Why @path cannot serve as a directory, as the system says it ("No such
// file or directory", "Permission denied", "Not a directory", ...), or an
// empty string when it is one. @missing tells that nothing stands at the
// path (yet), which the registry then watches for.
std::string not_a_directory (const char *path, bool &missing);

// The registry over @dirs, or over the default directories when there are
// none. With @must_exist, a --dir that is no directory (most likely a
// typing error) or cannot be reached is refused: NULL, and @status says
// so with what the system said; without, it is a warning, and only a
// missing one is said to be watched for its creation.
TarvelHandle *open_registry (const char *verb, char **dirs, bool must_exist, int &status);

// A snapshot sorted by service name, with its references.
GList *sorted_services (TarvelHandle *tarvel);
void free_services (GList *items);

// Calls @use (GList *services) -> int on the sorted snapshot of the
// registry over @dirs, then frees both; returns what @use returns, or the
// status of a refused directory.
template <typename Use>
int with_services (const char *verb, char **dirs, Use use) {
  int status;
  TarvelHandle *tarvel = open_registry (verb, dirs, true, status);
  if (!tarvel)
    return status;
  GList *items = sorted_services (tarvel);
  status = use (items);
  free_services (items);
  tarvel_free (tarvel, nullptr);
  return status;
}

// The nearest of @names to @word, for "did you mean": a few edits away
// (ASCII case and a swap of two neighbours count little), or, with
// @prefixes, a name that starts with @word. NULL when none is near.
const char *suggest (std::string_view word, std::span<const char *const> names, bool prefixes);

}  // namespace cli
