// SPDX-License-Identifier: LGPL-2.1-or-later
// tarvel: shows what libtarvel sees.
//
// Results go to stdout, diagnostics and messages to stderr, without
// colours, so output is the same on a terminal and in a pipe. Text that
// comes from files or directories is written in the notation of output.h,
// so that no name can forge a line or reach the terminal as an escape.

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <dirent.h>
#include <sys/stat.h>
#include <tarvel.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "output.h"

namespace {

using output::field;
using output::quoted;

// Exit codes, the same for every verb (see exit_table).
constexpr int exit_ok = 0;
constexpr int exit_not_found = 1;
constexpr int exit_usage = 2;

constexpr char exit_table[] =
    "Exit status, the same for every verb:\n"
    "  0  success\n"
    "  1  not found (show, find-addon; also an interface found without its versions),\n"
    "     or a file would be rejected (check)\n"
    "  2  usage error (unknown verb or option, bad argument, an option given twice\n"
    "     that takes one value), or a system error (a --dir or --addon-dir that is\n"
    "     not a directory, a file that check cannot read, standard output that\n"
    "     cannot be written)";

constexpr char notation[] =
    "Names, paths and values are written as they are, except that each byte of a\n"
    "control character or of invalid UTF-8 is written \\xHH and a backslash \\\\;\n"
    "a field that is empty or holds a space or a double quote is written in double\n"
    "quotes. In JSON, a string that is not UTF-8 is written as an array of its bytes.";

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

std::string relative (const char *path) {
  if (cwd_prefix.size () > 1 && g_str_has_prefix (path, cwd_prefix.c_str ()) && path[cwd_prefix.size ()])
    return path + cwd_prefix.size ();
  return path;
}

// A path as one field of a line: relative when below the current
// directory, escaped, quoted when needed.
std::string shown_path (const char *path) {
  if (!path)
    return "(none)";
  return field (relative (path).c_str ());
}

// Set while `check` runs: it reports every problem itself, so the
// library's own messages about the same files would say it twice.
bool quiet_library = false;

constexpr char rejected_prefix[] = "Tarvel conf file is badly formatted/unsupported: ";

// The library logs rejected files with no domain. Its messages are shown
// plainly, with the same rules as GLib's default writer for what is
// dropped (G_MESSAGES_DEBUG). The path in the report of a rejected file is
// shown like every other path; the file's text that follows is shown as
// it is, escaped but for its newlines and tabs.
GLogWriterOutput log_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer) noexcept {
  const char *domain = nullptr;
  const char *message = nullptr;
  for (gsize i = 0; i < n_fields; i++) {
    if (std::strcmp (fields[i].key, "MESSAGE") == 0)
      message = static_cast<const char *> (fields[i].value);
    else if (std::strcmp (fields[i].key, "GLIB_DOMAIN") == 0)
      domain = static_cast<const char *> (fields[i].value);
  }
  if (!message || g_log_writer_default_would_drop (level, domain))
    return G_LOG_WRITER_HANDLED;
  if (quiet_library && !domain && !(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)))
    return G_LOG_WRITER_HANDLED;
  const char *label = (level & G_LOG_LEVEL_ERROR)      ? "error"
                      : (level & G_LOG_LEVEL_CRITICAL) ? "critical"
                      : (level & G_LOG_LEVEL_WARNING)  ? "warning"
                      : (level & G_LOG_LEVEL_MESSAGE)  ? "message"
                      : (level & G_LOG_LEVEL_INFO)     ? "info"
                                                       : "debug";
  std::string text;
  if (g_str_has_prefix (message, rejected_prefix)) {
    const char *path = message + std::strlen (rejected_prefix);
    const char *newline = std::strchr (path, '\n');
    std::string p = newline ? std::string (path, newline) : std::string (path);
    text = std::string (rejected_prefix) + shown_path (p.c_str ());
    if (newline)
      text += "\n" + output::escaped (newline + 1, true);
  } else {
    text = output::escaped (message);
  }
  std::fprintf (stderr, "%s: %s: %s\n", domain ? domain : "libtarvel", label, text.c_str ());
  std::fflush (stderr);
  return G_LOG_WRITER_HANDLED;
}

// Parses the options of one verb. --help prints the verb's help and
// exits 0 (GOptionContext does that); a bad option is a usage error.
bool parse_verb (const char *verb, const char *parameters, const char *summary, const char *description,
                 const GOptionEntry *entries, int &argc, char **&argv) {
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
      std::memmove (argv + i, argv + i + 1, static_cast<std::size_t> (argc - i) * sizeof *argv);
      argc--;
      break;
    }
  }
  return ok;
}

int usage_error (const char *verb, const std::string &message) {
  g_printerr ("tarvel %s: %s\nTry \"tarvel %s --help\".\n", verb, message.c_str (), verb);
  return exit_usage;
}

// The one value of an option that takes one: given twice, it is refused
// rather than the last silently taken.
bool single (const char *verb, const char *option, char **values, const char *&out, int &status) {
  out = nullptr;
  if (values && values[0] && values[1]) {
    status = usage_error (verb, std::string ("--") + option + " is given more than once");
    return false;
  }
  out = values ? values[0] : nullptr;
  return true;
}

