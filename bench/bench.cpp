// SPDX-License-Identifier: LGPL-2.1-or-later
// libtarvel benchmarks: start-up, memory, change latency, churn, the
// add-on query, scaling, merging, one very large file and what an item
// keeps of files that add little, each against what a client would
// otherwise do by hand (read the files, parse them with GMarkup or
// libxml2, watch them with a bare GFileMonitor or inotify), or, for
// merging, against the same files describing a service each, for the
// large file, against reading it, and for what is kept, against one file
// that declares it all.
//
// Every comparison runs its variants in this one process, on one corpus,
// interleaved round by round, each timed pass after an untimed warm-up pass
// of the same variant, and reports medians and the ratios between them:
// absolute times drift on shared machines, ratios much less. Start-up is
// also set against the job's floor, the reading and bare parse of the
// same files (see start_job_floor ()). The
// memory rows run in child processes of their own so that each measures a
// fresh heap. Every row but row 11 runs the library's serial road
// (TARVEL_THREADS=1); row 11 runs its reading threads in a child pinned to
// 4 of the processors the benchmark is given.
//
// Usage: tarvel-bench [--quick] [--markdown FILE] [--row N]...
//        tarvel-bench --profile-startup N_FILES [ROUNDS]
// With --row, only the rows given run (row 6 runs row 1 too, whose
// start-up times it compares).

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gio/gio.h>
#include <libxml/parser.h>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "xml_rows.h"
#include "tarvel.h"
#include "xmlnode.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since (Clock::time_point t0) {
  return std::chrono::duration<double> (Clock::now () - t0).count ();
}

double median (std::vector<double> v) {
  if (v.empty ())
    return 0;
  std::sort (v.begin (), v.end ());
  std::size_t n = v.size ();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile (std::vector<double> v, double p) {
  if (v.empty ())
    return 0;
  std::sort (v.begin (), v.end ());
  std::size_t i = static_cast<std::size_t> (p * static_cast<double> (v.size () - 1) + 0.5);
  return v[std::min (i, v.size () - 1)];
}

// ---- report ---------------------------------------------------------------

struct Row {
  std::string row, variant, value, ratio, target;
};
std::vector<Row> rows;
std::vector<std::string> key_ratios;
bool all_met = true;

std::string fmt (const char *format, double v) {
  char buf[64];
  std::snprintf (buf, sizeof buf, format, v);
  return buf;
}

std::string fmt_time (double s) {
  if (s >= 1)
    return fmt ("%.3f s", s);
  if (s >= 1e-3)
    return fmt ("%.2f ms", s * 1e3);
  return fmt ("%.1f µs", s * 1e6);
}

// @ratio measured against @limit: "<=" or ">=".
std::string verdict (double ratio, const char *op, double limit) {
  bool ok = std::strcmp (op, "<=") == 0 ? ratio <= limit : ratio >= limit;
  if (!ok)
    all_met = false;
  return std::string (op) + " " + fmt ("%.2f", limit) + (ok ? " met" : " MISSED");
}

void add (const std::string &row, const std::string &variant, const std::string &value, const std::string &ratio = "",
          const std::string &target = "") {
  rows.push_back ({row, variant, value, ratio, target});
  std::fprintf (stderr, "  %-28s %-40s %14s %10s %s\n", row.c_str (), variant.c_str (), value.c_str (),
                ratio.c_str (), target.c_str ());
}

void print_table (FILE *out) {
  std::fprintf (out, "| Row | Variant | Median | Ratio | Target |\n|---|---|---:|---:|---|\n");
  for (const Row &r : rows)
    std::fprintf (out, "| %s | %s | %s | %s | %s |\n", r.row.c_str (), r.variant.c_str (), r.value.c_str (),
                  r.ratio.c_str (), r.target.c_str ());
}

// ---- main context helpers --------------------------------------------------

// Dispatches whatever is pending until nothing has arrived for @quiet_ms:
// GLib's inotify reader runs in a thread of its own, so events of files
// written just now may still be on their way.
void settle (int quiet_ms = 20) {
  GMainContext *ctx = g_main_context_default ();
  auto quiet_since = Clock::now ();
  while (std::chrono::duration<double, std::milli> (Clock::now () - quiet_since).count () < quiet_ms) {
    if (g_main_context_iteration (ctx, FALSE))
      quiet_since = Clock::now ();
    else
      g_usleep (500);
  }
}

// Iterates the default context until @done holds or @timeout_s passes.
bool run_until (const std::function<bool ()> &done, double timeout_s = 30) {
  GMainContext *ctx = g_main_context_default ();
  auto t0 = Clock::now ();
  guint timer = g_timeout_add (50, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done ()) {
    if (seconds_since (t0) > timeout_s) {
      g_source_remove (timer);
      return false;
    }
    g_main_context_iteration (ctx, TRUE);
  }
  g_source_remove (timer);
  return true;
}

// ---- the variants of start-up ---------------------------------------------

// Every variant lists the directories the same way and takes the entries
// whose names end in ".conf".
void for_each_conf (const std::vector<std::string> &dirs, const std::function<void (const char *)> &fn) {
  for (const std::string &d : dirs) {
    GDir *dir = g_dir_open (d.c_str (), 0, nullptr);
    while (const char *name = g_dir_read_name (dir)) {
      if (!g_str_has_suffix (name, ".conf"))
        continue;
      char *path = g_strdup_printf ("%s/%s", d.c_str (), name);
      fn (path);
      g_free (path);
    }
    g_dir_close (dir);
  }
}

std::vector<const char *> c_paths (const std::vector<std::string> &dirs) {
  std::vector<const char *> v;
  for (const std::string &d : dirs)
    v.push_back (d.c_str ());
  v.push_back (nullptr);
  return v;
}

// True while interleave () runs a variant's untimed warm-up pass.
bool warming = false;

// Returns the time tarvel_free () took.
double start_tarvel_timed (const std::vector<std::string> &dirs) {
  std::vector<const char *> paths = c_paths (dirs);
  TarvelHandle *t = tarvel_new_for_paths (paths.data ());
  auto t0 = Clock::now ();
  tarvel_free (t, nullptr);
  return seconds_since (t0);
}

void start_tarvel (const std::vector<std::string> &dirs) {
  start_tarvel_timed (dirs);
}

char read_buffer[65536];

void start_read (const std::vector<std::string> &dirs) {
  for_each_conf (dirs, [] (const char *path) {
    int fd = open (path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (read (fd, read_buffer, sizeof read_buffer) < 0)
        std::perror (path);
      close (fd);
    }
  });
}

void noop_start (GMarkupParseContext *, const char *, const char **, const char **, gpointer, GError **) {}
void noop_end (GMarkupParseContext *, const char *, gpointer, GError **) {}
const GMarkupParser empty_parser = {noop_start, noop_end, nullptr, nullptr, nullptr};

bool gmarkup_parse (const char *path) {
  char *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents (path, &text, &len, nullptr))
    return false;
  GMarkupParseContext *ctx = g_markup_parse_context_new (&empty_parser, G_MARKUP_DEFAULT_FLAGS, nullptr, nullptr);
  bool ok = g_markup_parse_context_parse (ctx, text, static_cast<gssize> (len), nullptr) &&
            g_markup_parse_context_end_parse (ctx, nullptr);
  g_markup_parse_context_free (ctx);
  g_free (text);
  return ok;
}

