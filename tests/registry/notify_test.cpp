// SPDX-License-Identifier: LGPL-2.1-or-later
// tarvel_update_cb_set_full (): the notifications real writers give with
// and without its flags, and the release of the callback's user data.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "registry-fixture.h"
#include "registry/events.h"

namespace {

using namespace registry_fixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr unsigned changed_flag = TARVEL_UPDATE_FLAGS_CHANGED;
constexpr unsigned follow_flags = TARVEL_UPDATE_FLAGS_CHANGED | TARVEL_UPDATE_FLAGS_FOLLOW_EDITS;

// Expected notifications, their files named in the fixture's directory.
using Evs = std::vector<test::Event>;

// One change of the disk, made by a real tool, and what each model tells.
struct Case {
  const char *name;
  std::function<void (const test::TempDir &dir, const test::TempDir &outside)> before, change;
  Evs plain, changed, follow;  // no flags; CHANGED; CHANGED and FOLLOW_EDITS
};

void PrintTo (const Case &c, std::ostream *os) {
  *os << c.name;
}

// A change in place, which only FOLLOW_EDITS brings into the registry.
bool in_place (const Case &c) {
  return c.follow != c.changed;
}

void run (const std::vector<std::string> &argv) {
  std::string error;
  ASSERT_TRUE (test::run_tool (argv, &error)) << error;
}

const std::string a1 = conf ("a", "/a1{org.A1}");
const std::string a2 = conf ("a", "/a2{org.A2}");
const std::string b1 = conf ("b", "/b1{org.B1}");

void one_file (const test::TempDir &dir, const test::TempDir &) {
  dir.write ("a.conf", a1);
}

void two_files (const test::TempDir &dir, const test::TempDir &) {
  dir.write ("a.conf", a1);
  dir.write ("a-more.conf", a2);
}

// Writes @content in place the way nano does: a backup copy of the old
// text first, then the file opened with O_TRUNC and written.
void write_like_nano (const std::string &path, const std::string &content) {
  run ({"cp", path, path + "~"});
  int fd = ::open (path.c_str (), O_WRONLY | O_TRUNC);
  ASSERT_GE (fd, 0);
  ASSERT_EQ (::write (fd, content.data (), content.size ()), static_cast<ssize_t> (content.size ()));
  ::close (fd);
}

const std::vector<Case> cases = {
    {"TmpRenamedOver", one_file,
     [] (auto &dir, auto &) {
       test::write_file (dir.file ("a.conf.tmp"), a2);
       run ({"mv", dir.file ("a.conf.tmp"), dir.file ("a.conf")});
     },
     {{REMOVED, "a", {}}, {ADDED, "a", {"a.conf"}}}, {{CHANGED, "a", {"a.conf"}}}, {{CHANGED, "a", {"a.conf"}}}},
    {"PackageManagerRename", one_file,
     [] (auto &dir, auto &) {
       test::write_file (dir.file ("a.conf.dpkg-new"), a2);
       run ({"mv", dir.file ("a.conf.dpkg-new"), dir.file ("a.conf")});
     },
     {{REMOVED, "a", {}}, {ADDED, "a", {"a.conf"}}}, {{CHANGED, "a", {"a.conf"}}}, {{CHANGED, "a", {"a.conf"}}}},
    {"SedInPlace", one_file, [] (auto &dir, auto &) { run ({"sed", "-i", "s/a1/a2/g", dir.file ("a.conf")}); },
     {{REMOVED, "a", {}}, {ADDED, "a", {"a.conf"}}}, {{CHANGED, "a", {"a.conf"}}}, {{CHANGED, "a", {"a.conf"}}}},
    {"MovedInFromOutside", one_file,
     [] (auto &dir, auto &outside) { run ({"mv", outside.write ("a.conf", a2), dir.file ("a.conf")}); },
     {{REMOVED, "a", {}}, {ADDED, "a", {"a.conf"}}}, {{CHANGED, "a", {"a.conf"}}}, {{CHANGED, "a", {"a.conf"}}}},
    {"ShellRedirect", one_file,
     [] (auto &dir, auto &outside) {
       run ({"sh", "-c", "cat > \"$1\" < \"$2\"", "sh", dir.file ("a.conf"), outside.write ("new", a2)});
     },
     {}, {}, {{CHANGED, "a", {"a.conf"}}}},
    {"Nano", one_file, [] (auto &dir, auto &) { write_like_nano (dir.file ("a.conf"), a2); }, {}, {}, {{CHANGED, "a", {"a.conf"}}}},
    {"CopiedOnto", one_file, [] (auto &dir, auto &outside) { run ({"cp", outside.write ("new", a2), dir.file ("a.conf")}); },
     {}, {}, {{CHANGED, "a", {"a.conf"}}}},
    {"SplitServiceLosesOneFile", two_files, [] (auto &dir, auto &) { run ({"rm", dir.file ("a-more.conf")}); },
     {{REMOVED, "a", {"a.conf"}}}, {{CHANGED, "a", {"a.conf"}}}, {{CHANGED, "a", {"a.conf"}}}},
    {"LastFileDeleted", one_file, [] (auto &dir, auto &) { run ({"rm", dir.file ("a.conf")}); }, {{REMOVED, "a", {}}},
     {{REMOVED, "a", {}}}, {{REMOVED, "a", {}}}},
    {"FurtherFileMergedIn", one_file, [] (auto &dir, auto &) { dir.replace ("a-more.conf", a2); }, {{ADDED, "a", {"a-more.conf", "a.conf"}}},
     {{CHANGED, "a", {"a-more.conf", "a.conf"}}}, {{CHANGED, "a", {"a-more.conf", "a.conf"}}}},
    {"NewService", one_file, [] (auto &dir, auto &) { dir.replace ("b.conf", b1); }, {{ADDED, "b", {"b.conf"}}}, {{ADDED, "b", {"b.conf"}}},
     {{ADDED, "b", {"b.conf"}}}},
    {"FileChangesToNewService", one_file, [] (auto &dir, auto &) { dir.replace ("a.conf", b1); },
     {{REMOVED, "a", {}}, {ADDED, "b", {"a.conf"}}}, {{REMOVED, "a", {}}, {ADDED, "b", {"a.conf"}}},
     {{REMOVED, "a", {}}, {ADDED, "b", {"a.conf"}}}},
    {"FileChangesToRegisteredService",
     [] (auto &dir, auto &) {
       dir.write ("a.conf", a1);
       dir.write ("b.conf", b1);
     },
     [] (auto &dir, auto &) { dir.replace ("a.conf", conf ("b", "/b2{org.B2}")); },
     {{REMOVED, "a", {}}, {ADDED, "b", {"a.conf", "b.conf"}}},
     {{REMOVED, "a", {}}, {CHANGED, "b", {"a.conf", "b.conf"}}},
     {{REMOVED, "a", {}}, {CHANGED, "b", {"a.conf", "b.conf"}}}},
    {"OneOfTwoFilesChangesService", two_files, [] (auto &dir, auto &) { dir.replace ("a-more.conf", b1); },
     {{REMOVED, "a", {"a.conf"}}, {ADDED, "b", {"a-more.conf"}}},
     {{CHANGED, "a", {"a.conf"}}, {ADDED, "b", {"a-more.conf"}}},
     {{CHANGED, "a", {"a.conf"}}, {ADDED, "b", {"a-more.conf"}}}},
    {"ReplacedByUnreadableFile", one_file, [] (auto &dir, auto &) { dir.replace ("a.conf", "<service name="); },
     {{REMOVED, "a", {}}}, {{REMOVED, "a", {}}}, {{REMOVED, "a", {}}}},
};

class NotifyTest : public RegistryTest {
 protected:
  // Opens the registry over the fixture's directory with @flags.
  void open_with (unsigned flags) {
    tarvel_ = open ({dir_.path ()});
    ASSERT_NE (tarvel_, nullptr);
    notices_.attach (tarvel_, flags);
  }
  // Every report made before this call has been handled: the marker is a
  // new service whose one rename queues behind them.
  void wait_quiet () {
    const std::string name = "marker-" + std::to_string (markers_++);
    dir_.replace (name + ".conf", conf (name, "/" + name + "{org.M}"));
    ASSERT_TRUE (wait_for ([&] {
      for (const auto &e : notices_.events ())
        if (e.service == name)
          return true;
      return false;
    }));
  }
  // The notifications but the markers'.
  std::vector<test::Event> events () const {
    std::vector<test::Event> out;
    for (auto &e : notices_.events ())
      if (e.service.rfind ("marker-", 0) != 0)
        out.push_back (e);
    return out;
  }
  // @expected with its files named in the fixture's directory.
  std::vector<test::Event> in_dir (const Evs &expected) const {
    std::vector<test::Event> out;
    for (const test::Event &e : expected) {
      std::vector<std::string> files;
      for (const auto &f : e.files)
        files.push_back (dir_.file (f));
      out.push_back ({e.kind, e.service, files});
    }
    return out;
  }
  std::vector<std::string> decls_of (const char *name) { return lookup (name) ? declarations (lookup (name)) : std::vector<std::string>{"absent"}; }

