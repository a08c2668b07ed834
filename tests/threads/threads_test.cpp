// SPDX-License-Identifier: LGPL-2.1-or-later
// Item references dropped on many threads while the registry's own thread
// keeps changing its files. One thread owns the registry and iterates its
// main context; snapshots are taken there (the registry is not thread
// safe) and handed to workers, which drop the references, as do the
// owner and the update callback's consumers. Run under ThreadSanitizer
// and AddressSanitizer this catches unsynchronised reference counting,
// an item released twice or released while another thread reads it, and
// items leaked by a lost reference.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "registry-support.h"
#include "tarvel.h"
#include "test-support.h"

namespace {

constexpr int n_workers = 4;
constexpr int snapshots_per_worker = 150;
// Workers go on until the owner has made at least this many changes, so
// that releases race with merges, prunes and removals.
constexpr long min_file_ops = 600;
constexpr int n_files = 24;
// Several files per service, so that items are merged into and pruned
// in place while workers hold references to them.
constexpr int n_services = 6;

std::string description (int service, int file, unsigned generation) {
  return "<service name=\"svc" + std::to_string (service) + "\"><objects><object name=\"/o" + std::to_string (file) +
         "\"><interfaces><interface name=\"org.example.I" + std::to_string (file) + "\" major=\"1\" minor=\"" +
         std::to_string (generation) + "\"/></interfaces></object><object name=\"/shared\"><interfaces>"
         "<interface name=\"org.example.Shared\"/></interfaces></object></objects></service>";
}

// What the threads share. Every field is guarded by @lock; the main
// context's own hand-over is not relied on for any of it.
struct Shared {
  std::mutex lock;
  std::condition_variable cond;

  struct Request {
    GList *list = nullptr;
    bool done = false;
  };
  std::deque<Request *> requests;
  std::deque<TarvelItem *> mailbox;  // references from the update callback
  TarvelHandle *tarvel = nullptr;
  GMainContext *context = nullptr;
  GMainLoop *loop = nullptr;
  bool ready = false;

  std::atomic<long> refs_given{0};
  std::atomic<long> refs_dropped{0};
  std::atomic<long> callbacks{0};
  std::atomic<long> file_ops{0};
};

void drop (Shared &shared, TarvelItem *item) {
  shared.refs_dropped++;
  tarvel_item_unref (item);
}

void on_update (TarvelItem *item, TarvelUpdateKind, gpointer user_data) noexcept {
  auto &shared = *static_cast<Shared *> (user_data);
  shared.refs_given++;
  shared.callbacks++;
  std::lock_guard<std::mutex> guard (shared.lock);
  shared.mailbox.push_back (item);
}

// Runs on the owner: answers every pending snapshot request.
gboolean serve_requests (gpointer user_data) noexcept {
  auto &shared = *static_cast<Shared *> (user_data);
  std::lock_guard<std::mutex> guard (shared.lock);
  while (!shared.requests.empty ()) {
    Shared::Request *request = shared.requests.front ();
    shared.requests.pop_front ();
    GList *list = nullptr;
    tarvel_services_list_get (shared.tarvel, &list, nullptr);
    shared.refs_given += g_list_length (list);
    request->list = list;
    request->done = true;
  }
  shared.cond.notify_all ();
  return G_SOURCE_REMOVE;
}

class Owner {
 public:
  Owner (Shared &shared, const test::TempDir &dir) : shared_ (shared), dir_ (dir), rng_ (4242) {}

  void run () {
    test::RegistryContext registries;
    GMainContext *context = registries.context ();
    g_main_context_push_thread_default (context);
    TarvelHandle *tarvel = registries.open ({dir_.path ()});
    tarvel_update_cb_set (tarvel, on_update, &shared_, nullptr);
    GMainLoop *loop = g_main_loop_new (context, FALSE);

    GSource *churn = g_timeout_source_new (1);
    g_source_set_callback (churn, change_files, this, nullptr);
    g_source_attach (churn, context);
    {
      std::lock_guard<std::mutex> guard (shared_.lock);
      shared_.tarvel = tarvel;
      shared_.context = context;
      shared_.loop = loop;
      shared_.ready = true;
    }
    shared_.cond.notify_all ();

    g_main_loop_run (loop);

    g_source_destroy (churn);
    g_source_unref (churn);
    {
      std::lock_guard<std::mutex> guard (shared_.lock);
      shared_.tarvel = nullptr;
    }
    registries.close (tarvel);
    // Snapshot requests still queued as idle sources find no registry.
    registries.settle (std::chrono::milliseconds (50), std::chrono::seconds (2));
    g_main_loop_unref (loop);
    g_main_context_pop_thread_default (context);
  }

