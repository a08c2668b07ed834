// SPDX-License-Identifier: LGPL-2.1-or-later
// tarvel: shows what libtarvel sees.
//
// The library's first client: it uses the public header and the shared
// library only. Results go to stdout, messages to stderr, without colours,
// so output is the same on a terminal and in a pipe. Exit codes: 0 for
// success, 1 for "not found" or "rejected", 2 for a usage or system error.

#include <glib-unix.h>
#include <json-glib/json-glib.h>
#include <sys/stat.h>
#include <tarvel.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_not_found = 1;
constexpr int exit_usage = 2;

// The canonical current directory with a trailing "/": paths below it are
// shown relative to it, as people typed them.
std::string cwd_prefix;

void init_cwd_prefix () {
  g_autofree char *cwd = g_get_current_dir ();
  if (char *real = realpath (cwd, nullptr)) {
    cwd_prefix = real;
    free (real);
  } else {
    cwd_prefix = cwd;
  }
  if (cwd_prefix.empty () || cwd_prefix.back () != '/')
    cwd_prefix += '/';
}

std::string display_path (const char *path) {
  if (!path)
    return "(none)";
  if (cwd_prefix.size () > 1 && g_str_has_prefix (path, cwd_prefix.c_str ()) && path[cwd_prefix.size ()])
    return path + cwd_prefix.size ();
  return path;
}

// Every path below the current directory in @text, shown relative to it.
std::string relative_in_text (const char *text) {
  std::string out = text ? text : "";
  if (cwd_prefix.size () <= 1)
    return out;
  for (std::size_t pos = out.find (cwd_prefix); pos != std::string::npos; pos = out.find (cwd_prefix, pos))
    out.erase (pos, cwd_prefix.size ());
  return out;
}

// The library logs rejected files with no domain. They are shown as the
// library's own messages, plainly, with the same rules for what is
// dropped as GLib's default writer (G_MESSAGES_DEBUG).
GLogWriterOutput log_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer) noexcept {
  const char *domain = nullptr;
  const char *message = nullptr;
  for (gsize i = 0; i < n_fields; i++) {
    if (std::strcmp (fields[i].key, "MESSAGE") == 0)
      message = static_cast<const char *> (fields[i].value);
    else if (std::strcmp (fields[i].key, "GLIB_DOMAIN") == 0)
      domain = static_cast<const char *> (fields[i].value);
  }
  if (g_log_writer_default_would_drop (level, domain))
    return G_LOG_WRITER_HANDLED;
  const char *label = (level & G_LOG_LEVEL_ERROR)      ? "error"
                      : (level & G_LOG_LEVEL_CRITICAL) ? "critical"
                      : (level & G_LOG_LEVEL_WARNING)  ? "warning"
                      : (level & G_LOG_LEVEL_MESSAGE)  ? "message"
                      : (level & G_LOG_LEVEL_INFO)     ? "info"
                                                       : "debug";
  std::string text = relative_in_text (message);
  std::fprintf (stderr, "%s: %s: %s\n", domain ? domain : "libtarvel", label, text.c_str ());
  std::fflush (stderr);
  return G_LOG_WRITER_HANDLED;
}

// Parses the options of one verb. --help prints the verb's help and
// exits 0 (GOptionContext does that); a bad option or a wrong number of
// arguments is a usage error.
bool parse_verb (const char *verb, const char *parameters, const char *summary, const char *description,
                 const GOptionEntry *entries, int &argc, char **&argv) {
  g_autofree char *prgname = g_strdup_printf ("tarvel %s", verb);
  g_set_prgname (prgname);
  GOptionContext *context = g_option_context_new (parameters);
  g_option_context_set_summary (context, summary);
  if (description)
    g_option_context_set_description (context, description);
  g_option_context_add_main_entries (context, entries, nullptr);
  GError *error = nullptr;
  bool ok = g_option_context_parse (context, &argc, &argv, &error);
  if (!ok) {
    g_printerr ("tarvel %s: %s\nTry \"tarvel %s --help\".\n", verb, error->message, verb);
    g_error_free (error);
  }
  g_option_context_free (context);
  return ok;
}

