// SPDX-License-Identifier: LGPL-2.1-or-later
// The parallel road of reading against the serial one: random sets of
// directories (services split over files and directories, a directory
// listed twice or missing, files named after other services, broken and
// misfitting files, directories and dangling links named *.conf) are read
// by a registry on each road, and then read again by a rescan after random
// changes. Items (records and their order, trees, files), the file table,
// every message with its level (debug ones included) and the notifications
// of the rescan must be the same, byte for byte, in the same order.
//
// TARVEL_PARALLEL_SEED repeats a run.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "item-text.h"
#include "registry-support.h"
#include "registry/events.h"
#include "registry/parallel.h"
#include "registry/registry.h"
#include "test-support.h"

namespace {

// Which road a registry reads on: the serial one, or every reading of two
// files or more on four threads.
enum class Road { serial, parallel };

class RoadScope {
 public:
  explicit RoadScope (Road road)
      : threshold_ (registry::parallel_threshold), threads_ (registry::forced_threads) {
    registry::forced_threads = road == Road::serial ? 1 : 4;
    registry::parallel_threshold = 2;
  }
  ~RoadScope () {
    registry::parallel_threshold = threshold_;
    registry::forced_threads = threads_;
  }

 private:
  std::size_t threshold_;
  unsigned threads_;
};

std::uint64_t seed_of_run () {
  if (const char *value = g_getenv ("TARVEL_PARALLEL_SEED"))
    return std::strtoull (value, nullptr, 10);
  return static_cast<std::uint64_t> (g_get_real_time ());
}

// A description of @service with objects and interfaces drawn from a small
// pool, so that split services overlap and their first file wins.
std::string description (test::Rng &rng, const std::string &service) {
  std::string s = "<service name=\"" + service + "\" user=\"u" + std::to_string (rng.below (3)) + "\">\n <objects>\n";
  int objects = rng.below (4);
  for (int o = 0; o < objects; o++) {
    s += "  <object name=\"/o" + std::to_string (rng.below (5)) + "\">\n   <interfaces>\n";
    int interfaces = 1 + rng.below (3);
    for (int i = 0; i < interfaces; i++)
      s += "    <interface name=\"i.I" + std::to_string (rng.below (6)) + "\" major=\"" +
           std::to_string (rng.below (3)) + "\" minor=\"0\"" + (rng.chance (30) ? " emitspropertieschanged=\"true\"" : "") +
           "/>\n";
    s += "   </interfaces>\n  </object>\n";
  }
  s += " </objects>\n</service>\n";
  return s;
}

// Writes a random file, or something else named *.conf, as @name in @dir.
void write_random (test::Rng &rng, const std::string &dir, const std::string &name) {
  const std::string path = dir + "/" + name;
  unlink (path.c_str ());
  rmdir (path.c_str ());
  int kind = rng.below (100);
  if (kind < 60) {
    // Named after its service, or after another, or one of a few split
    // services.
    std::string service = name.substr (0, name.find ('.'));
    if (rng.chance (25))
      service = "split" + std::to_string (rng.below (4));
    else if (rng.chance (10))
      service = "other" + std::to_string (rng.below (30));
    test::write_file (path, description (rng, service));
  } else if (kind < 72) {
    test::write_file (path, "<service name=\"broken\"><objects>");
  } else if (kind < 82) {
    test::write_file (path, "<service name=\"misfit\"><object/></service>");
  } else if (kind < 86) {
    test::write_file (path, "<notservice/>");
  } else if (kind < 90) {
    mkdir (path.c_str (), 0755);
  } else if (kind < 94) {
    ASSERT_EQ (symlink ("nowhere.conf", path.c_str ()), 0);
  } else {
    test::write_file (path, "");
  }
}

struct Snapshot {
  std::vector<std::string> items;     // describe_item () of each, by name
  std::vector<std::string> files;     // the file table: path, status, stamp
  std::vector<std::string> messages;  // level and text, in order
  std::vector<std::string> events;    // notifications of the rescan
};

std::string file_table (TarvelHandle *tarvel, const std::vector<std::string> &dirs) {
  std::string out;
  for (const std::string &dir : dirs) {
    g_autofree char *canonical = registry::canonical_dir (dir.c_str ());
    for (const std::string &path : tarvel->state->files.judged_in (canonical)) {
      const registry::FileTable::Entry *e = tarvel->state->files.judged (path.c_str ());
      out += path + " " + std::to_string (e->status) + " " + std::to_string (e->stamp.ino) + " " +
             std::to_string (e->stamp.size) + " " + std::to_string (e->stamp.ctime_ns) + " " +
             std::to_string (e->links) + "\n";
    }
  }
  return out;
}

void take_items (TarvelHandle *tarvel, Snapshot *out) {
  out->items.clear ();
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, tarvel->services);
  while (g_hash_table_iter_next (&iter, nullptr, &value))
    out->items.push_back (test::describe_item (static_cast<const TarvelItem *> (value)));
  std::sort (out->items.begin (), out->items.end ());
}