void start_gmarkup (const std::vector<std::string> &dirs) {
  for_each_conf (dirs, [] (const char *path) { gmarkup_parse (path); });
}

void start_libxml2 (const std::vector<std::string> &dirs) {
  for_each_conf (dirs, [] (const char *path) {
    if (xmlDocPtr doc = xmlReadFile (path, nullptr, 0))
      xmlFreeDoc (doc);
  });
}

// ---- the job's floor: listing, reading and a bare parse ------------------

// The parse options of the XML component (src/xml/read.cpp): pugixml
// splits the text and keeps every kind of node; decoding and the checks
// are the component's own.
constexpr unsigned library_parse_options = pugi::parse_fragment | pugi::parse_cdata | pugi::parse_comments |
                                           pugi::parse_pi | pugi::parse_declaration | pugi::parse_doctype;

// Lists the directories, reads each description with openat () and one
// read () and parses it in place with pugixml, as the library's options
// ask, keeping nothing: the least that a start-up over these files does,
// whatever it builds from them.
void start_job_floor (const std::vector<std::string> &dirs) {
  for (const std::string &d : dirs) {
    DIR *dir = opendir (d.c_str ());
    if (!dir)
      continue;
    while (struct dirent *e = readdir (dir)) {
      if (!g_str_has_suffix (e->d_name, ".conf"))
        continue;
      int fd = openat (dirfd (dir), e->d_name, O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        continue;
      ssize_t n = read (fd, read_buffer, sizeof read_buffer - 1);
      close (fd);
      if (n <= 0)
        continue;
      read_buffer[n] = '\0';
      pugi::xml_document doc;
      doc.load_buffer_inplace (read_buffer, static_cast<std::size_t> (n) + 1, library_parse_options,
                               pugi::encoding_utf8);
    }
    closedir (dir);
  }
}

// Runs every variant @rounds times, interleaved, rotating which goes
// first; returns the times of each. Every timed pass follows an untimed
// pass of the same variant, so that none is timed over the caches, heap
// and page cache that another variant left behind.
std::vector<std::vector<double>> interleave (const std::vector<std::function<void ()>> &variants, int rounds) {
  std::vector<std::vector<double>> times (variants.size ());
  for (int r = 0; r < rounds; r++) {
    for (std::size_t k = 0; k < variants.size (); k++) {
      std::size_t v = (k + static_cast<std::size_t> (r)) % variants.size ();
      warming = true;
      variants[v] ();
      warming = false;
      auto t0 = Clock::now ();
      variants[v] ();
      times[v].push_back (seconds_since (t0));
    }
  }
  return times;
}

// Row 1, and the per-file figure of row 6. Returns the library's median.
// With @free_target, the row also checks tarvel_free ()'s time per file.
double row_startup (const bench::Corpus &c, int rounds, bool free_target) {
  std::vector<std::string> dirs = {c.lib_dir, c.etc_dir};
  std::vector<double> frees;
  auto times = interleave ({[&] {
                              double t = start_tarvel_timed (dirs);
                              if (!warming)
                                frees.push_back (t);
                            },
                            [&] { start_read (dirs); }, [&] { start_gmarkup (dirs); }, [&] { start_libxml2 (dirs); },
                            [&] { start_job_floor (dirs); }},
                           rounds);
  double lib = median (times[0]), floor = median (times[1]), gm = median (times[2]), lx = median (times[3]);
  double job_floor = median (times[4]), n_files = static_cast<double> (c.files.size ());
  double free_per_file = median (frees) / n_files;
  std::string row = "1. Start-up, " + std::to_string (c.files.size ()) + " files";
  add (row, "tarvel_new_for_paths + tarvel_free", fmt_time (lib));
  add (row, "(a) open, read, close (read floor)", fmt_time (floor), fmt ("%.2f", lib / floor),
       verdict (lib / floor, "<=", 2.5));
  add (row, "(b) GMarkup, empty handlers", fmt_time (gm), fmt ("%.2f", lib / gm), verdict (lib / gm, "<=", 0.8));
  add (row, "(c) libxml2 xmlReadFile + xmlFreeDoc", fmt_time (lx), fmt ("%.2f", lib / lx), verdict (lib / lx, "<=", 0.45));
  add (row, "(d) the job's floor: list, openat, read, close, bare pugixml parse in place", fmt_time (job_floor),
       fmt ("%.2f", lib / job_floor), verdict (lib / job_floor, "<=", 1.35));
  add (row, "(d) job's floor / (a) read floor", "", fmt ("%.2f", job_floor / floor));
  add (row, "tarvel_free alone, µs per file", fmt ("%.2f µs", free_per_file * 1e6), "",
       free_target ? verdict (free_per_file * 1e6, "<=", 0.5) : "");
  std::string n = std::to_string (c.files.size ());
  key_ratios.push_back ("start" + n + "/read=" + fmt ("%.2f", lib / floor));
  key_ratios.push_back ("start" + n + "/gmarkup=" + fmt ("%.2f", lib / gm));
  key_ratios.push_back ("start" + n + "/libxml2=" + fmt ("%.2f", lib / lx));
  key_ratios.push_back ("start" + n + "/job-floor=" + fmt ("%.2f", lib / job_floor));
  key_ratios.push_back ("free" + n + "=" + fmt ("%.2fus", free_per_file * 1e6));
  return lib;
}

// ---- row 11: start-up on several cores ----------------------------------------

GLogWriterOutput quiet_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer);

// The first @want processors of those the process may run on, as
// "0,1,2,3", and how many it may run on in all.
std::string first_cpus (int want, int *out_given) {
  cpu_set_t set;
  CPU_ZERO (&set);
  sched_getaffinity (0, sizeof set, &set);
  *out_given = CPU_COUNT (&set);
  std::string out;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < want; cpu++)
    if (CPU_ISSET (cpu, &set)) {
      out += (out.empty () ? "" : ",") + std::to_string (cpu);
      taken++;
    }
  return out;
}

// The child of row 11: pinned to the processors @cpus ("0,1,2,3"), where
// the library's reading threads run too, it times start-up against the
// read floor on one thread and prints how many processors it had, then
// the two medians.
int parallel_child (const char *cpus, int rounds, const std::vector<std::string> &dirs) {
  cpu_set_t set;
  CPU_ZERO (&set);
  for (const char *p = cpus; *p;) {
    char *end = nullptr;
    long cpu = std::strtol (p, &end, 10);
    if (end == p)
      break;
    CPU_SET (static_cast<int> (cpu), &set);
    p = *end == ',' ? end + 1 : end;
  }
  if (sched_setaffinity (0, sizeof set, &set) != 0) {
    std::perror ("sched_setaffinity");
    return 1;
  }
  g_log_set_writer_func (quiet_writer, nullptr, nullptr);
  auto times = interleave ({[&] { start_tarvel (dirs); }, [&] { start_read (dirs); }}, rounds);
  std::printf ("%d %.9f %.9f\n", CPU_COUNT (&set), median (times[0]), median (times[1]));
  return 0;
}

