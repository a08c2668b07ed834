// SPDX-License-Identifier: LGPL-2.1-or-later
// The debug messages of the parser: with GLib's debug output on, every
// file read says so, and every warning about a file is preceded by a
// debug message with the full path and the reason, while the warning
// keeps its fixed text and level.

#include <string>

#include <gtest/gtest.h>

#include "description-helpers.h"
#include "test-support.h"

namespace {

struct DebugCase {
  const char *name;
  const char *fixture;  // in tests/data, copied into a temporary directory
  const char *lead;     // the debug message's start, before the path
  const char *debug;    // how it goes on after "<path>: "
  const char *warning;  // the start of the warning that follows, or NULL
};

class DebugTest : public ::testing::TestWithParam<DebugCase> {
 protected:
  void SetUp () override {
    g_log_set_debug_enabled (TRUE);
    log_.keep_debug (true);
  }
  void TearDown () override { g_log_set_debug_enabled (FALSE); }

  test::LogCapture log_;
  test::TempDir dir_;
};

// Catches a debug message that is missing, comes after its warning, lacks
// the full path or the reason (the loader's line and column, the rule the
// file breaks), or a warning whose text or level changed with it.
TEST_P (DebugTest, NamesThePathAndTheReason) {
  const DebugCase &c = GetParam ();
  const std::string path = dir_.write ("a.conf", test::read_file (test::data_dir () + "/" + c.fixture));
  dtest::ItemPtr item (service_conf_load (dir_.path ().c_str (), "a.conf"));
  EXPECT_EQ (item == nullptr, c.warning != nullptr);
  const auto &records = log_.records ();
  ASSERT_EQ (records.size (), c.warning ? 2u : 1u);
  EXPECT_EQ (records[0].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_DEBUG);
  EXPECT_EQ (records[0].domain, "");
  EXPECT_EQ (records[0].message.rfind (c.lead + path + ": " + c.debug, 0), 0u) << records[0].message;
  if (!c.warning)
    return;
  EXPECT_EQ (records[1].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_WARNING);
  EXPECT_EQ (records[1].domain, "");
  EXPECT_EQ (records[1].message.rfind (c.warning, 0), 0u) << records[1].message;
}

INSTANTIATE_TEST_SUITE_P (
    Files, DebugTest,
    ::testing::Values (
        DebugCase{"Read", "valid-orders.conf", "Read tarvel conf ", "service ", nullptr},
        DebugCase{"Malformed", "invalid-malformed.conf", "Could not load ", "line ",
                  "Could not load tarvel conf: a.conf"},
        DebugCase{"DuplicateAttribute", "invalid-duplicate-attribute.conf", "Could not load ", "line ",
                  "Could not load tarvel conf: a.conf"},
        DebugCase{"ObjectWithoutChild", "invalid-object-without-child.conf", "Rejected tarvel conf ",
                  "\"object\" must have exactly one child, \"interfaces\"; it has none",
                  "Tarvel conf file is badly formatted/unsupported: "},
        DebugCase{"RootNotService", "invalid-root-not-service.conf", "Rejected tarvel conf ",
                  "the root element is \"", "Tarvel conf file is badly formatted/unsupported: "}),
    [] (const ::testing::TestParamInfo<DebugCase> &info) { return std::string (info.param.name); });

}  // namespace