void take_messages (test::LogCapture &log, std::vector<std::string> *out) {
  // GLib's own debug messages (GIO's first use, say) come once a process.
  for (const test::LogRecord &r : log.records ())
    if (r.domain.empty ())
      out->push_back (std::to_string (r.level) + " " + r.message);
  log.clear ();
}

void on_update (TarvelItem *item, TarvelUpdateKind kind, gpointer data) {
  std::string line = std::string (test::kind_name (kind)) + " " + test::describe_item (item);
  static_cast<std::vector<std::string> *> (data)->push_back (line);
  tarvel_item_unref (item);
}

struct RoadRun {
  TarvelHandle *tarvel = nullptr;
  Snapshot start, rescan;
};

// Opens a registry over @dirs on @road, without monitors, as the add-on
// query opens one: the same directories are then read by both registries
// with nothing else changing them.
void open_on (Road road, const std::vector<std::string> &dirs, test::LogCapture &log, RoadRun *run) {
  RoadScope scope (road);
  std::vector<const char *> paths;
  for (const std::string &d : dirs)
    paths.push_back (d.c_str ());
  paths.push_back (nullptr);
  log.clear ();
  run->tarvel = registry::create (paths.data (), false);
  take_items (run->tarvel, &run->start);
  run->start.files.push_back (file_table (run->tarvel, dirs));
  take_messages (log, &run->start.messages);
}

void rescan_on (Road road, const std::vector<std::string> &dirs, bool per_service, test::LogCapture &log, RoadRun *run) {
  RoadScope scope (road);
  log.clear ();
  tarvel_update_cb_set_full (run->tarvel, on_update, &run->rescan.events, nullptr,
                             per_service ? TARVEL_UPDATE_FLAGS_CHANGED : TARVEL_UPDATE_FLAGS_NONE, nullptr);
  ASSERT_TRUE (tarvel_rescan (run->tarvel, nullptr));
  take_items (run->tarvel, &run->rescan);
  run->rescan.files.push_back (file_table (run->tarvel, dirs));
  take_messages (log, &run->rescan.messages);
}

// Success when the two lists are equal; else the first line that differs.
::testing::AssertionResult same_lines (const std::vector<std::string> &serial, const std::vector<std::string> &parallel) {
  for (std::size_t i = 0; i < std::max (serial.size (), parallel.size ()); i++) {
    const std::string a = i < serial.size () ? serial[i] : "(none)";
    const std::string b = i < parallel.size () ? parallel[i] : "(none)";
    if (a != b)
      return ::testing::AssertionFailure () << "line " << i << " of " << serial.size () << "/" << parallel.size ()
                                            << "\n serial:   " << a << "\n parallel: " << b;
  }
  return ::testing::AssertionSuccess ();
}

void expect_same (const Snapshot &serial, const Snapshot &parallel, const char *when) {
  EXPECT_TRUE (same_lines (serial.items, parallel.items)) << when << ": items";
  EXPECT_TRUE (same_lines (serial.files, parallel.files)) << when << ": files";
  EXPECT_TRUE (same_lines (serial.messages, parallel.messages)) << when << ": messages";
  EXPECT_TRUE (same_lines (serial.events, parallel.events)) << when << ": notifications";
}

