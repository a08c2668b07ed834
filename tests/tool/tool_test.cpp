// SPDX-License-Identifier: LGPL-2.1-or-later
// The tarvel tool, run as a separate process on fixture directories:
// output and exit codes of list, show, find-addon and watch, the last
// against real file changes.

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <poll.h>
#include <sys/wait.h>
#include <tarvel.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test-support.h"
#include "tool-support.h"
#include "tool-fixture.h"
#include "unprivileged.h"

namespace {

using namespace std::chrono_literals;

using tool::Child;
using tool::contains;
using tool::has_ready;
using tool::lines;
using tool::parse_json;
using tool::Ran;
using tool::run;
using tool::ToolTest;
using namespace tool::fixture;

// Catches verbs without help, and usage errors that do not give 2.
TEST (ToolUsage, HelpForEveryVerbAndUsageErrorsExitTwo) {
  for (const char *verb : {"list", "show", "watch", "check", "find-addon"}) {
    Ran help = run ({verb, "--help"});
    EXPECT_EQ (help.status, 0) << verb;
    EXPECT_TRUE (contains (help.out, std::string ("tarvel ") + verb)) << help.out;
    EXPECT_TRUE (help.err.empty ()) << help.err;
  }
  Ran top = run ({"--help"});
  EXPECT_EQ (top.status, 0);
  EXPECT_TRUE (contains (top.out, "find-addon"));

  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"list", "--no-such-option"},
      {"list", "extra"},
      {"list", "--dir", "/nonexistent/tarvel-test"},
      {"show"},
      {"show", "a", "b"},
      {"show", "a", "--xml", "--json"},
      {"watch", "--count", "0"},
      {"watch", "--count", "many"},
      {"check"},
      {"find-addon"},
      {"find-addon", ""},
  };
  for (const auto &args : bad) {
    Ran r = run (args);
    std::string joined;
    for (const auto &a : args)
      joined += a + " ";
    EXPECT_EQ (r.status, 2) << joined;
    EXPECT_TRUE (r.out.empty ()) << joined << ": " << r.out;
    EXPECT_FALSE (r.err.empty ()) << joined;
  }
}

// Catches unsorted services, a lost file of a split service, wrong
// versions or flags, and absolute paths where relative ones belong.
TEST_F (ToolTest, ListPrintsServicesSortedWithTheirFilesAndInterfaces) {
  Ran r = run ({"list", "--dir", "sys", "--dir", "local"}, root_.path ());
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.out, R"(org.example.Media
  user: media
  file: sys/media.conf
  object /org/example/Player
    org.example.Player 2.1, emits property changes
    org.example.Playlist 1.?

org.example.Plain
  user: (none)
  file: local/plain.conf
  object /p

org.example.Storage
  user: storage
  file: sys/storage.conf
  file: local/storage.conf
  object /s
    org.example.Storage 3.0 (from sys/storage.conf)
  object /s/snap
    org.example.Snapshots 1.0 (from local/storage.conf)
)");
  // The library's own warning for the rejected file, on stderr only.
  EXPECT_TRUE (contains (r.err, "badly formatted/unsupported: sys/broken.conf")) << r.err;
}

