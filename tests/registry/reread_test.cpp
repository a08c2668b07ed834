// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of an item read again from its files by a real registry over real
// directories: what a client keeps of the item (its root element, its
// user) stays valid, the item shows exactly what its remaining files
// declare, and each file read is stamped as read, so that nothing is
// told twice.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry-fixture.h"

namespace {

using namespace registry_fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr unsigned follow_flags = TARVEL_UPDATE_FLAGS_CHANGED | TARVEL_UPDATE_FLAGS_FOLLOW_EDITS;

// Writes @text over the file at @path in place: same inode, as an editor
// that truncates and writes does.
void write_in_place (const std::string &path, const std::string &text) {
  FILE *f = std::fopen (path.c_str (), "r+");
  ASSERT_NE (f, nullptr) << path;
  ASSERT_EQ (ftruncate (fileno (f), 0), 0);
  ASSERT_EQ (std::fwrite (text.data (), 1, text.size (), f), text.size ());
  ASSERT_EQ (std::fclose (f), 0);
}

// ---------------------------------------------------------------------------
// The root element and the user

// What happens to the first file of the service, the one whose root
// element and user the item holds.
enum class FirstFile { deleted, replaced, edited };

struct RootCase {
  const char *name;
  FirstFile change;
  const char *second_user;  // the user of the file that stays
  const char *user_after;   // the item's user afterwards
};

class RootTest : public RegistryTest, public ::testing::WithParamInterface<RootCase> {};

// A client keeps item->xml (a binding's boxed pointer, a cache of the
// tree) and item->user across a change of the first file. Catches a root
// element freed and replaced although the item stays (a use after free
// under ASan, another address otherwise), a root whose attributes are
// not those of a fresh registry, and a user string replaced although its
// value stays.
TEST_P (RootTest, RootStaysAndTakesTheFreshAttributes) {
  const RootCase &c = GetParam ();
  const std::string first = dir_.write ("a.conf", conf ("org.t.S", "/a{I1}", "u"));
  dir_.write ("b.conf", conf ("org.t.S", "/b{I2}", c.second_user));
  tarvel_ = open ({dir_.path ()});
  notices_.attach (tarvel_, follow_flags);
  TarvelItem *item = lookup ("org.t.S");
  ASSERT_NE (item, nullptr);
  xmlnode *root = item->xml;
  const char *user = item->user;
  ASSERT_STREQ (user, "u");

  switch (c.change) {
    case FirstFile::deleted:
      ASSERT_EQ (unlink (first.c_str ()), 0);
      break;
    case FirstFile::replaced: {
      const std::string tmp = dir_.write ("a.conf.tmp", conf ("org.t.S", "/c{I3}", c.user_after));
      ASSERT_EQ (rename (tmp.c_str (), first.c_str ()), 0);
      break;
    }
    case FirstFile::edited:
      write_in_place (first, conf ("org.t.S", "/c{I3}", c.user_after));
      break;
  }
  ASSERT_TRUE (wait_notices (1));
  settle ();
  ASSERT_EQ (lookup ("org.t.S"), item);
  EXPECT_EQ (item->xml, root);
  EXPECT_STREQ (xmlnode_get_attribute_value (root, "name"), "org.t.S");
  EXPECT_STREQ (xmlnode_get_attribute_value (root, "user"), c.user_after[0] ? c.user_after : nullptr);
  EXPECT_STREQ (item->user, c.user_after[0] ? c.user_after : nullptr);
  if (std::string (c.user_after) == "u") {
    EXPECT_EQ (item->user, user);
  }
  EXPECT_EQ (test::describe_item (item), fresh_text ({dir_.path ()}, "org.t.S"));
  // The tree holds what the records say, below the root kept.
  EXPECT_EQ (root->children ? static_cast<xmlnode *> (root->children->data)->parent : root, root);
}

INSTANTIATE_TEST_SUITE_P (
    Changes, RootTest,
    ::testing::Values (RootCase{"DeletedSameRoot", FirstFile::deleted, "u", "u"},
                       RootCase{"DeletedOtherUser", FirstFile::deleted, "v", "v"},
                       RootCase{"DeletedNoUserLeft", FirstFile::deleted, "", ""},
                       RootCase{"ReplacedSameRoot", FirstFile::replaced, "v", "u"},
                       RootCase{"ReplacedOtherUser", FirstFile::replaced, "u", "w"},
                       RootCase{"EditedSameRoot", FirstFile::edited, "v", "u"},
                       RootCase{"EditedNoUser", FirstFile::edited, "u", ""}),
    [] (const auto &info) { return std::string (info.param.name); });

// ---------------------------------------------------------------------------
// The last file, edited in place, then its sibling deleted

struct EditedCase {
  const char *name;
  const char *text;       // what the last file becomes, in place
  const char *warning;    // a part of the warning the deletion gives
  const char *other;      // the service the text describes, or NULL
};

class EditedLastFileTest : public RegistryTest, public ::testing::WithParamInterface<EditedCase> {};

// d0/s0.conf declares /a I1, d1/s0.conf /b I2; d1/s0.conf is rewritten in
// place (not followed without FOLLOW_EDITS), then d0/s0.conf is deleted.
// Catches a deletion that reads the item again, warns that its last file
// no longer gives it, and still shows /b I2, which no file declares any
// more; and a rescan afterwards that does not end where a fresh registry
// is.
TEST_P (EditedLastFileTest, ShowsNothingAFileNoLongerDeclares) {
  const EditedCase &c = GetParam ();
  test::TempDir d0, d1;
  const std::string first = d0.write ("s0.conf", conf ("s0", "/a{I1}"));
  const std::string last = d1.write ("s0.conf", conf ("s0", "/b{I2}"));
  open_watched ({d0.path (), d1.path ()});
  TarvelItem *item = lookup ("s0");
  ASSERT_NE (item, nullptr);

  write_in_place (last, c.text);
  ASSERT_EQ (unlink (first.c_str ()), 0);
  ASSERT_TRUE (wait_notices (1));
  settle ();
  ASSERT_TRUE (test::kinds_are (notices_.events (), {REMOVED}));
  EXPECT_THAT (notices_[0].decls, ElementsAre ("user="));
  EXPECT_THAT (notices_[0].files, ElementsAre (last));
  EXPECT_EQ (item->objects, nullptr);
  EXPECT_EQ (object_element (item, "/b"), nullptr);
  EXPECT_EQ (object_element (item, "/a"), nullptr);
  auto warnings = logs_.messages (G_LOG_LEVEL_WARNING);
  ASSERT_EQ (warnings.size (), 1u);
  EXPECT_THAT (warnings[0], HasSubstr (c.warning));

  // A rescan reads the edited file as what it is now.
  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  auto fresh = fresh_state ({d0.path (), d1.path ()});
  ASSERT_TRUE (wait_for ([&] { return registry_state (tarvel_) == fresh; }))
      << state_diff (registry_state (tarvel_), fresh);
  EXPECT_EQ (lookup ("s0"), nullptr);
  if (c.other) {
    EXPECT_NE (lookup (c.other), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P (
    Edits, EditedLastFileTest,
    ::testing::Values (EditedCase{"Broken", "<service name=\"s0\"><objects>", "Could not load tarvel conf", nullptr},
                       EditedCase{"AnotherService", "<service name=\"t\"><objects><object name=\"/t\"><interfaces>"
                                                    "<interface name=\"T\" major=\"1\"/></interfaces></object></objects></service>",
                                  "now describes service t", "t"}),
    [] (const auto &info) { return std::string (info.param.name); });

// ---------------------------------------------------------------------------
// A file read for its sibling's sake is stamped as read

// Three files of one service rewritten in place, followed with
// FOLLOW_EDITS: the first report handled reads the two others again.
// Catches a re-read that takes their content but not their stamps, so
// that their own reports give a CHANGED each for an item already equal.
TEST_F (RegistryTest, EditsOfSiblingsAreToldOnce) {
  std::vector<std::string> paths;
  for (const char *name : {"a", "b", "c"})
    paths.push_back (dir_.write (std::string (name) + ".conf", conf ("s", "/" + std::string (name) + "{I1}")));
  tarvel_ = open ({dir_.path ()});
  notices_.attach (tarvel_, follow_flags);

  for (const char *name : {"a", "b", "c"})
    write_in_place (dir_.file (std::string (name) + ".conf"),
                    conf ("s", "/" + std::string (name) + "{I1,New}"));
  ASSERT_TRUE (wait_notices (1));
  // Every report of the three files, the rate-limited ones included.
  registries_.settle (1500ms);
  ASSERT_TRUE (test::events_are (notices_.events (), {{CHANGED, "s", paths}}));
  EXPECT_THAT (notices_[0].decls, ElementsAre ("user=", "/a I1@1", "/a New@1", "/b I1@1", "/b New@1", "/c I1@1",
                                               "/c New@1"));
  EXPECT_EQ (registry_state (tarvel_), fresh_state ({dir_.path ()}));
}

struct StreamCase {
  const char *name;
  unsigned flags;
  std::vector<TarvelUpdateKind> kinds;  // of the replacement
};

class SiblingStampTest : public RegistryTest, public ::testing::WithParamInterface<StreamCase> {};

// Without FOLLOW_EDITS, two files edited in place are read again when
// their sibling is replaced. Catches a rescan afterwards that finds them
// not the files read and tells the client again (CHANGED; REMOVED and
// ADDED in the two-kind stream) of content it already shows.
TEST_P (SiblingStampTest, RescanAfterTheReReadTellsNothing) {
  const StreamCase &c = GetParam ();
  const std::string a = dir_.write ("a.conf", conf ("s", "/a{I1}"));
  const std::string b = dir_.write ("b.conf", conf ("s", "/b{I1}"));
  const std::string d = dir_.write ("c.conf", conf ("s", "/c{I1}"));
  tarvel_ = open ({dir_.path ()});
  notices_.attach (tarvel_, c.flags);

  write_in_place (b, conf ("s", "/b{I2}"));
  write_in_place (d, conf ("s", "/c{I2}"));
  const std::string tmp = dir_.write ("a.conf.tmp", conf ("s", "/a{I2}"));
  ASSERT_EQ (rename (tmp.c_str (), a.c_str ()), 0);
  ASSERT_TRUE (wait_notices (c.kinds.size ()));
  settle ();
  ASSERT_TRUE (test::kinds_are (notices_.events (), c.kinds));
  EXPECT_THAT (notices_.size () ? notices_[notices_.size () - 1].decls : std::vector<std::string> {},
               ElementsAre ("user=", "/a I2@1", "/b I2@1", "/c I2@1"));

  notices_.clear ();
  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  settle ();
  EXPECT_TRUE (test::events_are (notices_.events (), {}));
  EXPECT_EQ (registry_state (tarvel_), fresh_state ({dir_.path ()}));
}

INSTANTIATE_TEST_SUITE_P (Streams, SiblingStampTest,
                          ::testing::Values (StreamCase{"TwoKinds", 0, {REMOVED, ADDED}},
                                             StreamCase{"ThreeKinds", TARVEL_UPDATE_FLAGS_CHANGED, {CHANGED}}),
                          [] (const auto &info) { return std::string (info.param.name); });

}  // namespace