  test::TempDir outside_;
  int markers_ = 0;
};

class Streams : public NotifyTest, public ::testing::WithParamInterface<std::tuple<Case, int>> {};

// The fault each row catches: a replacement told as a departure and a
// return, a service reported gone while it stays, an edit in place missed
// with the flag or followed without it, or a CHANGED reaching a client
// that did not ask for it.
TEST_P (Streams, OneNotificationPerServiceAndChange) {
  const auto &[c, model] = GetParam ();
  c.before (dir_, outside_);
  open_with (model == 0 ? 0 : model == 1 ? changed_flag : follow_flags);
  c.change (dir_, outside_);
  const Evs &expected = model == 0 ? c.plain : model == 1 ? c.changed : c.follow;
  wait_quiet ();
  EXPECT_TRUE (test::events_are (events (), in_dir (expected)));
  if (model == 2 || !in_place (c)) {
    EXPECT_EQ (state_diff (registry_state (tarvel_), fresh_state ({dir_.path ()})), "");
  }
}

std::string case_name (const ::testing::TestParamInfo<std::tuple<Case, int>> &info) {
  static const char *const models[] = {"NoFlags", "Changed", "FollowEdits"};
  return std::string (std::get<0> (info.param).name) + "_" + models[std::get<1> (info.param)];
}

INSTANTIATE_TEST_SUITE_P (Writers, Streams, ::testing::Combine (::testing::ValuesIn (cases), ::testing::Values (0, 1, 2)),
                          case_name);

// A CHANGED that carried the item as it was before the change, or a
// stale one, would show the old declarations.
TEST_F (NotifyTest, ChangedCarriesTheServiceAfterTheChange) {
  dir_.write ("a.conf", a1);
  open_with (changed_flag);
  dir_.replace ("a.conf", a2);
  ASSERT_TRUE (wait_notices (1));
  EXPECT_TRUE (test::events_are (events (), in_dir ({{CHANGED, "a", {"a.conf"}}})));
  EXPECT_THAT (notices_[0].decls, ElementsAre ("user=", "/a2 org.A2@1"));
  EXPECT_TRUE (notices_[0].registered);
}

// The old item of a replaced file is pruned only when someone can see it:
// a REMOVED at the job's end that showed the records of the file gone, or
// a client's own reference to the old item that kept them, is the fault.
TEST_F (NotifyTest, OldItemOfAReplacementIsPrunedWhereItCanBeSeen) {
  dir_.write ("a.conf", a1);
  open_with (changed_flag);
  dir_.replace ("a.conf", b1);
  ASSERT_TRUE (wait_notices (2));
  EXPECT_TRUE (test::events_are (events (), in_dir ({{REMOVED, "a", {}}, {ADDED, "b", {"a.conf"}}})));
  EXPECT_THAT (notices_[0].decls, ElementsAre ("user="));

  dir_.write ("c.conf", conf ("c", "/c1{org.C1}"));
  wait_quiet ();
  TarvelItem *held = lookup ("c");
  ASSERT_NE (held, nullptr);
  tarvel_item_ref (held);
  const std::size_t before = notices_.events ().size ();
  dir_.replace ("c.conf", conf ("c", "/c2{org.C2}"));
  ASSERT_TRUE (wait_notices (before + 1));
  EXPECT_EQ (held->files, nullptr);
  EXPECT_THAT (declarations (held), ElementsAre ("user="));
  EXPECT_THAT (decls_of ("c"), ElementsAre ("user=", "/c2 org.C2@1"));
  tarvel_item_unref (held);
}

// An edit in place that breaks the file: the service goes with a warning
// said once; the next good write brings it back.
TEST_F (NotifyTest, EditThatFailsIsJudgedAgainAtTheNextWrite) {
  dir_.write ("a.conf", a1);
  open_with (follow_flags);
  write_like_nano (dir_.file ("a.conf"), "<service name=");
  wait_quiet ();
  EXPECT_TRUE (test::events_are (events (), in_dir ({{REMOVED, "a", {}}})));
  EXPECT_EQ (logs_.messages (G_LOG_LEVEL_WARNING).size (), 1u);
  write_like_nano (dir_.file ("a.conf"), a2);
  wait_quiet ();
  EXPECT_TRUE (test::events_are (events (), in_dir ({{REMOVED, "a", {}}, {ADDED, "a", {"a.conf"}}})));
  EXPECT_EQ (logs_.messages (G_LOG_LEVEL_WARNING).size (), 1u);
}

// Appends @text to the file at @path, as one write of a save made of
// several.
void append (const std::string &path, const std::string &text) {
  int fd = ::open (path.c_str (), O_WRONLY | O_APPEND);
  ASSERT_GE (fd, 0);
  ASSERT_EQ (::write (fd, text.data (), text.size ()), static_cast<ssize_t> (text.size ()));
  ::close (fd);
}

class WarnedOnce : public NotifyTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  // Waits until the registry has judged the file at @path as it is now.
  void wait_judged (const std::string &path) {
    struct stat st;
    ASSERT_EQ (::stat (path.c_str (), &st), 0);
    ASSERT_TRUE (wait_for ([&] {
      const auto *e = tarvel_->state->files.judged (path.c_str ());
      return e && e->stamp.size == st.st_size && e->stamp.ctime_ns == registry::stamp_from (st).ctime_ns;
    }));
  }
  std::size_t warnings () const { return logs_.messages (G_LOG_LEVEL_WARNING).size (); }
};

