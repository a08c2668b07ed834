// SPDX-License-Identifier: LGPL-2.1-or-later
// The registry's debug messages: with GLib's debug output on, every change
// handled and every notification says so, in the order they happen, and
// a directory that cannot be read is named with its reason before its
// warning.

#include "registry-fixture.h"

namespace registry_fixture {
namespace {

class RegistryDebugTest : public RegistryTest {
 protected:
  void SetUp () override {
    g_log_set_debug_enabled (TRUE);
    logs_.keep_debug (true);
  }
  void TearDown () override {
    g_log_set_debug_enabled (FALSE);
    RegistryTest::TearDown ();
  }

  // The debug messages so far, in order.
  std::vector<std::string> debug () const { return logs_.messages (G_LOG_LEVEL_DEBUG); }

  // The index of the first of @messages at or after @from that starts with
  // @prefix, or npos.
  static std::size_t find (const std::vector<std::string> &messages, const std::string &prefix, std::size_t from = 0) {
    for (std::size_t i = from; i < messages.size (); i++)
      if (messages[i].rfind (prefix, 0) == 0)
        return i;
    return std::string::npos;
  }
};

// Catches a change handled in silence: the report, the file it makes the
// registry read and the notification it gives must each have a debug
// message, in that order, for a new file and for its deletion.
TEST_F (RegistryDebugTest, EachChangeHandledSaysWhatItDid) {
  open_watched ();
  const std::string path = dir_.write ("a.conf", conf ("a", "/o{I}"));
  ASSERT_TRUE (wait_notices (1));
  auto added = debug ();
  std::size_t handling = find (added, "Handling created " + path);
  ASSERT_NE (handling, std::string::npos) << ::testing::PrintToString (added);
  std::size_t read = find (added, "Read tarvel conf " + path + ": service a", handling);
  ASSERT_NE (read, std::string::npos) << ::testing::PrintToString (added);
  EXPECT_NE (find (added, "Notifying added of service a, 1 files left", read), std::string::npos)
      << ::testing::PrintToString (added);

  logs_.clear ();
  g_unlink (path.c_str ());
  ASSERT_TRUE (wait_notices (2));
  auto removed = debug ();
  handling = find (removed, "Handling deleted " + path);
  ASSERT_NE (handling, std::string::npos) << ::testing::PrintToString (removed);
  EXPECT_NE (find (removed, "Notifying removed of service a, 0 files left", handling), std::string::npos)
      << ::testing::PrintToString (removed);
  EXPECT_THAT (logs_.messages (G_LOG_LEVEL_WARNING), IsEmpty ());
}

// Catches the debug message of an unreadable directory coming after its
// warning or without the reason, and the warning's text changing with it.
TEST_F (RegistryDebugTest, UnreadableDirectoryIsExplainedBeforeItsWarning) {
  const std::string not_a_dir = dir_.write ("plain", "not a directory");
  open_watched ({not_a_dir});
  const auto &records = logs_.records ();
  std::size_t warning = records.size ();
  for (std::size_t i = 0; i < records.size (); i++)
    if ((records[i].level & G_LOG_LEVEL_MASK) == G_LOG_LEVEL_WARNING)
      warning = i;
  ASSERT_LT (warning, records.size ());
  const std::string reason = g_strerror (ENOTDIR);
  EXPECT_EQ (records[warning].message, "Cannot read tarvel directory " + not_a_dir + ": " + reason + "; it counts as empty");
  ASSERT_GT (warning, 0u);
  EXPECT_EQ (records[warning - 1].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_DEBUG);
  EXPECT_EQ (records[warning - 1].message, "Cannot read " + not_a_dir + ": " + reason);
}

}  // namespace
}  // namespace registry_fixture
