// SPDX-License-Identifier: LGPL-2.1-or-later
// What a client's update callback may do while the registry's change
// handling runs: iterate the main context (a modal dialog), free the
// registry; and what a forked child may do with a registry it inherited.
// Real files in real directories; the callback drops each reference it is
// given at once, as most clients do, so an item the handling goes on using
// after the callback is a freed one.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry-fixture.h"
#include "registry-support.h"
#include "registry/registry.h"
#include "test-support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr auto ADDED = TARVEL_UPDATE_ADDED;
constexpr auto REMOVED = TARVEL_UPDATE_REMOVED;

using registry_fixture::conf;
using registry_fixture::files_of;

// "OBJECT IFACE" for every interface record of @item, in list order.
std::vector<std::string> interface_records (const TarvelItem *item) {
  std::vector<std::string> out;
  for (GList *o = item->objects; o; o = o->next) {
    auto *object = static_cast<const TarvelObject *> (o->data);
    for (GList *i = object->interfaces; i; i = i->next)
      out.push_back (std::string (object->name) + " " + static_cast<const TarvelInterface *> (i->data)->name);
  }
  std::sort (out.begin (), out.end ());
  return out;
}

// A registry over real directories, watched from a private main context,
// with a callback that records each call and then does what the test's
// @react_ says, as a client would.
class ReentrancyTest : public ::testing::Test {
 protected:
  ~ReentrancyTest () override {
    if (tarvel_)
      registries_.close (tarvel_);
    registries_.settle (50ms, 2s);
  }

  void TearDown () override { EXPECT_THAT (logs_.messages (G_LOG_LEVEL_CRITICAL), IsEmpty ()); }

  void open (const std::vector<std::string> &dirs) {
    tarvel_ = registries_.open (dirs);
    ASSERT_NE (tarvel_, nullptr);
    ASSERT_TRUE (tarvel_update_cb_set (tarvel_, &ReentrancyTest::callback, this, nullptr));
  }

  // One service "s" split over two directories: *@p, a/p.conf with the
  // object "/p", and *@q, b/q.conf with "/q"; opened, its monitors
  // observed.
  void open_split (std::string *p, std::string *q) {
    const std::string a = dir_.subdir ("a");
    const std::string b = dir_.subdir ("b");
    *p = a + "/p.conf";
    *q = b + "/q.conf";
    test::write_file (*p, conf ("s", "/p{P}"));
    test::write_file (*q, conf ("s", "/q{Q}"));
    open ({a, b});
    observe_monitors ();
  }

  // Counts what the directory monitors report, per kind of event. The
  // handler runs after the registry's own one on the same monitor, so a
  // count seen inside the callback is of events the registry has been
  // handed while the callback ran.
  void observe_monitors () {
    ASSERT_NE (tarvel_->monitors, nullptr);
    for (GList *m = tarvel_->monitors; m; m = m->next)
      g_signal_connect (m->data, "changed", G_CALLBACK (&ReentrancyTest::observe), this);
  }
  int observed (GFileMonitorEvent kind) const {
    auto it = observed_.find (kind);
    return it == observed_.end () ? 0 : it->second;
  }

  // The modal-dialog pattern: iterate the registry's context without
  // blocking until @done holds, or for @limit at most.
  void modal_loop (const std::function<bool ()> &done, std::chrono::milliseconds limit = 3s) {
    auto deadline = std::chrono::steady_clock::now () + limit;
    while (!done () && std::chrono::steady_clock::now () < deadline)
      if (!g_main_context_iteration (context_, FALSE))
        std::this_thread::sleep_for (1ms);
  }

  TarvelItem *lookup (const char *name) {
    return static_cast<TarvelItem *> (g_hash_table_lookup (tarvel_->services, name));
  }

  bool wait_notices (std::size_t n, std::chrono::milliseconds timeout = 10s) {
    return registries_.wait_for ([&] { return notices_.size () >= n; }, timeout);
  }
  void settle () { registries_.settle (); }

  const std::vector<test::Event> &events () const { return notices_; }

  test::LogCapture logs_;
  test::TempDir dir_;
  test::RegistryContext registries_;
  GMainContext *const context_ = registries_.context ();
  TarvelHandle *tarvel_ = nullptr;  // NULL once the client freed it
  std::vector<test::Event> notices_;  // decls: interface_records () of the item
  std::function<void (TarvelItem *, TarvelUpdateKind)> react_;
  int depth_ = 0;      // callbacks running
  int max_depth_ = 0;  // the most that ran at once