// A file that does not load yet and is saved by appends, each closed on
// its own: catches a "Could not load" warning for every append that
// leaves it broken, where it is warned of once until it is written
// whole again (replaced, or rewritten from its start).
TEST_P (WarnedOnce, AppendsToAFileThatDoesNotLoadYet) {
  // Without its XML declaration, so that the rewrite below may start with
  // a comment and still load once whole.
  std::string a = conf ("a", "/a{org.A}");
  a.erase (0, a.find ('\n') + 1);
  const std::string path = dir_.write ("a.conf", a.substr (0, 20));
  open_with (GetParam ());
  EXPECT_EQ (warnings (), 1u);
  append (path, a.substr (20, 30));
  wait_judged (path);
  EXPECT_EQ (warnings (), 1u) << "an append that leaves the file broken is warned of again";
  append (path, a.substr (50));
  wait_quiet ();
  EXPECT_TRUE (test::events_are (events (), in_dir ({{ADDED, "a", {"a.conf"}}})));
  EXPECT_EQ (warnings (), 1u);

  // Replaced by a broken file: a new text, warned of once more...
  notices_.clear ();
  dir_.replace ("a.conf", a.substr (0, 10));
  wait_judged (path);
  EXPECT_EQ (warnings (), 2u);
  append (path, a.substr (10, 10));
  wait_judged (path);
  EXPECT_EQ (warnings (), 2u);
  // ...and rewritten from its start, longer but still broken: once more.
  write_like_nano (path, "<!-- x -->" + a.substr (0, 40));
  wait_judged (path);
  EXPECT_EQ (warnings (), 3u) << "a file written whole again is not warned of";
  append (path, a.substr (40));
  wait_quiet ();
  EXPECT_TRUE (test::events_are (events (), in_dir ({{REMOVED, "a", {}}, {ADDED, "a", {"a.conf"}}})));
  EXPECT_EQ (warnings (), 3u);
  EXPECT_EQ (state_diff (registry_state (tarvel_), fresh_state ({dir_.path ()})), "");
}

