// SPDX-License-Identifier: LGPL-2.1-or-later
// Two registries in one process share GLib's one inotify instance, so one
// kernel queue: a flood in the directory of one can make the kernel drop
// the reports of the other, which then has seen no burst of its own.
//
// As in the overflow test, the process's first inotify instance gets a
// small queue of its own (small-queue.h; in the machine suite, the kernel's
// with the machine's limit lowered around its creation), so this test has
// an executable of its own, run alone.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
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
constexpr int n_flood = 40;    // creations in the flooded registry's directory per burst
constexpr int max_rounds = 4;  // bursts until the quiet registry has lost a report

class SharedQueue : public RegistryTest {};

// Waits, bounded, until GLib's reader has taken every event the kernel
// queued for this process.
bool reader_caught_up () {
  const auto deadline = Clock::now () + 2s;
  while (test::inotify_pending_bytes () + test::small_queue_pending_bytes () > 0) {
    if (Clock::now () > deadline)
      return false;
    std::this_thread::yield ();
  }
  return true;
}

// Sends GLib's reader to sleep: a batch that holds nothing but a change it
// rate-limits (a second write of a file being written) makes it leave the
// kernel queue alone for 100 ms, long enough for a burst to fill the queue
// and have every later event dropped. Returns the descriptor of the file,
// still open, or -1.
int pause_reader (const std::string &path) {
  int fd = open (path.c_str (), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return -1;
  // The first write is reported at once; the second within the rate limit
  // is not, and no close follows it.
  if (write (fd, "1\n", 2) != 2 || !reader_caught_up () || write (fd, "2\n", 2) != 2 || !reader_caught_up ()) {
    close (fd);
    return -1;
  }
  return fd;
}

// The warnings that say change reports of @dir were lost.
std::size_t lost_warnings_about (const std::vector<std::string> &warnings, const std::string &dir) {
  std::size_t n = 0;
  for (const auto &w : warnings)
    if (w.find ("lost") != std::string::npos && w.find (dir + " ") != std::string::npos)
      n++;
  return n;
}

// Catches a registry whose reports the kernel dropped while another
// registry of the process flooded the queue: it saw no burst, never
// checked, and stayed wrong in silence. Each registry that lost reports
// must end equal to a fresh registry, and say so once.
TEST_F (SharedQueue, FloodInAnotherRegistryIsRepairedInTheQuietOne) {
  test::TempDir quiet_dir;
  const std::string flood = dir_.path (), quiet = quiet_dir.path ();
  for (int i = 0; i < max_rounds; i++) {
    quiet_dir.write ("keep" + std::to_string (i) + ".conf", conf ("keep" + std::to_string (i), "/k{K}"));
    quiet_dir.write ("gone" + std::to_string (i) + ".conf", conf ("gone" + std::to_string (i), "/g{G}"));
  }

  ASSERT_FALSE (test::has_inotify_instance ()) << "a monitor was made before the limit could be lowered";
  Notices on_quiet;
  TarvelHandle *quiet_registry = nullptr;
  {
    test::ProcessQueueLimit limit (queue_limit);
    if (!limit.lowered ())
      GTEST_SKIP () << limit.reason ();
    open_watched ({flood});
    quiet_registry = open ({quiet});
    ASSERT_TRUE (test::has_inotify_instance ());
  }
  on_quiet.attach (quiet_registry);
  const auto quiet_initial = service_names (quiet_registry);
  TrustingClient trusting_flood (context_, {flood}), trusting_quiet (context_, {quiet});

  bool quiet_lost = false;
  for (int round = 0; round < max_rounds && !quiet_lost; round++) {
    SCOPED_TRACE ("burst " + std::to_string (round + 1));
    const std::size_t warnings_before = logs_.messages (G_LOG_LEVEL_WARNING).size ();
    // The burst, while the context is not iterated and GLib's reader
    // sleeps: the flooded directory's first events fill the queue, and
    // the quiet registry's three changes, a handful of reports where a
    // burst is thousands, come after.
    const std::string r = std::to_string (round);
    const int paused = pause_reader (dir_.file ("r" + r + ".log"));
    ASSERT_GE (paused, 0) << "GLib's reader never took the kernel's events";
    for (int i = 0; i < n_flood; i++) {
      const std::string name = "r" + r + "-f" + std::to_string (i);
      dir_.write (name + ".conf", conf (name, "/f{F}"));
    }
    quiet_dir.write ("r" + r + "-new.conf", conf ("new" + r, "/n{N}"));
    ASSERT_EQ (unlink (quiet_dir.file ("gone" + r + ".conf").c_str ()), 0);
    quiet_dir.replace ("keep" + r + ".conf", conf ("keep" + r, "/k{K@2}", "r" + r));
    ::close (paused);
    const auto burst_end = Clock::now ();

    const auto want_flood = fresh_state ({flood}), want_quiet = fresh_state ({quiet});
    const bool converged = wait_for (
        [&] { return registry_state (tarvel_) == want_flood && registry_state (quiet_registry) == want_quiet; }, 10s);
    const double seconds = std::chrono::duration<double> (Clock::now () - burst_end).count ();
    settle ();
    quiet_lost = trusting_quiet.paths () != listing ({quiet});
    const bool flood_lost = trusting_flood.paths () != listing ({flood});
    std::printf ("shared queue: burst %d: reports dropped in the flooded directory: %s, in the quiet one: %s; %s\n",
                 round + 1, flood_lost ? "yes" : "no", quiet_lost ? "yes" : "no",
                 converged ? ("both equal to fresh registries " + std::to_string (seconds) + " s after it").c_str ()
                           : "not equal to fresh registries after 10 s");
    EXPECT_TRUE (converged) << "flooded:" << state_diff (registry_state (tarvel_), want_flood)
                            << "\nquiet:" << state_diff (registry_state (quiet_registry), want_quiet);
    EXPECT_EQ (names_after (quiet_initial, on_quiet), service_names (quiet_registry))
        << "a client of the quiet registry that follows its notifications ends with other names";

    // One warning from each registry that lost reports, none from another.
    const auto all = logs_.messages (G_LOG_LEVEL_WARNING);
    const std::vector<std::string> warnings (all.begin () + static_cast<long> (warnings_before), all.end ());
    EXPECT_EQ (lost_warnings_about (warnings, quiet), quiet_lost ? 1u : 0u) << ::testing::PrintToString (warnings);
    EXPECT_LE (lost_warnings_about (warnings, flood), flood_lost ? 1u : 0u) << ::testing::PrintToString (warnings);
  }
  if (!quiet_lost)
    GTEST_SKIP () << "the kernel dropped none of the quiet registry's reports in " << max_rounds << " bursts";
}

}  // namespace