// Row 11: start-up of the large corpus with the library's reading threads
// on (up to) 4 of the processors the benchmark is given, in a child
// pinned to them, against the read floor of one thread. The other rows
// run the serial road (TARVEL_THREADS=1): their targets are for one core.
void row_parallel_startup (const char *self, const bench::Corpus &c, int rounds) {
  int given = 0;
  const std::string cpus = first_cpus (4, &given);
  const std::string n_rounds = std::to_string (rounds);
  const char *argv[] = {self, "--parallel-child", cpus.c_str (), n_rounds.c_str (), c.lib_dir.c_str (),
                        c.etc_dir.c_str (), nullptr};
  // TARVEL_BENCH_THREADS, when set, is the child's TARVEL_THREADS.
  const char *threads = g_getenv ("TARVEL_BENCH_THREADS");
  char **env = threads ? g_environ_setenv (g_get_environ (), "TARVEL_THREADS", threads, TRUE)
                       : g_environ_unsetenv (g_get_environ (), "TARVEL_THREADS");
  char *out = nullptr;
  GError *error = nullptr;
  int status = 0;
  bool spawned = g_spawn_sync (nullptr, const_cast<char **> (argv), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                               nullptr, &status, &error);
  g_strfreev (env);
  int cores = 0;
  double lib = 0, floor = 0;
  if (!spawned || std::sscanf (out, "%d %lf %lf", &cores, &lib, &floor) != 3 || floor <= 0) {
    std::fprintf (stderr, "row 11: the child failed: %s\n", error ? error->message : "no figures");
    g_clear_error (&error);
    g_free (out);
    return;
  }
  g_free (out);
  std::string row = "11. Start-up, " + std::to_string (c.files.size ()) + " files, " + std::to_string (cores) +
                    " cores (CPUs " + cpus + " of " + std::to_string (given) + " given)";
  add (row, "tarvel_new_for_paths + tarvel_free, reading threads on " + std::to_string (cores) + " cores",
       fmt_time (lib));
  add (row, "(a) open, read, close (floor), one thread", fmt_time (floor), fmt ("%.2f", lib / floor),
       verdict (lib / floor, "<=", 1.2));
  key_ratios.push_back ("start" + std::to_string (c.files.size ()) + "@" + std::to_string (cores) +
                        "cores/read=" + fmt ("%.2f", lib / floor));
}

// ---- row 2: memory, in child processes --------------------------------------

std::size_t heap_in_use () {
  malloc_trim (0);
  struct mallinfo2 mi = mallinfo2 ();
  return mi.uordblks + mi.hblkhd;
}

// The child: prints the bytes held while the registry (or the documents)
// of @dirs live.
int memory_child (const std::string &what, const std::vector<std::string> &dirs, const std::string &empty_dir) {
  if (what == "tarvel") {
    // Warm GIO up (types, the inotify reader) on an empty directory, as
    // in a client that already runs GIO.
    start_tarvel ({empty_dir});
    std::vector<const char *> paths = c_paths (dirs);
    std::size_t before = heap_in_use ();
    TarvelHandle *t = tarvel_new_for_paths (paths.data ());
    std::size_t after = heap_in_use ();
    std::printf ("%zd\n", static_cast<ssize_t> (after - before));
    tarvel_free (t, nullptr);
  } else {
    xmlInitParser ();
    std::vector<xmlDocPtr> docs;
    std::size_t before = heap_in_use ();
    for_each_conf (dirs, [&] (const char *path) { docs.push_back (xmlReadFile (path, nullptr, 0)); });
    std::size_t after = heap_in_use ();
    std::printf ("%zd\n", static_cast<ssize_t> (after - before - docs.capacity () * sizeof (xmlDocPtr)));
    for (xmlDocPtr d : docs)
      xmlFreeDoc (d);
  }
  return 0;
}

