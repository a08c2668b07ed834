// SPDX-License-Identifier: LGPL-2.1-or-later
// `tarvel check`: each file judged as the library judges it (check.cpp),
// and with --dir the set as the registry reads it.
#include <glib.h>
#include <tarvel.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "check_output.h"
#include "command.h"
#include "output.h"
#include "registry/dirs.h"

namespace cli {

using output::quoted;
using output::shown_path;

namespace {

// The declaration of @interface of @object that @item holds, or NULL.
const TarvelInterface *held (const TarvelItem *item, const char *object, const char *interface) {
  GList *o = g_list_find_custom (item->objects, object, [] (gconstpointer a, gconstpointer b) {
    return g_strcmp0 (static_cast<const TarvelObject *> (a)->name, static_cast<const char *> (b));
  });
  if (!o)
    return nullptr;
  auto *record = static_cast<const TarvelObject *> (o->data);
  GList *i = g_list_find_custom (record->interfaces, interface, [] (gconstpointer a, gconstpointer b) {
    return g_strcmp0 (static_cast<const TarvelInterface *> (a)->name, static_cast<const char *> (b));
  });
  return i ? static_cast<const TarvelInterface *> (i->data) : nullptr;
}

// One service split over several files: which file's declaration of each
// shared interface wins (the first file read that declares it), and a
// warning for each declaration that is shadowed so. Returns the warnings.
std::size_t judge_service (const TarvelItem *item, std::map<std::string, check::FileReport> &reports,
                           CheckOutput &out) {
  std::size_t warnings = 0;
  out.split_service (item);
  // Where each file declares each interface, from the same checks.
  auto first_file = static_cast<const char *> (item->files->data);
  for (GList *f = item->files; f; f = f->next) {
    auto *path = static_cast<const char *> (f->data);
    auto it = reports.find (path);
    if (it == reports.end ())
      it = reports.emplace (path, check::check_file (path)).first;
    const check::FileReport &report = it->second;
    if (report.outcome != check::Outcome::accepted)
      continue;
    if (f != item->files && report.user != (item->user ? std::optional<std::string> (item->user) : std::nullopt)) {
      // The first file's user is the service's, absent or not.
      out.diagnostic (path, report.service_line, report.service_column, check::rules::user_ignored.severity,
                      check::rules::user_ignored.rule,
                      item->user ? "the \"user\" of this file is ignored: the service's user comes from " +
                                       shown_path (first_file) + ", read first"
                                 : "the \"user\" of this file is ignored: the service has no user, as " +
                                       shown_path (first_file) + ", read first, gives none");
      warnings++;
    }
    for (const check::Declaration &d : report.declarations) {
      const char *object = d.object ? d.object->c_str () : nullptr;
      const char *interface = d.interface ? d.interface->c_str () : nullptr;
      const TarvelInterface *winner = held (item, object, interface);
      if (!winner || g_strcmp0 (winner->file, path) == 0)
        continue;  // this declaration is the one the registry holds
      std::string what = "interface " + (interface ? quoted (interface) : std::string ("without a name")) +
                         " of object " + (object ? quoted (object) : std::string ("without a name"));
      out.shadowed (path, object, interface, what, winner->file);
      out.diagnostic (path, d.line, d.column, check::rules::interface_shadowed.severity,
                      check::rules::interface_shadowed.rule, what + " is shadowed by the declaration in " + shown_path (winner->file) +
                          ", read first; this one is ignored");
      warnings++;
    }
  }
  return warnings;
}

// The set of files as the registry over @dirs reads them: each service
// split over several files is judged.
int judge_set (char **dirs, std::map<std::string, check::FileReport> &reports, CheckOutput &out,
               std::size_t &warnings) {
  return with_services ("check", dirs, [&] (GList *items) {
    for (GList *l = items; l; l = l->next) {
      auto *item = static_cast<const TarvelItem *> (l->data);
      if (item->files && item->files->next)
        warnings += judge_service (item, reports, out);
    }
    return exit_ok;
  });
}

// The files that `check` reads: those named, then every "*.conf" entry of
// each --dir that is no directory, by name. False when a --dir is none.
bool files_to_check (int argc, char **argv, char **dirs, std::vector<std::string> &out_files) {
  for (int i = 1; i < argc; i++)
    out_files.emplace_back (argv[i]);
  for (char **d = dirs; d && *d; d++) {
    bool missing;
    if (std::string why = not_a_directory (*d, missing); !why.empty ()) {
      g_printerr ("tarvel check: %s: %s\n", shown_path (*d).c_str (), why.c_str ());
      return false;
    }
    // Listed as the registry lists it, in the order in which its files
    // count. A directory that cannot be read gets the library's own
    // warning when the registry reads it.
    registry::for_each_description (*d, false, nullptr, nullptr, [&] (int, const char *name) {
      std::string path = std::string (*d) + "/" + name;
      if (!g_file_test (path.c_str (), G_FILE_TEST_IS_DIR))
        out_files.push_back (path);
      return true;
    });
  }
  return true;
}

}  // namespace

int cmd_check (int argc, char **argv) {
  g_auto (GStrv) dirs = nullptr;
  gboolean json = FALSE;
  gboolean strict = FALSE;
  const GOptionEntry entries[] = {
      {"dir", 'd', 0, G_OPTION_ARG_FILENAME_ARRAY, &dirs,
       "Also check every description in DIR, and the set as the registry reads it (repeatable)", "DIR"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print one JSON document for scripts", nullptr},
      {"strict", 0, 0, G_OPTION_ARG_NONE, &strict, "Fail on warnings too (exit status 1), as linters in CI do",
       nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse_verb ("check", "[FILE…]", "Checks service description files as the library reads them.",
                   "Each problem goes to stderr as FILE:LINE:COLUMN: error|warning: MESSAGE, followed\n"
                   "by a summary; columns count characters. Errors are what makes the library reject\n"
                   "a file, found by the library's own loader and parser; warnings are what it\n"
                   "reads otherwise than the author most likely meant. Each file's verdict goes to\n"
                   "stdout as FILE: accepted, service NAME, or FILE: rejected.\n"
                   "With --dir, every \"*.conf\" entry of the directories is checked, and for each\n"
                   "service split over several files, stdout names the file whose declaration of\n"
                   "each shared interface wins, and stderr warns of each shadowed declaration.\n"
                   "With --json, all of it goes to stdout as one document: \"files\" (file, verdict,\n"
                   "service), \"diagnostics\" (file, line, column, severity, rule, message) and\n"
                   "\"services\" (name, files, and the declarations shadowed, each with its winner);\n"
                   "\"rule\" is a stable identifier of what the diagnostic tells (tarvel(1) lists them).\n"
                   "With --strict, a warning fails the check as a rejected file does (exit status 1).",
                   entries, argc, argv))
    return exit_usage;
  if (argc < 2 && !(dirs && *dirs))
    return usage_error ("check", "needs a FILE or a --dir");

  output::quiet_library (true);
  // Results and diagnostics interleave in the order they are found, also
  // when both streams go to one file.
  // A file can get a million diagnostics: stderr is buffered too, and is
  // flushed before each line of stdout (see output::print).
  std::setvbuf (stdout, nullptr, _IOLBF, 0);
  std::setvbuf (stderr, nullptr, _IOFBF, 1 << 16);
  std::vector<std::string> files;
  if (!files_to_check (argc, argv, dirs, files))
    return exit_usage;

  std::unique_ptr<CheckOutput> sink = json ? check_json () : check_text ();
  CheckOutput &out = *sink;
  int result = exit_ok;
  std::size_t rejected = 0;
  std::size_t warnings = 0;
  std::map<std::string, check::FileReport> reports;
  for (const std::string &file : files) {
    check::FileReport report = check::check_file (file.c_str ());
    for (const auto &d : report.diagnostics) {
      warnings += d.severity == check::Severity::warning;
      out.diagnostic (file, d.line, d.column, d.severity, d.rule, d.message);
    }
    if (report.outcome == check::Outcome::unreadable) {
      result = exit_usage;
    } else if (report.outcome == check::Outcome::rejected) {
      rejected++;
      result = std::max (result, exit_not_found);
    }
    out.verdict (file, report);
    reports.emplace (file, std::move (report));
  }
  if (dirs && *dirs) {
    int status = judge_set (dirs, reports, out, warnings);
    result = std::max (result, status);
  }
  out.end (rejected, files.size (), warnings, strict);
  if (strict && warnings)
    result = std::max (result, exit_not_found);
  return result;
}

}  // namespace cli