// Catches missing or renamed fields, nulls written as strings, and
// relative paths in the output meant for scripts.
TEST_F (ToolTest, ListJsonHasStableFieldsAndFullPaths) {
  Ran r = run ({"list", "--json", "--dir", sys_, "--dir", local_});
  ASSERT_EQ (r.status, 0);
  JsonNode *root = parse_json (r.out);
  ASSERT_NE (root, nullptr);
  JsonArray *services = json_object_get_array_member (json_node_get_object (root), "services");
  ASSERT_EQ (json_array_get_length (services), 3u);

  JsonObject *media_json = json_array_get_object_element (services, 0);
  EXPECT_STREQ (json_object_get_string_member (media_json, "name"), "org.example.Media");
  EXPECT_STREQ (json_object_get_string_member (media_json, "user"), "media");
  JsonArray *files = json_object_get_array_member (media_json, "files");
  ASSERT_EQ (json_array_get_length (files), 1u);
  EXPECT_EQ (json_array_get_string_element (files, 0), sys_ + "/media.conf");
  JsonObject *object = json_array_get_object_element (json_object_get_array_member (media_json, "objects"), 0);
  EXPECT_STREQ (json_object_get_string_member (object, "name"), "/org/example/Player");
  JsonArray *interfaces = json_object_get_array_member (object, "interfaces");
  ASSERT_EQ (json_array_get_length (interfaces), 2u);
  JsonObject *player = json_array_get_object_element (interfaces, 0);
  EXPECT_STREQ (json_object_get_string_member (player, "name"), "org.example.Player");
  EXPECT_STREQ (json_object_get_string_member (player, "major"), "2");
  EXPECT_STREQ (json_object_get_string_member (player, "minor"), "1");
  EXPECT_TRUE (json_object_get_boolean_member (player, "emits_properties_changed"));
  EXPECT_EQ (json_object_get_string_member (player, "file"), sys_ + "/media.conf");
  JsonObject *playlist = json_array_get_object_element (interfaces, 1);
  EXPECT_TRUE (json_object_get_null_member (playlist, "minor"));
  EXPECT_FALSE (json_object_get_boolean_member (playlist, "emits_properties_changed"));

  JsonObject *plain_json = json_array_get_object_element (services, 1);
  EXPECT_TRUE (json_object_get_null_member (plain_json, "user"));
  json_node_unref (root);
}

// Catches a merged tree printed without the later file's elements, and
// attribute values printed unescaped.
TEST_F (ToolTest, ShowPrintsOneServiceAsTextXmlAndJson) {
  Ran xml = run ({"show", "org.example.Storage", "--xml", "--dir", "sys", "--dir", "local"}, root_.path ());
  EXPECT_EQ (xml.status, 0);
  EXPECT_EQ (xml.out, R"(<service name="org.example.Storage" user="storage">
  <objects>
    <object name="/s">
      <interfaces>
        <interface name="org.example.Storage" major="3" minor="0"/>
      </interfaces>
    </object>
    <object name="/s/snap">
      <interfaces>
        <interface name="org.example.Snapshots" major="1" minor="0"/>
      </interfaces>
    </object>
  </objects>
</service>
)");

  Ran escaped = run ({"show", "org.example.Plain", "--xml", "--dir", local_});
  EXPECT_EQ (escaped.status, 0);
  EXPECT_TRUE (contains (escaped.out, R"(<object name="/p" note="a &amp; &quot;b&quot;">)")) << escaped.out;

  Ran text = run ({"show", "org.example.Plain", "--dir", "local"}, root_.path ());
  EXPECT_EQ (text.status, 0);
  EXPECT_EQ (text.out, "org.example.Plain\n  user: (none)\n  file: local/plain.conf\n  object /p\n");

  Ran json = run ({"show", "org.example.Media", "--json", "--dir", sys_});
  EXPECT_EQ (json.status, 0);
  JsonNode *root = parse_json (json.out);
  ASSERT_NE (root, nullptr);
  EXPECT_STREQ (json_object_get_string_member (json_node_get_object (root), "name"), "org.example.Media");
  json_node_unref (root);

  // Service names are matched exactly; a rejected file names no service.
  for (const char *absent : {"org.example.media", "org.example.Broken", "org.example"}) {
    Ran miss = run ({"show", absent, "--dir", sys_});
    EXPECT_EQ (miss.status, 1) << absent;
    EXPECT_TRUE (miss.out.empty ());
    EXPECT_TRUE (contains (miss.err, "no service named")) << miss.err;
  }
}

