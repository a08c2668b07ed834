// SPDX-License-Identifier: LGPL-2.1-or-later
// The add-on query beside the rest of a program: on worker threads that
// have no thread-default main context while the main thread iterates the
// global default context and a writer keeps replacing the add-on files,
// and over another spelling of a directory that a client's own registry
// watches. The query answers from one snapshot of the directory; nothing
// it sets up may be dispatched anywhere, nor outlive the call in a way
// that touches anyone else's watch.

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <gtest/gtest.h>

#include "registry-support.h"
#include "tarvel-registry.h"
#include "test-support.h"

namespace {

using namespace std::chrono_literals;

// Warnings and criticals from any thread, kept under a lock: the shared
// LogCapture records from one thread only.
std::mutex log_lock;
std::vector<std::string> log_complaints;

GLogWriterOutput count_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer) noexcept {
  if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) {
    std::string message;
    for (gsize i = 0; i < n_fields; i++)
      if (std::strcmp (fields[i].key, "MESSAGE") == 0)
        message = static_cast<const char *> (fields[i].value);
    std::lock_guard<std::mutex> guard (log_lock);
    log_complaints.push_back (message);
  }
  return g_log_writer_default (level, fields, n_fields, nullptr);
}

struct WriterInstaller {
  WriterInstaller () {
    g_log_set_writer_func (count_writer, nullptr, nullptr);
    g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_FATAL_MASK));
  }
};

// What was logged since the last call; installs the writer at the first.
std::vector<std::string> take_complaints () {
  static WriterInstaller installer;
  (void) installer;
  std::lock_guard<std::mutex> guard (log_lock);
  std::vector<std::string> out;
  out.swap (log_complaints);
  return out;
}

// A service of @n_objects objects with two interfaces each; the one
// service named "wanted" also declares org.example.Wanted 2.5. Big items
// keep the query's scan and search long enough to overlap with events.
std::string description (const std::string &name, int n_objects) {
  std::string s = "<service name=\"" + name + "\" user=\"" + name + "-user\"><objects>";
  for (int o = 0; o < n_objects; o++) {
    s += "<object name=\"/" + name + "/o" + std::to_string (o) + "\"><interfaces>";
    s += "<interface name=\"org.example." + name + ".A" + std::to_string (o) + "\" major=\"1\" minor=\"0\"/>";
    s += "<interface name=\"org.example.Common\" major=\"1\" minor=\"" + std::to_string (o) + "\"/>";
    s += "</interfaces></object>";
  }
  if (name == "wanted")
    s += "<object name=\"/wanted\"><interfaces><interface name=\"org.example.Wanted\" major=\"2\" "
         "minor=\"5\"/></interfaces></object>";
  s += "</objects></service>\n";
  return s;
}

class AddonDirectory : public ::testing::Test {
 protected:
  void SetUp () override {
    take_complaints ();  // installs the writer before any thread logs
    saved_ = addon_tarvel_paths[0];
  }
  void TearDown () override {
    addon_tarvel_paths[0] = saved_;
    for (const auto &m : take_complaints ())
      ADD_FAILURE () << "logged: " << m;
  }

  const char *saved_ = nullptr;
  test::TempDir dir_;
};

constexpr int n_files = 8;
constexpr int n_objects = 60;
constexpr int n_workers = 3;
constexpr auto run_time = 4s;

std::string file_name (int i) {
  return i == n_files - 1 ? "wanted.conf" : "s" + std::to_string (i) + ".conf";
}
std::string service_name (int i) {
  return i == n_files - 1 ? "wanted" : "s" + std::to_string (i);
}

// The answer a query must give for @interface whatever the writer is
// doing: every replacement writes the same text, and a rename never leaves
// the final name missing.
struct Answer {
  const char *interface;
  gboolean found;
  const char *major, *minor, *user;
};
const Answer answers[] = {
    {"org.example.Wanted", TRUE, "2", "5", "wanted-user"},
    {"org.example.Nowhere", FALSE, nullptr, nullptr, nullptr},  // walks every record
};

