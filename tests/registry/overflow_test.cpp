// SPDX-License-Identifier: LGPL-2.1-or-later
// Change reports the kernel drops: a burst of changes while the client is
// busy overflows the kernel's inotify queue, and GLib drops the reports
// without telling its monitors' users.
//
// GLib makes one inotify instance per process, at its first monitor, and
// the kernel fixes the instance's queue limit (fs.inotify.max_queued_events)
// when it is made. So this test gives the process's first instance a small
// queue of its own (small-queue.h), which is why it has an executable of
// its own; the machine suite runs it again on the kernel's queue, with the
// machine-wide limit lowered around the creation of that instance and
// restored as soon as it exists. The registry must not go by what the
// limit reads later: the instance keeps the one it was made with, as when
// an administrator raises the limit while a daemon runs.

#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <utility>
#include <cstdlib>
#include <functional>
#include <set>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inotify-support.h"
#include "small-queue.h"
#include "registry-fixture.h"
#include "test-support.h"
#include "trusting-client.h"

namespace {

using namespace registry_fixture;
using Clock = std::chrono::steady_clock;

constexpr long queue_limit = 16;
constexpr int n_created = 300;
constexpr int n_deleted = 100;
constexpr int max_rounds = 3;

class Overflow : public RegistryTest {
 public:
  using RegistryTest::open_watched;
};

// Whether this process's inotify instance was made under the lowered
// limit, which it keeps for good: the tests after the first use it.
bool instance_limited = false;

// Opens the registry over @dirs, with the recorder, on an instance with
// the low limit: made now, around the registry's monitors, when the
// process has none yet. False, with @reason, when that cannot be.
bool open_limited (Overflow &test, const std::vector<std::string> &dirs, std::string *reason);

std::string lower (std::string s) {
  for (auto &c : s)
    c = static_cast<char> (g_ascii_tolower (c));
  return s;
}

// Catches a registry that stays wrong for good, silently, after the kernel
// dropped change reports: it must find out by itself, read the directories
// again, tell the client of every difference, and say once that reports
// were lost (and never when none were).
TEST_F (Overflow, BurstPastTheQueueLimitEndsEqualToAFreshRegistry) {
  test::TempDir second;
  const std::vector<std::string> dirs{dir_.path (), second.path ()};
  // Old files, some of which each burst deletes, and some kept throughout.
  std::vector<std::string> old;
  for (int i = 0; i < max_rounds * n_deleted / 2; i++) {
    old.push_back (dir_.write ("old" + std::to_string (i) + ".conf", conf ("old" + std::to_string (i), "/o{I}")));
    second.write ("keep" + std::to_string (i) + ".conf", conf ("keep" + std::to_string (i), "/k{K}"));
  }

  ASSERT_FALSE (test::has_inotify_instance ()) << "a monitor was made before the limit could be lowered";
  {
    test::ProcessQueueLimit limit (queue_limit);
    if (!limit.lowered ())
      GTEST_SKIP () << limit.reason ();
    open_watched (dirs);
    ASSERT_TRUE (test::has_inotify_instance ()) << "the registry's monitors made no inotify instance";
    instance_limited = true;
  }  // the old limit is back: only this process's instance keeps the low one
  const auto initial = service_names (tarvel_);
  TrustingClient trusting (context_, dirs);

  // GLib's reader falls behind most such bursts, but not all: another
  // burst follows, up to a few, until the kernel has dropped reports.
  bool dropped = false;
  for (int round = 0; round < max_rounds && !dropped; round++) {
    SCOPED_TRACE ("burst " + std::to_string (round + 1));
    // The burst, while the context is not iterated: creations in both
    // directories, deletions of old files and of some of the new ones.
    std::vector<std::string> doomed (old.begin () + round * n_deleted / 2, old.begin () + (round + 1) * n_deleted / 2);
    for (int i = 0; i < n_created; i++) {
      const auto &dir = i % 2 ? second : dir_;
      const std::string name = "r" + std::to_string (round) + "-new" + std::to_string (i);
      const std::string path = dir.write (name + ".conf", conf (name, "/n{N}"));
      if (i % 6 == 0)
        doomed.push_back (path);
    }
    for (const auto &path : doomed)
      ASSERT_EQ (unlink (path.c_str ()), 0) << path;
    ASSERT_EQ (doomed.size (), static_cast<std::size_t> (n_deleted));
    const auto burst_end = Clock::now ();

    const auto want = fresh_state (dirs);
    const bool converged = wait_for ([&] { return registry_state (tarvel_) == want; }, 10s);
    const double seconds = std::chrono::duration<double> (Clock::now () - burst_end).count ();
    EXPECT_TRUE (converged) << "after 10 s the registry holds " << g_hash_table_size (tarvel_->services)
                            << " services where a fresh one holds " << want.size ();
    settle ();
    dropped = trusting.paths () != listing (dirs);
    if (converged) {
      std::printf ("overflow: burst %d: the kernel %s; equal to a fresh registry %.2f s after it, %zu services\n",
                   round + 1, dropped ? "dropped reports" : "dropped none", seconds, want.size ());
      EXPECT_TRUE (registry_state (tarvel_) == want) << "the registry changed after it was equal to a fresh one";
    } else {
      // The first few differences are enough to see what was lost.
      const std::string diff = state_diff (registry_state (tarvel_), want);
      std::printf ("overflow: burst %d: the kernel %s; first differences:%s\n", round + 1,
                   dropped ? "dropped reports" : "dropped none", diff.substr (0, 2000).c_str ());
    }
    EXPECT_EQ (names_after (initial, notices_), service_names (tarvel_))
        << "a client that follows the notifications ends with other names than the registry";
  }

  // Only when the kernel did drop reports may the registry say so, and
  // then once.
  std::vector<std::string> lost, others;
  for (const auto &message : logs_.messages (G_LOG_LEVEL_WARNING))
    (lower (message).find ("lost") != std::string::npos ? lost : others).push_back (message);
  EXPECT_EQ (lost.size (), dropped ? 1u : 0u)
      << (dropped ? "reports were dropped" : "no report was dropped")
      << "; warnings that say change reports were lost: " << ::testing::PrintToString (lost);
  // Every file of the bursts is valid: one that was deleted before its
  // report was handled is gone, not rejected.
  EXPECT_EQ (others.size (), 0u) << "other warnings, the first: " << (others.empty () ? "" : others[0]);
}

bool open_limited (Overflow &test, const std::vector<std::string> &dirs, std::string *reason) {
  if (instance_limited) {
    test.open_watched (dirs);
    return true;
  }
  if (test::has_inotify_instance ()) {
    *reason = "the process's inotify instance was made with the machine's limit";
    return false;
  }
  test::ProcessQueueLimit limit (queue_limit);
  if (!limit.lowered ()) {
    *reason = limit.reason ();
    return false;
  }
  test.open_watched (dirs);
  instance_limited = test::has_inotify_instance ();
  return true;
}

// Whether a monitor of its own saw a deletion of @path: the kernel drops
// a report for every monitor of the process alike, so what this one
// missed, the registry missed too.
class DeletionWitness {
 public:
  DeletionWitness (GMainContext *context, const std::string &dir, const std::string &path)
      : path_ (path), monitor_ (context, dir, [this] (GFileMonitorEvent event, const std::string &p, const std::string &) {
          if (event == G_FILE_MONITOR_EVENT_DELETED && p == path_)
            seen_ = true;
        }) {}
  // Whether the deletion was seen since the last call.
  bool seen () { return std::exchange (seen_, false); }