double measure_memory (const char *self, const std::string &what, const bench::Corpus &c) {
  char *out = nullptr;
  const char *argv[] = {self, "--memory", what.c_str (), c.empty_dir.c_str (), c.lib_dir.c_str (), c.etc_dir.c_str (), nullptr};
  GError *error = nullptr;
  int status = 0;
  if (!g_spawn_sync (nullptr, const_cast<char **> (argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr,
                     &status, &error)) {
    std::fprintf (stderr, "memory child: %s\n", error->message);
    std::exit (1);
  }
  double bytes = std::strtod (out, nullptr);
  g_free (out);
  return bytes;
}

void row_memory (const char *self, const bench::Corpus &c) {
  double lib = measure_memory (self, "tarvel", c);
  double lx = measure_memory (self, "libxml2", c);
  double n = static_cast<double> (c.files.size ()), total = static_cast<double> (c.total_bytes);
  std::string row = "2. Memory, " + std::to_string (c.files.size ()) + " files (" + fmt ("%.1f", total / 1048576) + " MiB)";
  add (row, "registry alive: bytes per file", fmt ("%.0f B", lib / n), fmt ("%.2f x text", lib / total),
       verdict (lib / total, "<=", 2.0));
  add (row, "libxml2 documents alive: bytes per file", fmt ("%.0f B", lx / n), fmt ("%.2f x text", lx / total));
  add (row, "registry / libxml2 documents", "", fmt ("%.2f", lib / lx));
  key_ratios.push_back ("mem" + std::to_string (c.files.size ()) + "=" + fmt ("%.2fx", lib / total));
}

// ---- row 3: change latency --------------------------------------------------

struct Replacement {
  std::string tmp, final_path, text;
};

// The ".tmp" protocol on existing files of @c's package directory.
std::vector<Replacement> replacements (const bench::Corpus &c, std::size_t n) {
  std::vector<Replacement> v;
  for (const bench::CorpusFile &f : c.files) {
    if (v.size () == n)
      break;
    if (f.path.rfind (c.lib_dir + "/", 0) != 0)
      continue;
    char *text = nullptr;
    g_file_get_contents (f.path.c_str (), &text, nullptr, nullptr);
    v.push_back ({f.path + ".tmp", f.path, text});
    g_free (text);
  }
  return v;
}

struct Counter {
  int added = 0, removed = 0, moved = 0, deleted = 0;
};

void on_update (TarvelItem *item, TarvelUpdateKind kind, gpointer data) {
  auto *c = static_cast<Counter *> (data);
  (kind == TARVEL_UPDATE_ADDED ? c->added : c->removed)++;
  tarvel_item_unref (item);
}

void on_changed (GFileMonitor *, GFile *, GFile *, GFileMonitorEvent event, gpointer data) {
  auto *c = static_cast<Counter *> (data);
  if (event == G_FILE_MONITOR_EVENT_MOVED)
    c->moved++;
  else if (event == G_FILE_MONITOR_EVENT_DELETED)
    c->deleted++;
}

// A watcher of one directory, as each variant sets it up.
struct Watcher {
  virtual ~Watcher () = default;
  virtual void drain () { settle (); }
  // Returns once the rename is handled; false on timeout.
  virtual bool wait_renamed (const Replacement &r) = 0;
};

struct TarvelWatcher : Watcher {
  Counter counter;
  TarvelHandle *tarvel;
  explicit TarvelWatcher (const std::string &dir) {
    const char *paths[] = {dir.c_str (), nullptr};
    tarvel = tarvel_new_for_paths (paths);
    tarvel_update_cb_set (tarvel, on_update, &counter, nullptr);
  }
  ~TarvelWatcher () override { tarvel_free (tarvel, nullptr); }
  bool wait_renamed (const Replacement &) override {
    int want = counter.added + 1;
    return run_until ([&] { return counter.added >= want; }, 5);
  }
};

struct MonitorWatcher : Watcher {
  Counter counter;
  GFileMonitor *monitor;
  explicit MonitorWatcher (const std::string &dir) {
    GFile *file = g_file_new_for_path (dir.c_str ());
    monitor = g_file_monitor_directory (file, G_FILE_MONITOR_SEND_MOVED, nullptr, nullptr);
    g_object_unref (file);
    g_signal_connect (monitor, "changed", G_CALLBACK (on_changed), &counter);
  }
  ~MonitorWatcher () override {
    g_file_monitor_cancel (monitor);
    g_object_unref (monitor);
  }
  bool wait_renamed (const Replacement &) override {
    int want = counter.moved + 1;
    return run_until ([&] { return counter.moved >= want; }, 5);
  }
};

struct InotifyWatcher : Watcher {
  int fd;
  alignas (struct inotify_event) char buf[sizeof (struct inotify_event) + NAME_MAX + 1];
  explicit InotifyWatcher (const std::string &dir) {
    fd = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch (fd, dir.c_str (), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY);
  }
  ~InotifyWatcher () override { close (fd); }
  void drain () override {
    while (read (fd, buf, sizeof buf) > 0) {
    }
  }
  bool wait_renamed (const Replacement &r) override {
    const char *name = std::strrchr (r.final_path.c_str (), '/') + 1;
    for (;;) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll (&p, 1, 5000) <= 0)
        return false;
      ssize_t n = read (fd, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        auto *e = reinterpret_cast<struct inotify_event *> (buf + at);
        if ((e->mask & IN_MOVED_TO) && e->len && std::strcmp (e->name, name) == 0)
          return true;
        at += static_cast<ssize_t> (sizeof (struct inotify_event) + e->len);
      }
    }
  }
};

// @where names the file system in the row when it is not the corpus's own;
// @target is the bound of the latency against a bare GFileMonitor.
void row_latency (const bench::Corpus &c, int rounds, int per_round, const std::string &where = "",
                  double target = 1.1) {
  std::vector<Replacement> reps = replacements (c, static_cast<std::size_t> (per_round));
  std::vector<std::function<Watcher *()>> makers = {[&] { return new TarvelWatcher (c.lib_dir); },
                                                    [&] { return new MonitorWatcher (c.lib_dir); },
                                                    [&] { return new InotifyWatcher (c.lib_dir); }};
  // lat: the writer pauses between writing and renaming, so the watcher
  // sees the write first; at_once: it renames right after writing, and
  // the watcher gets both in one go.
  std::vector<std::vector<double>> lat (makers.size ()), at_once (makers.size ());
  for (int r = 0; r < rounds; r++) {
    for (std::size_t k = 0; k < makers.size (); k++) {
      std::size_t v = (k + static_cast<std::size_t> (r)) % makers.size ();
      Watcher *w = makers[v] ();
      settle ();
      for (bool pause : {true, false}) {
        // The first replacement of every pass is an untimed warm-up.
        for (std::size_t i = 0; i <= reps.size (); i++) {
          const Replacement &rep = reps[i == 0 ? 0 : i - 1];
          bench::write_file (rep.tmp, rep.text);
          if (pause)
            w->drain ();
          auto t0 = Clock::now ();
          if (rename (rep.tmp.c_str (), rep.final_path.c_str ()) != 0)
            std::perror ("rename");
          if (!w->wait_renamed (rep)) {
            std::fprintf (stderr, "latency: no event for %s\n", rep.final_path.c_str ());
            continue;
          }
          if (i > 0)
            (pause ? lat : at_once)[v].push_back (seconds_since (t0));
          if (!pause)
            w->drain ();
        }
        settle ();
      }
      delete w;
    }
  }
  double lib = median (lat[0]), mon = median (lat[1]), ino = median (lat[2]);
  double lib_now = median (at_once[0]), mon_now = median (at_once[1]);
  std::string row = "3. Change latency (" + std::to_string (lat[0].size ()) + " renames" + where + ")";
  add (row, "rename -> TARVEL_UPDATE_ADDED, median", fmt_time (lib));
  add (row, "rename -> TARVEL_UPDATE_ADDED, p99", fmt_time (percentile (lat[0], 0.99)));
  add (row, "bare GFileMonitor MOVED, median", fmt_time (mon), fmt ("%.2f", lib / mon), verdict (lib / mon, "<=", target));
  add (row, "bare GFileMonitor MOVED, p99", fmt_time (percentile (lat[1], 0.99)),
       fmt ("%.2f", percentile (lat[0], 0.99) / percentile (lat[1], 0.99)));
  add (row, "raw inotify IN_MOVED_TO, median", fmt_time (ino), fmt ("%.2f", lib / ino));
  add (row, "raw inotify IN_MOVED_TO, p99", fmt_time (percentile (lat[2], 0.99)));
  add (row, "renamed at once after writing: rename -> TARVEL_UPDATE_ADDED, median", fmt_time (lib_now));
  add (row, "renamed at once after writing: bare GFileMonitor MOVED, median", fmt_time (mon_now),
       fmt ("%.2f", lib_now / mon_now));
  std::string key = where.empty () ? "latency" : "latency-tmpfs";
  key_ratios.push_back (key + "/gfilemonitor=" + fmt ("%.2f", lib / mon));
  key_ratios.push_back (key + "-at-once/gfilemonitor=" + fmt ("%.2f", lib_now / mon_now));
}