// Catches wrong exit codes and outputs for the query's three outcomes.
TEST_F (ToolTest, FindAddonPrintsVersionsAndUser) {
  Ran found = run ({"find-addon", "org.example.Player", "--addon-dir", sys_});
  EXPECT_EQ (found.status, 0);
  EXPECT_EQ (found.out, "service: org.example.Media\nmajor: 2\nminor: 1\nuser: media\n");

  Ran versionless = run ({"find-addon", "org.example.Playlist", "--addon-dir", sys_});
  EXPECT_EQ (versionless.status, 1);
  EXPECT_EQ (versionless.out, "service: org.example.Media\nuser: media\n");
  EXPECT_TRUE (contains (versionless.err, "Failed to get API major and/or minor version(s)")) << versionless.err;

  Ran no_user = run ({"find-addon", "org.example.Snapshots", "--addon-dir", local_});
  EXPECT_EQ (no_user.status, 0);
  EXPECT_EQ (no_user.out, "service: org.example.Storage\nmajor: 1\nminor: 0\nuser: root\n");

  for (const char *dir : {sys_.c_str (), local_.c_str ()}) {
    Ran miss = run ({"find-addon", "org.example.Absent", "--addon-dir", dir});
    EXPECT_EQ (miss.status, 1) << dir;
    EXPECT_TRUE (miss.out.empty ());
    EXPECT_TRUE (contains (miss.err, "no add-on service provides")) << miss.err;
  }
}

// Catches notifications that are not printed as they happen, a missing
// ready marker, and a --count that does not end the watcher.
TEST_F (ToolTest, WatchPrintsEachNotificationUntilCount) {
  Child watch ({"watch", "--per-file", "--dir", "sys", "--dir", "local", "--count", "4"}, root_.path ());
  ASSERT_TRUE (watch.read_until ([&] { return has_ready (watch); })) << watch.err ();

  test::write_file (local_ + "/extra.conf", R"(<service name="org.example.Extra"><objects/></service>)");
  ASSERT_TRUE (watch.read_until ([&] { return lines (watch.out ()).size () >= 1; })) << watch.err ();
  // The ".tmp" protocol: the old file goes, then the new one comes.
  std::string tmp = sys_ + "/media.conf.tmp";
  test::write_file (tmp, media);
  ASSERT_EQ (g_rename (tmp.c_str (), (sys_ + "/media.conf").c_str ()), 0);
  ASSERT_TRUE (watch.read_until ([&] { return lines (watch.out ()).size () >= 3; })) << watch.out ();
  ASSERT_EQ (g_remove ((local_ + "/storage.conf").c_str ()), 0);

  EXPECT_EQ (watch.wait_exit (), 0) << watch.err ();
  std::vector<std::string> got = lines (watch.out ());
  ASSERT_EQ (got.size (), 4u) << watch.out ();
  const char *expected[] = {
      " ADDED org.example.Extra local/extra.conf",
      " REMOVED org.example.Media sys/media.conf (no files left)",
      " ADDED org.example.Media sys/media.conf",
      " REMOVED org.example.Storage local/storage.conf",
  };
  for (std::size_t i = 0; i < 4; i++) {
    // HH:MM:SS.mmm, then the event.
    ASSERT_GT (got[i].size (), 12u);
    EXPECT_TRUE (g_ascii_isdigit (got[i][0]) && got[i][2] == ':' && got[i][8] == '.') << got[i];
    EXPECT_EQ (got[i].substr (12), expected[i]);
  }
}

