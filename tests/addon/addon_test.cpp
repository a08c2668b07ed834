// SPDX-License-Identifier: LGPL-2.1-or-later
// tarvel_find_addon_api: argument checks, the search order, the three
// outcomes (found, found without versions, not found) and what the
// outputs hold after each, with a real add-on directory.

#include <gtest/gtest.h>
#include <tarvel.h>

#include <string>
#include <utility>
#include <vector>

#include "test-support.h"

namespace {

constexpr char msg_bad_args[] = "inparameters empty or null";
constexpr char msg_no_versions[] = "Failed to get API major and/or minor version(s)";

// Expected output that still holds the caller's previous string.
const char *const keep = "<unchanged>";

std::string service (const std::string &attrs, const std::string &objects) {
  return "<service " + attrs + "><objects>" + objects + "</objects></service>\n";
}

std::string object (const std::string &name, const std::string &interfaces) {
  return "<object name=\"" + name + "\"><interfaces>" + interfaces + "</interfaces></object>";
}

std::string interface (const std::string &attrs) {
  return "<interface " + attrs + "/>";
}

const std::string media =
    service ("name=\"org.example.Media\" user=\"media\"",
             object ("/org/example/Media", interface ("name=\"org.example.Player\" major=\"2\" minor=\"5\"")));

// "object" with an "interface" straight inside: rejected by the parser.
const std::string broken =
    service ("name=\"org.example.Broken\" user=\"broken\"",
             "<object name=\"/b\">" + interface ("name=\"org.example.Player\" major=\"9\" minor=\"9\"") + "</object>");

enum Null : unsigned { none = 0, null_major = 1, null_minor = 2, null_user = 4 };

struct Case {
  const char *name;
  std::vector<std::pair<std::string, std::string>> files;  // file name, content
  const char *query;
  unsigned nulls;      // which output pointers are passed as NULL
  bool missing_dir;    // the add-on directory does not exist
  bool result;
  const char *error;   // expected message, or nullptr for no error
  const char *major;   // keep, nullptr for NULL, or the expected text
  const char *minor;
  const char *user;
  bool logs_rejection; // the broken file's warning is expected
};

void PrintTo (const Case &c, std::ostream *os) {
  *os << c.name;
}

class AddonQuery : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp () override {
    saved_ = addon_tarvel_paths[0];
    addon_tarvel_paths[0] = dir_.path ().c_str ();
  }
  void TearDown () override { addon_tarvel_paths[0] = saved_; }

  const char *saved_ = nullptr;
  test::TempDir dir_;
  test::LogCapture logs_;
};

// Checks one output against its expectation: @before is what the caller
// had put there.
void expect_output (const char *what, const char *expected, char *before, char *after) {
  SCOPED_TRACE (what);
  if (expected == keep) {
    EXPECT_EQ (after, before) << "the output was written";
    EXPECT_STREQ (after, "old");
    return;
  }
  EXPECT_NE (after, before) << "the output was not written";
  EXPECT_STREQ (after, expected);
}

// Catches wrong argument checks, a wrong search order or match rule, and
// outputs written on a miss or a versionless match.
TEST_P (AddonQuery, GivesResultErrorAndOutputs) {
  const Case &c = GetParam ();
  for (const auto &[file, content] : c.files)
    dir_.write (file, content);
  std::string absent = dir_.file ("absent");
  if (c.missing_dir)
    addon_tarvel_paths[0] = absent.c_str ();

  char *before[3] = {g_strdup ("old"), g_strdup ("old"), g_strdup ("old")};
  char *out[3] = {before[0], before[1], before[2]};
  GError *error = nullptr;
  gboolean result = tarvel_find_addon_api (c.query, (c.nulls & null_major) ? nullptr : &out[0],
                                           (c.nulls & null_minor) ? nullptr : &out[1],
                                           (c.nulls & null_user) ? nullptr : &out[2], &error);

  EXPECT_EQ (result, c.result);
  if (c.error) {
    ASSERT_NE (error, nullptr);
    EXPECT_EQ (error->domain, TARVEL_ERROR);
    EXPECT_EQ (error->code, TARVEL_ERROR_ADDON_API);
    EXPECT_STREQ (error->message, c.error);
  } else {
    EXPECT_EQ (error, nullptr) << error->message;
  }
  expect_output ("major", c.major, before[0], out[0]);
  expect_output ("minor", c.minor, before[1], out[1]);
  expect_output ("user", c.user, before[2], out[2]);
  // The rejected file is logged only when the directory is read at all.
  EXPECT_EQ (logs_.messages (G_LOG_LEVEL_WARNING).size (), c.logs_rejection ? 1u : 0u);

  g_clear_error (&error);
  for (int i = 0; i < 3; i++) {
    if (out[i] != before[i])
      g_free (out[i]);
    g_free (before[i]);
  }
}