int usage_error (const char *verb, const char *message) {
  g_printerr ("tarvel %s: %s\nTry \"tarvel %s --help\".\n", verb, message, verb);
  return exit_usage;
}

// The registry over the directories given with --dir, or over the
// default ones. A directory given explicitly that does not exist is most
// likely a typing error, so list and show refuse it.
TarvelHandle *open_registry (const char *verb, char **dirs, bool must_exist, int &status) {
  for (char **d = dirs; d && *d; d++) {
    if (!g_file_test (*d, G_FILE_TEST_IS_DIR)) {
      if (must_exist) {
        g_printerr ("tarvel %s: %s: no such directory\n", verb, *d);
        status = exit_usage;
        return nullptr;
      }
      g_printerr ("tarvel %s: warning: %s does not exist yet; it is watched for its creation\n", verb, *d);
    }
  }
  status = exit_ok;
  return dirs && *dirs ? tarvel_new_for_paths (dirs) : tarvel_new ();
}

// A snapshot sorted by service name. Returns the list with its references.
GList *sorted_services (TarvelHandle *tarvel) {
  GList *items = nullptr;
  GError *error = nullptr;
  if (!tarvel_services_list_get (tarvel, &items, &error)) {
    g_printerr ("tarvel: %s\n", error->message);
    g_error_free (error);
    return nullptr;
  }
  return g_list_sort (items, [] (gconstpointer a, gconstpointer b) -> gint {
    return g_strcmp0 (static_cast<const TarvelItem *> (a)->name, static_cast<const TarvelItem *> (b)->name);
  });
}

void free_services (GList *items) {
  g_list_free_full (items, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
}

// Objects and interfaces, each by name: the library's own list order
// depends on document order and merging, which people should not need
// to follow.
std::vector<const TarvelObject *> sorted_objects (const TarvelItem *item) {
  std::vector<const TarvelObject *> out;
  for (GList *o = item->objects; o; o = o->next)
    if (o->data)
      out.push_back (static_cast<const TarvelObject *> (o->data));
  std::stable_sort (out.begin (), out.end (), [] (auto *a, auto *b) { return g_strcmp0 (a->name, b->name) < 0; });
  return out;
}

std::vector<const TarvelInterface *> sorted_interfaces (const TarvelObject *object) {
  std::vector<const TarvelInterface *> out;
  for (GList *i = object->interfaces; i; i = i->next)
    if (i->data)
      out.push_back (static_cast<const TarvelInterface *> (i->data));
  std::stable_sort (out.begin (), out.end (), [] (auto *a, auto *b) { return g_strcmp0 (a->name, b->name) < 0; });
  return out;
}

void print_item (const TarvelItem *item) {
  g_print ("%s\n", item->name);
  g_print ("  user: %s\n", item->user ? item->user : "(none)");
  for (GList *f = item->files; f; f = f->next)
    g_print ("  file: %s\n", display_path (static_cast<const char *> (f->data)).c_str ());
  bool several_files = item->files && item->files->next;
  for (const TarvelObject *object : sorted_objects (item)) {
    g_print ("  object %s\n", object->name ? object->name : "(unnamed)");
    for (const TarvelInterface *interface : sorted_interfaces (object)) {
      std::string line = std::string ("    ") + (interface->name ? interface->name : "(unnamed)") + " " +
                         (interface->major ? interface->major : "?") + "." +
                         (interface->minor ? interface->minor : "?");
      if (interface->emits_properties_changed)
        line += ", emits property changes";
      if (several_files)
        line += " (from " + display_path (interface->file) + ")";
      g_print ("%s\n", line.c_str ());
    }
  }
}

void add_string_or_null (JsonBuilder *builder, const char *member, const char *value) {
  json_builder_set_member_name (builder, member);
  if (value)
    json_builder_add_string_value (builder, value);
  else
    json_builder_add_null_value (builder);
}

// One service as JSON, with full paths: scripts want them unambiguous.
void build_item (JsonBuilder *builder, const TarvelItem *item) {
  json_builder_begin_object (builder);
  add_string_or_null (builder, "name", item->name);
  add_string_or_null (builder, "user", item->user);
  json_builder_set_member_name (builder, "files");
  json_builder_begin_array (builder);
  for (GList *f = item->files; f; f = f->next)
    json_builder_add_string_value (builder, static_cast<const char *> (f->data));
  json_builder_end_array (builder);
  json_builder_set_member_name (builder, "objects");
  json_builder_begin_array (builder);
  for (const TarvelObject *object : sorted_objects (item)) {
    json_builder_begin_object (builder);
    add_string_or_null (builder, "name", object->name);
    json_builder_set_member_name (builder, "interfaces");
    json_builder_begin_array (builder);
    for (const TarvelInterface *interface : sorted_interfaces (object)) {
      json_builder_begin_object (builder);
      add_string_or_null (builder, "name", interface->name);
      add_string_or_null (builder, "major", interface->major);
      add_string_or_null (builder, "minor", interface->minor);
      json_builder_set_member_name (builder, "emits_properties_changed");
      json_builder_add_boolean_value (builder, interface->emits_properties_changed);
      add_string_or_null (builder, "file", interface->file);
      json_builder_end_object (builder);
    }
    json_builder_end_array (builder);
    json_builder_end_object (builder);
  }
  json_builder_end_array (builder);
  json_builder_end_object (builder);
}

void print_json (JsonBuilder *builder, bool pretty) {
  JsonNode *root = json_builder_get_root (builder);
  JsonGenerator *generator = json_generator_new ();
  json_generator_set_pretty (generator, pretty);
  json_generator_set_root (generator, root);
  char *text = json_generator_to_data (generator, nullptr);
  g_print ("%s\n", text);
  g_free (text);
  g_object_unref (generator);
  json_node_unref (root);
}

// Attribute values escaped so that the output reads back as the same
// values: markup characters, and the white space that XML would fold.
std::string escape_attribute (const char *value) {
  std::string out;
  for (const char *p = value; *p; p++) {
    switch (*p) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\t': out += "&#9;"; break;
    case '\n': out += "&#10;"; break;
    case '\r': out += "&#13;"; break;
    default: out += *p;
    }
  }
  return out;
}