// The registry over the directories given with --dir, or over the
// default ones. A directory given explicitly that is not one is most
// likely a typing error, so list, show and check refuse it.
TarvelHandle *open_registry (const char *verb, char **dirs, bool must_exist, int &status) {
  status = exit_ok;
  for (char **d = dirs; d && *d; d++) {
    if (!g_file_test (*d, G_FILE_TEST_IS_DIR)) {
      bool exists = g_file_test (*d, G_FILE_TEST_EXISTS);
      if (must_exist) {
        g_printerr ("tarvel %s: %s: %s\n", verb, shown_path (*d).c_str (),
                    exists ? "not a directory" : "no such directory");
        status = exit_usage;
        return nullptr;
      }
      g_printerr ("tarvel %s: warning: %s %s; it is watched for its creation\n", verb, shown_path (*d).c_str (),
                  exists ? "is not a directory" : "does not exist yet");
    }
  }
  // The library itself warns of a directory it cannot read.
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

std::string named (const char *name) {
  return name ? field (name) : "(unnamed)";
}

void print_item (const TarvelItem *item) {
  g_print ("%s\n", field (item->name).c_str ());
  g_print ("  user: %s\n", field (item->user).c_str ());
  for (GList *f = item->files; f; f = f->next)
    g_print ("  file: %s\n", shown_path (static_cast<const char *> (f->data)).c_str ());
  bool several_files = item->files && item->files->next;
  for (const TarvelObject *object : sorted_objects (item)) {
    g_print ("  object %s\n", named (object->name).c_str ());
    for (const TarvelInterface *interface : sorted_interfaces (object)) {
      std::string line = "    " + named (interface->name) + " " +
                         (interface->major ? output::escaped (interface->major) : "?") + "." +
                         (interface->minor ? output::escaped (interface->minor) : "?");
      if (interface->emits_properties_changed)
        line += ", emits property changes";
      if (several_files)
        line += " (from " + shown_path (interface->file) + ")";
      g_print ("%s\n", line.c_str ());
    }
  }
}

// One service as JSON, with full paths: scripts want them unambiguous.
void build_item (JsonBuilder *builder, const TarvelItem *item) {
  json_builder_begin_object (builder);
  output::json_member (builder, "name", item->name);
  output::json_member (builder, "user", item->user);
  json_builder_set_member_name (builder, "files");
  json_builder_begin_array (builder);
  for (GList *f = item->files; f; f = f->next)
    output::json_text (builder, static_cast<const char *> (f->data));
  json_builder_end_array (builder);
  json_builder_set_member_name (builder, "objects");
  json_builder_begin_array (builder);
  for (const TarvelObject *object : sorted_objects (item)) {
    json_builder_begin_object (builder);
    output::json_member (builder, "name", object->name);
    json_builder_set_member_name (builder, "interfaces");
    json_builder_begin_array (builder);
    for (const TarvelInterface *interface : sorted_interfaces (object)) {
      json_builder_begin_object (builder);
      output::json_member (builder, "name", interface->name);
      output::json_member (builder, "major", interface->major);
      output::json_member (builder, "minor", interface->minor);
      json_builder_set_member_name (builder, "emits_properties_changed");
      json_builder_add_boolean_value (builder, interface->emits_properties_changed);
      output::json_member (builder, "file", interface->file);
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
// values: markup characters as entities, and the rest in the tool's
// notation, which also keeps white space that XML would fold.
std::string escape_attribute (const char *value) {
  std::string out;
  for (char c : output::escaped (value)) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    default: out += c;
    }
  }
  return out;
}

void print_xml (const xmlnode *node, int depth) {
  std::string line (static_cast<std::size_t> (depth) * 2, ' ');
  std::string tag = output::escaped (node->name);
  line += "<" + tag;
  const char *cursor = node->attributes;
  for (guint i = 0; i < node->n_attributes; i++) {
    const char *value;
    line += " ";
    line += output::escaped (xmlnode_attribute_next (&cursor, &value));
    line += "=\"" + escape_attribute (value) + "\"";
  }
  if (!node->children) {
    g_print ("%s/>\n", line.c_str ());
    return;
  }
  g_print ("%s>\n", line.c_str ());
  for (GList *c = node->children; c; c = c->next)
    print_xml (static_cast<const xmlnode *> (c->data), depth + 1);
  g_print ("%*s</%s>\n", depth * 2, "", tag.c_str ());
}

constexpr char dirs_help[] =
    "Without --dir, the default directories are read, in this order:\n"
    "  /usr/lib/tarvel/services.d/addon, /usr/lib/tarvel/services.d, /etc/tarvel/services.d";

int cmd_list (int argc, char **argv) {
  g_auto (GStrv) dirs = nullptr;
  gboolean json = FALSE;
  gboolean names = FALSE;
  const GOptionEntry entries[] = {
      {"dir", 'd', 0, G_OPTION_ARG_FILENAME_ARRAY, &dirs, "Read DIR instead of the default directories (repeatable)",
       "DIR"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print a JSON document for scripts", nullptr},
      {"names", 0, 0, G_OPTION_ARG_NONE, &names, "Print the service names only, one a line", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse_verb ("list", nullptr, "Lists the services of a registry, sorted by name.", dirs_help, entries, argc,
                   argv))
    return exit_usage;
  if (argc > 1)
    return usage_error ("list", "takes no arguments");
  if (json && names)
    return usage_error ("list", "--json and --names exclude each other");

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
  } else if (names) {
    for (GList *l = items; l; l = l->next)
      g_print ("%s\n", field (static_cast<const TarvelItem *> (l->data)->name).c_str ());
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
  if (!parse_verb ("show", "SERVICE", "Shows one service: its files, objects and interfaces.", dirs_help, entries,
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
    g_printerr ("tarvel show: no service named %s\n", quoted (argv[1]).c_str ());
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
  TarvelHandle *tarvel;
  bool json;
  long count;  // lines still to print; 0 for no limit
  // The files of every service as the last notification left them: the
  // difference with the files a notification shows is the file it is about.
  std::map<std::string, std::vector<std::string>> files;
  guint stdout_source = 0;  // watches for the end of stdout's reader
};

std::vector<std::string> files_of (const TarvelItem *item) {
  std::vector<std::string> out;
  for (GList *f = item->files; f; f = f->next)
    out.emplace_back (static_cast<const char *> (f->data));
  return out;
}

// The first entry of @from that @minus lacks, counting repeats.
const std::string *difference (const std::vector<std::string> &from, std::vector<std::string> minus) {
  for (const std::string &f : from) {
    auto it = std::find (minus.begin (), minus.end (), f);
    if (it == minus.end ())
      return &f;
    minus.erase (it);
  }
  return nullptr;
}

void on_update (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data) noexcept {
  auto *watch = static_cast<Watch *> (user_data);
  std::vector<std::string> now = files_of (item);
  std::vector<std::string> &before = watch->files[item->name];
  const std::string *changed = kind == TARVEL_UPDATE_ADDED ? difference (now, before) : difference (before, now);
  std::string file = changed ? *changed : std::string ();
  if (now.empty ())
    watch->files.erase (item->name);
  else
    before = std::move (now);

  // A replacement reports twice from one event: once the count is reached,
  // the rest is not printed.
  if (watch->count >= 0) {
    const char *what = kind == TARVEL_UPDATE_ADDED ? "ADDED" : "REMOVED";
    GDateTime *time = g_date_time_new_now_local ();
    if (watch->json) {
      JsonBuilder *builder = json_builder_new ();
      json_builder_begin_object (builder);
      g_autofree char *iso = g_date_time_format_iso8601 (time);
      output::json_member (builder, "time", iso);
      output::json_member (builder, "event", what);
      output::json_member (builder, "service", item->name);
      output::json_member (builder, "file", changed ? file.c_str () : nullptr);
      json_builder_set_member_name (builder, "files");
      json_builder_begin_array (builder);
      for (GList *f = item->files; f; f = f->next)
        output::json_text (builder, static_cast<const char *> (f->data));
      json_builder_end_array (builder);
      json_builder_end_object (builder);
      print_json (builder, false);
      g_object_unref (builder);
    } else {
      g_autofree char *hms = g_date_time_format (time, "%H:%M:%S");
      g_autofree char *stamp = g_strdup_printf ("%s.%03d", hms, g_date_time_get_microsecond (time) / 1000);
      std::string line = std::string (stamp) + " " + what + " " + field (item->name) + " " +
                         (changed ? shown_path (file.c_str ()) : "(unknown file)");
      if (!item->files)
        line += " (no files left)";
      g_print ("%s\n", line.c_str ());
    }
    g_date_time_unref (time);
    if (!output::flush ()) {
      // Nobody reads what follows: main () reports the error.
      watch->count = -1;
      g_main_loop_quit (watch->loop);
    } else if (watch->count > 0 && --watch->count == 0) {
      watch->count = -1;
      g_main_loop_quit (watch->loop);
    }
  }
  tarvel_item_unref (item);
}

// The reader of a pipe on stdout has gone (the write end polls as an
// error): the watcher would otherwise wait for a notification to find out.
gboolean on_stdout_gone (gint, GIOCondition, gpointer user_data) noexcept {
  auto *watch = static_cast<Watch *> (user_data);
  output::fail (EPIPE);
  watch->stdout_source = 0;
  g_main_loop_quit (watch->loop);
  return G_SOURCE_REMOVE;
}

gboolean on_signal (gpointer user_data) noexcept {
  g_main_loop_quit (static_cast<GMainLoop *> (user_data));
  return G_SOURCE_CONTINUE;
}

// SIGHUP asks a daemon to read its configuration again: the registry
// reads its directories again and notifies what changed, edits in place
// included, which the watcher then prints like any other change.
bool rescan (TarvelHandle *tarvel) {
  return tarvel_rescan (tarvel, nullptr);
}

gboolean on_hangup (gpointer user_data) noexcept {
  auto *watch = static_cast<Watch *> (user_data);
  if (rescan (watch->tarvel))
    g_printerr ("tarvel watch: SIGHUP: read the directories again\n");
  else
    g_printerr ("tarvel watch: SIGHUP: the directories could not be read again; still watching\n");
  return G_SOURCE_CONTINUE;
}

int cmd_watch (int argc, char **argv) {
  g_auto (GStrv) dirs = nullptr;
  g_auto (GStrv) counts = nullptr;
  gboolean json = FALSE;
  const GOptionEntry entries[] = {
      {"dir", 'd', 0, G_OPTION_ARG_FILENAME_ARRAY, &dirs,
       "Watch DIR instead of the default directories (repeatable)", "DIR"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print one JSON object per line", nullptr},
      {"count", 'n', 0, G_OPTION_ARG_STRING_ARRAY, &counts, "Stop after N notifications (N at least 1)", "N"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  const std::string description =
      "Each line holds the time, ADDED or REMOVED, the service and the file that was\n"
      "read (ADDED) or deleted or replaced (REMOVED); \"(no files left)\" ends the line\n"
      "when the service leaves the registry. When it is ready, the watcher says so on\n"
      "stderr (\"tarvel watch: ready\"). It runs until SIGINT or SIGTERM, or until N\n"
      "notifications are printed; SIGHUP asks it to read the directories again.\n\n" +
      std::string (dirs_help);
  if (!parse_verb ("watch", nullptr, "Prints the registry's notifications as they happen.", description.c_str (),
                   entries, argc, argv))
    return exit_usage;
  if (argc > 1)
    return usage_error ("watch", "takes no arguments");
  const char *count_text;
  int status;
  if (!single ("watch", "count", counts, count_text, status))
    return status;
  guint64 count = 0;
  if (count_text && !g_ascii_string_to_unsigned (count_text, 10, 1, INT_MAX, &count, nullptr))
    return usage_error ("watch", "--count needs a whole number from 1 to " + std::to_string (INT_MAX) + ", not " +
                                     quoted (count_text));

  TarvelHandle *tarvel = open_registry ("watch", dirs, false, status);
  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
  Watch watch{loop, tarvel, json != FALSE, static_cast<long> (count), {}, 0};
  GList *items = nullptr;
  if (tarvel_services_list_get (tarvel, &items, nullptr))
    for (GList *l = items; l; l = l->next)
      watch.files[static_cast<const TarvelItem *> (l->data)->name] = files_of (static_cast<TarvelItem *> (l->data));
  free_services (items);
  GError *error = nullptr;
  if (!tarvel_update_cb_set (tarvel, on_update, &watch, &error)) {
    g_printerr ("tarvel watch: %s\n", error->message);
    g_error_free (error);
    tarvel_free (tarvel, nullptr);
    g_main_loop_unref (loop);
    return exit_usage;
  }
  // A write to a pipe whose reader has gone then fails with EPIPE, which
  // is reported, instead of ending the process without a word.
  std::signal (SIGPIPE, SIG_IGN);
  watch.stdout_source =
      g_unix_fd_add (STDOUT_FILENO, static_cast<GIOCondition> (G_IO_ERR | G_IO_HUP), on_stdout_gone, &watch);
  guint sigint = g_unix_signal_add (SIGINT, on_signal, loop);
  guint sigterm = g_unix_signal_add (SIGTERM, on_signal, loop);
  guint sighup = g_unix_signal_add (SIGHUP, on_hangup, &watch);
  g_printerr ("tarvel watch: ready, watching %s\n",
              dirs && *dirs ? "the given directories" : "the default directories");
  g_main_loop_run (loop);
  if (watch.stdout_source)
    g_source_remove (watch.stdout_source);
  g_source_remove (sigint);
  g_source_remove (sigterm);
  g_source_remove (sighup);
  tarvel_free (tarvel, nullptr);
  g_main_loop_unref (loop);
  return exit_ok;
}

std::string position (const std::string &file, int line, int column) {
  std::string out = shown_path (file.c_str ());
  if (line > 0)
    out += ":" + std::to_string (line) + ":" + std::to_string (column);
  return out;
}

const char *severity_name (check::Severity severity) {
  switch (severity) {
  case check::Severity::warning: return "warning";
  case check::Severity::error: return "error";
  }
  return "error";
}

const char *verdict_name (check::Outcome outcome) {
  switch (outcome) {
  case check::Outcome::accepted: return "accepted";
  case check::Outcome::rejected: return "rejected";
  case check::Outcome::unreadable: return "unreadable";
  }
  return "unreadable";
}

// Where `check` says what it found: as lines for people, or as one JSON
// document for scripts. The judging does not know which.
class CheckOutput {
 public:
  virtual ~CheckOutput () = default;
  // One problem in @file; @line is 0 for the file as a whole.
  virtual void diagnostic (const std::string &file, int line, int column, check::Severity severity,
                           const std::string &message) = 0;
  // A file's verdict, after its diagnostics.
  virtual void verdict (const std::string &file, const check::FileReport &report) = 0;
  // A service read from several files, before what is said about them.
  virtual void split_service (const TarvelItem *item) = 0;
  // The declaration of @what (@object's @interface) in @file, which the
  // one in @winner shadows.
  virtual void shadowed (const char *file, const char *object, const char *interface, const std::string &what,
                         const char *winner) = 0;
  // The end: @rejected of @files would be rejected, with @warnings.
  virtual void end (std::size_t rejected, std::size_t files, std::size_t warnings) = 0;
};

// Diagnostics on stderr as compilers write them, verdicts on stdout, in
// the order they are found, also when both streams go to one file.
class CheckText final : public CheckOutput {
 public:
  void diagnostic (const std::string &file, int line, int column, check::Severity severity,
                   const std::string &message) override {
    g_printerr ("%s: %s: %s\n", position (file, line, column).c_str (), severity_name (severity), message.c_str ());
  }
  void verdict (const std::string &file, const check::FileReport &report) override {
    if (report.outcome == check::Outcome::accepted)
      g_print ("%s: accepted, service %s\n", shown_path (file.c_str ()).c_str (),
               field (report.service.c_str ()).c_str ());
    else
      g_print ("%s: %s\n", shown_path (file.c_str ()).c_str (), verdict_name (report.outcome));
    output::flush ();
  }
  void split_service (const TarvelItem *item) override {
    g_print ("service %s: %u files, read in this order:", field (item->name).c_str (), g_list_length (item->files));
    for (GList *f = item->files; f; f = f->next)
      g_print (" %s", shown_path (static_cast<const char *> (f->data)).c_str ());
    g_print ("\n");
  }
  void shadowed (const char *, const char *, const char *, const std::string &what, const char *winner) override {
    g_print ("  %s: from %s\n", what.c_str (), shown_path (winner).c_str ());
  }
  void end (std::size_t rejected, std::size_t files, std::size_t warnings) override {
    output::flush ();
    std::string summary;
    if (rejected)
      summary = std::to_string (rejected) + " of " + std::to_string (files) + " file" + (files == 1 ? "" : "s") +
                " would be rejected";
    if (warnings)
      summary += (summary.empty () ? "" : ", ") + std::to_string (warnings) + " warning" + (warnings == 1 ? "" : "s");
    if (!summary.empty ())
      g_printerr ("tarvel check: %s\n", summary.c_str ());
  }
};

// One document on stdout: "files" (each verdict), "diagnostics" (each with
// its file, line, column, severity and message; line and column null for
// the file as a whole) and "services" (those split over several files,
// with the declarations shadowed in them). Paths are full, as in the other
// verbs' JSON, spelt as the registry spells the files it reads.
class CheckJson final : public CheckOutput {
 public:
  CheckJson () {
    files_ = json_builder_new ();
    json_builder_begin_array (files_);
    diagnostics_ = json_builder_new ();
    json_builder_begin_array (diagnostics_);
    services_ = json_builder_new ();
    json_builder_begin_array (services_);
  }
  ~CheckJson () override {
    g_object_unref (files_);
    g_object_unref (diagnostics_);
    g_object_unref (services_);
  }
  CheckJson (const CheckJson &) = delete;
  CheckJson &operator= (const CheckJson &) = delete;

  void diagnostic (const std::string &file, int line, int column, check::Severity severity,
                   const std::string &message) override {
    json_builder_begin_object (diagnostics_);
    output::json_member (diagnostics_, "file", full (file.c_str ()).c_str ());
    json_builder_set_member_name (diagnostics_, "line");
    line > 0 ? json_builder_add_int_value (diagnostics_, line) : json_builder_add_null_value (diagnostics_);
    json_builder_set_member_name (diagnostics_, "column");
    line > 0 ? json_builder_add_int_value (diagnostics_, column) : json_builder_add_null_value (diagnostics_);
    output::json_member (diagnostics_, "severity", severity_name (severity));
    output::json_member (diagnostics_, "message", message.c_str ());
    json_builder_end_object (diagnostics_);
  }
  void verdict (const std::string &file, const check::FileReport &report) override {
    json_builder_begin_object (files_);
    output::json_member (files_, "file", full (file.c_str ()).c_str ());
    output::json_member (files_, "verdict", verdict_name (report.outcome));
    output::json_member (files_, "service",
                         report.outcome == check::Outcome::accepted ? report.service.c_str () : nullptr);
    json_builder_end_object (files_);
  }
  void split_service (const TarvelItem *item) override {
    close_service ();
    json_builder_begin_object (services_);
    output::json_member (services_, "name", item->name);
    json_builder_set_member_name (services_, "files");
    json_builder_begin_array (services_);
    for (GList *f = item->files; f; f = f->next)
      output::json_text (services_, full (static_cast<const char *> (f->data)).c_str ());
    json_builder_end_array (services_);
    json_builder_set_member_name (services_, "shadowed");
    json_builder_begin_array (services_);
    open_service_ = true;
  }
  void shadowed (const char *file, const char *object, const char *interface, const std::string &,
                 const char *winner) override {
    json_builder_begin_object (services_);
    output::json_member (services_, "file", full (file).c_str ());
    output::json_member (services_, "object", object);
    output::json_member (services_, "interface", interface);
    output::json_member (services_, "winner", full (winner).c_str ());
    json_builder_end_object (services_);
  }
  void end (std::size_t, std::size_t, std::size_t) override {
    close_service ();
    JsonBuilder *builder = json_builder_new ();
    json_builder_begin_object (builder);
    for (auto [name, part] : {std::pair {"files", files_}, {"diagnostics", diagnostics_}, {"services", services_}}) {
      json_builder_end_array (part);
      json_builder_set_member_name (builder, name);
      json_builder_add_value (builder, json_builder_get_root (part));
    }
    json_builder_end_object (builder);
    print_json (builder, true);
    g_object_unref (builder);
  }

 private:
  static std::string full (const char *path) {
    g_autofree char *canonical = g_canonicalize_filename (path, nullptr);
    return canonical;
  }

  void close_service () {
    if (open_service_) {
      json_builder_end_array (services_);
      json_builder_end_object (services_);
      open_service_ = false;
    }
  }

  JsonBuilder *files_;
  JsonBuilder *diagnostics_;
  JsonBuilder *services_;
  bool open_service_ = false;
};

// The set of files as the registry reads them: for every service split
// over several files, which file's declaration of each shared interface
// wins (the first file read that declares it), and a warning for each
// declaration that is shadowed so.
int judge_set (char **dirs, std::map<std::string, check::FileReport> &reports, CheckOutput &out,
               std::size_t &warnings) {
  int status;
  TarvelHandle *tarvel = open_registry ("check", dirs, true, status);
  if (!tarvel)
    return status;
  GList *items = sorted_services (tarvel);
  for (GList *l = items; l; l = l->next) {
    auto *item = static_cast<const TarvelItem *> (l->data);
    if (!item->files || !item->files->next)
      continue;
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
        out.diagnostic (path, report.service_line, report.service_column, check::Severity::warning,
                        "the \"user\" of this file is ignored: the service's user comes from " +
                            shown_path (first_file) + ", read first");
        warnings++;
      }
      for (const check::Declaration &d : report.declarations) {
        const char *object = d.object ? d.object->c_str () : nullptr;
        const char *interface = d.interface ? d.interface->c_str () : nullptr;
        GList *o = g_list_find_custom (item->objects, object, [] (gconstpointer a, gconstpointer b) {
          return g_strcmp0 (static_cast<const TarvelObject *> (a)->name, static_cast<const char *> (b));
        });
        if (!o)
          continue;
        auto *record = static_cast<const TarvelObject *> (o->data);
        GList *i = g_list_find_custom (record->interfaces, interface, [] (gconstpointer a, gconstpointer b) {
          return g_strcmp0 (static_cast<const TarvelInterface *> (a)->name, static_cast<const char *> (b));
        });
        if (!i)
          continue;
        auto *winner = static_cast<const TarvelInterface *> (i->data);
        std::string what = "interface " + (interface ? quoted (interface) : std::string ("without a name")) +
                           " of object " + (object ? quoted (object) : std::string ("without a name"));
        if (g_strcmp0 (winner->file, path) == 0)
          continue;  // this declaration is the one the registry holds
        out.shadowed (path, object, interface, what, winner->file);
        out.diagnostic (path, d.line, d.column, check::Severity::warning,
                        what + " is shadowed by the declaration in " + shown_path (winner->file) +
                            ", read first; this one is ignored");
        warnings++;
      }
    }
  }
  free_services (items);
  tarvel_free (tarvel, nullptr);
  return exit_ok;
}

// The files that `check` reads: those named, then every "*.conf" entry of
// each --dir that is no directory, by name. False when a --dir is none.
bool files_to_check (int argc, char **argv, char **dirs, std::vector<std::string> &out_files) {
  for (int i = 1; i < argc; i++)
    out_files.emplace_back (argv[i]);
  for (char **d = dirs; d && *d; d++) {
    if (!g_file_test (*d, G_FILE_TEST_IS_DIR)) {
      g_printerr ("tarvel check: %s: %s\n", shown_path (*d).c_str (),
                  g_file_test (*d, G_FILE_TEST_EXISTS) ? "not a directory" : "no such directory");
      return false;
    }
    GDir *dir = g_dir_open (*d, 0, nullptr);
    std::vector<std::string> names;
    for (const char *name; dir && (name = g_dir_read_name (dir));)
      if (g_str_has_suffix (name, ".conf"))
        names.emplace_back (name);
    // A directory that cannot be read gets the library's own warning when
    // the registry reads it.
    if (dir)
      g_dir_close (dir);
    std::sort (names.begin (), names.end ());
    for (const std::string &name : names) {
      std::string path = std::string (*d) + "/" + name;
      if (!g_file_test (path.c_str (), G_FILE_TEST_IS_DIR))
        out_files.push_back (path);
    }
  }
  return true;
}

int cmd_check (int argc, char **argv) {
  g_auto (GStrv) dirs = nullptr;
  gboolean json = FALSE;
  const GOptionEntry entries[] = {
      {"dir", 'd', 0, G_OPTION_ARG_FILENAME_ARRAY, &dirs,
       "Also check every description in DIR, and the set as the registry reads it (repeatable)", "DIR"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print one JSON document for scripts", nullptr},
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
                   "service), \"diagnostics\" (file, line, column, severity, message) and \"services\"\n"
                   "(name, files, and the declarations shadowed, each with its winner).",
                   entries, argc, argv))
    return exit_usage;
  if (argc < 2 && !(dirs && *dirs))
    return usage_error ("check", "needs a FILE or a --dir");

  quiet_library = true;
  // Results and diagnostics interleave in the order they are found, also
  // when both streams go to one file.
  // A file can get a million diagnostics: stderr is buffered too, and is
  // flushed before each line of stdout (see output::print).
  std::setvbuf (stdout, nullptr, _IOLBF, 0);
  std::setvbuf (stderr, nullptr, _IOFBF, 1 << 16);
  std::vector<std::string> files;
  if (!files_to_check (argc, argv, dirs, files))
    return exit_usage;

  CheckText text;
  CheckJson document;
  CheckOutput &out = json ? static_cast<CheckOutput &> (document) : text;
  int result = exit_ok;
  std::size_t rejected = 0;
  std::size_t warnings = 0;
  std::map<std::string, check::FileReport> reports;
  for (const std::string &file : files) {
    check::FileReport report = check::check_file (file.c_str ());
    for (const auto &d : report.diagnostics) {
      warnings += d.severity == check::Severity::warning;
      out.diagnostic (file, d.line, d.column, d.severity, d.message);
    }
    if (report.outcome == check::Outcome::unreadable)
      result = exit_usage;
    else if (report.outcome == check::Outcome::rejected)
      rejected++, result = std::max (result, exit_not_found);
    out.verdict (file, report);
    reports.emplace (file, std::move (report));
  }
  if (dirs && *dirs) {
    int status = judge_set (dirs, reports, out, warnings);
    result = std::max (result, status);
  }
  out.end (rejected, files.size (), warnings);
  return result;
}

// The service that the add-on query found: the query reads the add-on
// directory into a registry and takes the first provider in the order of
// its snapshot; a registry read the same way lists the same order.
std::vector<const TarvelItem *> providers (GList *items, const char *interface_name) {
  std::vector<const TarvelItem *> out;
  for (GList *l = items; l; l = l->next) {
    auto *item = static_cast<const TarvelItem *> (l->data);
    bool found = false;
    for (GList *o = item->objects; o && !found; o = o->next)
      for (GList *i = static_cast<const TarvelObject *> (o->data)->interfaces; i && !found; i = i->next)
        found = g_strcmp0 (static_cast<const TarvelInterface *> (i->data)->name, interface_name) == 0;
    if (found)
      out.push_back (item);
  }
  return out;
}

int cmd_find_addon (int argc, char **argv) {
  g_auto (GStrv) addon_dirs = nullptr;
  gboolean json = FALSE;
  const GOptionEntry entries[] = {
      {"addon-dir", 'a', 0, G_OPTION_ARG_FILENAME_ARRAY, &addon_dirs,
       "Search DIR instead of /usr/lib/tarvel/services.d/addon", "DIR"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print a JSON object for scripts", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse_verb ("find-addon", "INTERFACE", "Tells which add-on service provides INTERFACE, in which version.",
                   "Prints the providing service, major, minor and user, one \"key: value\" a line.", entries, argc,
                   argv))
    return exit_usage;
  if (argc != 2 || !*argv[1])
    return usage_error ("find-addon", "takes exactly one INTERFACE name");
  const char *addon_dir;
  int status;
  if (!single ("find-addon", "addon-dir", addon_dirs, addon_dir, status))
    return status;
  if (addon_dir) {
    if (!g_file_test (addon_dir, G_FILE_TEST_IS_DIR)) {
      g_printerr ("tarvel find-addon: %s: %s\n", shown_path (addon_dir).c_str (),
                  g_file_test (addon_dir, G_FILE_TEST_EXISTS) ? "not a directory" : "no such directory");
      return exit_usage;
    }
    addon_tarvel_paths[0] = addon_dir;
  }

  char *major = nullptr;
  char *minor = nullptr;
  char *user = nullptr;
  GError *error = nullptr;
  gboolean found = tarvel_find_addon_api (argv[1], &major, &minor, &user, &error);
  int result = exit_ok;
  if (found) {
    quiet_library = true;  // the query has said all there is about its files
    TarvelHandle *tarvel = tarvel_new_for_paths (addon_tarvel_paths);
    GList *items = nullptr;
    tarvel_services_list_get (tarvel, &items, nullptr);
    std::vector<const TarvelItem *> by = providers (items, argv[1]);
    const TarvelItem *service = by.empty () ? nullptr : by.front ();
    if (json) {
      JsonBuilder *builder = json_builder_new ();
      json_builder_begin_object (builder);
      output::json_member (builder, "interface", argv[1]);
      output::json_member (builder, "service", service ? service->name : nullptr);
      output::json_member (builder, "major", error ? nullptr : major);
      output::json_member (builder, "minor", error ? nullptr : minor);
      output::json_member (builder, "user", user);
      json_builder_end_object (builder);
      print_json (builder, true);
      g_object_unref (builder);
    } else {
      g_print ("service: %s\n", field (service ? service->name : nullptr).c_str ());
      if (!error)
        g_print ("major: %s\nminor: %s\n", output::escaped (major).c_str (), output::escaped (minor).c_str ());
      g_print ("user: %s\n", field (user).c_str ());
    }
    if (error) {
      g_printerr ("tarvel find-addon: %s: %s\n", quoted (argv[1]).c_str (), error->message);
      result = exit_not_found;
    }
    for (std::size_t i = 1; i < by.size (); i++)
      g_printerr ("tarvel find-addon: warning: %s is also provided by %s, which the query does not report\n",
                  quoted (argv[1]).c_str (), field (by[i]->name).c_str ());
    free_services (items);
    tarvel_free (tarvel, nullptr);
  } else if (error) {
    g_printerr ("tarvel find-addon: %s\n", error->message);
    result = exit_usage;
  } else {
    g_printerr ("tarvel find-addon: no add-on service provides %s\n", quoted (argv[1]).c_str ());
    result = exit_not_found;
  }
  g_clear_error (&error);
  g_free (major);
  g_free (minor);
  g_free (user);
  return result;
}

int cmd_help (int argc, char **argv);

struct Verb {
  const char *name;
  int (*run) (int, char **);
  const char *summary;
};

constexpr Verb verbs[] = {
    {"list", cmd_list, "list the services of a registry"},
    {"show", cmd_show, "show one service, as text, XML or JSON"},
    {"watch", cmd_watch, "print the registry's notifications as they happen"},
    {"check", cmd_check, "check description files as the library reads them"},
    {"find-addon", cmd_find_addon, "tell which add-on service provides an interface"},
    {"help", cmd_help, "show the help of tarvel, or of one verb"},
};

// The options of "tarvel" itself, for suggestions.
constexpr const char *top_options[] = {"--help", "--version", "-h", "-V"};

void print_short_usage () {
  std::string names;
  for (const Verb &v : verbs)
    names += std::string (names.empty () ? "" : ", ") + v.name;
  g_printerr ("Usage: tarvel VERB [OPTION…] [ARGUMENT…]\nVerbs: %s. Run \"tarvel --help\" for more.\n",
              names.c_str ());
}

void print_help () {
  g_print ("Usage:\n  tarvel VERB [OPTION…] [ARGUMENT…]\n  tarvel help [VERB]\n  tarvel --help | --version\n\n"
           "Verbs:\n");
  for (const Verb &v : verbs)
    g_print ("  %-12s %s\n", v.name, v.summary);
  g_print ("\nRun \"tarvel VERB --help\" or \"tarvel help VERB\" for the options of a verb;\n"
           "\"--\" ends the options of every verb.\n\n%s\n\n%s\n",
           notation, exit_table);
}

// Edit distance, for "did you mean".
std::size_t distance (const std::string &a, const std::string &b) {
  std::vector<std::size_t> row (b.size () + 1);
  for (std::size_t j = 0; j <= b.size (); j++)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size (); i++) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size (); j++) {
      std::size_t up = row[j];
      row[j] = std::min ({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size ()];
}

// The nearest of @names to @word: a few edits away, or a prefix of it.
template <typename Names, typename Name>
const char *nearest (const char *word, const Names &names, Name name_of) {
  const char *out = nullptr;
  std::size_t best = 3;
  for (const auto &n : names) {
    const char *name = name_of (n);
    std::size_t d = distance (word, name);
    if (d < best || (g_str_has_prefix (name, word) && *word && d < best + 8)) {
      best = std::min (d, best);
      out = name;
    }
  }
  return out;
}

// A word that is no verb: a misspelt verb, or, when it starts with "-", a
// misspelt option of tarvel itself.
int unknown_verb (const char *word) {
  const char *suggestion;
  if (word[0] == '-') {
    suggestion = nearest (word, top_options, [] (const char *o) { return o; });
    g_printerr ("tarvel: unknown option %s", quoted (word).c_str ());
  } else {
    suggestion = nearest (word, verbs, [] (const Verb &v) { return v.name; });
    g_printerr ("tarvel: unknown verb %s", quoted (word).c_str ());
  }
  if (suggestion)
    g_printerr ("; did you mean \"%s\"?", suggestion);
  g_printerr ("\n");
  print_short_usage ();
  return exit_usage;
}

// "tarvel help VERB" is "tarvel VERB --help"; "tarvel help" is "tarvel
// --help".
int cmd_help (int argc, char **argv) {
  const GOptionEntry entries[] = {{nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse_verb ("help", "[VERB]", "Shows the help of tarvel, or that of VERB.", nullptr, entries, argc, argv))
    return exit_usage;
  if (argc > 2)
    return usage_error ("help", "takes at most one VERB");
  if (argc < 2) {
    print_help ();
    return exit_ok;
  }
  for (const Verb &v : verbs) {
    if (std::strcmp (v.name, argv[1]) == 0) {
      char *args[] = {argv[0], const_cast<char *> ("--help"), nullptr};
      return v.run (2, args);
    }
  }
  return unknown_verb (argv[1]);
}

int run_verb (int argc, char **argv) {
  if (argc < 2) {
    print_short_usage ();
    return exit_usage;
  }
  const char *verb = argv[1];
  bool version = std::strcmp (verb, "--version") == 0 || std::strcmp (verb, "-V") == 0;
  bool help = std::strcmp (verb, "--help") == 0 || std::strcmp (verb, "-h") == 0;
  if (version || help) {
    if (argc > 2) {
      g_printerr ("tarvel: %s takes no arguments\n", verb);
      print_short_usage ();
      return exit_usage;
    }
    if (version)
      g_print ("tarvel %s\n", TARVEL_VERSION);
    else
      print_help ();
    return exit_ok;
  }
  for (const Verb &v : verbs) {
    if (std::strcmp (v.name, verb) == 0) {
      // The verb's own parser sees "tarvel VERB" as its program.
      return v.run (argc - 1, argv + 1);
    }
  }
  return unknown_verb (verb);
}

void printerr_raw (const char *text) noexcept {
  std::fputs (text, stderr);
}

}  // namespace

int main (int argc, char **argv) {
  output::hold_standard_descriptors ();
  g_set_prgname ("tarvel");
  g_set_print_handler (output::print);
  g_set_printerr_handler (printerr_raw);
  std::atexit (output::finish_at_exit);
  init_cwd_prefix ();
  g_log_set_writer_func (log_writer, nullptr, nullptr);
  return output::finish (run_verb (argc, argv));
}