INSTANTIATE_TEST_SUITE_P (Models, WarnedOnce, ::testing::Values (0u, changed_flag, follow_flags),
                          [] (const auto &info) {
                            return std::string (info.param == 0 ? "NoFlags" : info.param == changed_flag ? "Changed" : "FollowEdits");
                          });

// A move between two watched directories reaches each directory's
// monitor, in either order: the service must never be reported gone, and
// the last word is the service as it now is.
TEST_F (NotifyTest, MoveBetweenWatchedDirectoriesNeverRemoves) {
  const std::string second = dir_.subdir ("second");
  dir_.write ("a.conf", a1);
  tarvel_ = open ({dir_.path (), second});
  ASSERT_NE (tarvel_, nullptr);
  notices_.attach (tarvel_, changed_flag);
  run ({"mv", dir_.file ("a.conf"), second + "/a.conf"});
  const test::Event last{CHANGED, "a", {second + "/a.conf"}};
  ASSERT_TRUE (wait_for ([&] { return !events ().empty () && events ().back () == last; }));
  wait_quiet ();
  for (const test::Event &e : events ())
    EXPECT_EQ (e.kind, CHANGED) << test::event_text (e);
  EXPECT_LE (events ().size (), 2u);
  EXPECT_EQ (events ().back (), last);
}