 private:
  std::string path_;
  bool seen_ = false;
  test::DirMonitor monitor_;  // last: it writes to the fields above
};

// Catches a lost-report check that compares stamps ext4 makes equal: while
// the kernel drops reports, a.conf is removed and a staged copy of the
// same size and times put in its place (rm; cp -p). ext4 gives the new
// file the inode just freed, so device, inode, size and modification time
// all match the file read; only the change time tells them apart. A burst
// may or may not overflow the queue: bursts follow, up to a few, until
// the replacement's reports were dropped.
TEST_F (Overflow, SameStampReplacementAmongLostReportsIsFound) {
  test::TempDir staging;
  const std::string a = dir_.write ("a.conf", conf ("a", "/o{Old}"));
  const std::string staged[] = {staging.write ("a1.conf", conf ("a", "/o{Ne1}")),
                                staging.write ("a2.conf", conf ("a", "/o{Ne2}"))};
  for (const std::string &s : staged)
    ASSERT_EQ (std::system (("touch -r '" + a + "' '" + s + "'").c_str ()), 0);
  std::string reason;
  if (!open_limited (*this, {dir_.path ()}, &reason))
    GTEST_SKIP () << reason;
  DeletionWitness witness (context_, dir_.path (), a);

  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE ("burst " + std::to_string (round + 1));
    struct stat before, after;
    ASSERT_EQ (stat (a.c_str (), &before), 0);
    // The flood first, so that the reports of the replacement are among
    // those the full queue drops; the context is not iterated meanwhile.
    for (int i = 0; i < n_created; i++) {
      const std::string name = "r" + std::to_string (round) + "-" + std::to_string (i);
      dir_.write (name + ".conf", conf (name, "/f{F}"));
    }
    ASSERT_EQ (std::system (("rm '" + a + "' && cp -p '" + staged[round % 2] + "' '" + a + "'").c_str ()), 0);
    ASSERT_EQ (stat (a.c_str (), &after), 0);

    const auto want = fresh_state ({dir_.path ()});
    EXPECT_TRUE (wait_for ([&] { return registry_state (tarvel_) == want; }, 10s))
        << state_diff (registry_state (tarvel_), want).substr (0, 2000);
    settle ();
    if (!witness.seen () && after.st_ino == before.st_ino) {
      std::printf ("overflow: burst %d dropped the reports of a replacement with the same stamp\n", round + 1);
      return;
    }
  }
  GTEST_SKIP () << "no burst dropped the reports of a replacement that kept the inode";
}

}  // namespace