// Catches a watcher that prints a replacement as a departure and a
// return, misses an edit in place, or does not say CHANGED in its JSON.
TEST_F (ToolTest, WatchPrintsOneLinePerServiceAndChange) {
  for (bool json : {false, true}) {
    SCOPED_TRACE (json);
    std::vector<std::string> args = {"watch", "--dir", "sys", "--dir", "local", "--count", "3"};
    if (json)
      args.push_back ("--json");
    Child watch (args, root_.path ());
    ASSERT_TRUE (watch.read_until ([&] { return has_ready (watch); })) << watch.err ();
    // An upgrade by rename, then an edit in place, then a new service.
    std::string tmp = sys_ + "/media.conf.tmp";
    test::write_file (tmp, media);
    ASSERT_EQ (g_rename (tmp.c_str (), (sys_ + "/media.conf").c_str ()), 0);
    ASSERT_TRUE (watch.read_until ([&] { return lines (watch.out ()).size () >= 1; })) << watch.err ();
    std::string edited = plain;
    edited.insert (edited.find ("</service>"), "<!-- edited -->\n");
    test::write_file (local_ + "/plain.conf", edited);
    ASSERT_TRUE (watch.read_until ([&] { return lines (watch.out ()).size () >= 2; })) << watch.err ();
    const std::string extra = json ? "Extra2" : "Extra";
    test::write_file (local_ + "/" + extra + ".conf", "<service name=\"org.example." + extra + "\"><objects/></service>");
    EXPECT_EQ (watch.wait_exit (), 0) << watch.err ();
    std::vector<std::string> got = lines (watch.out ());
    ASSERT_EQ (got.size (), 3u) << watch.out ();
    if (!json) {
      EXPECT_EQ (got[0].substr (12), " CHANGED org.example.Media sys/media.conf");
      EXPECT_EQ (got[1].substr (12), " CHANGED org.example.Plain local/plain.conf");
      EXPECT_EQ (got[2].substr (12), " ADDED org.example.Extra local/Extra.conf");
      continue;
    }
    const char *events[] = {"CHANGED", "CHANGED", "ADDED"};
    for (std::size_t i = 0; i < 3; i++) {
      JsonNode *root = parse_json (got[i]);
      ASSERT_NE (root, nullptr);
      EXPECT_STREQ (json_object_get_string_member (json_node_get_object (root), "event"), events[i]) << got[i];
      json_node_unref (root);
    }
    // The watcher's next run starts from the same files.
    test::write_file (sys_ + "/media.conf", media);
    test::write_file (local_ + "/plain.conf", plain);
  }
}

// Catches JSON lines that are not one document each, or lack fields.
TEST_F (ToolTest, WatchJsonPrintsOneObjectPerLine) {
  Child watch ({"watch", "--json", "--dir", sys_, "--count", "1"}, root_.path ());
  ASSERT_TRUE (watch.read_until ([&] { return has_ready (watch); })) << watch.err ();
  ASSERT_EQ (g_remove ((sys_ + "/storage.conf").c_str ()), 0);
  EXPECT_EQ (watch.wait_exit (), 0) << watch.err ();
  std::vector<std::string> got = lines (watch.out ());
  ASSERT_EQ (got.size (), 1u) << watch.out ();
  JsonNode *root = parse_json (got[0]);
  ASSERT_NE (root, nullptr);
  JsonObject *event = json_node_get_object (root);
  EXPECT_STREQ (json_object_get_string_member (event, "event"), "REMOVED");
  EXPECT_STREQ (json_object_get_string_member (event, "service"), "org.example.Storage");
  EXPECT_EQ (json_array_get_length (json_object_get_array_member (event, "files")), 0u);
  EXPECT_TRUE (json_object_has_member (event, "time"));
  json_node_unref (root);
}

// Catches a watcher that dies from SIGHUP, or does not read an edit in
// place that it cannot see otherwise when asked to by SIGHUP.
TEST_F (ToolTest, WatchRereadsTheDirectoriesOnSighup) {
  Child watch ({"watch", "--per-file", "--dir", "local", "--count", "2"}, root_.path ());
  ASSERT_TRUE (watch.read_until ([&] { return has_ready (watch); })) << watch.err ();
  // Another size, in place: no monitor report makes the registry read it.
  std::string edited = plain;
  edited.insert (edited.find ("</service>"), "<!-- edited -->\n");
  FILE *f = std::fopen ((local_ + "/plain.conf").c_str (), "r+");
  ASSERT_NE (f, nullptr);
  std::fputs (edited.c_str (), f);
  std::fclose (f);
  kill (watch.pid (), SIGHUP);
  EXPECT_EQ (watch.wait_exit (), 0) << watch.err ();
  std::vector<std::string> got = lines (watch.out ());
  ASSERT_EQ (got.size (), 2u) << watch.out () << watch.err ();
  EXPECT_EQ (got[0].substr (12), " REMOVED org.example.Plain local/plain.conf (no files left)");
  EXPECT_EQ (got[1].substr (12), " ADDED org.example.Plain local/plain.conf");
}