// A copy of @c's package directory in a fresh directory below @parent
// (another file system), for the latency row there; empty when @parent
// cannot take one.
bench::Corpus copy_lib_dir (const bench::Corpus &c, const char *parent) {
  bench::Corpus copy;
  std::string pattern = std::string (parent) + "/tarvel-bench-XXXXXX";
  if (!g_file_test (parent, G_FILE_TEST_IS_DIR) || !g_mkdtemp (pattern.data ()))
    return copy;
  copy.root = pattern;
  copy.lib_dir = copy.root + "/lib";
  g_mkdir_with_parents (copy.lib_dir.c_str (), 0755);
  for (const bench::CorpusFile &f : c.files) {
    if (f.path.rfind (c.lib_dir + "/", 0) != 0)
      continue;
    char *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents (f.path.c_str (), &text, &len, nullptr))
      continue;
    bench::CorpusFile file = f;
    file.path = copy.lib_dir + f.path.substr (c.lib_dir.size ());
    bench::write_file (file.path, std::string (text, len));
    g_free (text);
    copy.files.push_back (file);
  }
  return copy;
}

// ---- row 4: churn -----------------------------------------------------------

// A burst by a writer thread: @n_replace ".tmp" replacements (write the
// .tmp file, rename it onto the final name) and @n_delete deletions,
// mixed. The rate is the number of operations over the time from the
// burst's start to the last event handled.
void row_churn (const bench::Corpus &c, int rounds) {
  std::vector<Replacement> all = replacements (c, 3000);
  std::size_t n_delete = all.size () / 5;
  std::vector<Replacement> reps (all.begin () + static_cast<long> (n_delete), all.end ());
  std::vector<Replacement> dels (all.begin (), all.begin () + static_cast<long> (n_delete));
  auto burst = [&] {
    std::size_t d = 0;
    for (std::size_t i = 0; i < reps.size (); i++) {
      bench::write_file (reps[i].tmp, reps[i].text);
      rename (reps[i].tmp.c_str (), reps[i].final_path.c_str ());
      if (i % 4 == 3 && d < dels.size ())
        unlink (dels[d++].final_path.c_str ());
    }
    while (d < dels.size ())
      unlink (dels[d++].final_path.c_str ());
  };
  const int want_ops = static_cast<int> (reps.size () + dels.size ());

  std::vector<double> lib, mon;
  // Round -1 is an untimed warm-up of both variants.
  for (int r = -1; r < rounds; r++) {
    for (int k = 0; k < 2; k++) {
      bool tarvel_turn = (k + std::max (r, 0)) % 2 == 0;
      for (const Replacement &d : dels)  // restore what the last burst deleted, unwatched
        bench::write_file (d.final_path, d.text);
      Counter counter;
      TarvelHandle *tarvel = nullptr;
      GFileMonitor *monitor = nullptr;
      const char *paths[] = {c.lib_dir.c_str (), nullptr};
      if (tarvel_turn) {
        tarvel = tarvel_new_for_paths (paths);
        tarvel_update_cb_set (tarvel, on_update, &counter, nullptr);
      } else {
        GFile *file = g_file_new_for_path (c.lib_dir.c_str ());
        monitor = g_file_monitor_directory (file, G_FILE_MONITOR_SEND_MOVED, nullptr, nullptr);
        g_object_unref (file);
        g_signal_connect (monitor, "changed", G_CALLBACK (on_changed), &counter);
      }
      settle ();
      auto t0 = Clock::now ();
      std::thread writer (burst);
      // A replacement is handled with its TARVEL_UPDATE_ADDED; the library
      // reports a deletion and the first half of a replacement with
      // TARVEL_UPDATE_REMOVED.
      bool ok = run_until ([&] {
        return tarvel_turn ? counter.added >= static_cast<int> (reps.size ()) && counter.removed >= want_ops
                           : counter.moved >= static_cast<int> (reps.size ()) &&
                                 counter.deleted >= static_cast<int> (dels.size ());
      });
      double t = seconds_since (t0);
      writer.join ();
      if (!ok)
        std::fprintf (stderr, "churn: events missing (%d added, %d removed, %d moved, %d deleted)\n", counter.added,
                      counter.removed, counter.moved, counter.deleted);
      if (r >= 0)
        (tarvel_turn ? lib : mon).push_back (want_ops / t);
      settle ();
      if (tarvel)
        tarvel_free (tarvel, nullptr);
      if (monitor) {
        g_file_monitor_cancel (monitor);
        g_object_unref (monitor);
      }
    }
  }
  for (const Replacement &d : dels)
    bench::write_file (d.final_path, d.text);
  double l = median (lib), m = median (mon);
  std::string row = "4. Churn (" + std::to_string (reps.size ()) + " replacements, " + std::to_string (dels.size ()) +
                    " deletions)";
  add (row, "registry: operations handled per s", fmt ("%.0f /s", l), fmt ("%.2f", l / m), verdict (l / m, ">=", 0.95));
  add (row, "bare GFileMonitor: events per s", fmt ("%.0f /s", m));
  key_ratios.push_back ("churn/gfilemonitor=" + fmt ("%.2f", l / m));
}

// ---- row 5: the add-on query -----------------------------------------------

void row_addon (const bench::Corpus &c, int rounds, int calls) {
  const char *saved = addon_tarvel_paths[0];
  addon_tarvel_paths[0] = c.addon_dir.c_str ();
  auto query = [] (const char *name) {
    char *major = nullptr, *minor = nullptr, *user = nullptr;
    tarvel_find_addon_api (name, &major, &minor, &user, nullptr);
    g_free (major);
    g_free (minor);
    g_free (user);
  };
  std::string present = c.addon_interface;
  auto times = interleave ({[&] {
                              for (int i = 0; i < calls; i++)
                                query (present.c_str ());
                            },
                            [&] {
                              for (int i = 0; i < calls; i++)
                                query ("org.example.NoSuchInterface1");
                            },
                            [&] {
                              for (int i = 0; i < calls; i++)
                                start_gmarkup ({c.addon_dir});
                            }},
                           rounds);
  addon_tarvel_paths[0] = saved;
  double hit = median (times[0]) / calls, miss = median (times[1]) / calls, gm = median (times[2]) / calls;
  std::string row = "5. Add-on query (" + std::to_string (c.addon_files.size ()) + " files)";
  add (row, "tarvel_find_addon_api, present name", fmt ("%.0f calls/s", 1 / hit), fmt ("%.2f", hit / gm),
       verdict (hit / gm, "<=", 0.6));
  add (row, "tarvel_find_addon_api, absent name", fmt ("%.0f calls/s", 1 / miss), fmt ("%.2f", miss / gm),
       verdict (miss / gm, "<=", 0.6));
  add (row, "list + GMarkup-parse the directory", fmt ("%.0f calls/s", 1 / gm));
  key_ratios.push_back ("addon/gmarkup=" + fmt ("%.2f", std::max (hit, miss) / gm));
}

// ---- row 6: scaling -----------------------------------------------------------

