// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests that a live registry ends where a fresh registry over the same
// directory list starts, and tells its client of every difference and of
// nothing else: reports of files it has already read, rejected files,
// watched directories that go away and come back (also by mounts),
// precedence between directories, the explicit rescan, and two registries
// over one directory.
//
// Real files in real temporary directories, real tools (mv, cp, ln, rm,
// touch, truncate, mount) and the registry's own main context; every wait
// is bounded. A directory that appears at a watched path is found by
// GLib's poll of missing directories, about every 4 s, so those waits
// allow 15 s.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inotify-support.h"
#include "item-text.h"
#include "registry-fixture.h"
#include "registry/events.h"
#include "registry/registry.h"
#include "test-support.h"

namespace {

using namespace registry_fixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr auto appear_timeout = 15s;

// Every table's rows print as their name.
template <typename Case>
  requires requires (const Case &c) { std::string (c.name); }
void PrintTo (const Case &c, std::ostream *os) {
  *os << c.name;
}

// ---------------------------------------------------------------------------
// Tools, writers and probes

// Runs @argv, looked up in PATH, to its end.
::testing::AssertionResult run (const std::vector<std::string> &argv) {
  std::string error;
  if (test::run_tool (argv, &error))
    return ::testing::AssertionSuccess ();
  return ::testing::AssertionFailure () << error;
}

// How a file comes into a watched directory. The tools take their source
// from an unwatched directory.
enum class Way { open_write_close, copy, move_in, hard_link, symlink };

struct WayCase {
  const char *name;
  Way way;
};

const WayCase ways[] = {
  {"OpenWriteClose", Way::open_write_close}, {"Copy", Way::copy},        {"MoveIn", Way::move_in},
  {"HardLink", Way::hard_link},              {"SymbolicLink", Way::symlink},
};

::testing::AssertionResult put_file (Way way, const std::string &path, const std::string &text,
                                     const test::TempDir &outside) {
  if (way == Way::open_write_close) {
    test::write_file (path, text);
    return ::testing::AssertionSuccess ();
  }
  g_autofree char *base = g_path_get_basename (path.c_str ());
  const std::string source = outside.write (base, text);
  switch (way) {
    case Way::copy: return run ({"cp", source, path});
    case Way::move_in: return run ({"mv", source, path});
    case Way::hard_link: return run ({"ln", source, path});
    case Way::symlink: return run ({"ln", "-s", source, path});
    case Way::open_write_close: break;
  }
  return ::testing::AssertionFailure () << "unknown way";
}

// A monitor of the test's own on a directory, on the registry's context:
// it tells when GIO has delivered a report that the registry's monitor of
// the same directory gets too, such as the changes-done report that comes
// about 2 s after a link is made.
class DirWatch {
 public:
  DirWatch (GMainContext *context, const std::string &dir)
      : monitor_ (context, dir, [this] (GFileMonitorEvent event, const std::string &path, const std::string &) {
          seen_.emplace_back (event, path);
        }) {}

  bool saw (GFileMonitorEvent event, const std::string &path) const {
    return std::find (seen_.begin (), seen_.end (), std::make_pair (event, path)) != seen_.end ();
  }

 private:
  std::vector<std::pair<GFileMonitorEvent, std::string>> seen_;  // before the monitor, which writes to it
  test::DirMonitor monitor_;
};

// Polls @done without iterating any context: reports meanwhile queue up.
bool wait_without_iterating (const std::function<bool ()> &done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now () + timeout;
  while (!done ()) {
    if (std::chrono::steady_clock::now () >= deadline)
      return false;
    g_usleep (10 * 1000);
  }
  return true;
}

struct stat stat_of (const std::string &path) {
  struct stat st {};
  if (stat (path.c_str (), &st) != 0)
    ADD_FAILURE () << "stat " << path << ": " << std::strerror (errno);
  return st;
}

std::string show (const Notices &notices, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < notices.size (); i++) {
    out += std::string ("\n  ") + test::kind_name (notices[i].kind) + " " + notices[i].service + " [";
    for (const auto &f : notices[i].files)
      out += " " + f;
    out += " ]";
  }
  return out.empty () ? "\n  (none)" : out;
}

// The kinds of the notices about @service, in order.
std::vector<TarvelUpdateKind> kinds_of (const Notices &notices, const std::string &service, std::size_t from = 0) {
  std::vector<TarvelUpdateKind> out;
  for (std::size_t i = from; i < notices.size (); i++)
    if (notices[i].service == service)
      out.push_back (notices[i].kind);
  return out;
}

// Mounts need root and a kernel that lets this process mount; looked at
// once, by mounting a tmpfs.
bool mounting_works () {
  static const bool works = [] {
    if (geteuid () != 0)
      return false;
    test::TempDir probe;
    if (!run ({"mount", "-t", "tmpfs", "-o", "size=1m", "tarvel-test", probe.path ()}))
      return false;
    return static_cast<bool> (run ({"umount", "-l", probe.path ()}));
  }();
  return works;
}

constexpr char mount_skip[] = "needs root and a kernel that lets it mount (mount -t tmpfs, mount --bind)";

// A filesystem mounted for a test, lazily unmounted when it goes.
class Mount {
 public:
  Mount () = default;
  ~Mount () {
    if (!at_.empty ())
      run ({"umount", "-l", at_});
  }
  Mount (const Mount &) = delete;
  Mount &operator= (const Mount &) = delete;

  ::testing::AssertionResult tmpfs (const std::string &at) {
    return attach ({"mount", "-t", "tmpfs", "-o", "size=4m", "tarvel-test", at}, at);
  }
  ::testing::AssertionResult bind (const std::string &from, const std::string &at) {
    return attach ({"mount", "--bind", from, at}, at);
  }
  ::testing::AssertionResult unmount_lazily () {
    auto result = run ({"umount", "-l", at_});
    at_.clear ();
    return result;
  }

 private:
  ::testing::AssertionResult attach (const std::vector<std::string> &argv, const std::string &at) {
    auto result = run (argv);
    if (result)
      at_ = at;
    return result;
  }
  std::string at_;
};

// The fixture, under this file's name.
class Convergence : public RegistryTest {};

const char bad_format[] = "<service name=\"bad\"><bogus/></service>\n";
const char not_xml[] = "<service name=\"bad\"><objects>\n";

// ---------------------------------------------------------------------------
// A report of a file already read

struct AppearCase {
  const char *name;
  bool after_watch;  // the files come after GLib has set the new watch
};

class DirectoryAppears : public RegistryTest, public ::testing::WithParamInterface<AppearCase> {};

// A package creates the watched directory and unpacks three files into
// it. Catches the scan of the appeared directory followed by the queued
// creation reports of the very files it read, each taken for a
// replacement: ADDED, REMOVED with no file left, ADDED of a new item.
TEST_P (DirectoryAppears, ThreeFilesUnpackedGiveThreeAdditions) {
  const std::string dir = dir_.file ("pkg");
  open_watched ({dir});
  test::TempDir staging;
  for (const char *name : {"a", "b", "c"})
    staging.write (std::string (name) + ".conf", conf (name, "/o{I}"));

  ASSERT_EQ (g_mkdir (dir.c_str (), 0755), 0);
  if (GetParam ().after_watch) {
    // GLib's poll sets the kernel watch from its own thread and queues the
    // directory's creation for this context: files made now are both read
    // by the scan of that report and reported on their own.
    ASSERT_TRUE (wait_without_iterating ([&] { return test::inotify_watches (dir); }, appear_timeout))
        << "GLib never watched the new directory";
  }
  ASSERT_TRUE (run ({"cp", staging.file ("a.conf"), staging.file ("b.conf"), staging.file ("c.conf"), dir}));
  ASSERT_TRUE (wait_notices (3, appear_timeout)) << show (notices_);
  settle ();

  EXPECT_THAT (notices_.kinds (), ElementsAre (ADDED, ADDED, ADDED)) << show (notices_);
  EXPECT_THAT (notices_.services (), UnorderedElementsAre ("a", "b", "c"));
  EXPECT_EQ (state_diff (registry_state (tarvel_), fresh_state ({dir})), "");
  EXPECT_THAT (logs_.records (), IsEmpty ());
}