const std::pair<std::string, std::string> media_file{"media.conf", media};
const std::pair<std::string, std::string> broken_file{"broken.conf", broken};

const Case cases[] = {
    // Argument checks come first: nothing is read, nothing is written.
    {"EmptyName", {media_file, broken_file}, "", none, false, false, msg_bad_args, keep, keep, keep, false},
    {"NullName", {media_file, broken_file}, nullptr, none, false, false, msg_bad_args, keep, keep, keep, false},
    {"NullMajorOutput", {media_file, broken_file}, "org.example.Player", null_major, false, false, msg_bad_args,
     keep, keep, keep, false},
    {"NullMinorOutput", {media_file, broken_file}, "org.example.Player", null_minor, false, false, msg_bad_args,
     keep, keep, keep, false},
    {"NullUserOutput", {media_file, broken_file}, "org.example.Player", null_user, false, false, msg_bad_args, keep,
     keep, keep, false},

    {"FoundWithBothVersions", {media_file}, "org.example.Player", none, false, true, nullptr, "2", "5", "media",
     false},
    {"ServiceWithoutUser",
     {{"nouser.conf", service ("name=\"org.example.NoUser\"",
                               object ("/n", interface ("name=\"org.example.Tool\" major=\"1\" minor=\"0\"")))}},
     "org.example.Tool", none, false, true, nullptr, "1", "0", nullptr, false},
    {"MissingMinor",
     {{"v.conf", service ("name=\"org.example.V\" user=\"vu\"",
                          object ("/v", interface ("name=\"org.example.Tool\" major=\"1\"")))}},
     "org.example.Tool", none, false, true, msg_no_versions, keep, keep, "vu", false},
    {"MissingMajor",
     {{"v.conf", service ("name=\"org.example.V\" user=\"vu\"",
                          object ("/v", interface ("name=\"org.example.Tool\" minor=\"3\"")))}},
     "org.example.Tool", none, false, true, msg_no_versions, keep, keep, "vu", false},
    {"MissingBothVersionsWithoutUser",
     {{"v.conf", service ("name=\"org.example.V\"", object ("/v", interface ("name=\"org.example.Tool\"")))}},
     "org.example.Tool", none, false, true, msg_no_versions, keep, keep, nullptr, false},

    {"Miss", {media_file}, "org.example.Absent", none, false, false, nullptr, keep, keep, keep, false},
    {"OtherLetterCase", {media_file}, "org.example.player", none, false, false, nullptr, keep, keep, keep, false},
    {"PrefixOfName", {media_file}, "org.example.Play", none, false, false, nullptr, keep, keep, keep, false},
    {"ServiceNameDoesNotMatch", {media_file}, "org.example.Media", none, false, false, nullptr, keep, keep, keep,
     false},
    {"ObjectNameDoesNotMatch", {media_file}, "/org/example/Media", none, false, false, nullptr, keep, keep, keep,
     false},
    {"EmptyDirectory", {}, "org.example.Player", none, false, false, nullptr, keep, keep, keep, false},
    {"MissingDirectory", {}, "org.example.Player", none, true, false, nullptr, keep, keep, keep, false},
    {"OnlyTmpFile", {{"media.conf.tmp", media}}, "org.example.Player", none, false, false, nullptr, keep, keep, keep,
     false},

    // Records of one file stand in reverse document order.
    {"LaterObjectSearchedFirst",
     {{"two.conf",
       service ("name=\"org.example.Two\" user=\"two\"",
                object ("/first", interface ("name=\"org.example.Tool\" major=\"1\" minor=\"0\"")) +
                    object ("/second", interface ("name=\"org.example.Tool\" major=\"2\" minor=\"0\"")))}},
     "org.example.Tool", none, false, true, nullptr, "2", "0", "two", false},
    {"LaterInterfaceSearchedFirst",
     {{"two.conf", service ("name=\"org.example.Two\" user=\"two\"",
                            object ("/o", interface ("name=\"org.example.Tool\" major=\"1\" minor=\"0\"") +
                                              interface ("name=\"org.example.Tool\" major=\"1\" minor=\"1\"")))}},
     "org.example.Tool", none, false, true, nullptr, "1", "1", "two", false},
    // A later versionless declaration hides an earlier complete one.
    {"LaterVersionlessInterfaceWins",
     {{"two.conf", service ("name=\"org.example.Two\" user=\"two\"",
                            object ("/o", interface ("name=\"org.example.Tool\" major=\"1\" minor=\"0\"") +
                                              interface ("name=\"org.example.Tool\" major=\"1\"")))}},
     "org.example.Tool", none, false, true, msg_no_versions, keep, keep, "two", false},

    // A rejected file is logged and left out of the search.
    {"RejectedFileLeftOut", {broken_file}, "org.example.Player", none, false, false, nullptr, keep, keep, keep, true},
    {"RejectedFileBesideValidOne", {media_file, broken_file}, "org.example.Player", none, false, true, nullptr, "2",
     "5", "media", true},
};