 private:
  static void callback (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data) noexcept {
    auto *self = static_cast<ReentrancyTest *> (user_data);
    bool after_free = self->tarvel_ == nullptr;
    bool registered = !after_free && g_hash_table_lookup (self->tarvel_->services, item->name) == item;
    self->notices_.push_back ({kind, item->name, files_of (item), interface_records (item), registered, after_free, item});
    self->depth_++;
    self->max_depth_ = std::max (self->max_depth_, self->depth_);
    if (self->react_)
      self->react_ (item, kind);
    self->depth_--;
    tarvel_item_unref (item);
  }

  static void observe (GFileMonitor *, GFile *, GFile *, GFileMonitorEvent kind, gpointer user_data) noexcept {
    static_cast<ReentrancyTest *> (user_data)->observed_[kind]++;
  }

  std::map<GFileMonitorEvent, int> observed_;
};

// ---------------------------------------------------------------------------
// A callback that iterates the main context

// One service split over two directories; both files deleted in one go,
// so that the second deletion is pending while the first is notified, and
// the callback of the first runs a modal loop until the registry has been
// handed the second. Catches an outer deletion that goes on with the item
// the inner one released (use after free), notifications out of order,
// and an item left in the table or dropped before its last notice.
TEST_F (ReentrancyTest, DeletionsDispatchedInsideTheCallbackOfAnother) {
  std::string p, q;
  open_split (&p, &q);
  bool in_modal = false;
  bool second_dispatched_inside = false;
  react_ = [&] (TarvelItem *, TarvelUpdateKind) {
    if (in_modal)
      return;  // one dialog at a time
    in_modal = true;
    modal_loop ([&] { return observed (G_FILE_MONITOR_EVENT_DELETED) >= 1; });
    second_dispatched_inside = observed (G_FILE_MONITOR_EVENT_DELETED) >= 1;
    in_modal = false;
  };

  ASSERT_EQ (unlink (p.c_str ()), 0);
  ASSERT_EQ (unlink (q.c_str ()), 0);
  ASSERT_TRUE (wait_notices (2));
  settle ();

  // Without the nesting this test would show nothing.
  EXPECT_TRUE (second_dispatched_inside) << "the second deletion was not dispatched inside the first callback";
  EXPECT_EQ (observed (G_FILE_MONITOR_EVENT_DELETED), 2);
  ASSERT_EQ (notices_.size (), 2u);
  // The first deletion reported is usually a's (its monitor was made
  // first); either way the other file is what is left.
  const std::string &left = notices_[0].files == std::vector<std::string>{p} ? p : q;
  EXPECT_TRUE (test::events_are (events (), {{REMOVED, "s", {left}}, {REMOVED, "s", {}}}));
  EXPECT_TRUE (notices_[0].registered);
  EXPECT_TRUE (notices_[1].registered);
  EXPECT_EQ (notices_[1].item, notices_[0].item);
  EXPECT_EQ (lookup ("s"), nullptr);
  EXPECT_EQ (g_hash_table_size (tarvel_->services), 0u);
  std::printf ("callbacks running at once: at most %d\n", max_depth_);
}