// Catches a watcher that dies from SIGINT or SIGTERM instead of leaving
// its main loop and exiting with 0.
TEST_F (ToolTest, WatchEndsCleanlyOnSignals) {
  for (int signal : {SIGINT, SIGTERM}) {
    Child watch ({"watch", "--dir", "sys"}, root_.path ());
    ASSERT_TRUE (watch.read_until ([&] { return has_ready (watch); })) << watch.err ();
    kill (watch.pid (), signal);
    EXPECT_EQ (watch.wait_exit (), 0) << "signal " << signal << ": " << watch.err ();
    EXPECT_TRUE (watch.out ().empty ());
  }
}

}  // namespace

namespace {

// Every byte of @text is printable ASCII, a newline, or part of valid
// UTF-8 that is no control character: nothing can reach a terminal as an
// escape or start a line of its own inside a field.
bool terminal_safe (const std::string &text) {
  if (!g_utf8_validate (text.data (), static_cast<gssize> (text.size ()), nullptr))
    return false;
  for (const char *p = text.c_str (); *p; p = g_utf8_next_char (p)) {
    gunichar c = g_utf8_get_char (p);
    if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F))
      return false;
  }
  return true;
}

// XML has no escape character, not even as a reference: the name ends in
// the C1 control that starts a terminal sequence (U+009B) instead.
const char forged_name[] = "x&#10;12:00:00.000 REMOVED org.example.Network (no files left)&#x9B;2J";

std::string hostile_service () {
  return std::string ("<service name=\"") + forged_name +
         "\" user=\"&#x9B;\"><objects><object name=\"/o&#9;p\"><interfaces>"
         "<interface name=\"i\" major=\"1\" minor=\"0\"/></interfaces></object></objects></service>\n";
}

// Catches names that forge lines or send escapes in every text output.
TEST_F (ToolTest, HostileNamesAreEscapedInTextOutput) {
  std::string dir = root_.subdir ("hostile dir");
  test::write_file (dir + "/bad\x1b[31m name\xFE.conf", hostile_service ());
  for (const std::vector<std::string> &args :
       {std::vector<std::string> {"list", "--dir", "hostile dir"}, {"list", "--names", "--dir", "hostile dir"},
        {"show", "--xml", "x\n12:00:00.000 REMOVED org.example.Network (no files left)\xC2\x9B" "2J", "--dir",
         "hostile dir"}}) {
    Ran r = run (args, root_.path ());
    EXPECT_EQ (r.status, 0) << args[0] << r.err;
    EXPECT_TRUE (terminal_safe (r.out)) << r.out;
    EXPECT_TRUE (terminal_safe (r.err)) << r.err;
    EXPECT_TRUE (contains (r.out, "x\\x0a12:00:00.000 REMOVED")) << r.out;
  }
  Ran list = run ({"list", "--dir", "hostile dir"}, root_.path ());
  EXPECT_TRUE (contains (list.out, "  user: \\xc2\\x9b\n")) << list.out;
  EXPECT_TRUE (contains (list.out, "  object /o\\x09p\n")) << list.out;
  // A path with a space is one quoted field.
  EXPECT_TRUE (contains (list.out, "  file: \"hostile dir/bad\\x1b[31m name\\xfe.conf\"\n")) << list.out;

  // The watcher's lines: one line per notification, fields unambiguous.
  Child watch ({"watch", "--dir", "hostile dir", "--count", "1"}, root_.path ());
  ASSERT_TRUE (watch.read_until ([&] { return has_ready (watch); })) << watch.err ();
  ASSERT_EQ (g_remove ((dir + "/bad\x1b[31m name\xFE.conf").c_str ()), 0);
  EXPECT_EQ (watch.wait_exit (), 0) << watch.err ();
  std::vector<std::string> got = lines (watch.out ());
  ASSERT_EQ (got.size (), 1u) << watch.out ();
  EXPECT_TRUE (terminal_safe (watch.out ()));
  EXPECT_EQ (got[0].substr (12), " REMOVED \"x\\x0a12:00:00.000 REMOVED org.example.Network (no files left)\\xc2\\x9b2J\" "
                                 "\"hostile dir/bad\\x1b[31m name\\xfe.conf\" (no files left)");
}