// When the two halves of a rename come apart, GIO reports the new file's
// creation alone. A creation over a held file that cannot be read yet
// (its writer still at work) must not report the service gone while its
// content waits for the changes-done report: per service, the content
// read before stays until then; without flags, today's removal comes at
// once and the addition at the changes-done report.
TEST_F (NotifyTest, CreationOverHeldFileThatCannotBeReadYet) {
  for (unsigned flags : {0u, changed_flag}) {
    SCOPED_TRACE (flags);
    const std::string name = "a" + std::to_string (flags) + ".conf";
    const std::string path = dir_.write (name, a1);
    open_with (flags);
    notices_.clear ();
    // Written in place, which is not followed: nothing is read yet.
    test::write_file (path, a2.substr (0, a2.size () / 2));
    wait_quiet ();
    ASSERT_TRUE (test::events_are (events (), {}));
    registry::submit (tarvel_, {registry::Job::created, path, {}});
    if (flags == 0) {
      EXPECT_TRUE (test::events_are (events (), {{REMOVED, "a", {}}}));
    } else {
      EXPECT_TRUE (test::events_are (events (), {}));
      EXPECT_THAT (decls_of ("a"), ElementsAre ("user=", "/a1 org.A1@1"));
    }
    test::write_file (path, a2);  // the writer is done
    ASSERT_TRUE (wait_for ([&] { return events ().size () == (flags == 0 ? 2u : 1u); }));
    wait_quiet ();
    if (flags == 0)
      EXPECT_TRUE (test::events_are (events (), {{REMOVED, "a", {}}, {ADDED, "a", {path}}}));
    else
      EXPECT_TRUE (test::events_are (events (), {{CHANGED, "a", {path}}}));
    EXPECT_THAT (decls_of ("a"), ElementsAre ("user=", "/a2 org.A2@1"));
    close (tarvel_);
    run ({"rm", path});
  }
}

// The content held back leaves with the file when the file is deleted
// before it could be read.
TEST_F (NotifyTest, HeldBackContentLeavesWithItsFile) {
  const std::string path = dir_.write ("a.conf", a1);
  open_with (changed_flag);
  test::write_file (path, "<service name=");
  wait_quiet ();
  registry::submit (tarvel_, {registry::Job::created, path, {}});
  ASSERT_NE (lookup ("a"), nullptr);
  run ({"rm", path});
  wait_quiet ();
  EXPECT_TRUE (test::events_are (events (), {{REMOVED, "a", {}}}));
  EXPECT_EQ (lookup ("a"), nullptr);
  EXPECT_EQ (tarvel_->state->files.find (path.c_str ()), nullptr);
}

// Unknown flag bits are refused before anything changes: the callback
// installed before stays.
TEST_F (NotifyTest, UnknownFlagsAreRefused) {
  dir_.write ("a.conf", a1);
  open_with (0);
  g_autoptr (GError) error = nullptr;
  int freed = 0;
  EXPECT_FALSE (tarvel_update_cb_set_full (
      tarvel_, [] (TarvelItem *item, TarvelUpdateKind, gpointer) { tarvel_item_unref (item); }, &freed,
      [] (gpointer p) { ++*static_cast<int *> (p); }, static_cast<TarvelUpdateFlags> (1u << 7), &error));
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (g_error_matches (error, TARVEL_ERROR, TARVEL_ERROR_INVALID_PARAMETERS));
  EXPECT_STREQ (error->message, "Parameters flags hold unknown bits");
  EXPECT_EQ (freed, 0);
  dir_.replace ("a.conf", a2);
  wait_quiet ();
  EXPECT_TRUE (test::events_are (events (), in_dir ({{REMOVED, "a", {}}, {ADDED, "a", {"a.conf"}}})));
}