// Deletes every file of a registry over @c one by one (a thread unlinks
// them as fast as it can) and returns the time until the last
// TARVEL_UPDATE_REMOVED was handled; @out_unlink gets the unlinks' own time.
double delete_all (const bench::Corpus &c, double *out_unlink) {
  Counter counter;
  const char *paths[] = {c.lib_dir.c_str (), c.etc_dir.c_str (), nullptr};
  TarvelHandle *tarvel = tarvel_new_for_paths (paths);
  tarvel_update_cb_set (tarvel, on_update, &counter, nullptr);
  settle ();
  std::atomic<double> unlink_time{0};
  auto t0 = Clock::now ();
  std::thread deleter ([&] {
    for (const bench::CorpusFile &f : c.files)
      unlink (f.path.c_str ());
    unlink_time = seconds_since (t0);
  });
  int want = static_cast<int> (c.files.size ());
  bool ok = run_until ([&] { return counter.removed >= want; }, 120);
  double t = seconds_since (t0);
  deleter.join ();
  if (!ok)
    std::fprintf (stderr, "delete: only %d of %d removals reported\n", counter.removed, want);
  *out_unlink = unlink_time;
  tarvel_free (tarvel, nullptr);
  return t;
}

void row_scaling (const bench::Corpus &small, double start_small, const bench::Corpus &large, double start_large) {
  double per_small = start_small / static_cast<double> (small.files.size ());
  double per_large = start_large / static_cast<double> (large.files.size ());
  double unlink_time = 0;
  double del = delete_all (large, &unlink_time);
  std::string n = std::to_string (large.files.size ());
  add ("6. Scaling", "start-up per file, " + std::to_string (small.files.size ()) + " files", fmt_time (per_small));
  add ("6. Scaling", "start-up per file, " + n + " files", fmt_time (per_large), fmt ("%.2f", per_large / per_small),
       verdict (per_large / per_small, "<=", 1.2));
  add ("6. Scaling", "delete all " + n + " files, one by one, to the last REMOVED", fmt_time (del),
       fmt ("%.2f x start-up", del / start_large), verdict (del / start_large, "<=", 3.0));
  add ("6. Scaling", "the unlink calls alone", fmt_time (unlink_time), fmt ("%.2f x start-up", unlink_time / start_large));
  key_ratios.push_back ("per-file " + n + "/" + std::to_string (small.files.size ()) + "=" + fmt ("%.2f", per_large / per_small));
  key_ratios.push_back ("delete/start=" + fmt ("%.2f", del / start_large));
}

// A fresh temporary directory, removed with the returned corpus.
bench::Corpus scratch_dir (const char *name_template) {
  GError *error = nullptr;
  char *dir = g_dir_make_tmp (name_template, &error);
  if (!dir) {
    std::fprintf (stderr, "%s\n", error->message);
    std::exit (1);
  }
  bench::Corpus scratch;  // for its remove ()
  scratch.root = dir;
  g_free (dir);
  return scratch;
}

// ---- row 7: merging -----------------------------------------------------------

// A directory of @k files of one service and one of @k files of @k
// services each, byte for byte the same but for the service's name, which
// keeps its length: the two differ by the merging alone.
struct MergeSet {
  std::size_t k = 0;
  std::string merged_dir, separate_dir;
  std::size_t objects = 0;  // of the merged item
  std::string first_file;   // of the one service, and its text
  std::string first_text;
};

void replace_all (std::string &text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find (from); at != std::string::npos; at = text.find (from, at + to.size ()))
    text.replace (at, from.size (), to);
}

MergeSet make_merge_set (const std::string &root, std::size_t k, std::uint64_t seed) {
  MergeSet m;
  m.k = k;
  m.merged_dir = root + "/merged-" + std::to_string (k);
  m.separate_dir = root + "/separate-" + std::to_string (k);
  g_mkdir_with_parents (m.merged_dir.c_str (), 0755);
  g_mkdir_with_parents (m.separate_dir.c_str (), 0755);
  bench::Rng rng (seed);
  auto name = [] (std::size_t i) { return fmt ("org.example.audio.Mixer%04.0f", static_cast<double> (i)); };
  const std::string service = name (0);
  std::set<std::string> held;
  for (std::size_t part = 0; part < k; part++) {
    std::string text = bench::make_part_description (rng, service, "media", static_cast<int> (part));
    for (std::size_t at = text.find ("<object name=\""); at != std::string::npos; at = text.find ("<object name=\"", at)) {
      at += 14;
      held.insert (text.substr (at, text.find ('"', at) - at));
    }
    std::string path = m.merged_dir + "/" + service + fmt (".part%04.0f.conf", static_cast<double> (part));
    bench::write_file (path, text);
    if (part == 0) {
      m.first_file = path;
      m.first_text = text;
    }
    replace_all (text, service, name (part + 1));
    bench::write_file (m.separate_dir + "/" + name (part + 1) + ".conf", text);
  }
  m.objects = held.size ();
  return m;
}

// Deletes one file of the one service of @m under a watching registry and
// returns the time until its TARVEL_UPDATE_REMOVED was handled: the item
// is read again from the K - 1 files left. The file is put back after.
double delete_one (const MergeSet &m) {
  Counter counter;
  const char *paths[] = {m.merged_dir.c_str (), nullptr};
  TarvelHandle *tarvel = tarvel_new_for_paths (paths);
  tarvel_update_cb_set (tarvel, on_update, &counter, nullptr);
  settle ();
  auto t0 = Clock::now ();
  unlink (m.first_file.c_str ());
  bool ok = run_until ([&] { return counter.removed >= 1; }, 60);
  double t = seconds_since (t0);
  if (!ok)
    std::fprintf (stderr, "merge: the deletion was not reported\n");
  tarvel_free (tarvel, nullptr);
  bench::write_file (m.first_file, m.first_text);
  return t;
}

// Row 7: start-up over @ks files of one service against as many files of
// as many services, and the deletion of one of the K files.
void row_merge (const std::vector<std::size_t> &ks, std::size_t files_per_sample, int rounds) {
  bench::Corpus scratch = scratch_dir ("tarvel-bench-merge-XXXXXX");

  std::vector<MergeSet> sets;
  std::vector<std::function<void ()>> variants;
  for (std::size_t k : ks)
    sets.push_back (make_merge_set (scratch.root, k, 20240607 + k));
  // Small sets repeat the start-up within one sample, so that each sample
  // reads about @files_per_sample files.
  auto repeats = [&] (const MergeSet &m) { return std::max<std::size_t> (1, files_per_sample / m.k); };
  for (const MergeSet &m : sets) {
    variants.push_back ([&] {
      for (std::size_t i = repeats (m); i > 0; i--)
        start_tarvel ({m.merged_dir});
    });
    variants.push_back ([&] {
      for (std::size_t i = repeats (m); i > 0; i--)
        start_tarvel ({m.separate_dir});
    });
  }
  auto times = interleave (variants, rounds);
  std::vector<std::vector<double>> deletions (sets.size ());
  for (int r = 0; r < rounds; r++)
    for (std::size_t s = 0; s < sets.size (); s++)
      deletions[s].push_back (delete_one (sets[s]));

  const std::string row = "7. Merge (one service over K files against K services)";
  double last_ratio = 0, ratio_10 = 0;
  for (std::size_t s = 0; s < sets.size (); s++) {
    const MergeSet &m = sets[s];
    double per_sample = static_cast<double> (repeats (m) * m.k);
    double merged = median (times[2 * s]) / per_sample, separate = median (times[2 * s + 1]) / per_sample;
    std::string k = "K=" + std::to_string (m.k);
    add (row, k + ", one service: start-up per file", fmt_time (merged), fmt ("%.2f", merged / separate));
    add (row, k + ", K services: start-up per file", fmt_time (separate));
    if (m.k > 1)
      add (row, k + ", merging per file (" + std::to_string (m.objects) + " objects at the end)",
           fmt_time (merged - separate));
    double del = median (deletions[s]);
    add (row, k + ", delete one of the K files: to its REMOVED", fmt_time (del),
         fmt ("%.2f x start-up of the K files", del / (merged * static_cast<double> (m.k))));
    last_ratio = merged / separate;
    if (m.k == 10)
      ratio_10 = last_ratio;
  }
  // Merging a file costs time linear in the item it goes into: the ratio
  // must not grow much with K.
  if (ratio_10 > 0)
    add (row, "K=" + std::to_string (sets.back ().k) + " ratio against K=10 ratio", "",
         fmt ("%.2f", last_ratio / ratio_10), verdict (last_ratio / ratio_10, "<=", 1.5));
  key_ratios.push_back ("merge" + std::to_string (sets.back ().k) + "/separate=" + fmt ("%.2f", last_ratio));
  scratch.remove ();
}

