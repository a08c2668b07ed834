// SPDX-License-Identifier: LGPL-2.1-or-later
// A watched path that is a symbolic link to a release directory, switched
// the way release tools switch it: the registry follows the path as the
// client spelled it, not the directory the link named when the registry
// was made.
//
// GLib's monitor of a link follows it to its target and never reports the
// link's replacement; only a monitor of the link's parent sees it. Real
// files, real tools (ln, mv, rm) and the registry's own main context.

#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry-fixture.h"
#include "test-support.h"

namespace {

using namespace registry_fixture;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

::testing::AssertionResult run (const std::vector<std::string> &argv) {
  std::string error;
  if (test::run_tool (argv, &error))
    return ::testing::AssertionSuccess ();
  return ::testing::AssertionFailure () << error;
}

// The notices from @from on as "ADDED a", "REMOVED b".
std::vector<std::string> told (const Notices &notices, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < notices.size (); i++)
    out.push_back (std::string (test::kind_name (notices[i].kind)) + " " + notices[i].service);
  return out;
}

// Two releases side by side, "rel1" holding a and b, "rel2" a (other
// content) and c, and the link "current" naming rel1 by a relative target,
// as release tools make it. @sub is the directory inside each release
// that the registry watches ("" for the release itself).
class ReleaseLink : public RegistryTest {
 protected:
  void make_releases (const std::string &sub) {
    const std::string one = dir_.subdir ("rel1") + sub, two = dir_.subdir ("rel2") + sub;
    if (!sub.empty ()) {
      ASSERT_EQ (g_mkdir (one.c_str (), 0755), 0);
      ASSERT_EQ (g_mkdir (two.c_str (), 0755), 0);
    }
    test::write_file (one + "/a.conf", conf ("a", "/a{A}", "one"));
    test::write_file (one + "/b.conf", conf ("b", "/b{B}"));
    test::write_file (two + "/a.conf", conf ("a", "/a{A@2}", "two"));
    test::write_file (two + "/c.conf", conf ("c", "/c{C}"));
    ASSERT_TRUE (run ({"ln", "-s", "rel1", current_}));
    watched_ = current_ + sub;
    open_watched ({watched_});
    initial_ = service_names (tarvel_);
    ASSERT_EQ (initial_, (std::set<std::string>{"a", "b"}));
  }

  // Waits until the registry holds what a fresh one over the client's
  // spelling holds now.
  ::testing::AssertionResult converges (std::chrono::milliseconds timeout) {
    auto want = fresh_state ({watched_});
    if (wait_for ([&] { return registry_state (tarvel_) == want; }, timeout))
      return ::testing::AssertionSuccess ();
    return ::testing::AssertionFailure () << "the registry differs from a fresh one:"
                                          << state_diff (registry_state (tarvel_), want)
                                          << "\nnotices: " << ::testing::PrintToString (told (notices_));
  }

  const std::string current_ = dir_.file ("current");
  std::string watched_;
  std::set<std::string> initial_;
};

enum class Switch { rename_over, force_link, remove_then_link };

struct SwitchCase {
  const char *name;
  Switch how;
};

void PrintTo (const SwitchCase &c, std::ostream *os) {
  *os << c.name;
}

::testing::AssertionResult switch_link (Switch how, const std::string &current) {
  switch (how) {
    case Switch::rename_over: {
      // The atomic way: a new link beside the old, renamed over it.
      const std::string tmp = current + ".tmp";
      auto made = run ({"ln", "-s", "rel2", tmp});
      return made ? run ({"mv", "-T", tmp, current}) : made;
    }
    case Switch::force_link: return run ({"ln", "-sfn", "rel2", current});
    case Switch::remove_then_link: {
      auto removed = run ({"rm", current});
      return removed ? run ({"ln", "-s", "rel2", current}) : removed;
    }
  }
  return ::testing::AssertionFailure ();
}

