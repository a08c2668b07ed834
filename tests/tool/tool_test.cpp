// SPDX-License-Identifier: LGPL-2.1-or-later
// The tarvel tool, run as a separate process on fixture directories:
// output, exit codes, `check` diagnostics and their agreement with the
// library, and `watch` against real file changes.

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

const char media[] = R"(<service name="org.example.Media" user="media">
  <objects>
    <object name="/org/example/Player">
      <interfaces>
        <interface name="org.example.Player" major="2" minor="1" emitspropertieschanged="TRUE"/>
        <interface name="org.example.Playlist" major="1"/>
      </interfaces>
    </object>
  </objects>
</service>
)";

const char storage_a[] = R"(<service name="org.example.Storage" user="storage">
  <objects><object name="/s"><interfaces>
    <interface name="org.example.Storage" major="3" minor="0"/>
  </interfaces></object></objects>
</service>
)";

const char storage_b[] = R"(<service name="org.example.Storage" user="root">
  <objects><object name="/s/snap"><interfaces>
    <interface name="org.example.Snapshots" major="1" minor="0"/>
  </interfaces></object></objects>
</service>
)";

const char plain[] = R"(<service name="org.example.Plain"><objects>
  <object name="/p" note="a &amp; &quot;b&quot;"><interfaces/></object>
</objects></service>
)";

const char broken[] = R"(<service name="org.example.Broken">
  <objects>
    <object name="/b"><interface name="x"/></object>
  </objects>
</service>
)";

// Two directories: "sys" with media, the first storage file and a broken
// file, "local" with the second storage file and plain.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp () override {
    sys_ = root_.subdir ("sys");
    local_ = root_.subdir ("local");
    test::write_file (sys_ + "/media.conf", media);
    test::write_file (sys_ + "/storage.conf", storage_a);
    test::write_file (sys_ + "/broken.conf", broken);
    test::write_file (local_ + "/storage.conf", storage_b);
    test::write_file (local_ + "/plain.conf", plain);
  }

  test::TempDir root_;
  std::string sys_;
  std::string local_;
};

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

// What `check` should say about one file: its diagnostics as
// "LINE:COLUMN: SEVERITY: " plus a fragment of the message.
struct Expected {
  int line;
  int column;
  const char *severity;
  const char *fragment;
};

// The verdict a case expects; `library` for inputs whose fate the XML
// component decides and may tighten: there only the agreement of the tool
// and a real registry is checked, and that a rejection comes with an error.
enum class Verdict { rejected, accepted, library };

struct CheckCase {
  const char *name;
  std::string content;
  std::vector<Expected> diagnostics;
  Verdict verdict;
};

void PrintTo (const CheckCase &c, std::ostream *os) {
  *os << c.name;
}

std::string nested (int depth) {
  std::string open, close;
  for (int i = 0; i < depth; i++) {
    open += "<n>";
    close += "</n>";
  }
  return open + close;
}

// An "interface" at depth 5 holding elements down to depth @total.
std::string deep (int total) {
  return "<service name=\"s\"><objects><object name=\"/o\"><interfaces><interface name=\"i\" major=\"1\" "
         "minor=\"0\">" +
         nested (total - 5) + "</interface></interfaces></object></objects></service>\n";
}

// @utf8 as UTF-16LE with a byte-order mark.
std::string utf16 (const char *utf8) {
  gsize written = 0;
  g_autofree char *converted = g_convert (utf8, -1, "UTF-16LE", "UTF-8", nullptr, &written, nullptr);
  return std::string ("\xFF\xFE", 2) + std::string (converted, written);
}

const char valid[] = R"(<service name="s" user="u">
  <objects>
    <object name="/o">
      <interfaces>
        <interface name="i" major="1" minor="0" emitspropertieschanged="false">
          <annotation name="ignored"/>
        </interface>
      </interfaces>
    </object>
  </objects>
</service>
)";