// ---------------------------------------------------------------------------
// The release of the user data

struct Data {
  int freed = 0;
  int calls = 0;
  TarvelHandle *tarvel = nullptr;
  std::function<void (Data &)> on_call;
};

void count_free (gpointer p) {
  static_cast<Data *> (p)->freed++;
}

void data_callback (TarvelItem *item, TarvelUpdateKind, gpointer p) noexcept {
  auto *data = static_cast<Data *> (p);
  data->calls++;
  if (data->on_call)
    data->on_call (*data);
  // A release before the callback returns would show here (ASan).
  EXPECT_EQ (data->freed, 0);
  tarvel_item_unref (item);
}

class Release : public NotifyTest {
 protected:
  void install (Data &data, unsigned flags = 0) {
    data.tarvel = tarvel_;
    ASSERT_TRUE (tarvel_update_cb_set_full (tarvel_, data_callback, &data, count_free,
                                            static_cast<TarvelUpdateFlags> (flags), nullptr));
  }
  TarvelHandle *open_plain () {
    tarvel_ = open ({dir_.path ()});
    return tarvel_;
  }
};

// Faults caught: the data released never, twice, or not at the
// replacement.
TEST_F (Release, OnReplaceResetAndFree) {
  open_plain ();
  Data first, second, third;
  install (first);
  install (second);
  EXPECT_EQ (first.freed, 1);
  EXPECT_EQ (second.freed, 0);
  ASSERT_TRUE (tarvel_update_cb_reset (tarvel_, nullptr));
  EXPECT_EQ (second.freed, 1);
  ASSERT_TRUE (tarvel_update_cb_reset (tarvel_, nullptr));
  EXPECT_EQ (second.freed, 1);
  install (third, follow_flags);
  ASSERT_TRUE (tarvel_update_cb_set (tarvel_, data_callback, &first, nullptr));
  EXPECT_EQ (third.freed, 1);  // tarvel_update_cb_set () replaces, too
  install (third);
  close (tarvel_);
  EXPECT_EQ (third.freed, 2);
  EXPECT_EQ (first.freed, 1);
}

// A registry freed from inside its callback releases the data once, after
// the callback has returned.
TEST_F (Release, FreedFromInsideTheCallback) {
  for (unsigned flags : {0u, changed_flag}) {
    SCOPED_TRACE (flags);
    TarvelHandle *h = open_plain ();
    registries_.forget (h);  // freed by the callback
    Data data;
    data.on_call = [] (Data &d) { EXPECT_TRUE (tarvel_free (d.tarvel, nullptr)); };
    install (data, flags);
    dir_.replace ("a" + std::to_string (flags) + ".conf", a1);
    ASSERT_TRUE (wait_for ([&] { return data.freed > 0; }));
    settle ();
    EXPECT_EQ (data.calls, 1);
    EXPECT_EQ (data.freed, 1);
  }
}

// A callback that replaces itself still runs with its data: the release
// waits until it returns.
TEST_F (Release, ReplacedFromInsideTheCallback) {
  dir_.write ("a.conf", a1);
  open_plain ();
  Data first, second;
  first.on_call = [&] (Data &d) {
    ASSERT_TRUE (tarvel_update_cb_set_full (d.tarvel, data_callback, &second, count_free, TARVEL_UPDATE_FLAGS_CHANGED,
                                            nullptr));
  };
  install (first);
  dir_.replace ("a.conf", a2);  // REMOVED, then ADDED to the new callback
  ASSERT_TRUE (wait_for ([&] { return second.calls > 0; }));
  EXPECT_EQ (first.calls, 1);
  EXPECT_EQ (first.freed, 1);
  EXPECT_EQ (second.freed, 0);
  close (tarvel_);  // before the data on this stack goes
  EXPECT_EQ (second.freed, 1);
}

}  // namespace