// ---- row 8: one very large file -------------------------------------------------

// A description of @n objects with one interface each, as one file.
std::string large_description (const std::string &service, std::size_t n, const char *interface) {
  std::string s = "<service name=\"" + service + "\">\n  <objects>\n";
  for (std::size_t i = 0; i < n; i++)
    s += "    <object name=\"/org/example/big/Object" + std::to_string (i) +
         "\"><interfaces><interface name=\"org.example.big." + interface +
         "\" major=\"1\" minor=\"0\"/></interfaces></object>\n";
  return s + "  </objects>\n</service>\n";
}

// Row 8: deleting, and replacing the ".tmp" way, one file of @n objects
// under a watching registry, against reading it (a registry's start-up
// over its directory). Every change handling must stay linear in the
// file: one search of the whole tree per object made this minutes long.
void row_large_file (std::size_t n, int rounds) {
  bench::Corpus scratch = scratch_dir ("tarvel-bench-large-XXXXXX");
  const std::string path = scratch.root + "/org.example.Big.conf";
  const std::string text = large_description ("org.example.Big", n, "First1");
  const std::string replacement = large_description ("org.example.Big", n, "Second1");

  std::vector<double> load, del, replace;
  const char *paths[] = {scratch.root.c_str (), nullptr};
  for (int r = 0; r < rounds; r++) {
    bench::write_file (path, text);
    auto t0 = Clock::now ();
    start_tarvel ({scratch.root});
    load.push_back (seconds_since (t0));

    Counter counter;
    TarvelHandle *tarvel = tarvel_new_for_paths (paths);
    tarvel_update_cb_set (tarvel, on_update, &counter, nullptr);
    settle ();
    t0 = Clock::now ();
    unlink (path.c_str ());
    if (!run_until ([&] { return counter.removed >= 1; }, 600))
      std::fprintf (stderr, "large file: the deletion was not reported\n");
    del.push_back (seconds_since (t0));

    bench::write_file (path, text);
    run_until ([&] { return counter.added >= 1; }, 600);
    settle ();
    bench::write_file (path + ".tmp", replacement);
    t0 = Clock::now ();
    rename ((path + ".tmp").c_str (), path.c_str ());
    if (!run_until ([&] { return counter.added >= 2; }, 600))
      std::fprintf (stderr, "large file: the replacement was not reported\n");
    replace.push_back (seconds_since (t0));
    settle ();
    tarvel_free (tarvel, nullptr);
    unlink (path.c_str ());
  }
  scratch.remove ();

  double l = median (load), d = median (del), p = median (replace);
  std::string row = "8. One file of " + std::to_string (n) + " objects (" + fmt ("%.1f", text.size () / 1048576.0) +
                    " MiB)";
  add (row, "read it: start-up over its directory", fmt_time (l));
  add (row, "delete it: to its REMOVED", fmt_time (d), fmt ("%.2f x read", d / l), verdict (d / l, "<=", 3.0));
  add (row, "replace it (.tmp): to its ADDED", fmt_time (p), fmt ("%.2f x read", p / l), verdict (p / l, "<=", 3.0));
  key_ratios.push_back ("large-delete/read=" + fmt ("%.2f", d / l));
  key_ratios.push_back ("large-replace/read=" + fmt ("%.2f", p / l));
}

// ---- row 9: what an item keeps of files that add little --------------------------

// A description of the service org.example.Kept: @n interfaces, ten to an
// object, and, when @own is not empty, one more of that name in the first
// object.
std::string kept_description (std::size_t n, const std::vector<std::string> &own) {
  std::string s = "<service name=\"org.example.Kept\">\n<objects>\n";
  char line[96];
  for (std::size_t i = 0; i < n; i += 10) {
    std::snprintf (line, sizeof line, "<object name=\"/org/ex/O%04zu\"><interfaces>\n", i / 10);
    s += line;
    for (std::size_t j = i; j < i + 10 && j < n; j++) {
      std::snprintf (line, sizeof line, "<interface name=\"org.ex.I%05zu\" major=\"1\"/>\n", j);
      s += line;
    }
    if (i == 0)
      for (const std::string &name : own)
        s += "<interface name=\"" + name + "\" major=\"1\"/>\n";
    s += "</interfaces></object>\n";
  }
  return s + "</objects>\n</service>\n";
}

// The bytes held while a registry of @dirs lives, measured in a child.
double measure_dirs (const char *self, const std::vector<std::string> &dirs, const std::string &empty_dir) {
  std::vector<const char *> argv = {self, "--memory", "tarvel", empty_dir.c_str ()};
  for (const std::string &d : dirs)
    argv.push_back (d.c_str ());
  argv.push_back (nullptr);
  char *out = nullptr;
  GError *error = nullptr;
  int status = 0;
  if (!g_spawn_sync (nullptr, const_cast<char **> (argv.data ()), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                     nullptr, &status, &error)) {
    std::fprintf (stderr, "memory child: %s\n", error->message);
    std::exit (1);
  }
  double bytes = std::strtod (out, nullptr);
  g_free (out);
  return bytes;
}