// A service split over two directories, one file replaced the ".tmp" way;
// the callback of the replacement's ADDED deletes the other file and runs
// a modal loop until the registry has been handed that deletion. Catches
// events handled during a notification that are lost, applied out of
// order or to the item as it was before the merge.
TEST_F (ReentrancyTest, DeletionDispatchedInsideTheAddedOfAReplacement) {
  std::string p, q;
  open_split (&p, &q);
  bool done = false;
  bool deletion_dispatched_inside = false;
  react_ = [&] (TarvelItem *, TarvelUpdateKind kind) {
    if (kind != ADDED || done)
      return;
    done = true;
    ASSERT_EQ (unlink (q.c_str ()), 0);
    modal_loop ([&] { return observed (G_FILE_MONITOR_EVENT_DELETED) >= 1; });
    deletion_dispatched_inside = observed (G_FILE_MONITOR_EVENT_DELETED) >= 1;
  };

  test::write_file (p + ".tmp", conf ("s", "/p{P2}"));
  ASSERT_EQ (std::rename ((p + ".tmp").c_str (), p.c_str ()), 0);
  ASSERT_TRUE (wait_notices (3));
  settle ();

  EXPECT_TRUE (deletion_dispatched_inside) << "the deletion was not dispatched inside the callback";
  ASSERT_TRUE (test::kinds_are (events (), {REMOVED, ADDED, REMOVED}));
  EXPECT_THAT (notices_[0].files, ElementsAre (q));
  // Where the replaced file comes back among the item's files is not what
  // this test is about.
  EXPECT_THAT (notices_[1].files, UnorderedElementsAre (p, q));
  EXPECT_THAT (notices_[1].decls, ElementsAre ("/p P2", "/q Q"));
  EXPECT_THAT (notices_[2].files, ElementsAre (p));
  EXPECT_THAT (notices_[2].decls, ElementsAre ("/p P2"));
  for (const auto &n : notices_) {
    EXPECT_EQ (n.service, "s");
    EXPECT_TRUE (n.registered);
    EXPECT_EQ (n.item, notices_[0].item);
  }
  TarvelItem *item = lookup ("s");
  ASSERT_NE (item, nullptr);
  EXPECT_THAT (files_of (item), ElementsAre (p));
  EXPECT_THAT (interface_records (item), ElementsAre ("/p P2"));
}

// ---------------------------------------------------------------------------
// The registry freed from inside its own callback

struct FreeCase {
  const char *name;
  // Prepares the fixture's directory; returns the directories to watch.
  std::vector<std::string> (*prepare) (const test::TempDir &dir);
  // Makes the change whose handling notifies.
  void (*change) (const test::TempDir &dir);
  TarvelUpdateKind free_on;  // the first notice of this kind frees
  std::chrono::milliseconds wait;
};

void PrintTo (const FreeCase &c, std::ostream *os) {
  *os << c.name;
}

const FreeCase free_cases[] = {
    // Two services, both files deleted at once: the handling of the first
    // goes on after its notice, and the second is pending.
    {"OnRemovedOfDeletion",
     [] (const test::TempDir &dir) {
       dir.write ("s.conf", conf ("s", "/o{I}"));
       dir.write ("t.conf", conf ("t", "/o{I}"));
       return std::vector<std::string>{dir.path ()};
     },
     [] (const test::TempDir &dir) {
       unlink (dir.file ("s.conf").c_str ());
       unlink (dir.file ("t.conf").c_str ());
     },
     REMOVED, 10s},
    // The replacement's REMOVED frees: its ADDED must not follow.
    {"OnRemovedOfTmpReplacement",
     [] (const test::TempDir &dir) {
       dir.write ("s.conf", conf ("s", "/o{Old}"));
       return std::vector<std::string>{dir.path ()};
     },
     [] (const test::TempDir &dir) {
       dir.replace ("s.conf", conf ("s", "/o{New}"));
     },
     REMOVED, 10s},
    // A watched directory that appears with several files: the scan that
    // reads them notifies the first and would go on with the next. GLib
    // looks for a missing directory about every 4 s.
    {"OnFirstAddedOfAppearingDirectory",
     [] (const test::TempDir &dir) { return std::vector<std::string>{dir.file ("later")}; },
     [] (const test::TempDir &dir) {
       std::string staging = dir.subdir ("staging");
       for (const char *name : {"a", "b", "c", "d"})
         test::write_file (staging + "/" + name + ".conf", conf (name, "/o{I}"));
       std::rename (staging.c_str (), dir.file ("later").c_str ());
     },
     ADDED, 15s},
};

class FreeInCallback : public ReentrancyTest, public ::testing::WithParamInterface<FreeCase> {};