void print_xml (const xmlnode *node, int depth) {
  std::string line (static_cast<std::size_t> (depth) * 2, ' ');
  line += "<";
  line += node->name;
  const char *cursor = node->attributes;
  for (guint i = 0; i < node->n_attributes; i++) {
    const char *value;
    line += " ";
    line += xmlnode_attribute_next (&cursor, &value);
    line += "=\"" + escape_attribute (value) + "\"";
  }
  if (!node->children) {
    g_print ("%s/>\n", line.c_str ());
    return;
  }
  g_print ("%s>\n", line.c_str ());
  for (GList *c = node->children; c; c = c->next)
    print_xml (static_cast<const xmlnode *> (c->data), depth + 1);
  g_print ("%*s</%s>\n", depth * 2, "", node->name);
}

int cmd_list (int argc, char **argv) {
  g_auto (GStrv) dirs = nullptr;
  gboolean json = FALSE;
  const GOptionEntry entries[] = {
      {"dir", 'd', 0, G_OPTION_ARG_FILENAME_ARRAY, &dirs, "Read DIR instead of the default directories (repeatable)",
       "DIR"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print a JSON document for scripts", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse_verb ("list", nullptr, "Lists the services of a registry, sorted by name.",
                   "Without --dir, the default directories are read, in this order:\n"
                   "  /usr/lib/tarvel/services.d/addon, /usr/lib/tarvel/services.d, /etc/tarvel/services.d",
                   entries, argc, argv))
    return exit_usage;
  if (argc > 1)
    return usage_error ("list", "takes no arguments");

  int status;
  TarvelHandle *tarvel = open_registry ("list", dirs, true, status);
  if (!tarvel)
    return status;
  GList *items = sorted_services (tarvel);
  if (json) {
    JsonBuilder *builder = json_builder_new ();
    json_builder_begin_object (builder);
    json_builder_set_member_name (builder, "services");
    json_builder_begin_array (builder);
    for (GList *l = items; l; l = l->next)
      build_item (builder, static_cast<const TarvelItem *> (l->data));
    json_builder_end_array (builder);
    json_builder_end_object (builder);
    print_json (builder, true);
    g_object_unref (builder);
  } else {
    for (GList *l = items; l; l = l->next) {
      if (l != items)
        g_print ("\n");
      print_item (static_cast<const TarvelItem *> (l->data));
    }
    if (!items)
      g_printerr ("tarvel list: no services\n");
  }
  free_services (items);
  tarvel_free (tarvel, nullptr);
  return exit_ok;
}