INSTANTIATE_TEST_SUITE_P (Cases, AddonQuery, ::testing::ValuesIn (cases),
                          [] (const ::testing::TestParamInfo<Case> &info) { return std::string (info.param.name); });

class AddonQueryCalls : public ::testing::Test {
 protected:
  void SetUp () override {
    saved_ = addon_tarvel_paths[0];
    addon_tarvel_paths[0] = dir_.path ().c_str ();
  }
  void TearDown () override { addon_tarvel_paths[0] = saved_; }

  // One call with fresh NULL outputs; the caller frees what comes back.
  struct Result {
    gboolean found;
    char *major = nullptr;
    char *minor = nullptr;
    char *user = nullptr;
    ~Result () {
      g_free (major);
      g_free (minor);
      g_free (user);
    }
  };
  void find (const char *name, Result &r) { r.found = tarvel_find_addon_api (name, &r.major, &r.minor, &r.user, nullptr); }

  const char *saved_ = nullptr;
  test::TempDir dir_;
  test::LogCapture logs_;
};

// Catches a query that remembers the directory's contents between calls.
TEST_F (AddonQueryCalls, FileAddedBetweenCallsIsFoundBySecondCall) {
  Result first, second, third;
  find ("org.example.Player", first);
  EXPECT_FALSE (first.found);

  dir_.write ("media.conf", media);
  find ("org.example.Player", second);
  EXPECT_TRUE (second.found);
  EXPECT_STREQ (second.major, "2");

  g_remove (dir_.file ("media.conf").c_str ());
  find ("org.example.Player", third);
  EXPECT_FALSE (third.found);
}

// Catches a query that copies the directory list once instead of reading
// addon_tarvel_paths at each call.
TEST_F (AddonQueryCalls, ReadsTheDirectoryListAtEachCall) {
  test::TempDir other;
  other.write ("media.conf", media);
  Result here, there;
  find ("org.example.Player", here);
  EXPECT_FALSE (here.found);
  addon_tarvel_paths[0] = other.path ().c_str ();
  find ("org.example.Player", there);
  EXPECT_TRUE (there.found);
  EXPECT_STREQ (there.user, "media");
}

