// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the report of a rejected file that cannot be read back. The
// file is parsed, found badly shaped, and only then read again for the
// report; writers replace files all the time, so it may be gone or be
// something else by then. This binary is linked with
// --wrap=_xmlnode_load_file_at (the loader's entry that the parser calls),
// which lets a test change the file right after the parser has loaded it
// and before the parser reads it back.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "description-helpers.h"
#include "test-support.h"

extern "C" xmlnode *__real__xmlnode_load_file_at (int dir_fd, const char *path, struct stat *out_stat,
                                                  const std::size_t *reserve) noexcept;

namespace {

// What to do to the file once it is loaded; empty for nothing.
std::function<void (const char *)> after_load;

}  // namespace

// The tests load by full path, which the parser opens with AT_FDCWD.
extern "C" xmlnode *__wrap__xmlnode_load_file_at (int dir_fd, const char *path, struct stat *out_stat,
                                                  const std::size_t *reserve) noexcept {
  xmlnode *root = __real__xmlnode_load_file_at (dir_fd, path, out_stat, reserve);
  if (after_load)
    after_load (path);
  return root;
}

namespace {

constexpr const char *read_error_prefix = "Error reading tarvel conf file: ";

struct ReadBackCase {
  const char *name;
  const char *fixture;                        // a file rejected for its shape
  std::function<void (const char *)> change;  // what becomes of it after the load
  const char *error;                          // strerror text expected, or NULL for any
};

class ReadBackTest : public ::testing::TestWithParam<ReadBackCase> {
 protected:
  void TearDown () override { after_load = nullptr; }

  test::LogCapture log_;
  test::TempDir dir_;
};

// Catches a failed read-back that is logged at error level (which aborts
// the process), that blocks on a FIFO, that logs the report anyway, or
// that returns an item.
TEST_P (ReadBackTest, GivesOneWarningAndNoItem) {
  const ReadBackCase &c = GetParam ();
  dir_.write ("bad.conf", test::read_file (test::data_dir () + "/" + c.fixture));
  after_load = c.change;
  dtest::ItemPtr item (service_conf_load (dir_.path ().c_str (), "bad.conf"));
  after_load = nullptr;
  EXPECT_EQ (item, nullptr);
  ASSERT_EQ (log_.records ().size (), 1u);
  const test::LogRecord &r = log_.records ()[0];
  EXPECT_EQ (r.level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_WARNING);
  EXPECT_EQ (r.domain, "");
  ASSERT_EQ (r.message.rfind (read_error_prefix, 0), 0u) << r.message;
  std::string reason = r.message.substr (std::strlen (read_error_prefix));
  EXPECT_FALSE (reason.empty ());
  if (c.error) {
    EXPECT_EQ (reason, c.error);
  }
}

void remove_file (const char *path) {
  ASSERT_EQ (unlink (path), 0);
}

// Catches a failed read-back whose debug messages lack the full path, the
// rule the file broke or the system's reason, or come after the warning.
TEST (ReadBackDebugTest, NamesThePathAndTheReasonFirst) {
  test::LogCapture log;
  log.keep_debug (true);
  g_log_set_debug_enabled (TRUE);
  test::TempDir dir;
  const std::string path = dir.write ("bad.conf", test::read_file (test::data_dir () + "/invalid-object-without-child.conf"));
  after_load = remove_file;
  dtest::ItemPtr item (service_conf_load (dir.path ().c_str (), "bad.conf"));
  after_load = nullptr;
  g_log_set_debug_enabled (FALSE);
  EXPECT_EQ (item, nullptr);
  const std::string gone = g_strerror (ENOENT);
  ASSERT_EQ (log.records ().size (), 3u);
  EXPECT_EQ (log.records ()[0].message,
             "Rejected tarvel conf " + path + ": \"object\" must have exactly one child, \"interfaces\"; it has none");
  EXPECT_EQ (log.records ()[1].message, "Cannot read " + path + " back for its report: " + gone);
  EXPECT_EQ (log.records ()[1].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_DEBUG);
  EXPECT_EQ (log.records ()[2].message, read_error_prefix + gone);
  EXPECT_EQ (log.records ()[2].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_WARNING);
}

void replace_by_fifo (const char *path) {
  ASSERT_EQ (unlink (path), 0);
  ASSERT_EQ (mkfifo (path, 0644), 0);
}

void replace_by_directory (const char *path) {
  ASSERT_EQ (unlink (path), 0);
  ASSERT_EQ (mkdir (path, 0755), 0);
}

INSTANTIATE_TEST_SUITE_P (
    Changes, ReadBackTest,
    ::testing::Values (
        ReadBackCase{"RemovedAfterBadShape", "invalid-object-without-child.conf", remove_file, g_strerror (ENOENT)},
        ReadBackCase{"RemovedAfterBadRoot", "invalid-root-not-service.conf", remove_file, g_strerror (ENOENT)},
        ReadBackCase{"ReplacedByFifo", "invalid-object-without-child.conf", replace_by_fifo, nullptr},
        ReadBackCase{"ReplacedByDirectory", "invalid-service-without-name.conf", replace_by_directory, nullptr}),
    [] (const ::testing::TestParamInfo<ReadBackCase> &info) { return std::string (info.param.name); });

}  // namespace