int cmd_show (int argc, char **argv) {
  g_auto (GStrv) dirs = nullptr;
  gboolean json = FALSE;
  gboolean xml = FALSE;
  const GOptionEntry entries[] = {
      {"dir", 'd', 0, G_OPTION_ARG_FILENAME_ARRAY, &dirs, "Read DIR instead of the default directories (repeatable)",
       "DIR"},
      {"xml", 0, 0, G_OPTION_ARG_NONE, &xml, "Print the service's merged XML tree", nullptr},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print a JSON document for scripts", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse_verb ("show", "SERVICE", "Shows one service: its files, objects and interfaces.",
                   "Exit status: 0 when the service is registered, 1 when it is not, 2 for a usage error.", entries,
                   argc, argv))
    return exit_usage;
  if (argc != 2)
    return usage_error ("show", "takes exactly one SERVICE");
  if (json && xml)
    return usage_error ("show", "--xml and --json exclude each other");

  int status;
  TarvelHandle *tarvel = open_registry ("show", dirs, true, status);
  if (!tarvel)
    return status;
  GList *items = sorted_services (tarvel);
  const TarvelItem *item = nullptr;
  for (GList *l = items; l && !item; l = l->next)
    if (g_strcmp0 (static_cast<const TarvelItem *> (l->data)->name, argv[1]) == 0)
      item = static_cast<const TarvelItem *> (l->data);

  int result = exit_ok;
  if (!item) {
    g_printerr ("tarvel show: no service named \"%s\"\n", argv[1]);
    result = exit_not_found;
  } else if (xml) {
    print_xml (item->xml, 0);
  } else if (json) {
    JsonBuilder *builder = json_builder_new ();
    build_item (builder, item);
    print_json (builder, true);
    g_object_unref (builder);
  } else {
    print_item (item);
  }
  free_services (items);
  tarvel_free (tarvel, nullptr);
  return result;
}

struct Watch {
  GMainLoop *loop;
  bool json;
  int count;  // lines still to print; negative for no limit
};

void on_update (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data) noexcept {
  auto *watch = static_cast<Watch *> (user_data);
  // A replacement reports twice from one event: once the count is reached,
  // the rest is not printed.
  if (watch->count != 0) {
    const char *what = kind == TARVEL_UPDATE_ADDED ? "ADDED" : "REMOVED";
    GDateTime *now = g_date_time_new_now_local ();
    if (watch->json) {
      JsonBuilder *builder = json_builder_new ();
      json_builder_begin_object (builder);
      char *time = g_date_time_format_iso8601 (now);
      add_string_or_null (builder, "time", time);
      g_free (time);
      add_string_or_null (builder, "event", what);
      add_string_or_null (builder, "service", item->name);
      json_builder_set_member_name (builder, "files");
      json_builder_begin_array (builder);
      for (GList *f = item->files; f; f = f->next)
        json_builder_add_string_value (builder, static_cast<const char *> (f->data));
      json_builder_end_array (builder);
      json_builder_end_object (builder);
      print_json (builder, false);
      g_object_unref (builder);
    } else {
      char *time = g_date_time_format (now, "%H:%M:%S");
      char *stamp = g_strdup_printf ("%s.%03d", time, g_date_time_get_microsecond (now) / 1000);
      std::string line = std::string (stamp) + " " + what + " " + item->name;
      g_free (stamp);
      g_free (time);
      if (!item->files)
        line += " (no files left)";
      for (GList *f = item->files; f; f = f->next)
        line += " " + display_path (static_cast<const char *> (f->data));
      g_print ("%s\n", line.c_str ());
    }
    g_date_time_unref (now);
    std::fflush (stdout);
    if (watch->count > 0 && --watch->count == 0)
      g_main_loop_quit (watch->loop);
  }
  tarvel_item_unref (item);
}

gboolean on_signal (gpointer user_data) noexcept {
  g_main_loop_quit (static_cast<GMainLoop *> (user_data));
  return G_SOURCE_CONTINUE;
}

