// SPDX-License-Identifier: LGPL-2.1-or-later
// `tarvel watch`: the registry's notifications as they happen, one line
// (or one JSON object) each, until a signal, a count, or the end of the
// reader of stdout.
#include <glib-unix.h>
#include <json-glib/json-glib.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <tarvel.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "common/update_kinds.h"
#include "output.h"

namespace cli {

namespace {

struct Watch {
  GMainLoop *loop;
  TarvelHandle *tarvel;
  bool json;
  bool per_file;  // the two-kind stream: one ADDED or REMOVED per file
  long count;  // lines still to print; 0 for no limit, -1 once done
  // The files of every service as the last notification left them: the
  // difference with the files a notification shows is the file it is about.
  std::map<std::string, std::vector<std::string>> files;
  guint stdout_source;  // watches for the end of stdout's reader
};

// One notification as it is printed.
struct Event {
  const char *what;  // name () of the kind
  const std::string *file;  // the file read, deleted or replaced; NULL when unknown
};

// "ADDED", "REMOVED" or "CHANGED"; NULL for a value outside the enum.
const char *name (TarvelUpdateKind kind) {
  const common::UpdateKindName *row = common::update_kind_name (kind);
  return row ? row->short_name () : nullptr;
}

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

void print_json_event (const TarvelItem *item, const Event &event, GDateTime *time) {
  JsonBuilder *builder = json_builder_new ();
  json_builder_begin_object (builder);
  g_autofree char *iso = g_date_time_format_iso8601 (time);
  output::json_member (builder, "time", iso);
  output::json_member (builder, "event", event.what);
  output::json_member (builder, "service", item->name);
  output::json_member (builder, "file", event.file ? event.file->c_str () : nullptr);
  json_builder_set_member_name (builder, "files");
  json_builder_begin_array (builder);
  for (GList *f = item->files; f; f = f->next)
    output::json_text (builder, static_cast<const char *> (f->data));
  json_builder_end_array (builder);
  json_builder_end_object (builder);
  output::print_json (builder, false);
  g_object_unref (builder);
}

void print_text_event (const TarvelItem *item, const Event &event, GDateTime *time) {
  g_autofree char *hms = g_date_time_format (time, "%H:%M:%S");
  g_autofree char *stamp = g_strdup_printf ("%s.%03d", hms, g_date_time_get_microsecond (time) / 1000);
  std::string line = std::string (stamp) + " " + event.what + " " + output::field (item->name) + " " +
                     (event.file ? output::shown_path (event.file->c_str ()) : "(unknown file)");
  if (!item->files)
    line += " (no files left)";
  g_print ("%s\n", line.c_str ());
}

void on_update (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data) noexcept {
  auto *watch = static_cast<Watch *> (user_data);
  std::vector<std::string> now = files_of (item);
  std::vector<std::string> &before = watch->files[item->name];
  Event event = {nullptr, nullptr};
  switch (kind) {
  case TARVEL_UPDATE_ADDED: event = {name (kind), difference (now, before)}; break;
  case TARVEL_UPDATE_REMOVED: event = {name (kind), difference (before, now)}; break;
  case TARVEL_UPDATE_CHANGED: {
    // A file came or went; or one was replaced, which only a service of
    // one file names for sure.
    const std::string *file = difference (now, before);
    if (!file)
      file = difference (before, now);
    if (!file && now.size () == 1)
      file = &now.front ();
    event = {name (kind), file};
    break;
  }
  }
  std::string file = event.file ? *event.file : std::string ();
  event.file = event.file ? &file : nullptr;
  if (now.empty ())
    watch->files.erase (item->name);
  else
    before = std::move (now);

  // In the two-kind stream a replacement reports twice from one event:
  // once the count is reached, the rest is not printed.
  if (watch->count >= 0 && event.what) {
    GDateTime *time = g_date_time_new_now_local ();
    if (watch->json)
      print_json_event (item, event, time);
    else
      print_text_event (item, event, time);
    g_date_time_unref (time);
    // Once stdout fails, nobody reads what follows: main () says why.
    if (!output::flush () || (watch->count > 0 && --watch->count == 0)) {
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

// The signals the watcher acts on are never handled by a handler: they
// are blocked in every thread and read from a signalfd in the main loop,
// so that one that comes at any moment stays pending in the kernel until
// the loop reads it. (A handler runs at whatever point the thread is at,
// and under ThreadSanitizer only once the thread next passes through an
// intercepted call: GLib's handler of SIGINT sent just after "ready"
// was then, now and again, never run at all, and the watcher never
// ended.) Blocked before the first thread is made, so every thread
// inherits the mask; the process ends with them still blocked.
sigset_t watched_signals () {
  sigset_t set;
  sigemptyset (&set);
  sigaddset (&set, SIGINT);
  sigaddset (&set, SIGTERM);
  sigaddset (&set, SIGHUP);
  return set;
}

// SIGHUP asks a daemon to read its configuration again: the registry
// reads its directories again and notifies what changed, edits in place
// included, which the watcher then prints like any other change.
void on_hangup (Watch &watch) {
  if (tarvel_rescan (watch.tarvel, nullptr))
    g_printerr ("tarvel watch: SIGHUP: read the directories again\n");
  else
    g_printerr ("tarvel watch: SIGHUP: the directories could not be read again; still watching\n");
}

// SIGINT and SIGTERM end the watcher; SIGHUP rescans.
gboolean on_signals (gint fd, GIOCondition, gpointer user_data) noexcept {
  auto *watch = static_cast<Watch *> (user_data);
  signalfd_siginfo info;
  while (read (fd, &info, sizeof info) == static_cast<ssize_t> (sizeof info)) {
    if (info.ssi_signo == SIGHUP)
      on_hangup (*watch);
    else
      g_main_loop_quit (watch->loop);
  }
  return G_SOURCE_CONTINUE;
}

// Runs the main loop over @watch until it is told to end.
int run_watch (Watch &watch, bool given_dirs) {
  GList *items = nullptr;
  if (tarvel_services_list_get (watch.tarvel, &items, nullptr))
    for (GList *l = items; l; l = l->next)
      watch.files[static_cast<const TarvelItem *> (l->data)->name] = files_of (static_cast<TarvelItem *> (l->data));
  free_services (items);
  GError *error = nullptr;
  const unsigned flags =
      watch.per_file ? TARVEL_UPDATE_FLAGS_NONE : TARVEL_UPDATE_FLAGS_CHANGED | TARVEL_UPDATE_FLAGS_FOLLOW_EDITS;
  if (!tarvel_update_cb_set_full (watch.tarvel, on_update, &watch, nullptr, static_cast<TarvelUpdateFlags> (flags),
                                  &error)) {
    g_printerr ("tarvel watch: %s\n", error->message);
    g_error_free (error);
    return exit_usage;
  }
  // A write to a pipe whose reader has gone then fails with EPIPE, which
  // is reported, instead of ending the process without a word.
  std::signal (SIGPIPE, SIG_IGN);
  watch.stdout_source =
      g_unix_fd_add (STDOUT_FILENO, static_cast<GIOCondition> (G_IO_ERR | G_IO_HUP), on_stdout_gone, &watch);
  const sigset_t signals = watched_signals ();
  int signal_fd = signalfd (-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) {
    g_printerr ("tarvel watch: cannot wait for signals: %s\n", g_strerror (errno));
    if (watch.stdout_source)
      g_source_remove (watch.stdout_source);
    return exit_usage;  // a system error
  }
  guint signal_source = g_unix_fd_add (signal_fd, G_IO_IN, on_signals, &watch);
  g_printerr ("tarvel watch: ready, watching %s\n", given_dirs ? "the given directories" : "the default directories");
  g_main_loop_run (watch.loop);
  if (watch.stdout_source)
    g_source_remove (watch.stdout_source);
  g_source_remove (signal_source);
  close (signal_fd);
  return exit_ok;
}

}  // namespace

int cmd_watch (int argc, char **argv) {
  g_auto (GStrv) dirs = nullptr;
  g_auto (GStrv) counts = nullptr;
  gboolean json = FALSE;
  gboolean per_file = FALSE;
  const GOptionEntry entries[] = {
      {"dir", 'd', 0, G_OPTION_ARG_FILENAME_ARRAY, &dirs,
       "Watch DIR instead of the default directories (repeatable)", "DIR"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print one JSON object per line", nullptr},
      {"per-file", 0, 0, G_OPTION_ARG_NONE, &per_file,
       "Print one ADDED or REMOVED per file read or gone, as tarvel_update_cb_set () tells", nullptr},
      {"count", 'n', 0, G_OPTION_ARG_STRING_ARRAY, &counts, "Stop after N notifications (N at least 1)", "N"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  const std::string description =
      "Each line holds the time, what happened, the service and a file: ADDED when a\n"
      "service appears (the file read), REMOVED when it leaves (its last file, deleted\n"
      "or replaced; \"(no files left)\" ends the line), CHANGED when a service that\n"
      "stays changed: a file replaced, read into it, deleted, or edited in place\n"
      "(\"(unknown file)\" when a replaced file cannot be told among several).\n"
      "One change on disk gives one line per service. With --per-file, the lines are\n"
      "those of the older two-kind interface: ADDED for every file read into a\n"
      "service, REMOVED for every file deleted or replaced, a replacement as both, and\n"
      "edits in place are not followed. When it is ready, the watcher says so on\n"
      "stderr (\"tarvel watch: ready\"). It runs until SIGINT or SIGTERM, or until N\n"
      "notifications are printed; SIGHUP asks it to read the directories again.\n\n" +
      default_dirs_help ();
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
                                     output::quoted (count_text));

  // Before the registry makes the process's first thread.
  const sigset_t signals = watched_signals ();
  pthread_sigmask (SIG_BLOCK, &signals, nullptr);
  Watch watch{g_main_loop_new (nullptr, FALSE), open_registry ("watch", dirs, false, status), json != FALSE,
              per_file != FALSE, static_cast<long> (count), {}, 0};
  status = run_watch (watch, dirs && *dirs);
  tarvel_free (watch.tarvel, nullptr);
  g_main_loop_unref (watch.loop);
  return status;
}

}  // namespace cli
