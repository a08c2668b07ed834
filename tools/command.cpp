// SPDX-License-Identifier: LGPL-2.1-or-later
#include "command.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "output.h"

namespace cli {

// @argc and @argv are changed in place: GOption takes out the options it knows, so the caller
// finds its plain arguments from argv[1] on. On false the message is already printed and the
// caller only has to return its exit status.
bool parse_verb (const char *verb, const char *parameters, const char *summary, const char *description,
                 const GOptionEntry *entries, int &argc, char **&argv) {
  // GLib keeps its own copy of the program name, so this one can be freed on return. The name must
  // be set before parsing, as --help prints it and exits from there.
  g_autofree char *prgname = g_strdup_printf ("tarvel %s", verb);
  g_set_prgname (prgname);
  GOptionContext *context = g_option_context_new (parameters);
  g_option_context_set_summary (context, summary);
  // How names are written and what the exit status means is the same for
  // every verb: "tarvel --help" says it, and each verb points there.
  std::string text = description ? std::string (description) + "\n\n" : std::string ();
  text += "\"--\" ends the options. Run \"tarvel --help\" for how names are written and for\nthe exit status.";
  g_option_context_set_description (context, text.c_str ());
  g_option_context_add_main_entries (context, entries, nullptr);
  GError *error = nullptr;
  bool ok = g_option_context_parse (context, &argc, &argv, &error);
  if (!ok) {
    g_printerr ("tarvel %s: %s\nTry \"tarvel %s --help\".\n", verb, error->message, verb);
    g_error_free (error);
  }
  g_option_context_free (context);
  // GOption stops at "--" but keeps it when an argument after it starts
  // with "-", so that a service named "-x" would count "--" as one more
  // argument. The first "--" left is the one that ended the options.
  for (int i = 1; ok && i < argc; i++) {
    if (std::strcmp (argv[i], "--") == 0) {
      // Moves the closing NULL along with the arguments: {"tarvel", "--", "-x", NULL} has argc 3,
      // so at i = 1 two pointers move and {"tarvel", "-x", NULL} remains.
      std::memmove (argv + i, argv + i + 1, static_cast<std::size_t> (argc - i) * sizeof *argv);
      argc--;
      // Only one is removed; a later "--" is an argument like any other.
      break;
    }
  }
  return ok;
}

// Returns the exit status, so that a verb can print the message and leave in one statement.
int usage_error (const char *verb, const std::string &message) {
  g_printerr ("tarvel %s: %s\nTry \"tarvel %s --help\".\n", verb, message.c_str (), verb);
  return exit_usage;
}

// @status is written only on failure. An option not given is no failure: the result is true with
// @out null, so callers must test @out too.
bool single (const char *verb, const char *option, char **values, const char *&out, int &status) {
  out = nullptr;
  if (values && values[0] && values[1]) {
    status = usage_error (verb, std::string ("--") + option + " is given more than once");
    return false;
  }
  out = values ? values[0] : nullptr;
  return true;
}

std::string default_dirs_help () {
  std::string text = "Without --dir, the default directories are read, in this order:\n ";
  // The first path gets a space and the others a comma: /a and /b give a line with two spaces,
  // then "/a, /b".
  for (const char *const *d = tarvel_paths; *d; d++)
    text += std::string (d == tarvel_paths ? " " : ", ") + *d;
  return text;
}

// An empty result means that @path is a directory; anything else is the reason to show. stat()
// follows symbolic links, so a link to a directory counts as one.
std::string not_a_directory (const char *path, bool &missing) {
  struct stat st;
  missing = false;
  if (stat (path, &st) != 0) {
    // Saved at once, as a later call may change errno.
    int error = errno;
    missing = error == ENOENT;
    return g_strerror (error);
  }
  if (!S_ISDIR (st.st_mode))
    return g_strerror (ENOTDIR);
  return {};
}

// With @must_exist the first bad directory ends the call with null and exit_usage in @status.
// Without it each bad one gets a warning and is still passed on, in the order given.
TarvelHandle *open_registry (const char *verb, char **dirs, bool must_exist, int &status) {
  status = exit_ok;
  for (char **d = dirs; d && *d; d++) {
    bool missing;
    std::string why = not_a_directory (*d, missing);
    if (why.empty ())
      continue;
    if (must_exist) {
      g_printerr ("tarvel %s: %s: %s\n", verb, output::shown_path (*d).c_str (), why.c_str ());
      status = exit_usage;
      return nullptr;
    }
    if (missing)
      g_printerr ("tarvel %s: warning: %s: %s; it is watched for its creation\n", verb,
                  output::shown_path (*d).c_str (), why.c_str ());
    else
      g_printerr ("tarvel %s: warning: %s: %s; it is watched, and counts as empty until it can be read\n", verb,
                  output::shown_path (*d).c_str (), why.c_str ());
  }
  // The library itself warns of a directory it cannot read.
  return dirs && *dirs ? tarvel_new_for_paths (dirs) : tarvel_new ();
}

// Null stands for a failure, already printed, as well as for an empty list. The caller releases
// the result with free_services().
GList *sorted_services (TarvelHandle *tarvel) {
  GList *items = nullptr;
  GError *error = nullptr;
  if (!tarvel_services_list_get (tarvel, &items, &error)) {
    g_printerr ("tarvel: %s\n", error->message);
    g_error_free (error);
    return nullptr;
  }
  // Compares bytes, not by locale, so the order is the same for every user; an item without a name
  // comes first.
  return g_list_sort (items, [] (gconstpointer a, gconstpointer b) -> gint {
    return g_strcmp0 (static_cast<const TarvelItem *> (a)->name, static_cast<const TarvelItem *> (b)->name);
  });
}

// Drops one reference for each item and frees the list itself; null, the empty list, is fine.
void free_services (GList *items) {
  g_list_free_full (items, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
}

}  // namespace cli