// Catches a query whose private registry watches from the global default
// context: the main thread then applies the writer's replacements to that
// registry while the worker scans and searches it (use after free under
// ASan, a crash or a wrong answer without), or after the worker freed it.
// Several workers and a writer that never pauses keep such an overlap
// going for the whole run, so the fault shows in every run.
TEST_F (AddonDirectory, QueriesOnWorkerThreadsWhileMainThreadDispatchesAndFilesAreReplaced) {
  for (int i = 0; i < n_files; i++)
    dir_.write (file_name (i), description (service_name (i), n_objects));
  addon_tarvel_paths[0] = dir_.path ().c_str ();
  ASSERT_EQ (g_main_context_get_thread_default (), nullptr);

  std::atomic<bool> stop{false};
  std::atomic<long> queries{0}, replacements{0}, wrong{0};
  std::mutex first_wrong_lock;
  std::string first_wrong;

  auto worker = [&] (int id) {
    // A thread of its own: no thread-default context.
    if (g_main_context_get_thread_default ()) {
      wrong++;
      return;
    }
    for (long n = id; !stop.load (); n++) {
      const Answer &a = answers[n % 2];
      char *major = nullptr, *minor = nullptr, *user = nullptr;
      GError *error = nullptr;
      gboolean found = tarvel_find_addon_api (a.interface, &major, &minor, &user, &error);
      queries++;
      if (found != a.found || error || g_strcmp0 (major, a.major) || g_strcmp0 (minor, a.minor) ||
          g_strcmp0 (user, a.user)) {
        if (wrong++ == 0) {
          std::lock_guard<std::mutex> guard (first_wrong_lock);
          first_wrong = std::string (a.interface) + ": found=" + std::to_string (found) +
                        " major=" + (major ? major : "NULL") + " minor=" + (minor ? minor : "NULL") +
                        " user=" + (user ? user : "NULL") + " error=" + (error ? error->message : "none");
        }
      }
      g_clear_error (&error);
      g_free (major);
      g_free (minor);
      g_free (user);
    }
  };

  auto writer = [&] {
    for (int n = 0; !stop.load (); n++) {
      int i = n % n_files;
      dir_.replace (file_name (i), description (service_name (i), n_objects));
      replacements++;
      std::this_thread::yield ();
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back (writer);
  for (int i = 0; i < n_workers; i++)
    threads.emplace_back (worker, i);

  // What most programs do on their main thread: iterate the global default
  // context, where a monitor made on a thread without a context of its own
  // delivers its events.
  auto deadline = std::chrono::steady_clock::now () + run_time;
  test::wait_until (
      g_main_context_default (), [&] { return std::chrono::steady_clock::now () >= deadline; }, run_time + 5s);
  stop = true;
  for (auto &t : threads)
    t.join ();
  test::drain (g_main_context_default (), 100ms, 5s);

  std::printf ("addon query: %ld queries on %d threads, %ld replacements in %lld s\n", queries.load (), n_workers,
               replacements.load (), static_cast<long long> (run_time.count ()));
  EXPECT_EQ (wrong.load (), 0) << first_wrong;
  // A run in which the threads hardly overlapped proves nothing.
  EXPECT_GE (queries.load (), 20);
  EXPECT_GE (replacements.load (), 20);
}

// ---------------------------------------------------------------------------
// Cancelled asynchronous queries

// The files opened in one directory, as inotify tells them, counted on
// the main context that the test iterates.
class OpenCounter {
 public:
  OpenCounter (const std::string &dir, GMainContext *context) : fd_ (inotify_init1 (IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch (fd_, dir.c_str (), IN_OPEN) < 0)
      return;
    source_ = g_unix_fd_source_new (fd_, G_IO_IN);
    GUnixFDSourceFunc on_events = [] (int fd, GIOCondition, gpointer data) noexcept -> gboolean {
      static_cast<OpenCounter *> (data)->read_events (fd);
      return G_SOURCE_CONTINUE;
    };
    g_source_set_callback (source_, G_SOURCE_FUNC (on_events), this, nullptr);
    g_source_attach (source_, context);
  }
  ~OpenCounter () {
    if (source_) {
      g_source_destroy (source_);
      g_source_unref (source_);
    }
    if (fd_ >= 0)
      close (fd_);
  }
  bool valid () const { return source_ != nullptr; }
  long files () const { return files_; }
  bool overflowed () const { return overflowed_; }

 private:
  void read_events (int fd) {
    alignas (inotify_event) char buffer[16384];
    ssize_t n;
    while ((n = read (fd, buffer, sizeof buffer)) > 0)
      for (char *p = buffer; p < buffer + n;) {
        auto *event = reinterpret_cast<inotify_event *> (p);
        if (event->mask & IN_Q_OVERFLOW)
          overflowed_ = true;
        else if (!(event->mask & IN_ISDIR) && event->len > 0)
          files_++;
        p += sizeof (inotify_event) + event->len;
      }
  }

  int fd_;
  GSource *source_ = nullptr;
  long files_ = 0;
  bool overflowed_ = false;
};

struct Reply {
  bool done = false;
  gboolean found = FALSE;
  char *service = nullptr;
  GError *error = nullptr;
  ~Reply () {
    g_free (service);
    g_clear_error (&error);
  }
};

void on_reply (GObject *, GAsyncResult *result, gpointer data) noexcept {
  auto *reply = static_cast<Reply *> (data);
  reply->found = tarvel_registry_find_addon_api_finish (result, &reply->service, nullptr, nullptr, nullptr,
                                                        &reply->error);
  reply->done = true;
}

// Catches a cancelled query whose worker reads on: each then opens every
// file of the directory (n_cancelled * n_slow_files opens in all), holds a
// thread of GIO's pool meanwhile, and the query after them waits for the
// pool. A worker that stops between files opens at most the one in hand
// once it sees the cancel; one that had started before it was cancelled
// may have opened a few more: on a machine loaded with other test runs,
// up to about 27 a query were seen. A query made already cancelled is no
// test here, since GIO then never starts its worker. The bound stays ten
// times below what the fault gives.
TEST_F (AddonDirectory, CancelledQueriesStopReadingAndFreeThePool) {
  constexpr int n_slow_files = 400;
  constexpr int n_cancelled = 20;
  const std::string slow = dir_.subdir ("slow"), quick = dir_.subdir ("quick");
  for (int i = 0; i < n_slow_files; i++)
    test::write_file (slow + "/s" + std::to_string (i) + ".conf", description ("s" + std::to_string (i), 20));
  test::write_file (quick + "/wanted.conf", description ("wanted", 1));

  GMainContext *context = g_main_context_new ();
  g_main_context_push_thread_default (context);
  {
    OpenCounter opens (slow, context);
    ASSERT_TRUE (opens.valid ()) << std::strerror (errno);
    std::vector<Reply> cancelled (n_cancelled);
    const char *slow_paths[] = {slow.c_str (), nullptr};
    for (Reply &reply : cancelled) {
      GCancellable *cancellable = g_cancellable_new ();
      tarvel_registry_find_addon_api_async (slow_paths, "org.example.Nowhere", cancellable, on_reply, &reply);
      g_cancellable_cancel (cancellable);
      g_object_unref (cancellable);
    }
    Reply after;
    const char *quick_paths[] = {quick.c_str (), nullptr};
    tarvel_registry_find_addon_api_async (quick_paths, "org.example.Wanted", nullptr, on_reply, &after);
    ASSERT_TRUE (test::wait_until (
        context,
        [&] {
          for (const Reply &r : cancelled)
            if (!r.done)
              return false;
          return after.done;
        },
        60s));
    for (const Reply &r : cancelled)
      EXPECT_TRUE (g_error_matches (r.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
    EXPECT_TRUE (after.found);
    EXPECT_STREQ (after.service, "wanted");
    // Until the workers have stopped: no file opened for a while.
    test::drain (context, 500ms, 60s);
    std::printf ("cancelled queries: %ld files opened by %d of them over %d files\n", opens.files (), n_cancelled,
                 n_slow_files);
    EXPECT_FALSE (opens.overflowed ());
    EXPECT_LE (opens.files (), n_cancelled * n_slow_files / 10);
  }
  g_main_context_pop_thread_default (context);
  g_main_context_unref (context);
}

// ---------------------------------------------------------------------------
// A query over another spelling of a client's watched directory

// The client: a registry over the real directory, watched from a private
// context, that records the files it is told of.
class ClientBeside : public AddonDirectory {
 protected:
  ~ClientBeside () override {
    if (tarvel_)
      client_.close (tarvel_);
    client_.settle (50ms, 2s);
  }

  void open_client () {
    tarvel_ = client_.open ({watched_});
    ASSERT_NE (tarvel_, nullptr);
    ASSERT_TRUE (tarvel_update_cb_set (tarvel_, on_update, this, nullptr));
  }

  static void on_update (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data) noexcept {
    auto *self = static_cast<ClientBeside *> (user_data);
    switch (kind) {
      case TARVEL_UPDATE_ADDED:
        for (GList *f = item->files; f; f = f->next)
          self->added_.emplace_back (static_cast<const char *> (f->data));
        break;
      case TARVEL_UPDATE_REMOVED:
      case TARVEL_UPDATE_CHANGED:  // never sent to tarvel_update_cb_set ()'s callback
        break;
    }
    tarvel_item_unref (item);
  }

  bool was_added (const std::string &path) const {
    for (const auto &a : added_)
      if (a == path)
        return true;
    return false;
  }

  TarvelHandle *tarvel_ = nullptr;
  std::string watched_ = dir_.subdir ("watched");
  std::vector<std::string> added_;
  test::RegistryContext client_;
};

// A second name for the watched directory; empty with @skip set when this
// machine cannot make one.
struct Twin {
  const char *name;
  std::string (*make) (const std::string &watched, const std::string &twin, std::string &skip);
  void (*unmake) (const std::string &twin);
};

const Twin twins[] = {
    {"Symlink",
     [] (const std::string &watched, const std::string &twin, std::string &) {
       return symlink (watched.c_str (), twin.c_str ()) == 0 ? twin : std::string ();
     },
     [] (const std::string &twin) { unlink (twin.c_str ()); }},
    // The same inode under a path that no resolution of names maps to the
    // watched one: the kernel gives both paths one watch.
    {"BindMount",
     [] (const std::string &watched, const std::string &twin, std::string &skip) {
       if (geteuid () != 0) {
         skip = "a bind mount needs root";
         return std::string ();
       }
       if (mkdir (twin.c_str (), 0755) != 0)
         return std::string ();
       if (mount (watched.c_str (), twin.c_str (), nullptr, MS_BIND, nullptr) != 0) {
         skip = std::string ("bind mount refused: ") + std::strerror (errno);
         rmdir (twin.c_str ());
         return std::string ();
       }
       return twin;
     },
     [] (const std::string &twin) {
       if (umount2 (twin.c_str (), MNT_DETACH) == 0)
         rmdir (twin.c_str ());
     }},
};

void PrintTo (const Twin &twin, std::ostream *os) {
  *os << twin.name;
}

class QueryOverTwin : public ClientBeside, public ::testing::WithParamInterface<Twin> {
 protected:
  ~QueryOverTwin () override {
    if (!twin_.empty ())
      GetParam ().unmake (twin_);
  }
  std::string twin_;
};

// Catches a query whose watch on the twin shares the kernel's watch of the
// client's directory and removes it when the call ends: the client's
// registry then never hears of a change again.
TEST_P (QueryOverTwin, LeavesTheClientsRegistryListening) {
  test::write_file (watched_ + "/wanted.conf", description ("wanted", 2));
  open_client ();
  std::string skip;
  twin_ = GetParam ().make (watched_, dir_.file ("twin"), skip);
  if (twin_.empty () && !skip.empty ())
    GTEST_SKIP () << skip;
  ASSERT_FALSE (twin_.empty ()) << "cannot make the twin: " << std::strerror (errno);

  addon_tarvel_paths[0] = twin_.c_str ();
  char *major = nullptr, *minor = nullptr, *user = nullptr;
  EXPECT_TRUE (tarvel_find_addon_api ("org.example.Wanted", &major, &minor, &user, nullptr));
  EXPECT_STREQ (major, "2");
  EXPECT_STREQ (minor, "5");
  EXPECT_STREQ (user, "wanted-user");
  g_free (major);
  g_free (minor);
  g_free (user);
  // Whatever the query left in the default context runs too.
  test::drain (g_main_context_default (), 50ms, 2s);

  const std::string created = watched_ + "/later.conf";
  test::write_file (created, description ("later", 1));
  EXPECT_TRUE (client_.wait_for ([&] { return was_added (created); }, 10s))
      << "the client's registry heard nothing of " << created;
}

INSTANTIATE_TEST_SUITE_P (Twins, QueryOverTwin, ::testing::ValuesIn (twins),
                          [] (const auto &info) { return std::string (info.param.name); });

}  // namespace