// Catches a registry freed in its callback that the handling which sent
// the notice goes on using (use after free in the deletion, the
// replacement or the scan), a further notice after the free, a free that
// fails, and one that is never carried out (a leak under LeakSanitizer).
TEST_P (FreeInCallback, IsCarriedOutAfterTheHandlingThatSentTheNotice) {
  const FreeCase &c = GetParam ();
  const std::vector<std::string> dirs = c.prepare (dir_);
  open (dirs);
  bool freed = false;
  gboolean free_result = FALSE;
  react_ = [&] (TarvelItem *, TarvelUpdateKind kind) {
    if (freed || kind != c.free_on)
      return;
    freed = true;
    TarvelHandle *tarvel = tarvel_;
    tarvel_ = nullptr;  // the fixture must not free it again
    registries_.forget (tarvel);
    free_result = tarvel_free (tarvel, nullptr);
  };

  c.change (dir_);
  ASSERT_TRUE (registries_.wait_for ([&] { return freed; }, c.wait));
  settle ();
  EXPECT_TRUE (free_result);
  ASSERT_EQ (notices_.size (), 1u);
  EXPECT_EQ (notices_[0].kind, c.free_on);

  // Nothing watches any more.
  const std::string more = dirs.back () + "/more.conf";
  test::write_file (more, conf ("more"));
  settle ();
  EXPECT_EQ (notices_.size (), 1u);
  for (const auto &n : notices_)
    EXPECT_FALSE (n.after_free) << n.service;
}

INSTANTIATE_TEST_SUITE_P (Reentrancy, FreeInCallback, ::testing::ValuesIn (free_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

// ---------------------------------------------------------------------------
// A rescan asked for from the callback

// The callback of a new file's ADDED edits another file in place and asks
// for a rescan. Catches a rescan run in the middle of the change that
// sent the notice (nested notices, the table changed under the callback),
// and one that is dropped: it must run once that change is done.
TEST_F (ReentrancyTest, RescanFromTheCallbackRunsAfterTheChangeInHand) {
  const std::string old_file = dir_.write ("old.conf", conf ("old", "/o{I@1}"));
  open ({dir_.path ()});
  bool asked = false;
  gboolean rescan_result = FALSE;
  react_ = [&] (TarvelItem *item, TarvelUpdateKind kind) {
    if (asked || kind != ADDED || std::string (item->name) != "new")
      return;
    asked = true;
    // Another size: the rescan must see the edit.
    test::write_file (old_file, conf ("old", "/o{I@2} /p{J}"));
    rescan_result = tarvel_rescan (tarvel_, nullptr);
    EXPECT_EQ (notices_.size (), 1u) << "the rescan ran inside the callback";
  };

  dir_.write ("new.conf", conf ("new", "/n{N}"));
  ASSERT_TRUE (wait_notices (3));
  settle ();
  EXPECT_TRUE (rescan_result);
  EXPECT_EQ (max_depth_, 1);
  ASSERT_TRUE (test::kinds_are (events (), {ADDED, REMOVED, ADDED}));
  EXPECT_EQ (notices_[0].service, "new");
  EXPECT_EQ (notices_[1].service, "old");
  EXPECT_EQ (notices_[2].service, "old");
  EXPECT_THAT (notices_[2].decls, ElementsAre ("/o I", "/p J"));
}

// ---------------------------------------------------------------------------
// A forked child

// Parent and child share the inotify instance, and with it the kernel's
// watches. Catches a child whose tarvel_free removes the watch that the
// parent's registry still relies on: the parent then hears nothing again.
TEST_F (ReentrancyTest, ChildFreeingItsCopyLeavesTheParentListening) {
  dir_.write ("s.conf", conf ("s", "/o{I}"));
  open ({dir_.path ()});

  pid_t child = fork ();
  ASSERT_NE (child, -1);
  if (child == 0)
    _exit (tarvel_free (tarvel_, nullptr) ? 0 : 1);

  // Bounded: a child stuck in a lock another thread held at the fork is
  // killed and reported.
  int status = 0;
  pid_t reaped = 0;
  auto deadline = std::chrono::steady_clock::now () + 10s;
  while ((reaped = waitpid (child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now () < deadline)
    std::this_thread::sleep_for (10ms);
  if (reaped == 0) {
    kill (child, SIGKILL);
    waitpid (child, &status, 0);
    FAIL () << "the child did not finish tarvel_free";
  }
  ASSERT_EQ (reaped, child);
  ASSERT_TRUE (WIFEXITED (status)) << "child status " << status;
  EXPECT_EQ (WEXITSTATUS (status), 0) << "tarvel_free failed in the child";

  const std::string created = dir_.write ("t.conf", conf ("t", "/o{J}"));
  ASSERT_TRUE (wait_notices (1)) << "the parent heard nothing after the child freed its copy";
  EXPECT_TRUE (test::events_are (events (), {{ADDED, "t", {created}}}));
  EXPECT_NE (lookup ("t"), nullptr);
  EXPECT_NE (lookup ("s"), nullptr);
}

}  // namespace