const CheckCase check_cases[] = {
    {"Valid", valid, {{6, 11, "warning", "\"annotation\" inside \"interface\" is ignored"}}, Verdict::accepted},
    {"EmptyServiceName", "<service name=\"\">\n  <objects/>\n</service>\n",
     {{1, 1, "warning", "the \"name\" of this service is empty"}}, Verdict::accepted},
    {"ByteOrderMark", "\xEF\xBB\xBF<service name=\"s\"><objects/></service>\n", {}, Verdict::accepted},
    {"RootNotService", "<services name=\"s\">\n  <objects/>\n</services>\n",
     {{1, 1, "error", "the root element is \"services\""}}, Verdict::rejected},
    {"ServiceWithoutName", "<!-- no name -->\n<service user=\"u\">\n  <objects/>\n</service>\n",
     {{2, 1, "error", "\"service\" has no \"name\""}}, Verdict::rejected},
    {"ServiceWithoutChildren", "<service name=\"s\">\n</service>\n",
     {{1, 1, "error", "at least one child, \"objects\""}}, Verdict::rejected},
    {"ChildOfServiceNotObjects", "<service name=\"s\">\n  <objects/>\n  <object name=\"/o\"/>\n</service>\n",
     {{3, 3, "error", "\"object\" cannot be a child of \"service\""}}, Verdict::rejected},
    {"ChildOfObjectsNotObject", "<service name=\"s\">\n  <objects>\n    <interfaces/>\n  </objects>\n</service>\n",
     {{3, 5, "error", "\"interfaces\" cannot be a child of \"objects\""}}, Verdict::rejected},
    {"ObjectWithoutChild", "<service name=\"s\">\n  <objects>\n    <object name=\"/o\"/>\n  </objects>\n</service>\n",
     {{3, 5, "error", "exactly one child, \"interfaces\"; it has none"}}, Verdict::rejected},
    {"ObjectWithTwoInterfaces",
     "<service name=\"s\">\n  <objects>\n    <object name=\"/o\">\n      <interfaces/>\n      <interfaces/>\n"
     "    </object>\n  </objects>\n</service>\n",
     {{5, 7, "error", "a second child, \"interfaces\""}}, Verdict::rejected},
    {"ObjectChildNotInterfaces",
     "<service name=\"s\">\n  <objects>\n    <object name=\"/o\">\n      <interface name=\"i\"/>\n"
     "    </object>\n  </objects>\n</service>\n",
     {{4, 7, "error", "exactly one child, \"interfaces\"; this child is \"interface\""}}, Verdict::rejected},
    {"InterfacesChildNotInterface",
     "<service name=\"s\">\n  <objects>\n    <object name=\"/o\">\n      <interfaces>\n"
     "        <method name=\"m\"/>\n      </interfaces>\n    </object>\n  </objects>\n</service>\n",
     {{5, 9, "error", "\"method\" cannot be a child of \"interfaces\""}}, Verdict::rejected},
    // The first file's valid objects do not save it.
    {"ErrorAfterValidObjects",
     "<service name=\"s\">\n  <objects>\n    <object name=\"/o\"><interfaces>"
     "<interface name=\"i\" major=\"1\" minor=\"0\"/></interfaces></object>\n  </objects>\n"
     "  <objects>\n    <oops/>\n  </objects>\n</service>\n",
     {{5, 3, "warning", "a second \"objects\" element"}, {6, 5, "error", "\"oops\" cannot be a child of \"objects\""}},
     Verdict::rejected},
    {"SeveralProblemsInOneFile",
     "<service>\n  <objects>\n    <object/>\n  </objects>\n  <extra/>\n</service>\n",
     {{1, 1, "error", "no \"name\""}, {3, 5, "warning", "\"object\" has no \"name\" attribute"}},
     Verdict::rejected},
    {"MismatchedEndTag", "<service name=\"s\">\n  <objects>\n</service>\n",
     {{3, 3, "error", "malformed XML: Start-end tags mismatch"}}, Verdict::rejected},
    {"EmptyFile", "", {{1, 1, "error", "malformed XML: the document holds no element"}}, Verdict::rejected},
    {"UnquotedAttribute", "<service name=\"s\"\n         user=u><objects/></service>\n",
     {{2, 15, "error", "malformed XML"}}, Verdict::rejected},
    {"TextAfterRoot", "<service name=\"s\"><objects/></service>\nleftover\n",
     {{2, 1, "error", "text outside the root element"}}, Verdict::rejected},
    {"TwoRootElements", "<service name=\"s\"><objects/></service>\n<service name=\"t\"><objects/></service>\n",
     {{2, 1, "error", "a second top-level element"}}, Verdict::rejected},
    {"NestedTo256", deep (256), {{1, 98, "warning", "\"n\" inside \"interface\" is ignored"}}, Verdict::accepted},
    {"NestedTo257", deep (257), {{1, 98 + 3 * 251, "error", "nested more than 256 deep"}}, Verdict::rejected},
    // Not well-formed: the library refuses them, and the check says where.
    {"BareAmpersand", "<service name=\"s\" user=\"R&D\"><objects/></service>\n",
     {{1, 26, "error", "malformed XML: \"&\" starts no character or entity reference"}}, Verdict::rejected},
    // What the library's reader takes although a strict XML parser would not.
    {"UndeclaredEntity",
     "<!DOCTYPE service [ <!ENTITY x \"y\"> ]>\n<service name=\"&x;\"><objects/></service>\n", {},
     Verdict::accepted},
    {"NotUtf8", "<service name=\"s\" user=\"caf\xE9\"><objects/></service>\n",
     {{1, 28, "warning", "not valid UTF-8 here; the library keeps such bytes"}}, Verdict::accepted},
    {"NotUtf8Many", "<service name=\"\xFF\" user=\"\xFE\xFD\"><objects/></service>\n",
     {{1, 16, "warning", "not valid UTF-8 here and at 2 more bytes after"}}, Verdict::accepted},
    // Declared latin-1 is converted by the loader: no bytes are kept raw.
    {"Latin1Declared",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<service name=\"caf\xE9\" usr=\"u\"><objects/></service>\n",
     {{2, 22, "warning", "attribute \"usr\" of \"service\" is not read by the library; did you mean \"user\"?"}},
     Verdict::accepted},
    {"Utf16", utf16 ("<service name=\"s\" x=\"\xC3\xA9\">\n<objects/></service>\n"),
     {{1, 19, "warning", "attribute \"x\" of \"service\" is not read"}}, Verdict::accepted},
    {"NulAfterRoot", std::string ("<service name=\"s\"><objects/></service>\n\0junk", 44),
     {{2, 1, "error", "malformed XML: a character that XML does not allow"}}, Verdict::rejected},
    {"NulInAttribute", std::string ("<service name=\"s\0x\"><objects/></service>\n", 42),
     {{1, 17, "error", "malformed XML: a character that XML does not allow"}}, Verdict::rejected},
    {"ReferenceToNul", "<service name=\"a&#0;b\"><objects/></service>\n",
     {{1, 17, "error", "a reference to a character that XML does not allow"}}, Verdict::rejected},
    {"ReferenceToSurrogate", "<service name=\"&#xD800;\"><objects/></service>\n",
     {{1, 16, "error", "a reference to a character that XML does not allow"}}, Verdict::rejected},
    {"LessThanInAttribute", "<service name=\"a<b\"><objects/></service>\n",
     {{1, 17, "error", "\"<\" inside an attribute value"}}, Verdict::rejected},
    {"ManyAttributes",
     [] {
       std::string t = "<service name=\"s\"";
       for (int i = 0; i < 100000; i++)
         t += " name" + std::to_string (i) + "=\"v\"";
       return t + "><objects/></service>\n";
     }(),
     {}, Verdict::library},
    {"AmpersandInComment", "<!-- R&D -->\n<service name=\"s\"><objects/></service>\n", {}, Verdict::accepted},
    // Accepted, with what the library reads otherwise than it looks.
    {"Warnings",
     "<service name=\"s\" owner=\"u\">\n"
     "  <objects>\n"
     "    <object name=\"/o\">\n"
     "      <interfaces>\n"
     "        <interface name=\"i\" major=\"1\" minor=\"0\" emitspropertieschanged=\"yes\"/>\n"
     "        <interface name=\"i\" major=\"2\"/>\n"
     "        <interface major=\"1\" minor=\"0\"/>\n"
     "      </interfaces>\n"
     "    </object>\n"
     "    <object name=\"/o\">\n"
     "      <interfaces/>\n"
     "    </object>\n"
     "  </objects>\n"
     "</service>\n",
     {{1, 19, "warning", "attribute \"owner\" of \"service\" is not read"},
      {5, 49, "warning", "\"emitspropertieschanged\" is \"yes\""},
      {6, 9, "warning", "interface \"i\" is declared twice in this object; the merged tree and the records keep "
                        "different ones (first at 5:9)"},
      {6, 9, "warning", "interface \"i\" has no \"minor\" attribute"},
      {7, 9, "warning", "\"interface\" has no \"name\" attribute"},
      {10, 5, "warning", "object \"/o\" is declared twice in this file; the library keeps both, and lookups find "
                         "only one (first at 3:5)"},
      {11, 7, "warning", "object \"/o\" has no interfaces"}},
     Verdict::accepted},
    {"DuplicateAttribute", "<service name=\"a\" name=\"b\"><objects/></service>\n",
     {{1, 19, "error", "an attribute given twice on one element"}}, Verdict::rejected},
    // What the library reads otherwise than a person most likely meant.
    {"Misspelt",
     "<service name=\"s\"><objects><object name=\"/o\"><interfaces>\n"
     "  <interface name=\"i\" major=\"1\" mnior=\"0\" Major=\"1\" emitspropertieschanged=\"true\"/>\n"
     "</interfaces></object></objects></service>\n",
     {{2, 3, "warning", "has no \"minor\" attribute"},
      {2, 33, "warning", "attribute \"mnior\" of \"interface\" is not read by the library; did you mean \"minor\"?"},
      {2, 43, "warning", "attribute \"Major\" of \"interface\" is not read by the library; did you mean \"major\"?"}},
     Verdict::accepted},
    {"SecondObjects",
     "<service name=\"s\">\n  <objects/>\n  <objects>\n    <object name=\"\"><interfaces><interface name=\"i\" "
     "major=\"1\" minor=\"0\"/></interfaces></object>\n  </objects>\n</service>\n",
     {{3, 3, "warning", "a second \"objects\" element: merging with the other files of the service uses only the first"},
      {4, 5, "warning", "the \"name\" of this object is empty"}},
     Verdict::accepted},
    {"NestedInsideInterface",
     "<service name=\"s\"><objects><object name=\"/o\"><interfaces>\n"
     "  <interface name=\"i\" major=\"1\" minor=\"0\">\n    <interface name=\"j\"/><doc/>\n  </interface>\n"
     "</interfaces></object></objects></service>\n",
     {{3, 5, "warning", "\"interface\" inside \"interface\" is ignored by the library"},
      {3, 26, "warning", "\"doc\" inside \"interface\" is ignored"}},
     Verdict::accepted},
};