// Catches invalid JSON (bytes that are not UTF-8) with an exit status of 0.
TEST_F (ToolTest, JsonStaysValidForNamesThatAreNotUtf8) {
  std::string dir = root_.subdir ("json");
  // The loader refuses names that are not UTF-8; a file's path may be.
  test::write_file (dir + "/\xFE.conf", "<service name=\"s\" user=\"a\nb\"><objects/></service>\n");
  for (const std::vector<std::string> &args :
       {std::vector<std::string> {"list", "--json", "--dir", dir}, {"show", "s", "--json", "--dir", dir}}) {
    Ran r = run (args);
    EXPECT_EQ (r.status, 0) << r.err;
    ASSERT_TRUE (g_utf8_validate (r.out.data (), static_cast<gssize> (r.out.size ()), nullptr)) << r.out;
    JsonNode *root = parse_json (r.out);
    ASSERT_NE (root, nullptr);
    JsonObject *service = json_node_get_object (root);
    if (json_object_has_member (service, "services"))
      service = json_array_get_object_element (json_object_get_array_member (service, "services"), 0);
    EXPECT_STREQ (json_object_get_string_member (service, "name"), "s");
    EXPECT_STREQ (json_object_get_string_member (service, "user"), "a b");  // XML folds the newline
    JsonArray *files = json_object_get_array_member (service, "files");
    JsonArray *file = json_array_get_array_element (files, 0);
    ASSERT_NE (file, nullptr);
    EXPECT_EQ (json_array_get_int_element (file, json_array_get_length (file) - 6), 0xFE);
    json_node_unref (root);
  }

  Child watch ({"watch", "--json", "--dir", dir, "--count", "1"}, root_.path ());
  ASSERT_TRUE (watch.read_until ([&] { return has_ready (watch); })) << watch.err ();
  ASSERT_EQ (g_remove ((dir + "/\xFE.conf").c_str ()), 0);
  EXPECT_EQ (watch.wait_exit (), 0) << watch.err ();
  ASSERT_TRUE (g_utf8_validate (watch.out ().data (), static_cast<gssize> (watch.out ().size ()), nullptr));
  JsonNode *root = parse_json (watch.out ());
  ASSERT_NE (root, nullptr);
  JsonObject *event = json_node_get_object (root);
  EXPECT_NE (json_object_get_array_member (event, "file"), nullptr);
  json_node_unref (root);
}

// Catches paths rewritten inside the quoted text of a rejected file.
TEST_F (ToolTest, RejectedFileTextIsShownAsItIs) {
  std::string text = "<!-- copied from " + root_.path () + "/sys/old.conf -->\n<service name=\"b\"><oops/></service>\n";
  test::write_file (local_ + "/quoted.conf", text);
  Ran r = run ({"list", "--dir", "local"}, root_.path ());
  EXPECT_EQ (r.status, 0);
  EXPECT_TRUE (contains (r.err, "badly formatted/unsupported: local/quoted.conf\n" + text)) << r.err;
}