// Catches strings handed out from the private registry's records, which
// are gone when the call returns, and copies shared between calls.
TEST_F (AddonQueryCalls, OutputsAreFreshCopiesThatOutliveTheCall) {
  dir_.write ("media.conf", media);
  Result a, b;
  find ("org.example.Player", a);
  find ("org.example.Player", b);
  ASSERT_TRUE (a.found && b.found);
  EXPECT_NE (a.major, b.major);
  EXPECT_NE (a.minor, b.minor);
  EXPECT_NE (a.user, b.user);
  // Written over after the first call's registry was freed: still intact.
  EXPECT_STREQ (a.major, "2");
  EXPECT_STREQ (a.minor, "5");
  EXPECT_STREQ (a.user, "media");
}

// Catches a private registry (or its monitor and handler) left behind:
// events in the add-on directory after the call would reach a freed handle.
TEST_F (AddonQueryCalls, LeavesNoWatchBehind) {
  dir_.write ("media.conf", media);
  Result r;
  find ("org.example.Player", r);
  ASSERT_TRUE (r.found);
  dir_.write ("more.conf", media);
  dir_.replace ("media.conf", media);
  g_remove (dir_.file ("more.conf").c_str ());
  test::drain (g_main_context_default ());
  EXPECT_TRUE (logs_.records ().empty ());
}

// Catches a versionless match that dereferences a NULL error location.
TEST_F (AddonQueryCalls, VersionlessMatchWithoutErrorLocation) {
  dir_.write ("v.conf", service ("name=\"org.example.V\" user=\"vu\"",
                                 object ("/v", interface ("name=\"org.example.Tool\" major=\"1\""))));
  Result r;
  find ("org.example.Tool", r);
  EXPECT_TRUE (r.found);
  EXPECT_EQ (r.major, nullptr);
  EXPECT_EQ (r.minor, nullptr);
  EXPECT_STREQ (r.user, "vu");
}

// The answer a registry over @dir gives: the first interface named
// @name, searching its items in tarvel_services_list_get () order, then
// their objects, then the objects' interfaces; "absent" when none.
std::string registry_answer (const std::string &dir, const char *name) {
  const char *paths[] = {dir.c_str (), nullptr};
  TarvelHandle *h = tarvel_new_for_paths (paths);
  GList *items = nullptr;
  EXPECT_TRUE (tarvel_services_list_get (h, &items, nullptr));
  std::string answer = "absent";
  for (GList *i = items; i && answer == "absent"; i = i->next) {
    auto *item = static_cast<const TarvelItem *> (i->data);
    for (GList *o = item->objects; o && answer == "absent"; o = o->next)
      for (GList *f = static_cast<const TarvelObject *> (o->data)->interfaces; f; f = f->next) {
        auto *interface = static_cast<const TarvelInterface *> (f->data);
        if (g_strcmp0 (interface->name, name) == 0) {
          answer = std::string (interface->major) + "." + interface->minor + " " + (item->user ? item->user : "~");
          break;
        }
      }
  }
  g_list_free_full (items, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  tarvel_free (h, nullptr);
  return answer;
}

// Catches a query that searches its items in another order than a
// registry's table, or merges the files of one service otherwise: many
// services, split over several files, declare the same interfaces with
// versions and users of their own.
TEST_F (AddonQueryCalls, AnswersAsARegistryOverTheDirectory) {
  for (int i = 0; i < 40; i++) {
    std::string n = std::to_string (i);
    std::string interfaces;
    for (int k = 0; k < 3; k++)
      interfaces += interface ("name=\"org.example.I" + std::to_string ((i + k) % 7) + "\" major=\"" + n +
                               "\" minor=\"" + std::to_string (k) + "\"");
    dir_.write ("f" + n + ".conf", service ("name=\"org.example.S" + std::to_string (i % 13) + "\" user=\"u" + n + "\"",
                                            object ("/o" + std::to_string (i % 3), interfaces)));
  }
  for (int k = 0; k < 8; k++) {
    std::string name = "org.example.I" + std::to_string (k);
    Result r;
    find (name.c_str (), r);
    std::string answer = r.found ? std::string (r.major) + "." + r.minor + " " + (r.user ? r.user : "~") : "absent";
    EXPECT_EQ (answer, registry_answer (dir_.path (), name.c_str ())) << name;
  }
}

}  // namespace