int cmd_watch (int argc, char **argv) {
  g_auto (GStrv) dirs = nullptr;
  gboolean json = FALSE;
  int count = -1;
  const GOptionEntry entries[] = {
      {"dir", 'd', 0, G_OPTION_ARG_FILENAME_ARRAY, &dirs,
       "Watch DIR instead of the default directories (repeatable)", "DIR"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print one JSON object per line", nullptr},
      {"count", 'n', 0, G_OPTION_ARG_INT, &count, "Stop after N notifications", "N"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse_verb ("watch", nullptr, "Prints the registry's notifications as they happen.",
                   "Each line holds the time, ADDED or REMOVED, the service and its files.\n"
                   "When it is ready, the watcher says so on stderr (\"tarvel watch: ready\").\n"
                   "It runs until interrupted (SIGINT, SIGTERM) or until N notifications are printed.",
                   entries, argc, argv))
    return exit_usage;
  if (argc > 1)
    return usage_error ("watch", "takes no arguments");
  if (count == 0 || count < -1)
    return usage_error ("watch", "--count needs a number above 0");

  int status;
  TarvelHandle *tarvel = open_registry ("watch", dirs, false, status);
  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
  Watch watch{loop, json != FALSE, count};
  GError *error = nullptr;
  if (!tarvel_update_cb_set (tarvel, on_update, &watch, &error)) {
    g_printerr ("tarvel watch: %s\n", error->message);
    g_error_free (error);
    tarvel_free (tarvel, nullptr);
    g_main_loop_unref (loop);
    return exit_usage;
  }
  guint sigint = g_unix_signal_add (SIGINT, on_signal, loop);
  guint sigterm = g_unix_signal_add (SIGTERM, on_signal, loop);
  g_printerr ("tarvel watch: ready, watching %s\n",
              dirs && *dirs ? "the given directories" : "the default directories");
  g_main_loop_run (loop);
  g_source_remove (sigint);
  g_source_remove (sigterm);
  tarvel_free (tarvel, nullptr);
  g_main_loop_unref (loop);
  return exit_ok;
}

int cmd_check (int argc, char **argv) {
  const GOptionEntry entries[] = {{nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse_verb ("check", "FILE…", "Checks service description files as the library would read them.",
                   "Each problem is printed on stdout as FILE:LINE:COLUMN: error|warning: MESSAGE.\n"
                   "Errors are what makes the library reject a file; warnings are what it reads\n"
                   "in a way the author may not expect.\n"
                   "Exit status: 0 when every file is accepted, 1 when any is rejected,\n"
                   "2 when a file cannot be read or for a usage error.",
                   entries, argc, argv))
    return exit_usage;
  if (argc < 2)
    return usage_error ("check", "needs at least one FILE");

  int result = exit_ok;
  int rejected = 0;
  for (int i = 1; i < argc; i++) {
    std::vector<check::Diagnostic> diagnostics;
    check::Outcome outcome = check::check_file (argv[i], diagnostics);
    for (const auto &d : diagnostics) {
      const char *severity = d.severity == check::Severity::error ? "error" : "warning";
      if (d.line > 0)
        g_print ("%s:%d:%d: %s: %s\n", argv[i], d.line, d.column, severity, d.message.c_str ());
      else
        g_print ("%s: %s: %s\n", argv[i], severity, d.message.c_str ());
    }
    if (outcome == check::Outcome::unreadable)
      result = exit_usage;
    else if (outcome == check::Outcome::rejected) {
      rejected++;
      result = std::max (result, exit_not_found);
    }
  }
  std::fflush (stdout);
  if (rejected)
    g_printerr ("tarvel check: %d of %d file%s would be rejected\n", rejected, argc - 1, argc == 2 ? "" : "s");
  return result;
}

int cmd_find_addon (int argc, char **argv) {
  g_autofree char *addon_dir = nullptr;
  const GOptionEntry entries[] = {
      {"addon-dir", 'a', 0, G_OPTION_ARG_FILENAME, &addon_dir,
       "Search DIR instead of /usr/lib/tarvel/services.d/addon", "DIR"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse_verb ("find-addon", "INTERFACE", "Tells which add-on service provides INTERFACE, in which version.",
                   "Prints major, minor and user. Exit status: 0 when found with both versions,\n"
                   "1 when not found or found without its versions, 2 for a usage error.",
                   entries, argc, argv))
    return exit_usage;
  if (argc != 2 || !*argv[1])
    return usage_error ("find-addon", "takes exactly one INTERFACE name");

  if (addon_dir) {
    if (!g_file_test (addon_dir, G_FILE_TEST_IS_DIR))
      g_printerr ("tarvel find-addon: warning: %s: no such directory\n", addon_dir);
    addon_tarvel_paths[0] = addon_dir;
  }
  char *major = nullptr;
  char *minor = nullptr;
  char *user = nullptr;
  GError *error = nullptr;
  gboolean found = tarvel_find_addon_api (argv[1], &major, &minor, &user, &error);
  int result = exit_ok;
  if (found) {
    if (!error) {
      g_print ("major: %s\nminor: %s\n", major, minor);
    } else {
      g_printerr ("tarvel find-addon: %s: %s\n", argv[1], error->message);
      result = exit_not_found;
    }
    g_print ("user: %s\n", user ? user : "(none)");
  } else if (error) {
    g_printerr ("tarvel find-addon: %s\n", error->message);
    result = exit_usage;
  } else {
    g_printerr ("tarvel find-addon: no add-on service provides \"%s\"\n", argv[1]);
    result = exit_not_found;
  }
  g_clear_error (&error);
  g_free (major);
  g_free (minor);
  g_free (user);
  return result;
}

struct Verb {
  const char *name;
  int (*run) (int, char **);
  const char *summary;
};

constexpr Verb verbs[] = {
    {"list", cmd_list, "list the services of a registry"},
    {"show", cmd_show, "show one service, as text, XML or JSON"},
    {"watch", cmd_watch, "print the registry's notifications as they happen"},
    {"check", cmd_check, "check description files, with line and column"},
    {"find-addon", cmd_find_addon, "tell which add-on service provides an interface"},
};

void print_usage (FILE *to) {
  std::fprintf (to, "Usage:\n  tarvel VERB [OPTION…] [ARGUMENT…]\n\nVerbs:\n");
  for (const Verb &v : verbs)
    std::fprintf (to, "  %-12s %s\n", v.name, v.summary);
  std::fprintf (to, "\nRun \"tarvel VERB --help\" for the options of a verb.\n");
}

// Bytes out as they are: paths and names need not be in the locale's
// character set, and output must not depend on it.
void print_raw (const char *text) noexcept {
  std::fputs (text, stdout);
}

void printerr_raw (const char *text) noexcept {
  std::fputs (text, stderr);
}

}  // namespace

int main (int argc, char **argv) {
  g_set_print_handler (print_raw);
  g_set_printerr_handler (printerr_raw);
  init_cwd_prefix ();
  g_log_set_writer_func (log_writer, nullptr, nullptr);

  if (argc < 2) {
    print_usage (stderr);
    return exit_usage;
  }
  const char *verb = argv[1];
  if (std::strcmp (verb, "--help") == 0 || std::strcmp (verb, "-h") == 0 || std::strcmp (verb, "help") == 0) {
    if (std::strcmp (verb, "help") == 0 && argc > 2) {
      // "tarvel help VERB" is "tarvel VERB --help".
      for (const Verb &v : verbs) {
        if (std::strcmp (v.name, argv[2]) == 0) {
          char *args[] = {argv[0], const_cast<char *> ("--help"), nullptr};
          return v.run (2, args);
        }
      }
      g_printerr ("tarvel: unknown verb \"%s\"\n", argv[2]);
      return exit_usage;
    }
    print_usage (stdout);
    return exit_ok;
  }
  for (const Verb &v : verbs) {
    if (std::strcmp (v.name, verb) == 0) {
      // The verb's own parser sees "tarvel VERB" as its program.
      int verb_argc = argc - 1;
      char **verb_argv = argv + 1;
      return v.run (verb_argc, verb_argv);
    }
  }
  g_printerr ("tarvel: unknown verb \"%s\"\n", verb);
  print_usage (stderr);
  return exit_usage;
}