// Catches a watcher that names the remaining files instead of the one
// deleted, and an ADDED line without the file that was read.
TEST_F (ToolTest, WatchNamesTheFileOfEachNotification) {
  Child watch ({"watch", "--per-file", "--dir", "sys", "--dir", "local", "--json", "--count", "2"}, root_.path ());
  ASSERT_TRUE (watch.read_until ([&] { return has_ready (watch); })) << watch.err ();
  ASSERT_EQ (g_remove ((sys_ + "/storage.conf").c_str ()), 0);
  ASSERT_TRUE (watch.read_until ([&] { return lines (watch.out ()).size () >= 1; })) << watch.err ();
  test::write_file (sys_ + "/storage.conf", storage_a);
  EXPECT_EQ (watch.wait_exit (), 0) << watch.err ();
  std::vector<std::string> got = lines (watch.out ());
  ASSERT_EQ (got.size (), 2u) << watch.out ();
  const char *events[] = {"REMOVED", "ADDED"};
  for (std::size_t i = 0; i < 2; i++) {
    JsonNode *root = parse_json (got[i]);
    ASSERT_NE (root, nullptr);
    JsonObject *event = json_node_get_object (root);
    EXPECT_STREQ (json_object_get_string_member (event, "event"), events[i]);
    EXPECT_EQ (std::string (json_object_get_string_member (event, "file")), sys_ + "/storage.conf");
    json_node_unref (root);
  }
}

// Catches options that differ between verbs: a negative count taken as
// "forever", a missing add-on directory that is not a usage error, and a
// repeated single-valued option whose first value is silently dropped.
TEST_F (ToolTest, OptionsAndExitCodesAreConsistent) {
  for (const std::vector<std::string> &args : {std::vector<std::string> {"watch", "--count", "-1"},
                                               {"watch", "--count", "1x"},
                                               {"watch", "--count", "1", "--count", "2"},
                                               {"find-addon", "i", "--addon-dir", "/nonexistent/tarvel-test"},
                                               {"find-addon", "i", "--addon-dir", "sys", "--addon-dir", "local"},
                                               {"list", "--dir", "sys/media.conf"},
                                               {"show", "x", "--dir", "/nonexistent/tarvel-test"},
                                               {"check", "--dir", "/nonexistent/tarvel-test"}}) {
    Ran r = run (args, root_.path ());
    EXPECT_EQ (r.status, 2) << args[0] << " " << args[2] << ": " << r.err;
    EXPECT_TRUE (r.out.empty ()) << r.out;
    EXPECT_FALSE (r.err.empty ());
  }
  Ran version = run ({"--version"});
  EXPECT_EQ (version.status, 0);
  EXPECT_TRUE (g_str_has_prefix (version.out.c_str (), "tarvel ")) << version.out;

  // A misspelt verb: a suggestion and a short usage, not the whole help.
  Ran typo = run ({"lsit"});
  EXPECT_EQ (typo.status, 2);
  EXPECT_TRUE (contains (typo.err, "did you mean \"list\"?")) << typo.err;
  EXPECT_LT (lines (typo.err).size (), 5u) << typo.err;
  Ran help = run ({"--help"});
  EXPECT_TRUE (contains (help.out, "Exit status")) << help.out;
  EXPECT_TRUE (contains (help.out, "\\xHH")) << help.out;
}

// Catches find-addon not naming the providing service, and its JSON.
TEST_F (ToolTest, FindAddonNamesTheServiceAndSpeaksJson) {
  Ran r = run ({"find-addon", "org.example.Snapshots", "--addon-dir", local_, "--json"});
  EXPECT_EQ (r.status, 0) << r.err;
  JsonNode *root = parse_json (r.out);
  ASSERT_NE (root, nullptr);
  JsonObject *o = json_node_get_object (root);
  EXPECT_STREQ (json_object_get_string_member (o, "service"), "org.example.Storage");
  EXPECT_STREQ (json_object_get_string_member (o, "major"), "1");
  EXPECT_STREQ (json_object_get_string_member (o, "user"), "root");
  json_node_unref (root);
}

// Catches a directory that cannot be read passing in silence. Root reads
// every directory, so as root the tool runs as "nobody", from a copy that
// "nobody" can reach when the build cannot be (a clone under /root).
TEST_F (ToolTest, UnreadableDirectoryIsReported) {
  tool::Unprivileged unprivileged;
  if (!unprivileged.skip ().empty ())
    GTEST_SKIP () << unprivileged.skip ();
  std::string locked = root_.subdir ("locked");
  ASSERT_EQ (g_chmod (root_.path ().c_str (), 0755), 0);
  ASSERT_EQ (g_chmod (locked.c_str (), 0), 0);
  Ran r = run ({"list", "--dir", locked}, unprivileged.start ());
  g_chmod (locked.c_str (), 0755);
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_TRUE (contains (r.err, "warning: Cannot read tarvel directory " + locked)) << r.err;
  EXPECT_TRUE (contains (r.err, "Permission denied")) << r.err;
}

}  // namespace