class LinkSwitch : public ReleaseLink, public ::testing::WithParamInterface<SwitchCase> {};

// Catches a registry that keeps showing the release the link named at its
// creation after the link was switched, that empties for good when that
// release is removed, or that goes on following the old release.
TEST_P (LinkSwitch, RegistryFollowsTheNewRelease) {
  ASSERT_NO_FATAL_FAILURE (make_releases (""));
  const std::size_t mark = notices_.size ();
  ASSERT_TRUE (switch_link (GetParam ().how, current_));
  EXPECT_TRUE (converges (10s));
  settle ();
  EXPECT_THAT (told (notices_, mark), UnorderedElementsAreArray ({"REMOVED a", "REMOVED b", "ADDED a", "ADDED c"}));
  EXPECT_EQ (names_after (initial_, notices_), service_names (tarvel_));

  // The new release is followed, the old one no longer.
  const std::size_t before = notices_.size ();
  test::write_file (dir_.file ("rel2/n.conf"), conf ("n"));
  test::write_file (dir_.file ("rel1/old.conf"), conf ("old"));
  ASSERT_TRUE (wait_notices (before + 1)) << "the new release is not watched";
  ASSERT_TRUE (run ({"rm", "-rf", dir_.file ("rel1")}));
  settle ();
  EXPECT_THAT (told (notices_, before), ::testing::ElementsAre ("ADDED n"));
  EXPECT_TRUE (converges (1s));
  EXPECT_THAT (logs_.messages (G_LOG_LEVEL_WARNING), IsEmpty ());
}

const SwitchCase switch_cases[] = {
  {"RenamedOverTheLink", Switch::rename_over},
  {"ReplacedByLnForce", Switch::force_link},
  {"RemovedAndMadeAgain", Switch::remove_then_link},
};

INSTANTIATE_TEST_SUITE_P (Links, LinkSwitch, ::testing::ValuesIn (switch_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

// Catches a rescan that keeps the directory the path named at the
// registry's creation: a link further up the client's path was switched,
// which no monitor reports.
TEST_F (ReleaseLink, RescanFollowsASwitchedLinkAboveTheWatchedDirectory) {
  ASSERT_NO_FATAL_FAILURE (make_releases ("/services.d"));
  const std::size_t mark = notices_.size ();
  ASSERT_TRUE (switch_link (Switch::rename_over, current_));
  settle ();
  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  EXPECT_TRUE (converges (2s));
  settle ();
  EXPECT_THAT (told (notices_, mark), UnorderedElementsAreArray ({"REMOVED a", "REMOVED b", "ADDED a", "ADDED c"}));
  EXPECT_EQ (names_after (initial_, notices_), service_names (tarvel_));

  const std::size_t before = notices_.size ();
  test::write_file (dir_.file ("rel2/services.d/n.conf"), conf ("n"));
  ASSERT_TRUE (wait_notices (before + 1)) << "the new release is not watched after the rescan";
  EXPECT_TRUE (converges (1s));
  EXPECT_THAT (logs_.messages (G_LOG_LEVEL_WARNING), IsEmpty ());
}

// Catches the link's own directory watched in a way that ends another
// registry's watch of it: a second registry over the link's parent goes on
// hearing its files after the first registry is freed.
TEST_F (ReleaseLink, FreeingTheRegistryLeavesAWatchOfTheLinksParent) {
  ASSERT_NO_FATAL_FAILURE (make_releases (""));
  Notices on_parent;
  TarvelHandle *parent = open ({dir_.path ()});
  on_parent.attach (parent);
  close (tarvel_);
  tarvel_ = nullptr;
  test::write_file (dir_.file ("p.conf"), conf ("p"));
  ASSERT_TRUE (wait_for ([&] { return on_parent.size () >= 1; })) << "the parent's registry hears nothing";
  EXPECT_EQ (on_parent[0].service, "p");
}

}  // namespace