// Catches a parallel reading that folds files out of order, loses or
// repeats one, says its warnings in another order or words, or tells a
// rescan's changes differently from the serial road.
TEST (ParallelRoad, ReadsAsTheSerialRoadDoes) {
  const std::uint64_t seed = seed_of_run ();
  std::printf ("TARVEL_PARALLEL_SEED=%llu\n", static_cast<unsigned long long> (seed));
  test::Rng rng (seed);
  test::LogCapture log;
  log.keep_debug (true);
  g_log_set_debug_enabled (TRUE);
  for (int round = 0; round < 8 && !HasFailure (); round++) {
    SCOPED_TRACE ("round " + std::to_string (round));
    test::TempDir root;
    std::vector<std::string> made;
    for (int d = 0; d < 3; d++)
      made.push_back (root.subdir ("d" + std::to_string (d)));
    std::vector<std::string> dirs = made;
    if (rng.chance (50))
      dirs.push_back (made[static_cast<std::size_t> (rng.below (3))]);  // listed twice
    if (rng.chance (30))
      dirs.push_back (root.path () + "/missing");
    std::map<std::string, std::vector<std::string>> names;
    for (const std::string &dir : made) {
      int n = rng.below (120);
      for (int f = 0; f < n; f++) {
        std::string name = "s" + std::to_string (rng.below (150)) + ".conf";
        names[dir].push_back (name);
        write_random (rng, dir, name);
      }
    }

    RoadRun serial, parallel;
    open_on (Road::serial, dirs, log, &serial);
    open_on (Road::parallel, dirs, log, &parallel);
    expect_same (serial.start, parallel.start, "at the start");

    // Changes for the rescan: files rewritten (another size, so that the
    // stamp tells), removed and added.
    for (const std::string &dir : made) {
      for (const std::string &name : names[dir]) {
        int what = rng.below (100);
        if (what < 15)
          write_random (rng, dir, name);
        else if (what < 22) {
          unlink ((dir + "/" + name).c_str ());
          rmdir ((dir + "/" + name).c_str ());
        }
      }
      for (int f = rng.below (40); f > 0; f--)
        write_random (rng, dir, "s" + std::to_string (150 + rng.below (60)) + ".conf");
    }
    const bool per_service = rng.chance (50);
    rescan_on (Road::serial, dirs, per_service, log, &serial);
    rescan_on (Road::parallel, dirs, per_service, log, &parallel);
    expect_same (serial.rescan, parallel.rescan, "after the rescan");
    tarvel_free (serial.tarvel, nullptr);
    tarvel_free (parallel.tarvel, nullptr);
  }
  g_log_set_debug_enabled (FALSE);
}

// Catches a reading that stops early or keeps threads: every count of
// threads reads every file, and the road is serial below its threshold.
TEST (ParallelRoad, ThreadsFollowTheThreshold) {
  std::size_t threshold = registry::parallel_threshold;
  unsigned forced = registry::forced_threads;
  registry::forced_threads = 0;
  registry::parallel_threshold = 32;
  EXPECT_EQ (registry::reader_threads (31), 1u);
  EXPECT_GE (registry::reader_threads (100000), 1u);
  EXPECT_LE (registry::reader_threads (100000), 8u);
  registry::parallel_threshold = threshold;
  registry::forced_threads = forced;
  for (unsigned threads : {2u, 3u, 8u}) {
    std::vector<int> seen (1000, 0);
    std::size_t folded = 0;
    registry::read_in_order (
        seen.size (), threads, [&] (std::size_t i) { seen[i]++; },
        [&] (std::size_t i) {
          EXPECT_EQ (i, folded);
          EXPECT_EQ (seen[i], 1);
          folded++;
          return i < 700;
        });
    EXPECT_EQ (folded, 701u);
  }
}

}  // namespace