 private:
  // One change of one file per tick, of the kinds writers make; the owner
  // also drops some of the callback's references itself.
  static gboolean change_files (gpointer user_data) noexcept {
    auto &self = *static_cast<Owner *> (user_data);
    for (int i = 0; i < 3; i++)
      self.change_one_file ();
    return G_SOURCE_CONTINUE;
  }

  void change_one_file () {
    Owner &self = *this;
    int file = static_cast<int> (self.rng_ () % n_files);
    std::string name = "f" + std::to_string (file) + ".conf";
    std::string path = self.dir_.file (name);
    std::string content = description (file % n_services, file, self.generation_++);
    if (!g_file_test (path.c_str (), G_FILE_TEST_EXISTS))
      test::write_file (path, content);
    else if (self.rng_ () % 2)
      self.dir_.replace (name, content);
    else
      g_unlink (path.c_str ());
    self.shared_.file_ops++;

    TarvelItem *item = nullptr;
    {
      std::lock_guard<std::mutex> guard (self.shared_.lock);
      if (self.rng_ () % 3 == 0 && !self.shared_.mailbox.empty ()) {
        item = self.shared_.mailbox.front ();
        self.shared_.mailbox.pop_front ();
      }
    }
    if (item)
      drop (self.shared_, item);
  }

  Shared &shared_;
  const test::TempDir &dir_;
  std::minstd_rand rng_;
  unsigned generation_ = 0;
};

void worker (Shared &shared, unsigned seed) {
  std::minstd_rand rng (seed);
  std::vector<TarvelItem *> kept;  // held across later changes
  for (int n = 0; n < snapshots_per_worker || shared.file_ops.load () < min_file_ops; n++) {
    Shared::Request request;
    GMainContext *context;
    {
      std::lock_guard<std::mutex> guard (shared.lock);
      shared.requests.push_back (&request);
      context = shared.context;
    }
    g_main_context_invoke (context, serve_requests, &shared);
    GList *list;
    {
      std::unique_lock<std::mutex> guard (shared.lock);
      shared.cond.wait (guard, [&] { return request.done; });
      list = request.list;
    }

    // The name is the one field that never changes: reading it is the
    // worker's use of the item.
    for (GList *l = list; l; l = l->next) {
      auto *item = static_cast<TarvelItem *> (l->data);
      EXPECT_EQ (std::string (item->name).rfind ("svc", 0), 0u);
      if (rng () % 4 == 0)
        kept.push_back (item);
      else
        drop (shared, item);
    }
    g_list_free (list);
    if (kept.size () > 16 || rng () % 8 == 0) {
      for (TarvelItem *item : kept)
        drop (shared, item);
      kept.clear ();
    }

    std::vector<TarvelItem *> mine;
    {
      std::lock_guard<std::mutex> guard (shared.lock);
      while (!shared.mailbox.empty () && mine.size () < 8) {
        mine.push_back (shared.mailbox.front ());
        shared.mailbox.pop_front ();
      }
    }
    for (TarvelItem *item : mine)
      drop (shared, item);
    std::this_thread::yield ();
  }
  for (TarvelItem *item : kept)
    drop (shared, item);
}

// Catches reference counting that is not atomic, an item released twice or
// while still in use, and references lost or dropped once too often, when
// references are dropped on the owner's and the workers' threads at once.
TEST (Threads, ReferencesDroppedOnManyThreadsWhileFilesChange) {
  test::LogCapture log;
  test::TempDir dir;
  for (int file = 0; file < n_files; file += 2)
    dir.write ("f" + std::to_string (file) + ".conf", description (file % n_services, file, 0));

  Shared shared;
  Owner owner (shared, dir);
  std::thread owner_thread ([&] { owner.run (); });
  {
    std::unique_lock<std::mutex> guard (shared.lock);
    shared.cond.wait (guard, [&] { return shared.ready; });
  }

  std::vector<std::thread> workers;
  for (int i = 0; i < n_workers; i++)
    workers.emplace_back (worker, std::ref (shared), 1000u + static_cast<unsigned> (i));
  for (auto &t : workers)
    t.join ();

  GMainLoop *loop;
  {
    std::lock_guard<std::mutex> guard (shared.lock);
    loop = shared.loop;
  }
  g_main_loop_quit (loop);
  owner_thread.join ();

  // What the callback handed over and nobody took goes now, after the
  // registry is gone: the last references of removed items.
  for (TarvelItem *item : shared.mailbox)
    drop (shared, item);
  shared.mailbox.clear ();

  std::printf ("threads: %ld file changes, %ld callbacks, %ld references handed out and dropped\n",
               shared.file_ops.load (), shared.callbacks.load (), shared.refs_given.load ());
  EXPECT_GT (shared.file_ops.load (), 0);
  EXPECT_GT (shared.callbacks.load (), 0);
  EXPECT_EQ (shared.refs_given.load (), shared.refs_dropped.load ());
  for (const auto &r : log.records ())
    EXPECT_FALSE (r.level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) << r.message;
}

}  // namespace