// Row 9: @n_files files of one service, each declaring the first one's
// @n interfaces again and one of its own, against one file that declares
// what the item holds (the first file's interfaces and the others' own).
// The heap held is set against that file's text and against a registry of
// that file alone.
void row_kept (const char *self, std::size_t n_files, std::size_t n) {
  bench::Corpus scratch = scratch_dir ("tarvel-bench-kept-XXXXXX");
  const std::string many = scratch.root + "/many", one = scratch.root + "/one", empty = scratch.root + "/empty";
  for (const std::string &d : {many, one, empty})
    g_mkdir_with_parents (d.c_str (), 0755);
  std::vector<std::string> owns;
  double file_size = 0;
  for (std::size_t f = 0; f < n_files; f++) {
    std::string own = "org.ex.Own" + std::to_string (f);
    std::string text = kept_description (n, {own});
    if (f == 0)
      file_size = static_cast<double> (text.size ());
    bench::write_file (many + fmt ("/part%03.0f.conf", static_cast<double> (f)), text);
    owns.push_back (own);
  }
  const std::string held = kept_description (n, owns);
  bench::write_file (one + "/all.conf", held);
  double lib = measure_dirs (self, {many}, empty);
  double alone = measure_dirs (self, {one}, empty);
  double text = static_cast<double> (held.size ());
  scratch.remove ();

  std::string row = "9. Kept: " + std::to_string (n_files) + " files of " + fmt ("%.2f", file_size / 1048576) +
                    " MiB, each repeating " + std::to_string (n) + " interfaces and adding one";
  add (row, "registry alive: heap held", fmt ("%.1f MB", lib / 1e6), fmt ("%.2f x text held", lib / text));
  add (row, "one file of what is held: heap held", fmt ("%.1f MB", alone / 1e6), fmt ("%.2f x text held", alone / text));
  add (row, "registry alive / one file of what is held", "", fmt ("%.2f", lib / alone), verdict (lib / alone, "<=", 2.5));
  key_ratios.push_back ("kept/one-file=" + fmt ("%.2f", lib / alone));
}

// Rejected files would flood the output; the corpus has none, but a
// failing run should still say why once.
GLogWriterOutput quiet_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer) {
  static int shown = 0;
  if ((level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) && shown++ < 5)
    return g_log_writer_standard_streams (level, fields, n_fields, nullptr);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

int main (int argc, char **argv) {
  if (argc == 3 && std::strcmp (argv[1], "--xml-child") == 0)
    return bench::xml_child (argv[2]);
  if (argc >= 4 && std::strcmp (argv[1], "--memory") == 0)
    return memory_child (argv[2], std::vector<std::string> (argv + 4, argv + argc), argv[3]);
  if (argc >= 5 && std::strcmp (argv[1], "--parallel-child") == 0)
    return parallel_child (argv[2], std::atoi (argv[3]), std::vector<std::string> (argv + 4, argv + argc));
  // Every row but row 11 measures the serial road, on one core; the
  // memory children inherit this.
  g_setenv ("TARVEL_THREADS", "1", TRUE);

  bool quick = false;
  const char *markdown = nullptr;
  std::set<int> only;
  if (argc >= 3 && std::strcmp (argv[1], "--profile-startup") == 0) {
    // For a profiler: the library's start-up alone, over and over.
    bench::Corpus c = bench::make_corpus (std::strtoul (argv[2], nullptr, 10), 50, 20240601);
    for (int i = 0; i < (argc >= 4 ? std::atoi (argv[3]) : 20); i++)
      start_tarvel ({c.lib_dir, c.etc_dir});
    c.remove ();
    return 0;
  }
  for (int i = 1; i < argc; i++) {
    if (std::strcmp (argv[i], "--quick") == 0)
      quick = true;
    else if (std::strcmp (argv[i], "--markdown") == 0 && i + 1 < argc)
      markdown = argv[++i];
    else if (std::strcmp (argv[i], "--row") == 0 && i + 1 < argc) {
      int row = std::atoi (argv[++i]);
      if (row < 1 || row > 11) {
        std::fprintf (stderr, "--row takes a row number from 1 to 11, not %s\n", argv[i]);
        return 2;
      }
      only.insert (row);
    } else {
      std::fprintf (stderr, "Unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  auto wanted = [&] (int row) { return only.empty () || only.count (row) > 0; };
  g_log_set_writer_func (quiet_writer, nullptr, nullptr);
  xmlInitParser ();
  const std::size_t n_small = 2000, n_large = quick ? 5000 : 20000;
  const std::uint64_t seed = 20240601;

  auto t_all = Clock::now ();
  std::fprintf (stderr, "Generating corpora (%zu and %zu files, seed %llu)...\n", n_small, n_large,
                static_cast<unsigned long long> (seed));
  bench::Corpus small = bench::make_corpus (n_small, 50, seed);
  bench::Corpus large = bench::make_corpus (n_large, 50, seed + 1);
  std::fprintf (stderr, "  %zu files, %zu split services, %.1f MiB; %zu files, %zu split services, %.1f MiB\n",
                small.files.size (), small.split_services, small.total_bytes / 1048576.0, large.files.size (),
                large.split_services, large.total_bytes / 1048576.0);

  double start_small = 0, start_large = 0;
  if (wanted (1) || wanted (6)) {
    start_small = row_startup (small, quick ? 5 : 15, false);
    start_large = row_startup (large, quick ? 3 : 7, true);
  }
  if (wanted (11))
    row_parallel_startup (argv[0], large, quick ? 3 : 7);
  if (wanted (2)) {
    row_memory (argv[0], small);
    row_memory (argv[0], large);
  }
  if (wanted (3)) {
    row_latency (small, quick ? 2 : 8, 40);
    // The same on tmpfs, where the kernel's part is smaller and the
    // library's own shows more.
    bench::Corpus shm = copy_lib_dir (small, "/dev/shm");
    if (!shm.root.empty ()) {
      row_latency (shm, quick ? 2 : 8, 40, ", tmpfs", 1.3);
      shm.remove ();
    }
  }
  if (wanted (4))
    row_churn (large, quick ? 2 : 5);
  if (wanted (5))
    row_addon (small, quick ? 5 : 15, 20);
  if (wanted (6))
    row_scaling (small, start_small, large, start_large);
  if (wanted (7)) {
    if (quick)
      row_merge ({1, 10, 100, 300}, 300, 3);
    else
      row_merge ({1, 10, 100, 1000}, 1000, 5);
  }
  if (wanted (8))
    row_large_file (100000, quick ? 2 : 5);
  if (wanted (9))
    row_kept (argv[0], quick ? 50 : 200, 20000);

  if (wanted (10)) {
    bench::Corpus scratch = scratch_dir ("tarvel-bench-xml-XXXXXX");
    bench::row_xml (argv[0], scratch.root, quick ? 3 : 7, add, verdict);
    scratch.remove ();
  }

  small.remove ();
  large.remove ();

  std::printf ("\n");
  print_table (stdout);
  if (markdown) {
    if (FILE *f = std::fopen (markdown, "w")) {
      print_table (f);
      std::fclose (f);
    }
  }
  std::string key;
  for (const std::string &k : key_ratios)
    key += (key.empty () ? "" : " ") + k;
  std::printf ("\nKey ratios: %s (%s, %.0f s)\n", key.c_str (), all_met ? "all targets met" : "some targets missed",
               seconds_since (t_all));
  return 0;
}