class CheckTable : public ::testing::TestWithParam<CheckCase> {
 protected:
  test::TempDir dir_;
  test::LogCapture logs_;
};

// Catches wrong rules, wrong positions, and a verdict that differs from
// the library's: the same file is also loaded by a registry.
TEST_P (CheckTable, DiagnosesLikeTheLibraryDecides) {
  const CheckCase &c = GetParam ();
  std::string file = dir_.write ("case.conf", c.content);
  Ran r = run ({"check", "case.conf"}, dir_.path ());

  const char *paths[] = {dir_.path ().c_str (), nullptr};
  TarvelHandle *tarvel = tarvel_new_for_paths (paths);
  GList *items = nullptr;
  ASSERT_TRUE (tarvel_services_list_get (tarvel, &items, nullptr));
  bool library_accepts = items != nullptr;
  g_list_free_full (items, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  tarvel_free (tarvel, nullptr);
  if (c.verdict != Verdict::library) {
    EXPECT_EQ (library_accepts, c.verdict == Verdict::accepted) << "the library changed its mind";
  }
  EXPECT_EQ (r.status, library_accepts ? 0 : 1) << r.out << r.err;
  // The verdict, alone on stdout.
  if (library_accepts)
    EXPECT_EQ (r.out.substr (0, 29), "case.conf: accepted, service ") << r.out;
  else
    EXPECT_EQ (r.out, "case.conf: rejected\n");

  // Diagnostics on stderr, then the summary.
  std::vector<std::string> got;
  for (const std::string &line : lines (r.err))
    if (!g_str_has_prefix (line.c_str (), "tarvel check: "))
      got.push_back (line);
  if (c.verdict == Verdict::library) {
    bool has_error = std::any_of (got.begin (), got.end (), [] (auto &l) { return contains (l, ": error: "); });
    EXPECT_EQ (has_error, !library_accepts) << r.err;
    return;
  }
  ASSERT_EQ (got.size (), c.diagnostics.size ()) << r.err;
  for (std::size_t i = 0; i < got.size (); i++) {
    const Expected &e = c.diagnostics[i];
    std::string prefix =
        "case.conf:" + std::to_string (e.line) + ":" + std::to_string (e.column) + ": " + e.severity + ": ";
    EXPECT_EQ (got[i].substr (0, prefix.size ()), prefix) << got[i];
    EXPECT_TRUE (contains (got[i], e.fragment)) << got[i];
  }
}

INSTANTIATE_TEST_SUITE_P (Files, CheckTable, ::testing::ValuesIn (check_cases),
                          [] (const ::testing::TestParamInfo<CheckCase> &info) {
                            return std::string (info.param.name);
                          });

// Catches exit codes of several files that do not combine (any rejected
// file gives 1, an unreadable one 2), and names the registry would skip.
TEST_F (ToolTest, CheckCombinesFilesAndWarnsAboutNames) {
  Ran ok = run ({"check", "sys/media.conf", "local/plain.conf"}, root_.path ());
  EXPECT_EQ (ok.status, 0) << ok.out;

  Ran one_bad = run ({"check", "sys/media.conf", "sys/broken.conf"}, root_.path ());
  EXPECT_EQ (one_bad.status, 1);
  // Diagnostics and the summary on stderr, as compilers do; verdicts on stdout.
  EXPECT_TRUE (contains (one_bad.err, "sys/broken.conf:3:23: error: ")) << one_bad.err;
  EXPECT_TRUE (contains (one_bad.err, "tarvel check: 1 of 2 files would be rejected")) << one_bad.err;
  EXPECT_EQ (one_bad.out, "sys/media.conf: accepted, service org.example.Media\nsys/broken.conf: rejected\n");

  Ran missing = run ({"check", "sys/broken.conf", "sys/absent.conf"}, root_.path ());
  EXPECT_EQ (missing.status, 2);
  EXPECT_TRUE (contains (missing.err, "sys/absent.conf: error: cannot read")) << missing.err;

  Ran directory = run ({"check", "sys"}, root_.path ());
  EXPECT_EQ (directory.status, 2);

  test::write_file (root_.file ("media.xml"), media);
  Ran name = run ({"check", "media.xml"}, root_.path ());
  EXPECT_EQ (name.status, 0);
  EXPECT_TRUE (contains (name.err, "media.xml: warning: the name does not end in \".conf\"")) << name.err;
}

// Catches notifications that are not printed as they happen, a missing
// ready marker, and a --count that does not end the watcher.
TEST_F (ToolTest, WatchPrintsEachNotificationUntilCount) {
  Child watch ({"watch", "--dir", "sys", "--dir", "local", "--count", "4"}, root_.path ());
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
  Child watch ({"watch", "--dir", "local", "--count", "2"}, root_.path ());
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
         "\" user=\"\xFF\"><objects><object name=\"/o&#9;p\"><interfaces>"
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
  EXPECT_TRUE (contains (list.out, "  user: \\xff\n")) << list.out;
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
  test::write_file (dir + "/\xFE.conf", "<service name=\"s\xFF\" user=\"a\nb\"><objects/></service>\n");
  for (const std::vector<std::string> &args :
       {std::vector<std::string> {"list", "--json", "--dir", dir}, {"show", "s\xFF", "--json", "--dir", dir}}) {
    Ran r = run (args);
    EXPECT_EQ (r.status, 0) << r.err;
    ASSERT_TRUE (g_utf8_validate (r.out.data (), static_cast<gssize> (r.out.size ()), nullptr)) << r.out;
    JsonNode *root = parse_json (r.out);
    ASSERT_NE (root, nullptr);
    JsonObject *service = json_node_get_object (root);
    if (json_object_has_member (service, "services"))
      service = json_array_get_object_element (json_object_get_array_member (service, "services"), 0);
    // Bytes that are not UTF-8 come as an array of the bytes.
    JsonArray *name = json_object_get_array_member (service, "name");
    ASSERT_NE (name, nullptr);
    ASSERT_EQ (json_array_get_length (name), 2u);
    EXPECT_EQ (json_array_get_int_element (name, 0), 's');
    EXPECT_EQ (json_array_get_int_element (name, 1), 0xFF);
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
  Child watch ({"watch", "--dir", "sys", "--dir", "local", "--json", "--count", "2"}, root_.path ());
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

// Catches a set judgement that does not say which file's declaration
// wins, or does not warn of the one shadowed, naming both files.
TEST_F (ToolTest, CheckDirJudgesTheSetAsTheRegistry) {
  test::write_file (local_ + "/storage.conf", R"(<service name="org.example.Storage" user="root">
  <objects><object name="/s"><interfaces>
    <interface name="org.example.Storage" major="4" minor="0"/>
  </interfaces></object></objects>
</service>
)");
  Ran r = run ({"check", "--dir", "sys", "--dir", "local"}, root_.path ());
  EXPECT_EQ (r.status, 1) << r.err;  // sys/broken.conf
  EXPECT_TRUE (contains (r.out, "service org.example.Storage: 2 files, read in this order: sys/storage.conf "
                                "local/storage.conf\n  interface \"org.example.Storage\" of object \"/s\": from "
                                "sys/storage.conf\n"))
      << r.out;
  EXPECT_TRUE (contains (r.err, "local/storage.conf:3:5: warning: interface \"org.example.Storage\" of object "
                                "\"/s\" is shadowed by the declaration in sys/storage.conf"))
      << r.err;
  EXPECT_TRUE (contains (r.err, "local/storage.conf:1:1: warning: the \"user\" of this file is ignored")) << r.err;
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

// Catches a checker that is quadratic in the warnings of a line or in the
// size of a file: a 16 MiB file with a warning on every element, and
// 100,000 warnings on one line. Linear, each takes about a second; a
// quadratic one takes hours.
TEST_F (ToolTest, CheckIsLinearOnLargeFiles) {
  std::string big = "<service name=\"big\"><objects><object name=\"/o\"><interfaces>\n";
  const std::string element = "<interface name=\"i\" major=\"1\" mnior=\"0\"/>\n";
  while (big.size () + element.size () + 64 < 16 * 1024 * 1024)
    big += element;
  big += "</interfaces></object></objects></service>\n";
  std::string one_line = "<service name=\"s\" user=\"u\"><objects><object name=\"/o\"><interfaces>";
  for (int i = 0; i < 100000; i++)
    one_line += "<interface name=\"i" + std::to_string (i) + "\" major=\"1\" mnior=\"0\"/>";
  one_line += "</interfaces></object></objects></service>\n";

  for (const std::string *content : {&big, &one_line}) {
    std::string file = root_.file ("large.conf");
    test::write_file (file, *content);
    auto start = std::chrono::steady_clock::now ();
    Ran r = run ({"check", file});
    auto took = std::chrono::steady_clock::now () - start;
    EXPECT_EQ (r.status, 0);
    EXPECT_LT (took, 60s);
    // Two warnings per interface: "mnior", and no "minor".
    EXPECT_TRUE (contains (r.err, " warnings\n")) << r.err.substr (r.err.size () - 200);
    EXPECT_TRUE (contains (r.out, ": accepted, service ")) << r.out;
  }
}

}  // namespace

namespace {

std::string member_string (JsonObject *o, const char *name) {
  const char *s = json_object_get_string_member (o, name);
  return s ? s : "(null)";
}

// A path of the JSON report, which holds full ones, as the text shows it.
std::string member_path (JsonObject *o, const char *name, const std::string &cwd) {
  std::string path = member_string (o, name);
  EXPECT_EQ (path.rfind (cwd + "/", 0), 0u) << path;
  return path.substr (std::min (path.size (), cwd.size () + 1));
}

// Catches a JSON report that loses or reshapes what the text says: every
// diagnostic of the text run, with its file, line, column, severity and
// message, each verdict, and the declaration a split service shadows.
TEST_F (ToolTest, CheckJsonHoldsWhatTheTextSays) {
  test::write_file (local_ + "/storage.conf", R"(<service name="org.example.Storage" user="root">
  <objects><object name="/s"><interfaces>
    <interface name="org.example.Storage" major="4" minor="0"/>
  </interfaces></object></objects>
</service>
)");
  test::write_file (root_.file ("media.xml"), media);
  const std::vector<std::string> args = {"check", "media.xml", "--dir", "sys", "--dir", "local"};
  Ran text = run (args, root_.path ());
  std::vector<std::string> args_json = args;
  args_json.push_back ("--json");
  Ran json = run (args_json, root_.path ());
  EXPECT_EQ (json.status, text.status);
  EXPECT_EQ (json.status, 1);
  EXPECT_TRUE (json.err.empty ()) << json.err;
  JsonNode *root = parse_json (json.out);
  ASSERT_NE (root, nullptr);
  JsonObject *o = json_node_get_object (root);

  // The text's diagnostics, as "FILE:LINE:COLUMN: SEVERITY: MESSAGE".
  std::vector<std::string> said;
  for (const std::string &line : lines (text.err))
    if (!g_str_has_prefix (line.c_str (), "tarvel check: "))
      said.push_back (line);
  std::vector<std::string> held;
  JsonArray *diagnostics = json_object_get_array_member (o, "diagnostics");
  ASSERT_NE (diagnostics, nullptr);
  for (guint i = 0; i < json_array_get_length (diagnostics); i++) {
    JsonObject *d = json_array_get_object_element (diagnostics, i);
    std::string where = member_path (d, "file", root_.path ());
    if (!json_object_get_null_member (d, "line"))
      where += ":" + std::to_string (json_object_get_int_member (d, "line")) + ":" +
               std::to_string (json_object_get_int_member (d, "column"));
    else
      EXPECT_TRUE (json_object_get_null_member (d, "column"));
    held.push_back (where + ": " + member_string (d, "severity") + ": " + member_string (d, "message"));
  }
  EXPECT_EQ (held, said);
  EXPECT_TRUE (std::any_of (held.begin (), held.end (), [] (auto &l) { return contains (l, "media.xml: warning: "); }));

  JsonArray *files = json_object_get_array_member (o, "files");
  ASSERT_NE (files, nullptr);
  std::vector<std::string> verdicts;
  for (guint i = 0; i < json_array_get_length (files); i++) {
    JsonObject *f = json_array_get_object_element (files, i);
    verdicts.push_back (member_path (f, "file", root_.path ()) + " " + member_string (f, "verdict") + " " +
                        member_string (f, "service"));
  }
  EXPECT_EQ (verdicts, (std::vector<std::string> {"media.xml accepted org.example.Media",
                                                  "sys/broken.conf rejected (null)",
                                                  "sys/media.conf accepted org.example.Media",
                                                  "sys/storage.conf accepted org.example.Storage",
                                                  "local/plain.conf accepted org.example.Plain",
                                                  "local/storage.conf accepted org.example.Storage"}));

  JsonArray *services = json_object_get_array_member (o, "services");
  ASSERT_NE (services, nullptr);
  ASSERT_EQ (json_array_get_length (services), 1u);
  JsonObject *storage = json_array_get_object_element (services, 0);
  EXPECT_EQ (member_string (storage, "name"), "org.example.Storage");
  EXPECT_EQ (json_array_get_length (json_object_get_array_member (storage, "files")), 2u);
  JsonArray *shadowed = json_object_get_array_member (storage, "shadowed");
  ASSERT_EQ (json_array_get_length (shadowed), 1u);
  JsonObject *s = json_array_get_object_element (shadowed, 0);
  EXPECT_EQ (member_path (s, "file", root_.path ()), "local/storage.conf");
  EXPECT_EQ (member_string (s, "object"), "/s");
  EXPECT_EQ (member_string (s, "interface"), "org.example.Storage");
  EXPECT_EQ (member_path (s, "winner", root_.path ()), "sys/storage.conf");
  json_node_unref (root);
}

}  // namespace