namespace {

// A --dir (or --addon-dir) of each verb at a path the system refuses.
struct RefusedDirCase {
  const char *name;
  std::vector<std::string> args;  // the verb and its arguments, before the directory option
  const char *option;
};

class RefusedDirectory : public ToolTest, public ::testing::WithParamInterface<RefusedDirCase> {};

// Catches a directory the system refuses reported as "no such directory"
// (g_file_test () loses errno): below a regular file the system says "Not
// a directory", and the tool says so.
TEST_P (RefusedDirectory, SaysWhatTheSystemSaid) {
  std::string below_file = sys_ + "/media.conf/sub";
  std::vector<std::string> args = GetParam ().args;
  args.insert (args.end (), {GetParam ().option, below_file});
  Ran r = run (args);
  EXPECT_EQ (r.status, 2) << r.err;
  EXPECT_TRUE (contains (r.err, below_file + ": Not a directory")) << r.err;
  EXPECT_FALSE (contains (r.err, "no such directory")) << r.err;
}

INSTANTIATE_TEST_SUITE_P (Verbs, RefusedDirectory,
                          ::testing::Values (RefusedDirCase{"list", {"list"}, "--dir"},
                                             RefusedDirCase{"show", {"show", "org.example.Media"}, "--dir"},
                                             RefusedDirCase{"check", {"check"}, "--dir"},
                                             RefusedDirCase{"find_addon", {"find-addon", "org.example.Player"},
                                                            "--addon-dir"}),
                          [] (const auto &info) { return std::string (info.param.name); });

// Catches a directory below one that may not be entered reported as "no
// such directory", which sends its administrator looking for a typing
// error. As root the tool runs as "nobody".
TEST_F (ToolTest, DirectoryBehindAPermissionIsReportedAsSuch) {
  tool::Unprivileged unprivileged;
  if (!unprivileged.skip ().empty ())
    GTEST_SKIP () << unprivileged.skip ();
  std::string locked = root_.subdir ("locked");
  std::string inner = root_.subdir ("locked/inner");
  ASSERT_EQ (g_chmod (root_.path ().c_str (), 0755), 0);
  ASSERT_EQ (g_chmod (locked.c_str (), 0), 0);
  Ran list = run ({"list", "--dir", inner}, unprivileged.start ());
  Ran addon = run ({"find-addon", "org.example.Player", "--addon-dir", inner}, unprivileged.start ());
  g_chmod (locked.c_str (), 0755);
  for (const Ran &r : {list, addon}) {
    EXPECT_EQ (r.status, 2) << r.err;
    EXPECT_TRUE (contains (r.err, inner + ": Permission denied")) << r.err;
    EXPECT_FALSE (contains (r.err, "no such directory")) << r.err;
  }
}

// Catches watch saying that it waits for the creation of a directory the
// system refuses for another reason than its absence; a missing one it
// does wait for.
TEST_F (ToolTest, WatchSaysWhyADirectoryCannotBeRead) {
  std::string below_file = sys_ + "/media.conf/sub";
  std::string missing = root_.path () + "/not-yet";
  Child watch ({"watch", "--dir", below_file, "--dir", missing}, root_.path ());
  ASSERT_TRUE (watch.read_until ([&] { return has_ready (watch); })) << watch.err ();
  EXPECT_TRUE (contains (watch.err (), below_file + ": Not a directory;")) << watch.err ();
  EXPECT_FALSE (contains (watch.err (), below_file + ": Not a directory; it is watched for its creation"))
      << watch.err ();
  EXPECT_TRUE (contains (watch.err (), "not-yet: No such file or directory; it is watched for its creation"))
      << watch.err ();
}

}  // namespace