const AppearCase appear_cases[] = {{"FilesRightAfterTheDirectory", false}, {"FilesAfterTheWatchIsSet", true}};

INSTANTIATE_TEST_SUITE_P (Convergence, DirectoryAppears, ::testing::ValuesIn (appear_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

class ListedTwice : public RegistryTest, public ::testing::WithParamInterface<WayCase> {};

// Both monitors of a directory listed twice report every new file.
// Catches the second report taken for a replacement of the file the first
// one read (ADDED, REMOVED with no file left, ADDED), and an item that
// holds the path once where a fresh registry holds it twice.
TEST_P (ListedTwice, NewFileGivesOneAddition) {
  const std::vector<std::string> dirs{dir_.path (), dir_.path ()};
  open_watched (dirs);
  DirWatch watch (context_, dir_.path ());
  test::TempDir outside;
  const std::string path = dir_.file ("s.conf");
  ASSERT_TRUE (put_file (GetParam ().way, path, conf ("s", "/o{I}"), outside));
  ASSERT_TRUE (wait_for ([&] { return watch.saw (G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT, path); }));
  settle ();

  EXPECT_THAT (notices_.kinds (), ElementsAre (ADDED)) << show (notices_);
  TarvelItem *s = lookup ("s");
  ASSERT_NE (s, nullptr);
  EXPECT_THAT (files_of (s), ElementsAre (path, path));
  EXPECT_EQ (test::describe_item (s), fresh_text (dirs, "s"));
  expect_borrowed_files (s);
  EXPECT_THAT (logs_.records (), IsEmpty ());
}

INSTANTIATE_TEST_SUITE_P (Convergence, ListedTwice, ::testing::ValuesIn (ways),
                          [] (const auto &info) { return std::string (info.param.name); });

// A creation report handed to the registry for a file it has read, after
// the file was left alone or changed in some way. The monitors are
// stopped, so that only these reports reach the registry.
struct ReportCase {
  const char *name;
  // Changes the file at @path; @outside is an unwatched directory.
  ::testing::AssertionResult (*change) (const std::string &path, const test::TempDir &outside);
  bool replaced;  // the file is no longer the one read
};

const ReportCase report_cases[] = {
  {"SameFile", [] (const std::string &, const test::TempDir &) { return ::testing::AssertionSuccess (); }, false},
  {"AnotherInodeMovedIn",
   [] (const std::string &path, const test::TempDir &outside) {
     return run ({"mv", outside.write ("s.conf", conf ("s", "/o{New}")), path});
   },
   true},
  {"GrownInPlace",
   [] (const std::string &path, const test::TempDir &) {
     test::write_file (path, conf ("s", "/o{New,More}"));
     return ::testing::AssertionSuccess ();
   },
   true},
  {"SameSizeOtherMtime",
   [] (const std::string &path, const test::TempDir &) {
     test::write_file (path, conf ("s", "/o{Old@2}"));
     return run ({"touch", "-d", "2001-02-03 04:05:06", path});
   },
   true},
};

class CreationReports : public RegistryTest, public ::testing::WithParamInterface<ReportCase> {
 protected:
  void report (GFileMonitorEvent event, const std::string &path) {
    g_autoptr (GFile) file = g_file_new_for_path (path.c_str ());
    on_services_dir_changed (nullptr, file, nullptr, event, tarvel_);
  }
};

// Catches a creation report of the very file read (same device and inode,
// size and modification time) taken for a replacement, and one of a file
// that is no longer the one read that is not.
TEST_P (CreationReports, ReplaceOnlyAFileThatIsNotTheOneRead) {
  const std::string path = dir_.write ("s.conf", conf ("s", "/o{Old@1}"));
  open_watched ();
  for (GList *m = tarvel_->monitors; m; m = m->next)
    g_file_monitor_cancel (G_FILE_MONITOR (m->data));
  TarvelItem *before = lookup ("s");
  const std::string before_text = test::describe_item (before);
  test::TempDir outside;
  ASSERT_TRUE (GetParam ().change (path, outside));

  report (G_FILE_MONITOR_EVENT_CREATED, path);
  report (G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT, path);
  if (GetParam ().replaced) {
    EXPECT_THAT (notices_.kinds (), ElementsAre (REMOVED, ADDED)) << show (notices_);
    ASSERT_NE (lookup ("s"), nullptr);
    EXPECT_EQ (test::describe_item (lookup ("s")), fresh_text ({dir_.path ()}, "s"));
  } else {
    EXPECT_EQ (notices_.size (), 0u) << show (notices_);
    EXPECT_EQ (lookup ("s"), before);
    EXPECT_EQ (test::describe_item (before), before_text);
  }
  // A second report of the same file changes nothing either way.
  const std::size_t n = notices_.size ();
  report (G_FILE_MONITOR_EVENT_CREATED, path);
  EXPECT_EQ (notices_.size (), n) << show (notices_, n);
  EXPECT_THAT (logs_.records (), IsEmpty ());
}

INSTANTIATE_TEST_SUITE_P (Convergence, CreationReports, ::testing::ValuesIn (report_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

// ---------------------------------------------------------------------------
// Rejected files, judged when their writer is done

struct RejectCase {
  const char *name;
  Way way;
  bool loads;  // loads as XML but is not a description
};

std::vector<RejectCase> reject_cases () {
  std::vector<RejectCase> out;
  for (const auto &w : ways)
    for (bool loads : {true, false})
      out.push_back ({w.name, w.way, loads});
  return out;
}

class RejectedFiles : public RegistryTest, public ::testing::WithParamInterface<RejectCase> {};

// Catches a rejected file reported at its creation and again at its
// changes-done report (read once more because no item holds it), and one
// that a rescan reports again although it has not changed.
TEST_P (RejectedFiles, AreReportedOnce) {
  open_watched ();
  DirWatch watch (context_, dir_.path ());
  test::TempDir outside;
  const std::string path = dir_.file ("bad.conf");
  ASSERT_TRUE (put_file (GetParam ().way, path, GetParam ().loads ? bad_format : not_xml, outside));
  ASSERT_TRUE (wait_for ([&] { return watch.saw (G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT, path); }));
  settle ();

  const std::string expected = GetParam ().loads ? "Tarvel conf file is badly formatted/unsupported: " + path
                                                 : std::string ("Could not load tarvel conf: bad.conf");
  EXPECT_THAT (logs_.messages (G_LOG_LEVEL_WARNING), ElementsAre (StartsWith (expected)));
  EXPECT_EQ (notices_.size (), 0u);
  EXPECT_EQ (g_hash_table_size (tarvel_->services), 0u);

  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  settle ();
  EXPECT_EQ (logs_.messages (G_LOG_LEVEL_WARNING).size (), 1u);
  EXPECT_EQ (notices_.size (), 0u);
}

INSTANTIATE_TEST_SUITE_P (Convergence, RejectedFiles, ::testing::ValuesIn (reject_cases ()),
                          [] (const auto &info) {
                            return std::string (info.param.name) + (info.param.loads ? "BadlyFormatted" : "NotXml");
                          });

// Catches a rejected file that is judged and reported again while it stays
// as it was (by a rescan or a later report), and one that is never judged
// again once it has changed.
TEST_F (Convergence, RejectedFileIsReportedAgainOnlyWhenItChanges) {
  const std::string path = dir_.write ("bad.conf", bad_format);
  open_watched ();
  ASSERT_EQ (logs_.messages (G_LOG_LEVEL_WARNING).size (), 1u);  // by the scan
  DirWatch watch (context_, dir_.path ());
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
    settle ();
  }
  EXPECT_EQ (logs_.messages (G_LOG_LEVEL_WARNING).size (), 1u) << "reported again unchanged";

  // Changed in place (another size): judged again once, at its
  // changes-done report or at the next rescan.
  test::write_file (path, "<service name=\"bad\"><bogus/><bogus/></service>\n");
  ASSERT_TRUE (wait_for ([&] { return watch.saw (G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT, path); }));
  settle ();
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
    settle ();
  }
  EXPECT_EQ (logs_.messages (G_LOG_LEVEL_WARNING).size (), 2u) << "changed in place";

  // Another inode, rejected too: reported once.
  test::TempDir outside;
  ASSERT_TRUE (run ({"mv", outside.write ("bad.conf", not_xml), path}));
  ASSERT_TRUE (wait_for ([&] { return logs_.messages (G_LOG_LEVEL_WARNING).size () >= 3; }));
  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  settle ();
  EXPECT_EQ (logs_.messages (G_LOG_LEVEL_WARNING).size (), 3u) << "moved in";
  EXPECT_EQ (notices_.size (), 0u);
}

// A valid file whose creation is handled while its writer is still
// writing: the writer runs on a thread of its own while this one
// iterates the registry's context.
struct SlowCase {
  const char *name;
  // Writes @text to @path; @scratch is an unwatched directory.
  void (*write) (const std::string &path, const std::string &text, const test::TempDir &scratch);
  bool large;
};

const SlowCase slow_cases[] = {
  {"PauseBetweenTwoWrites",
   [] (const std::string &path, const std::string &text, const test::TempDir &) {
     int fd = ::open (path.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
     ASSERT_GE (fd, 0);
     const std::size_t half = text.size () / 2;
     ASSERT_EQ (::write (fd, text.data (), half), static_cast<ssize_t> (half));
     std::this_thread::sleep_for (300ms);  // the writer is slow: this is the case, not a wait
     ASSERT_EQ (::write (fd, text.data () + half, text.size () - half), static_cast<ssize_t> (text.size () - half));
     ASSERT_EQ (::close (fd), 0);
   },
   false},
  {"ShellRedirect",
   [] (const std::string &path, const std::string &text, const test::TempDir &scratch) {
     const std::string first = scratch.write ("first", text.substr (0, text.size () / 2));
     const std::string second = scratch.write ("second", text.substr (text.size () / 2));
     EXPECT_TRUE (run ({"sh", "-c", "{ cat \"$1\"; sleep 0.3; cat \"$2\"; } > \"$3\"", "sh", first, second, path}));
   },
   false},
  {"CopyOfALargeFile",
   [] (const std::string &path, const std::string &text, const test::TempDir &scratch) {
     EXPECT_TRUE (run ({"cp", scratch.write ("large", text), path}));
   },
   true},
};

class SlowWriters : public RegistryTest, public ::testing::WithParamInterface<SlowCase> {};

// Catches a valid file judged at its creation, while its writer is not
// done: a false "Could not load tarvel conf" before the addition.
TEST_P (SlowWriters, ValidFileGetsNoWarningAndOneAddition) {
  open_watched ();
  DirWatch watch (context_, dir_.path ());
  test::TempDir scratch;
  const std::string path = dir_.file ("slow.conf");
  std::string objects = "/o{I1,I2}";
  if (GetParam ().large)
    for (int i = 0; i < 20000; i++)
      objects += " /bulk/" + std::to_string (i) + "{org.example.Bulk" + std::to_string (i % 7) + "}";
  const std::string text = conf ("slow", objects);
  {
    std::jthread writer ([&] { GetParam ().write (path, text, scratch); });
    EXPECT_TRUE (wait_notices (1));
  }
  ASSERT_TRUE (wait_for ([&] { return watch.saw (G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT, path); }));
  settle ();
  EXPECT_THAT (logs_.messages (G_LOG_LEVEL_WARNING), IsEmpty ());
  EXPECT_THAT (notices_.kinds (), ElementsAre (ADDED)) << show (notices_);
  EXPECT_EQ (state_diff (registry_state (tarvel_), fresh_state ({dir_.path ()})), "");
}

INSTANTIATE_TEST_SUITE_P (Convergence, SlowWriters, ::testing::ValuesIn (slow_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

// ---------------------------------------------------------------------------
// The watched directory goes away and comes back

// "w" is watched first and holds a, b and a part of s; "stable" holds the
// other part of s and t.
class WatchedDirectory : public RegistryTest {
 protected:
  void populate () {
    ASSERT_EQ (g_mkdir (w_.c_str (), 0755), 0);
    test::write_file (w_ + "/a.conf", conf ("a", "/o{A}", "old"));
    test::write_file (w_ + "/b.conf", conf ("b", "/o{B}"));
    test::write_file (w_ + "/s.conf", conf ("s", "/o{S@1,W}", "w"));
    stable_.write ("s.conf", conf ("s", "/o{S@2,T}", "stable"));
    stable_.write ("t.conf", conf ("t", "/t{T}"));
    open_watched (dirs_);
    initial_ = service_names (tarvel_);
  }

  // Waits until the live registry holds what a fresh one over the same
  // list holds now.
  ::testing::AssertionResult converges (std::chrono::milliseconds timeout) {
    auto want = fresh_state (dirs_);
    if (wait_for ([&] { return registry_state (tarvel_) == want; }, timeout))
      return ::testing::AssertionSuccess ();
    return ::testing::AssertionFailure () << "the registry differs from a fresh one:"
                                          << state_diff (registry_state (tarvel_), want) << "\nnotices"
                                          << show (notices_);
  }

  // The client that knows only the notifications has the snapshot's names.
  void expect_client_in_step () {
    EXPECT_EQ (names_after (initial_, notices_), service_names (tarvel_)) << show (notices_);
  }

  const std::string w_ = dir_.file ("w");
  const std::string old_ = dir_.file ("w.old");
  test::TempDir stable_;
  const std::vector<std::string> dirs_{w_, stable_.path ()};
  std::set<std::string> initial_;
};

enum class Away { moved, removed, replaced_by_file };

struct AwayCase {
  const char *name;
  Away away;
};

::testing::AssertionResult go_away (Away away, const std::string &w, const std::string &old) {
  switch (away) {
    case Away::moved: return run ({"mv", w, old});
    case Away::removed: return run ({"rm", "-rf", w});
    case Away::replaced_by_file: {
      auto moved = run ({"mv", w, old});
      if (moved)
        test::write_file (w, "not a directory\n");
      return moved;
    }
  }
  return ::testing::AssertionFailure ();
}

class DirectoryGoesAway : public WatchedDirectory, public ::testing::WithParamInterface<AwayCase> {};

// Catches a watched directory moved away (or replaced by a file) whose
// items stay registered for good: the report for the directory itself
// was ignored.
TEST_P (DirectoryGoesAway, EachOfItsFilesIsRemoved) {
  ASSERT_NO_FATAL_FAILURE (populate ());
  ASSERT_TRUE (go_away (GetParam ().away, w_, old_));
  ASSERT_TRUE (wait_notices (3)) << show (notices_);
  settle ();

  EXPECT_THAT (notices_.kinds (), ElementsAre (REMOVED, REMOVED, REMOVED)) << show (notices_);
  EXPECT_THAT (notices_.services (), UnorderedElementsAre ("a", "b", "s"));
  EXPECT_EQ (lookup ("a"), nullptr);
  EXPECT_EQ (lookup ("b"), nullptr);
  ASSERT_NE (lookup ("s"), nullptr);
  EXPECT_THAT (files_of (lookup ("s")), ElementsAre (stable_.file ("s.conf")));
  EXPECT_THAT (declarations (lookup ("s")), ElementsAre ("user=stable", "/o S@2", "/o T@1"));
  expect_borrowed_files (lookup ("s"));
  EXPECT_TRUE (converges (1s));
  expect_client_in_step ();
  // A file where a watched directory should be is worth saying, once.
  auto warnings = logs_.messages (G_LOG_LEVEL_WARNING);
  if (GetParam ().away == Away::replaced_by_file) {
    ASSERT_EQ (warnings.size (), 1u);
    EXPECT_NE (warnings[0].find ("Cannot read tarvel directory " + w_ + ": Not a directory"), std::string::npos)
        << warnings[0];
  } else {
    EXPECT_THAT (warnings, IsEmpty ());
  }
}

const AwayCase away_cases[] = {
  {"MovedAway", Away::moved}, {"RemovedWithItsFiles", Away::removed}, {"ReplacedByAFile", Away::replaced_by_file}};

INSTANTIATE_TEST_SUITE_P (Convergence, DirectoryGoesAway, ::testing::ValuesIn (away_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

enum class Back { moved_back, recreated, symlink };

struct BackCase {
  const char *name;
  Away away;
  Back back;
  std::vector<std::string> added;  // the services then ADDED
};

class DirectoryComesBack : public WatchedDirectory, public ::testing::WithParamInterface<BackCase> {
 protected:
  test::TempDir other_;
};

// Catches a directory that appears again at a watched path and whose scan
// adds only the names no item holds: a file of the same name with new
// content keeps its old content, and a directory that comes back as a
// symbolic link is held under the link's path instead of its real one.
// Then the path is watched again, in the canonical form.
TEST_P (DirectoryComesBack, ItsFilesAreReadAgain) {
  const BackCase &c = GetParam ();
  ASSERT_NO_FATAL_FAILURE (populate ());
  {
    DirWatch watch (context_, w_);
    ASSERT_TRUE (go_away (c.away, w_, old_));
    // That the registry follows the directory's going is the business of
    // the test above; here it only has to have had the report.
    ASSERT_TRUE (wait_for ([&] { return watch.saw (G_FILE_MONITOR_EVENT_DELETED, w_); }));
    settle ();
  }
  const std::size_t mark = notices_.size ();

  std::string canonical = w_;
  switch (c.back) {
    case Back::moved_back: ASSERT_TRUE (run ({"mv", old_, w_})); break;
    case Back::recreated:
      ASSERT_TRUE (run ({"rm", "-rf", old_}));
      ASSERT_EQ (g_mkdir (w_.c_str (), 0755), 0);
      test::write_file (w_ + "/a.conf", conf ("a", "/o{New}", "new"));
      test::write_file (w_ + "/c.conf", conf ("c", "/c{C}"));
      break;
    case Back::symlink:
      other_.write ("a.conf", conf ("a", "/o{Other}", "other"));
      other_.write ("d.conf", conf ("d", "/d{D}"));
      ASSERT_TRUE (run ({"rm", "-rf", old_}));
      ASSERT_TRUE (run ({"ln", "-s", other_.path (), w_}));
      canonical = other_.path ();
      break;
  }
  EXPECT_TRUE (converges (appear_timeout));
  settle ();
  std::vector<std::string> added;
  for (std::size_t i = mark; i < notices_.size (); i++) {
    EXPECT_EQ (notices_[i].kind, ADDED) << show (notices_, mark);
    added.push_back (notices_[i].service);
  }
  EXPECT_THAT (added, ::testing::UnorderedElementsAreArray (c.added)) << show (notices_, mark);
  if (lookup ("a")) {
    for (const auto &f : files_of (lookup ("a")))
      EXPECT_THAT (f, StartsWith (canonical + "/"));
  }
  expect_client_in_step ();

  // Watched again.
  const std::size_t before = notices_.size ();
  const std::string next = canonical + "/n.conf";
  test::write_file (next, conf ("n"));
  ASSERT_TRUE (wait_notices (before + 1)) << "the directory is not watched again";
  settle ();
  EXPECT_EQ (notices_.size (), before + 1) << show (notices_, before);
  EXPECT_EQ (notices_[before].kind, ADDED);
  EXPECT_THAT (notices_[before].files, ElementsAre (next));
  EXPECT_TRUE (converges (1s));
  EXPECT_THAT (logs_.messages (G_LOG_LEVEL_WARNING), IsEmpty ());
}

const BackCase back_cases[] = {
  {"MovedAwayAndBack", Away::moved, Back::moved_back, {"a", "b", "s"}},
  {"MovedAwayAndRecreated", Away::moved, Back::recreated, {"a", "c"}},
  {"RemovedAndRecreated", Away::removed, Back::recreated, {"a", "c"}},
  {"MovedAwayAndLinkedToAnotherDirectory", Away::moved, Back::symlink, {"a", "d"}},
  {"RemovedAndLinkedToAnotherDirectory", Away::removed, Back::symlink, {"a", "d"}},
};

INSTANTIATE_TEST_SUITE_P (Convergence, DirectoryComesBack, ::testing::ValuesIn (back_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

class Mounts : public RegistryTest {
 protected:
  void SetUp () override {
    if (!mounting_works ())
      GTEST_SKIP () << mount_skip;
  }
};

// Catches an unmount of the watched filesystem that leaves its items
// registered for good, and a directory it uncovers that is never read or
// watched.
TEST_F (Mounts, UnmountOfTheWatchedFilesystemShowsTheDirectoryBelow) {
  const std::string w = dir_.subdir ("w");
  test::write_file (w + "/covered.conf", conf ("covered", "/c{C}"));
  Mount mount;
  ASSERT_TRUE (mount.tmpfs (w));
  test::write_file (w + "/m.conf", conf ("m", "/m{M}"));
  open_watched ({w});
  const auto initial = service_names (tarvel_);
  ASSERT_THAT (initial, ElementsAre ("m"));

  ASSERT_TRUE (mount.unmount_lazily ());
  auto want = fresh_state ({w});
  ASSERT_TRUE (wait_for ([&] { return registry_state (tarvel_) == want; }, appear_timeout))
      << "the registry differs from a fresh one:" << state_diff (registry_state (tarvel_), want);
  settle ();
  EXPECT_THAT (notices_.kinds (), UnorderedElementsAre (REMOVED, ADDED)) << show (notices_);
  EXPECT_EQ (names_after (initial, notices_), service_names (tarvel_));

  const std::size_t before = notices_.size ();
  test::write_file (w + "/n.conf", conf ("n"));
  ASSERT_TRUE (wait_notices (before + 1)) << "the uncovered directory is not watched";
  EXPECT_THAT (notices_[before].files, ElementsAre (w + "/n.conf"));
}

// Catches a filesystem mounted over a watched directory that a rescan
// does not find (the covered directory's items are kept), and a mounted
// filesystem that is not watched once the rescan has read it. The rescan
// comes before the change of the mount table is handled.
TEST_F (Mounts, RescanFindsAFilesystemMountedOverAWatchedDirectory) {
  const std::string w = dir_.subdir ("w");
  test::write_file (w + "/x.conf", conf ("x", "/x{Covered}"));
  test::write_file (w + "/y.conf", conf ("y", "/y{Y}"));
  open_watched ({w});
  const auto initial = service_names (tarvel_);
  Mount mount;
  ASSERT_TRUE (mount.tmpfs (w));
  test::write_file (w + "/x.conf", conf ("x", "/x{Mounted}"));
  test::write_file (w + "/z.conf", conf ("z", "/z{Z}"));
  ASSERT_EQ (notices_.size (), 0u) << show (notices_);

  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  EXPECT_EQ (state_diff (registry_state (tarvel_), fresh_state ({w})), "");
  EXPECT_THAT (kinds_of (notices_, "x"), ElementsAre (REMOVED, ADDED)) << show (notices_);
  EXPECT_THAT (kinds_of (notices_, "y"), ElementsAre (REMOVED)) << show (notices_);
  EXPECT_THAT (kinds_of (notices_, "z"), ElementsAre (ADDED)) << show (notices_);
  EXPECT_EQ (names_after (initial, notices_), service_names (tarvel_));
  // The change of the mount table, handled now, finds the mounted
  // filesystem watched already.
  std::size_t before = notices_.size ();
  settle ();
  EXPECT_EQ (notices_.size (), before) << show (notices_, before);

  // From now on the mounted filesystem is the one watched...
  before = notices_.size ();
  test::write_file (w + "/later.conf", conf ("later"));
  ASSERT_TRUE (wait_notices (before + 1)) << "the mounted filesystem is not watched after the rescan";
  EXPECT_THAT (notices_[before].files, ElementsAre (w + "/later.conf"));

  // ...and its unmount shows the covered directory again.
  ASSERT_TRUE (mount.unmount_lazily ());
  auto want = fresh_state ({w});
  EXPECT_TRUE (wait_for ([&] { return registry_state (tarvel_) == want; }, appear_timeout))
      << "the registry differs from a fresh one:" << state_diff (registry_state (tarvel_), want);
  settle ();
  EXPECT_EQ (names_after (initial, notices_), service_names (tarvel_));
}

// No monitor reports a filesystem mounted over a watched directory: the
// kernel's watch goes on following the covered one. Catches a registry
// that shows the covered directory until a rescan: the change of the
// mount table reads the mounted filesystem, and it is watched from then.
TEST_F (Mounts, FilesystemMountedOverAWatchedDirectoryIsRead) {
  const std::string w = dir_.subdir ("w");
  test::write_file (w + "/x.conf", conf ("x", "/x{Covered}"));
  test::write_file (w + "/y.conf", conf ("y", "/y{Y}"));
  test::TempDir staging;
  staging.write ("x.conf", conf ("x", "/x{Mounted}"));
  staging.write ("z.conf", conf ("z", "/z{Z}"));
  open_watched ({w});
  const auto initial = service_names (tarvel_);
  Mount mount;
  // The filesystem is filled before it is mounted over the directory.
  const std::string image = dir_.subdir ("image");
  ASSERT_TRUE (mount.tmpfs (image));
  ASSERT_TRUE (run ({"cp", staging.file ("x.conf"), staging.file ("z.conf"), image}));
  Mount over;
  ASSERT_TRUE (over.bind (image, w));
  auto want = fresh_state ({w});
  ASSERT_TRUE (wait_for ([&] { return registry_state (tarvel_) == want; }, 2s))
      << "the mounted filesystem is not read:" << state_diff (registry_state (tarvel_), want);
  settle ();
  EXPECT_THAT (kinds_of (notices_, "x"), ElementsAre (REMOVED, ADDED)) << show (notices_);
  EXPECT_THAT (kinds_of (notices_, "y"), ElementsAre (REMOVED)) << show (notices_);
  EXPECT_THAT (kinds_of (notices_, "z"), ElementsAre (ADDED)) << show (notices_);
  EXPECT_EQ (names_after (initial, notices_), service_names (tarvel_));

  const std::size_t before = notices_.size ();
  test::write_file (w + "/later.conf", conf ("later"));
  ASSERT_TRUE (wait_notices (before + 1)) << "the mounted filesystem is not watched";
  EXPECT_THAT (notices_[before].files, ElementsAre (w + "/later.conf"));
}

// How a bind mount over a watched directory is told, and then undone.
struct BindCase {
  const char *name;
  unsigned flags;     // of the callback
  bool rescan_first;  // the mount is seen by tarvel_rescan () before the context runs
  bool lazily;        // umount -l
};

class BindMounts : public RegistryTest, public ::testing::WithParamInterface<BindCase> {
 protected:
  void SetUp () override {
    if (!mounting_works ())
      GTEST_SKIP () << mount_skip;
  }
};

// A bind mount of B over the watched U is read at a rescan (or when the
// mount table changes); its unmount gives no report at all, since B stays
// mounted where it was: the kernel's watch goes on following B. Catches
// the registry that then shows B's services for good and follows neither
// U nor B: within 2 s of the unmount it must equal a fresh registry, with
// one notification per service that differs, and follow U's changes.
TEST_P (BindMounts, UnmountOfABindMountShowsTheDirectoryBelow) {
  const BindCase &c = GetParam ();
  const std::string u = dir_.subdir ("u"), b = dir_.subdir ("b");
  test::write_file (u + "/covered.conf", conf ("covered", "/c{C}"));
  test::write_file (u + "/both.conf", conf ("both", "/u{U}"));
  test::write_file (b + "/bound.conf", conf ("bound", "/b{B}"));
  test::write_file (b + "/both.conf", conf ("both", "/b{B}"));
  tarvel_ = open ({u});
  notices_.attach (tarvel_, c.flags);
  Mount mount;
  ASSERT_TRUE (mount.bind (b, u));
  if (c.rescan_first) {
    ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  }
  auto want = fresh_state ({u});
  ASSERT_TRUE (wait_for ([&] { return registry_state (tarvel_) == want; }, 2s))
      << "the bind mount is not read:" << state_diff (registry_state (tarvel_), want);
  settle ();
  ASSERT_THAT (service_names (tarvel_), ElementsAre ("both", "bound"));
  std::size_t before = notices_.size ();

  // Changes in B show through U while it is mounted there.
  test::write_file (b + "/later.conf", conf ("later"));
  ASSERT_TRUE (wait_for ([&] { return lookup ("later") != nullptr; })) << "the bind mount is not watched";
  settle ();
  const auto mounted = service_names (tarvel_);
  before = notices_.size ();

  if (c.lazily)
    ASSERT_TRUE (mount.unmount_lazily ());
  else
    ASSERT_TRUE (run ({"umount", u})) << "umount " << u;
  want = fresh_state ({u});
  const auto unmounted = std::chrono::steady_clock::now ();
  ASSERT_TRUE (wait_for ([&] { return registry_state (tarvel_) == want; }, 10s))
      << "the unmount is not followed:" << state_diff (registry_state (tarvel_), want);
  EXPECT_LE (std::chrono::steady_clock::now () - unmounted, 2s);
  settle ();
  // One notification per service that differs: "both" changed (or, per
  // file, was replaced), "bound" and "later" left, "covered" came back.
  std::vector<std::string> told;
  for (std::size_t i = before; i < notices_.size (); i++)
    told.push_back (notices_[i].service);
  if (c.flags & TARVEL_UPDATE_FLAGS_CHANGED) {
    EXPECT_THAT (told, UnorderedElementsAre ("both", "bound", "later", "covered")) << show (notices_, before);
    EXPECT_THAT (kinds_of (notices_, "both", before), ElementsAre (CHANGED)) << show (notices_, before);
  } else {
    EXPECT_THAT (told, UnorderedElementsAre ("both", "both", "bound", "later", "covered")) << show (notices_, before);
    EXPECT_THAT (kinds_of (notices_, "both", before), ElementsAre (REMOVED, ADDED)) << show (notices_, before);
  }
  EXPECT_EQ (names_after (mounted, notices_, before), service_names (tarvel_));

  // U is followed again, B no longer.
  before = notices_.size ();
  test::write_file (b + "/after-b.conf", conf ("after-b"));
  test::write_file (u + "/after-u.conf", conf ("after-u"));
  ASSERT_TRUE (wait_notices (before + 1)) << "U is not watched after the unmount";
  settle ();
  ASSERT_EQ (notices_.size (), before + 1) << show (notices_, before);
  EXPECT_THAT (notices_[before].files, ElementsAre (u + "/after-u.conf"));
  EXPECT_EQ (state_diff (registry_state (tarvel_), fresh_state ({u})), "");
}

const BindCase bind_cases[] = {
  {"RescanPerFile", TARVEL_UPDATE_FLAGS_NONE, true, false},
  {"RescanPerService", TARVEL_UPDATE_FLAGS_CHANGED, true, false},
  {"RescanLazyUnmount", TARVEL_UPDATE_FLAGS_CHANGED | TARVEL_UPDATE_FLAGS_FOLLOW_EDITS, true, true},
  {"MountTablePerService", TARVEL_UPDATE_FLAGS_CHANGED, false, false},
};

INSTANTIATE_TEST_SUITE_P (Convergence, BindMounts, ::testing::ValuesIn (bind_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

class BindAlias : public RegistryTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp () override {
    if (!mounting_works ())
      GTEST_SKIP () << mount_skip;
  }
};

// A directory listed twice and once more through a bind alias: one file,
// three spellings, and the alias's monitor reports each change of it
// apart from the directory's. Catches those reports told as changes of
// their own: ADDED with two files, then CHANGED with three, for one
// rename; CHANGED, then REMOVED, for one deletion.
TEST_P (BindAlias, OneChangeOneNotification) {
  const std::string d = dir_.subdir ("d"), alias = dir_.subdir ("alias");
  test::write_file (d + "/a.conf", conf ("a", "/a{A}"));
  Mount mount;
  ASSERT_TRUE (mount.bind (d, alias));
  const std::vector<std::string> dirs{d, d, alias};
  tarvel_ = open (dirs);
  notices_.attach (tarvel_, GetParam ());
  const std::vector<std::string> b_files{d + "/b.conf", d + "/b.conf", alias + "/b.conf"};

  struct Step {
    const char *what;
    std::function<void ()> change;
    std::vector<test::Event> expected;
  };
  const Step steps[] = {
    {"rename onto a new name",
     [&] {
       test::write_file (d + "/b.conf.tmp", conf ("b", "/b{B1}"));
       ASSERT_TRUE (run ({"mv", d + "/b.conf.tmp", d + "/b.conf"}));
     },
     {{ADDED, "b", b_files}}},
    {"rename over it",
     [&] {
       test::write_file (d + "/b.conf.tmp", conf ("b", "/b{B2}"));
       ASSERT_TRUE (run ({"mv", d + "/b.conf.tmp", d + "/b.conf"}));
     },
     {{CHANGED, "b", b_files}}},
    {"copy from outside",
     [&] {
       test::TempDir outside;
       ASSERT_TRUE (run ({"cp", outside.write ("c.conf", conf ("c")), d + "/c.conf"}));
     },
     {{ADDED, "c", {d + "/c.conf", d + "/c.conf", alias + "/c.conf"}}}},
    {"deletion through the alias", [&] { ASSERT_TRUE (run ({"rm", alias + "/c.conf"})); }, {{REMOVED, "c", {}}}},
    {"deletion", [&] { ASSERT_TRUE (run ({"rm", d + "/b.conf"})); }, {{REMOVED, "b", {}}}},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE (step.what);
    notices_.clear ();
    step.change ();
    const std::string service = step.expected.front ().service;
    ASSERT_TRUE (wait_notices (1));
    settle ();
    EXPECT_TRUE (test::events_are (notices_.events (), step.expected));
    EXPECT_EQ (state_diff (registry_state (tarvel_), fresh_state (dirs)), "");
  }
}

INSTANTIATE_TEST_SUITE_P (Convergence, BindAlias,
                          ::testing::Values (unsigned (TARVEL_UPDATE_FLAGS_CHANGED),
                                             unsigned (TARVEL_UPDATE_FLAGS_CHANGED | TARVEL_UPDATE_FLAGS_FOLLOW_EDITS)),
                          [] (const auto &info) {
                            return std::string (info.param & TARVEL_UPDATE_FLAGS_FOLLOW_EDITS ? "FollowEdits" : "Changed");
                          });

// ---------------------------------------------------------------------------
// Precedence follows the directory list

struct PrecedenceCase {
  const char *name;
  // Replaces the vendor's file at @path with @text; @outside is unwatched.
  ::testing::AssertionResult (*replace) (const std::string &path, const std::string &text,
                                         const test::TempDir &outside);
  bool created;  // GIO reports a creation, ended by a changes-done report
};

const PrecedenceCase precedence_cases[] = {
  {"TmpRename",
   [] (const std::string &path, const std::string &text, const test::TempDir &) {
     test::write_file (path + ".tmp", text);
     return run ({"mv", path + ".tmp", path});
   },
   false},
  {"MoveInFromOutside",
   [] (const std::string &path, const std::string &text, const test::TempDir &outside) {
     return run ({"mv", outside.write ("s.conf", text), path});
   },
   true},
  {"CopyRemovingTheDestination",
   [] (const std::string &path, const std::string &text, const test::TempDir &outside) {
     return run ({"cp", "--remove-destination", outside.write ("s.conf", text), path});
   },
   true},
};

class Precedence : public RegistryTest, public ::testing::WithParamInterface<PrecedenceCase> {};

// The vendor's directory is listed before the administrator's, and both
// declare interface I in another version. Catches the vendor's new file
// appended after the administrator's and merged after it: the live
// registry then shows the administrator's I where a fresh one shows the
// vendor's.
TEST_P (Precedence, ReplacedVendorFileKeepsItsPlaceInTheList) {
  test::TempDir admin, outside;
  const std::string vendor = dir_.write ("s.conf", conf ("s", "/o{I@1,J}", "vendor"));
  const std::string copy = admin.write ("s.conf", conf ("s", "/o{I@2,K}", "admin"));
  const std::vector<std::string> dirs{dir_.path (), admin.path ()};
  open_watched (dirs);
  DirWatch watch (context_, dir_.path ());
  ASSERT_TRUE (GetParam ().replace (vendor, conf ("s", "/o{I@3,L}", "vendor2"), outside));
  ASSERT_TRUE (wait_notices (2)) << show (notices_);
  if (GetParam ().created) {
    ASSERT_TRUE (wait_for ([&] { return watch.saw (G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT, vendor); }));
  }
  settle ();

  EXPECT_THAT (notices_.kinds (), ElementsAre (REMOVED, ADDED)) << show (notices_);
  EXPECT_THAT (notices_[0].files, ElementsAre (copy));
  TarvelItem *s = lookup ("s");
  ASSERT_NE (s, nullptr);
  EXPECT_THAT (files_of (s), ElementsAre (vendor, copy));
  EXPECT_THAT (declarations (s), ElementsAre ("user=vendor2", "/o I@3", "/o K@1", "/o L@1"));
  EXPECT_THAT (notices_[1].decls, ElementsAre ("user=vendor2", "/o I@3", "/o K@1", "/o L@1"));
  EXPECT_EQ (test::describe_item (s), fresh_text (dirs, "s"));
  expect_borrowed_files (s);
  EXPECT_THAT (logs_.records (), IsEmpty ());
}

INSTANTIATE_TEST_SUITE_P (Convergence, Precedence, ::testing::ValuesIn (precedence_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

// Catches a file created in a directory listed before another that holds
// a file of the service, appended at the end of the item's files and
// merged last; and, within one directory, files not kept in the order the
// item gained them.
TEST_F (Convergence, FileCreatedInAnEarlierDirectoryTakesItsPlaceInTheList) {
  test::TempDir middle, last;
  const std::string first = dir_.write ("s.conf", conf ("s", "/o{I@1}", "first"));
  const std::string final_file = last.write ("s.conf", conf ("s", "/o{J@3,K@3}", "last"));
  const std::vector<std::string> dirs{dir_.path (), middle.path (), last.path ()};
  open_watched (dirs);

  const std::string mid = middle.write ("s.conf", conf ("s", "/o{J@2}", "middle"));
  ASSERT_TRUE (wait_notices (1));
  settle ();
  EXPECT_THAT (notices_.kinds (), ElementsAre (ADDED)) << show (notices_);
  TarvelItem *s = lookup ("s");
  ASSERT_NE (s, nullptr);
  EXPECT_THAT (files_of (s), ElementsAre (first, mid, final_file));
  EXPECT_THAT (declarations (s), ElementsAre ("user=first", "/o I@1", "/o J@2", "/o K@3"));
  EXPECT_EQ (test::describe_item (s), fresh_text (dirs, "s"));
  expect_borrowed_files (s);

  const std::string more = dir_.write ("s.more.conf", conf ("s", "/o{K@1}", "more"));
  ASSERT_TRUE (wait_notices (2));
  settle ();
  EXPECT_THAT (notices_.kinds (), ElementsAre (ADDED, ADDED)) << show (notices_);
  s = lookup ("s");
  ASSERT_NE (s, nullptr);
  EXPECT_THAT (files_of (s), ElementsAre (first, more, mid, final_file));
  EXPECT_THAT (declarations (s), ElementsAre ("user=first", "/o I@1", "/o J@2", "/o K@1"));
  expect_borrowed_files (s);
}

// ---------------------------------------------------------------------------
// The explicit rescan

// Catches a rescan without its argument check: a crash, TRUE, or another
// code or message.
TEST (Rescan, NullHandleIsRejected) {
  test::LogCapture logs;
  g_autoptr (GError) error = nullptr;
  EXPECT_FALSE (tarvel_rescan (nullptr, &error));
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->domain, TARVEL_ERROR);
  EXPECT_EQ (error->code, TARVEL_ERROR_INVALID_PARAMETERS);
  EXPECT_EQ (error->code, 2);
  EXPECT_STREQ (error->message, "Parameters tarvel must be set");
  EXPECT_FALSE (tarvel_rescan (nullptr, nullptr));
  EXPECT_THAT (logs.messages (G_LOG_LEVEL_CRITICAL), IsEmpty ());
}

// Writers that change a file in place: same inode, another size or
// modification time.
struct EditCase {
  const char *name;
  ::testing::AssertionResult (*edit) (const std::string &path, const std::string &text,
                                      const test::TempDir &outside);
  bool same_size;
};

const EditCase edit_cases[] = {
  {"TruncateThenWrite",
   [] (const std::string &path, const std::string &text, const test::TempDir &) {
     auto truncated = run ({"truncate", "-s", "0", path});
     if (!truncated)
       return truncated;
     int fd = ::open (path.c_str (), O_WRONLY | O_CLOEXEC);
     if (fd < 0 || ::write (fd, text.data (), text.size ()) != static_cast<ssize_t> (text.size ()))
       return ::testing::AssertionFailure () << "cannot write " << path;
     ::close (fd);
     return ::testing::AssertionSuccess ();
   },
   false},
  {"CopyOntoTheFile",
   [] (const std::string &path, const std::string &text, const test::TempDir &outside) {
     g_autofree char *base = g_path_get_basename (path.c_str ());
     return run ({"cp", outside.write (base, text), path});
   },
   false},
  {"MadeBiggerByShellRedirect",
   [] (const std::string &path, const std::string &text, const test::TempDir &outside) {
     g_autofree char *base = g_path_get_basename (path.c_str ());
     return run ({"sh", "-c", "cat \"$1\" > \"$2\"", "sh", outside.write (base, text), path});
   },
   false},
  {"SameSizeOtherMtime",
   [] (const std::string &path, const std::string &text, const test::TempDir &) {
     test::write_file (path, text);
     return run ({"touch", "-d", "2001-02-03 04:05:06", path});
   },
   true},
};

class InPlaceEdits : public RegistryTest, public ::testing::WithParamInterface<EditCase> {};

// Catches a rescan that misses files changed in place (the registry's
// promise for such writers), that tells a change in another order than
// REMOVED then ADDED, or that touches or notifies items whose files are
// unchanged.
TEST_P (InPlaceEdits, RescanReplacesTheEditedFilesOnly) {
  test::TempDir admin, outside;
  const std::string a = dir_.write ("a.conf", conf ("a", "/o{Old@1}"));
  dir_.write ("b.conf", conf ("b", "/o{B}"));
  dir_.write ("s.conf", conf ("s", "/o{S@1}", "vendor"));
  const std::string s_admin = admin.write ("s.conf", conf ("s", "/o{S@2,T} /p{P}", "admin"));
  dir_.write ("u.conf", conf ("u", "/u{U}"));
  admin.write ("u.conf", conf ("u", "/u{U@2,V}"));
  const std::vector<std::string> dirs{dir_.path (), admin.path ()};
  open_watched (dirs);
  TarvelItem *b = lookup ("b"), *u = lookup ("u");
  const std::string b_text = test::describe_item (b), u_text = test::describe_item (u);
  const auto inode_a = stat_of (a).st_ino, inode_s = stat_of (s_admin).st_ino;

  // Same size: another digit or letter of the same length.
  std::string new_a = conf ("a", "/o{New,Extra}");
  std::string new_s = conf ("s", "/o{S@3}", "admin");
  if (GetParam ().same_size) {
    new_a = conf ("a", "/o{Old@2}");
    new_s = conf ("s", "/o{S@3,X} /p{P}", "admin");
  }
  ASSERT_TRUE (GetParam ().edit (a, new_a, outside));
  ASSERT_TRUE (GetParam ().edit (s_admin, new_s, outside));
  ASSERT_EQ (stat_of (a).st_ino, inode_a) << "not an edit in place";
  ASSERT_EQ (stat_of (s_admin).st_ino, inode_s) << "not an edit in place";
  settle ();
  ASSERT_EQ (notices_.size (), 0u) << "an edit in place was followed without a rescan:" << show (notices_);

  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  EXPECT_THAT (kinds_of (notices_, "a"), ElementsAre (REMOVED, ADDED)) << show (notices_);
  EXPECT_THAT (kinds_of (notices_, "s"), ElementsAre (REMOVED, ADDED)) << show (notices_);
  EXPECT_EQ (notices_.size (), 4u) << show (notices_);
  EXPECT_EQ (state_diff (registry_state (tarvel_), fresh_state (dirs)), "");
  EXPECT_EQ (lookup ("b"), b);
  EXPECT_EQ (test::describe_item (b), b_text);
  EXPECT_EQ (lookup ("u"), u);
  EXPECT_EQ (test::describe_item (u), u_text);
  settle ();
  EXPECT_EQ (notices_.size (), 4u) << show (notices_);

  // Nothing changed since: a second rescan has nothing to do.
  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  settle ();
  EXPECT_EQ (notices_.size (), 4u) << show (notices_, 4);
  EXPECT_THAT (logs_.records (), IsEmpty ());
}

INSTANTIATE_TEST_SUITE_P (Convergence, InPlaceEdits, ::testing::ValuesIn (edit_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

// A file's content replaced behind the registry's back by a writer that
// keeps its size and modification time, with the real tools that do so.
struct SameTimesCase {
  const char *name;
  // Puts @text (of the file's size) into @path, keeping its times.
  ::testing::AssertionResult (*replace) (const std::string &path, const std::string &text, const test::TempDir &staging);
};

const SameTimesCase same_times_cases[] = {
  // cp -p of a staged file whose times were set to the old file's.
  {"CpPreservingTimes",
   [] (const std::string &path, const std::string &text, const test::TempDir &staging) {
     const std::string staged = staging.write ("staged.conf", text);
     if (auto r = run ({"touch", "-r", path, staged}); !r)
       return r;
     return run ({"cp", "-p", staged, path});
   }},
  // An edit in place (dd conv=notrunc), then touch -d back to the old time.
  {"DdInPlaceThenTouchBack",
   [] (const std::string &path, const std::string &text, const test::TempDir &staging) {
     const std::string staged = staging.write ("staged.conf", text);
     const std::string times = staging.file ("times");
     if (auto r = run ({"cp", "-p", path, times}); !r)
       return r;
     if (auto r = run ({"dd", "if=" + staged, "of=" + path, "conv=notrunc", "status=none"}); !r)
       return r;
     g_autofree char *when = nullptr;
     struct stat st;
     if (stat (times.c_str (), &st) != 0)
       return ::testing::AssertionFailure () << "stat " << times;
     when = g_strdup_printf ("@%lld.%09ld", static_cast<long long> (st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
     return run ({"touch", "-d", when, path});
   }},
};

class SameTimes : public RegistryTest, public ::testing::WithParamInterface<SameTimesCase> {};

// Catches a stamp blind to a new content of the same size and modification
// time: the rescan keeps the old declarations for good, or says nothing of
// a file that no longer loads.
TEST_P (SameTimes, RescanReadsTheNewContent) {
  const std::string a = dir_.write ("a.conf", conf ("a", "/o{Old}"));
  const std::string b_text = conf ("b", "/o{B}");
  const std::string b = dir_.write ("b.conf", b_text);
  const std::string c = dir_.write ("c.conf", conf ("c", "/o{C}"));
  open_watched ();
  const std::string c_before = test::describe_item (lookup ("c"));
  test::TempDir staging;
  std::string broken = b_text;
  broken.replace (broken.find ("<service"), 8, "<xervice");
  const std::string a_text = conf ("a", "/o{New}");
  ASSERT_EQ (static_cast<off_t> (a_text.size ()), stat_of (a).st_size);
  ASSERT_TRUE (GetParam ().replace (a, a_text, staging));
  ASSERT_TRUE (GetParam ().replace (b, broken, staging));
  // Only c is read and copied: reading changes no stamp.
  ASSERT_TRUE (run ({"cp", "-p", c, staging.file ("c.copy")}));
  for (const std::string &path : {a, b}) {
    ASSERT_EQ (test::read_file (path), path == a ? a_text : broken);
  }
  settle ();
  const std::size_t from = notices_.size ();

  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  settle ();
  // The broken file is reported once, by the rescan.
  EXPECT_EQ (logs_.messages (G_LOG_LEVEL_WARNING).size (), 1u);
  EXPECT_EQ (registry_state (tarvel_), fresh_state ({dir_.path ()}));
  EXPECT_EQ (test::describe_item (lookup ("c")), c_before);
  EXPECT_EQ (lookup ("b"), nullptr);
  std::vector<std::string> told;
  for (std::size_t i = from; i < notices_.size (); i++)
    told.push_back (std::string (test::kind_name (notices_[i].kind)) + " " + notices_[i].service);
  EXPECT_THAT (told, UnorderedElementsAre ("REMOVED a", "ADDED a", "REMOVED b")) << show (notices_, from);
}

INSTANTIATE_TEST_SUITE_P (Convergence, SameTimes, ::testing::ValuesIn (same_times_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

// An entry that the scan rejects, and how it is mended afterwards behind
// the monitors' back.
struct RejectedCase {
  const char *name;
  void (*make) (const test::TempDir &dir);
  void (*mend) (const test::TempDir &dir);
};

const RejectedCase rejected_cases[] = {
  // Opened and read: stamped by what was read.
  {"BadlyShapedFile",
   [] (const test::TempDir &dir) { dir.write ("x.conf", "<xervice name=\"x\"/>"); },
   [] (const test::TempDir &dir) { dir.write ("x.conf", conf ("x", "/x{X}")); }},
  // Nothing to open: stamped by the link itself.
  {"DanglingLink",
   [] (const test::TempDir &dir) { ASSERT_EQ (symlink ("x.target", dir.file ("x.conf").c_str ()), 0); },
   [] (const test::TempDir &dir) { dir.write ("x.target", conf ("x", "/x{X}")); }},
};

class RejectedAtScan : public RegistryTest, public ::testing::WithParamInterface<RejectedCase> {};

// Catches a scan that stamps a rejected entry wrongly: a rescan with
// nothing changed would warn of it again, and a rescan after it was
// mended would leave it out.
TEST_P (RejectedAtScan, RescanIsSilentUntilTheEntryIsMended) {
  dir_.write ("good.conf", conf ("good", "/g{G}"));
  GetParam ().make (dir_);
  open_watched ();
  settle ();
  const std::size_t warned = logs_.messages (G_LOG_LEVEL_WARNING).size ();
  ASSERT_EQ (warned, 1u);
  ASSERT_EQ (lookup ("x"), nullptr);

  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  settle ();
  EXPECT_EQ (logs_.messages (G_LOG_LEVEL_WARNING).size (), warned);
  EXPECT_EQ (notices_.size (), 0u) << show (notices_);

  GetParam ().mend (dir_);
  settle ();
  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  settle ();
  EXPECT_NE (lookup ("x"), nullptr);
  EXPECT_EQ (logs_.messages (G_LOG_LEVEL_WARNING).size (), warned);
  EXPECT_EQ (state_diff (registry_state (tarvel_), fresh_state ({dir_.path ()})), "");
}

INSTANTIATE_TEST_SUITE_P (Convergence, RejectedAtScan, ::testing::ValuesIn (rejected_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

// The changes are made while the context is not iterated, so that the
// monitors' reports of them are still queued when the rescan runs.
// Catches a rescan that leaves deleted files registered or misses new
// ones, and queued reports, handled after it, that tell the same changes
// a second time.
TEST_F (Convergence, RescanAddsNewFilesAndDeletesGoneOnes) {
  const std::string gone = dir_.write ("gone.conf", conf ("gone", "/g{G}"));
  dir_.write ("kept.conf", conf ("kept", "/k{K}"));
  open_watched ();
  const auto initial = service_names (tarvel_);
  ASSERT_EQ (unlink (gone.c_str ()), 0);
  const std::string added = dir_.write ("new.conf", conf ("new", "/n{N}"));

  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  EXPECT_THAT (kinds_of (notices_, "gone"), ElementsAre (REMOVED)) << show (notices_);
  EXPECT_THAT (kinds_of (notices_, "new"), ElementsAre (ADDED)) << show (notices_);
  EXPECT_EQ (notices_.size (), 2u) << show (notices_);
  EXPECT_EQ (state_diff (registry_state (tarvel_), fresh_state ({dir_.path ()})), "");

  settle ();
  EXPECT_EQ (notices_.size (), 2u) << show (notices_);
  EXPECT_EQ (state_diff (registry_state (tarvel_), fresh_state ({dir_.path ()})), "");
  EXPECT_EQ (names_after (initial, notices_), service_names (tarvel_));
  ASSERT_NE (lookup ("new"), nullptr);
  EXPECT_THAT (files_of (lookup ("new")), ElementsAre (added));
  EXPECT_THAT (logs_.records (), IsEmpty ());
}

// ---------------------------------------------------------------------------
// Two registries over one directory

struct TwinCase {
  const char *name;
  bool bind_mount;  // else a symbolic link that appears after creation
  bool free_first;  // free the registry over the real path
};

class TwinDirectories : public RegistryTest, public ::testing::WithParamInterface<TwinCase> {
 protected:
  void SetUp () override {
    if (GetParam ().bind_mount && !mounting_works ())
      GTEST_SKIP () << mount_skip;
  }
};

// The kernel keeps one watch per directory, and GLib drops it with the
// last monitor of one path string. Catches freeing one registry silencing
// another of the process whose directory is the same under another
// spelling.
TEST_P (TwinDirectories, FreeingOneLeavesTheOtherWatching) {
  const TwinCase &c = GetParam ();
  const std::string real = dir_.subdir ("real");
  test::write_file (real + "/first.conf", conf ("first"));
  const std::string other = dir_.file (c.bind_mount ? "bound" : "link");
  Mount mount;
  if (c.bind_mount) {
    ASSERT_EQ (g_mkdir (other.c_str (), 0755), 0);
    ASSERT_TRUE (mount.bind (real, other));
  }
  Notices on_real, on_other;
  TarvelHandle *by_real = open ({real});
  on_real.attach (by_real);
  TarvelHandle *by_other = open ({other});
  on_other.attach (by_other);
  if (!c.bind_mount) {
    ASSERT_EQ (g_hash_table_size (by_other->services), 0u);
    ASSERT_TRUE (run ({"ln", "-s", real, other}));
    ASSERT_TRUE (wait_for ([&] { return on_other.size () >= 1; }, appear_timeout))
        << "the link to the directory was never read";
  }
  ASSERT_EQ (g_hash_table_size (by_other->services), 1u);

  close (c.free_first ? by_real : by_other);
  TarvelHandle *survivor = c.free_first ? by_other : by_real;
  Notices &notices = c.free_first ? on_other : on_real;
  const std::vector<std::string> survivor_dirs{c.free_first ? other : real};
  const std::size_t before = notices.size ();

  test::write_file (real + "/x.conf", conf ("x", "/x{X}"));
  ASSERT_TRUE (wait_for ([&] { return notices.size () > before; })) << "the remaining registry hears nothing";
  EXPECT_EQ (notices[before].kind, ADDED);
  ASSERT_NE (lookup ("x", survivor), nullptr);
  EXPECT_EQ (test::describe_item (lookup ("x", survivor)), fresh_text (survivor_dirs, "x"));
  close (survivor);
}

const TwinCase twin_cases[] = {
  {"LinkAppearsLaterFreeRealFirst", false, true},
  {"LinkAppearsLaterFreeLinkFirst", false, false},
  {"BindMountFreeRealFirst", true, true},
  {"BindMountFreeMountFirst", true, false},
};

INSTANTIATE_TEST_SUITE_P (Convergence, TwinDirectories, ::testing::ValuesIn (twin_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

}  // namespace
