// SPDX-License-Identifier: LGPL-2.1-or-later
// `tarvel check`: its diagnostics and verdicts against what the library
// itself decides, the set of files as the registry reads it, its cost on
// large files, and its JSON report.

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <tarvel.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "test-support.h"
#include "tool-fixture.h"
#include "tool-support.h"

namespace {

using namespace std::chrono_literals;

using tool::contains;
using tool::lines;
using tool::parse_json;
using tool::Ran;
using tool::run;
using tool::ToolTest;
using namespace tool::fixture;

// What `check` should say about one file: its diagnostics as
// "LINE:COLUMN: SEVERITY: " plus a fragment of the message.
struct Expected {
  // Both positions count from 1. Columns are in characters, not in the bytes of the file: in the
  // Utf16 case "x" is expected at column 19, although two bytes stand for each character before
  // it.
  int line;
  int column;
  const char *severity;
  // Searched for anywhere in the reported line, so it can be a part of the message that tells one
  // rule from another. The severity, in contrast, is compared in full.
  const char *fragment;
};

// The verdict a case expects; `library` for inputs whose fate the XML
// component decides and may tighten: there only the agreement of the tool
// and a real registry is checked, and that a rejection comes with an error.
enum class Verdict { rejected, accepted, library };

// One row of the table. The name also becomes the name of the generated test, so it must be unique
// and made of letters, digits and underscores.
struct CheckCase {
  const char *name;
  // A std::string because some rows hold NUL bytes. Such a row must pass its length, since
  // construction from a bare literal stops at the first NUL: NulAfterRoot has 39 bytes up to the
  // newline and 5 after it, hence 44.
  std::string content;
  // In the order the tool prints them, and complete: the test compares index by index and first
  // requires equal counts. A row with Verdict::library leaves the list empty, and it is not looked
  // at.
  std::vector<Expected> diagnostics;
  Verdict verdict;
};

// Lets a failure message show the name of the case; without it GoogleTest falls back to dumping
// the bytes of the struct. It is found through argument-dependent lookup, so it has to stay in the
// namespace of CheckCase.
void PrintTo (const CheckCase &c, std::ostream *os) {
  *os << c.name;
}

// Start and end tags grow in two separate strings and are joined at the end, which puts the
// elements inside one another instead of side by side: 2 gives "<n><n></n></n>", and 0 gives
// nothing.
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
  // service, objects, object, interfaces and interface are depths 1 to 5, so 256 asks nested() for
  // 251 more. The text before the first "<n>" is 97 characters long, which puts that element at
  // column 98. With 257 the element that is one too deep is the 252nd, at 98 + 3 * 251 = 851. A
  // change to this prefix moves the columns of both NestedTo cases.
  return "<service name=\"s\"><objects><object name=\"/o\"><interfaces><interface name=\"i\" major=\"1\" "
         "minor=\"0\">" +
         nested (total - 5) + "</interface></interfaces></object></objects></service>\n";
}

// @utf8 as UTF-16LE with a byte-order mark.
std::string utf16 (const char *utf8) {
  // The length has to come from the conversion: in UTF-16 an ASCII character has a zero byte, so
  // the result cannot be measured as a C string.
  gsize written = 0;
  g_autofree char *converted = g_convert (utf8, -1, "UTF-16LE", "UTF-8", nullptr, &written, nullptr);
  // The mark is put in front by hand because a conversion to a UTF-16 variant that names its byte
  // order writes none.
  return std::string ("\xFF\xFE", 2) + std::string (converted, written);
}

// Nine values of about a megabyte each (1,044,440 bytes of expansion),
// from references to "e4" on lines 3 to 11: the ninth, on line 11, takes
// the expansion past its bound.
std::string expansion_bound () {
  std::string t = "<!DOCTYPE service [<!ENTITY e0 \"" + std::string (100, 'x') + "\">";
  for (int i = 1; i <= 4; i++) {
    t += "<!ENTITY e" + std::to_string (i) + " \"";
    for (int k = 0; k < 10; k++)
      t += "&e" + std::to_string (i - 1) + ";";
    t += "\">";
  }
  t += "]>\n<service name=\"s\"><objects>\n";
  for (int i = 0; i < 9; i++)
    t += "<object name=\"&e4;\"><interfaces/></object>\n";
  return t + "</objects></service>\n";
}

// Line breaks and indentation are part of the test: "annotation" is expected at 6:11, after ten
// spaces on the sixth line, so reformatting this text breaks the Valid case.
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
    // The reference that crosses the expansion bound, in document order,
    // is the one named.
    {"ExpansionBoundCrossedInDocumentOrder", expansion_bound (),
     {{11, 15, "error", "expand to more than 8 MiB"}}, Verdict::rejected},
    {"UndeclaredEntity",
     "<!DOCTYPE service [ <!ENTITY x \"y\"> ]>\n<service name=\"&x;\"><objects/></service>\n", {},
     Verdict::accepted},
    // Bytes that are not UTF-8 are refused at the first; text that reads
    // as Latin-1 gets the declaration that would make it valid.
    {"NotUtf8", "<service name=\"s\" user=\"caf\xE9\"><objects/></service>\n",
     {{1, 28, "error", "malformed XML: bytes that are not valid UTF-8; if the file is ISO-8859-1, declare it: "
                       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"}},
     Verdict::rejected},
    {"NotUtf8Many", "<service name=\"\xFF\" user=\"\x81\xFD\"><objects/></service>\n",
     {{1, 16, "error", "malformed XML: bytes that are not valid UTF-8; the library"}}, Verdict::rejected},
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

// GoogleTest builds a new fixture for every row, so a row starts with its own directory. The test
// depends on this: it takes whatever the registry lists to come from the single file it wrote.
class CheckTable : public ::testing::TestWithParam<CheckCase> {
 protected:
  test::TempDir dir_;
  test::LogCapture logs_;
};

// Catches wrong rules, wrong positions, and a verdict that differs from
// the library's: the same file is also loaded by a registry.
TEST_P (CheckTable, DiagnosesLikeTheLibraryDecides) {
  const CheckCase &c = GetParam ();
  // The ".conf" ending is needed on both sides: the registry passes over other names, and the tool
  // would add a warning about the name that no row expects.
  std::string file = dir_.write ("case.conf", c.content);
  // The file is given relative to the directory that the tool runs in, so the output starts with
  // "case.conf" and the expected text does not depend on the temporary path.
  Ran r = run ({"check", "case.conf"}, dir_.path ());

  // The array carries no count; the null pointer ends it.
  const char *paths[] = {dir_.path ().c_str (), nullptr};
  TarvelHandle *tarvel = tarvel_new_for_paths (paths);
  GList *items = nullptr;
  // A rejected file does not make this call fail. It succeeds with an empty list, so a FALSE here
  // is a fault of another kind and ends the test.
  ASSERT_TRUE (tarvel_services_list_get (tarvel, &items, nullptr));
  // The directory holds one file, so a listed item means that the file was accepted and an empty
  // list that it was refused.
  bool library_accepts = items != nullptr;
  // The list comes with a reference to each item, so both the references and the list cells are
  // released here. An empty list is a null pointer, which this call accepts.
  g_list_free_full (items, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  tarvel_free (tarvel, nullptr);
  // This compares the library with the table. If it fails, the row is out of date or the library
  // has changed, whatever the tool printed.
  if (c.verdict != Verdict::library) {
    EXPECT_EQ (library_accepts, c.verdict == Verdict::accepted) << "the library changed its mind";
  }
  // The status is held against what the registry just did and not against the row, so the cases
  // that leave the verdict to the library are covered too.
  EXPECT_EQ (r.status, library_accepts ? 0 : 1) << r.out << r.err;
  // The verdict, alone on stdout.
  if (library_accepts)
    EXPECT_EQ (r.out.substr (0, 29), "case.conf: accepted, service ") << r.out;
  else
    EXPECT_EQ (r.out, "case.conf: rejected\n");

  // Diagnostics on stderr, then the summary.
  std::vector<std::string> got;
  // Whatever is not a summary line counts as a diagnostic, so a stray message on stderr makes the
  // count below wrong and is noticed.
  for (const std::string &line : lines (r.err))
    if (!g_str_has_prefix (line.c_str (), "tarvel check: "))
      got.push_back (line);
  // Without a fixed verdict there is no list to compare with. What must still hold is that an
  // error is printed exactly when the registry refused the file; warnings are allowed either way.
  if (c.verdict == Verdict::library) {
    // The colons on both sides pick out the severity field, so a warning whose message merely
    // mentions an error does not match.
    bool has_error = std::any_of (got.begin (), got.end (), [] (auto &l) { return contains (l, ": error: "); });
    EXPECT_EQ (has_error, !library_accepts) << r.err;
    return;
  }
  // Has to stop the test on a mismatch, because the loop uses one index for both lists. Equal
  // counts also catch surplus reports: SeveralProblemsInOneFile expects one error and one warning,
  // although "extra" and the childless "object" break rules that other rows test.
  ASSERT_EQ (got.size (), c.diagnostics.size ()) << r.err;
  for (std::size_t i = 0; i < got.size (); i++) {
    const Expected &e = c.diagnostics[i];
    // For {1, 19, "warning", ...} this is "case.conf:1:19: warning: ". The colon after the column
    // matters: without it an expected column 1 would also match a reported 19.
    std::string prefix =
        "case.conf:" + std::to_string (e.line) + ":" + std::to_string (e.column) + ": " + e.severity + ": ";
    EXPECT_EQ (got[i].substr (0, prefix.size ()), prefix) << got[i];
    EXPECT_TRUE (contains (got[i], e.fragment)) << got[i];
  }
}

INSTANTIATE_TEST_SUITE_P (Files, CheckTable, ::testing::ValuesIn (check_cases),
                          [] (const ::testing::TestParamInfo<CheckCase> &info) {
                            // Makes names such as
                            // Files/CheckTable.DiagnosesLikeTheLibraryDecides/EmptyFile, by which
                            // a single row can be picked with a filter. The default would be the
                            // index, which shifts when a row is inserted.
                            return std::string (info.param.name);
                          });

// Catches exit codes of several files that do not combine (any rejected
// file gives 1, an unreadable one 2), and names the registry would skip.
TEST_F (ToolTest, CheckCombinesFilesAndWarnsAboutNames) {
  // The baseline: two accepted files from different directories give 0, so the other statuses
  // below come from the file that is added or swapped in.
  Ran ok = run ({"check", "sys/media.conf", "local/plain.conf"}, root_.path ());
  EXPECT_EQ (ok.status, 0) << ok.out;

  Ran one_bad = run ({"check", "sys/media.conf", "sys/broken.conf"}, root_.path ());
  EXPECT_EQ (one_bad.status, 1);
  // Diagnostics and the summary on stderr, as compilers do; verdicts on stdout.
  EXPECT_TRUE (contains (one_bad.err, "sys/broken.conf:3:23: error: ")) << one_bad.err;
  EXPECT_TRUE (contains (one_bad.err, "tarvel check: 1 of 2 files would be rejected")) << one_bad.err;
  // Compared as a whole: one verdict per file, in the order of the arguments, and nothing else on
  // stdout. The accepted file keeps its verdict although its neighbour is refused.
  EXPECT_EQ (one_bad.out, "sys/media.conf: accepted, service org.example.Media\nsys/broken.conf: rejected\n");

  // The rejected file comes first, so the 1 it calls for must give way to the 2 of the unreadable
  // one. A tool that kept the first failure would return 1 here.
  Ran missing = run ({"check", "sys/broken.conf", "sys/absent.conf"}, root_.path ());
  EXPECT_EQ (missing.status, 2);
  // No line and column stand between the path and the severity, since nothing was read that a
  // position could refer to.
  EXPECT_TRUE (contains (missing.err, "sys/absent.conf: error: cannot read")) << missing.err;

  // Named without --dir, a directory is treated as a file that cannot be read and not as a set of
  // files.
  Ran directory = run ({"check", "sys"}, root_.path ());
  EXPECT_EQ (directory.status, 2);

  // The content is a valid service, so whatever is reported concerns the name alone. The status
  // stays 0 because this is a warning.
  test::write_file (root_.file ("media.xml"), media);
  Ran name = run ({"check", "media.xml"}, root_.path ());
  EXPECT_EQ (name.status, 0);
  EXPECT_TRUE (contains (name.err, "media.xml: warning: the name does not end in \".conf\"")) << name.err;
}

// Catches a set judgement that does not say which file's declaration
// wins, or does not warn of the one shadowed, naming both files.
TEST_F (ToolTest, CheckDirJudgesTheSetAsTheRegistry) {
  // Gives the service a second file beside sys/storage.conf, so that two directories declare the
  // same interface of the same object.
  test::write_file (local_ + "/storage.conf", storage_shadowing);
  // The order of the --dir options is the order of reading, and the first declaration read wins.
  // With the two swapped, the file under local would win and the expectations below would have to
  // be reversed.
  Ran r = run ({"check", "--dir", "sys", "--dir", "local"}, root_.path ());
  EXPECT_EQ (r.status, 1) << r.err;  // sys/broken.conf
  // One string across the line break, so the winner must be listed directly under the service it
  // belongs to.
  EXPECT_TRUE (contains (r.out, "service org.example.Storage: 2 files, read in this order: sys/storage.conf "
                                "local/storage.conf\n  interface \"org.example.Storage\" of object \"/s\": from "
                                "sys/storage.conf\n"))
      << r.out;
  // The warning is placed at the losing declaration, where the author of that file would look, and
  // the winner is named in the message.
  EXPECT_TRUE (contains (r.err, "local/storage.conf:3:5: warning: interface \"org.example.Storage\" of object "
                                "\"/s\" is shadowed by the declaration in sys/storage.conf"))
      << r.err;
  // The same precedence holds for the service's "user", which is reported at the root element of
  // the later file.
  EXPECT_TRUE (contains (r.err, "local/storage.conf:1:1: warning: the \"user\" of this file is ignored")) << r.err;
}

// The first file of a service gives no user and a later one does: the
// service has none. Catches a warning that says the user comes from a
// file that gives none.
TEST_F (ToolTest, CheckSaysTheFirstFileGivesNoUser) {
  ASSERT_EQ (g_mkdir_with_parents (root_.file ("first").c_str (), 0755), 0);
  ASSERT_EQ (g_mkdir_with_parents (root_.file ("later").c_str (), 0755), 0);
  test::write_file (root_.file ("first/s.conf"),
                    "<service name=\"s\"><objects><object name=\"/a\"><interfaces>"
                    "<interface name=\"i\" major=\"1\" minor=\"0\"/></interfaces></object></objects></service>\n");
  test::write_file (root_.file ("later/s.conf"), "<service name=\"s\" user=\"root\"><objects/></service>\n");
  Ran r = run ({"check", "--dir", "first", "--dir", "later"}, root_.path ());
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_TRUE (contains (r.err, "later/s.conf:1:1: warning: the \"user\" of this file is ignored: the service has "
                                "no user, as first/s.conf, read first, gives none"))
      << r.err;
  EXPECT_FALSE (contains (r.err, "comes from")) << r.err;
}

// Catches a checker that is quadratic in the warnings of a line or in the
// size of a file: a 16 MiB file with a warning on every element, and
// 100,000 warnings on one line. Linear, each takes about a second; a
// quadratic one takes hours.
TEST_F (ToolTest, CheckIsLinearOnLargeFiles) {
  std::string big = "<service name=\"big\"><objects><object name=\"/o\"><interfaces>\n";
  // 42 bytes with the newline, so the 16 MiB file holds roughly 400,000 of them. They all repeat
  // the name "i" within one object, which puts the search for an earlier declaration under load as
  // well.
  const std::string element = "<interface name=\"i\" major=\"1\" mnior=\"0\"/>\n";
  // The 64 bytes leave room for the closing tags added after the loop, which take 43, so the
  // finished file stays below 16 MiB.
  while (big.size () + element.size () + 64 < 16 * 1024 * 1024)
    big += element;
  big += "</interfaces></object></objects></service>\n";
  std::string one_line = "<service name=\"s\" user=\"u\"><objects><object name=\"/o\"><interfaces>";
  // Here the names differ and there is no line break, so the columns run into the millions. A
  // checker that counted from the start of the line for each warning would slow down with every
  // element.
  for (int i = 0; i < 100000; i++)
    one_line += "<interface name=\"i" + std::to_string (i) + "\" major=\"1\" mnior=\"0\"/>";
  one_line += "</interfaces></object></objects></service>\n";

  for (const std::string *content : {&big, &one_line}) {
    // Both rounds use the same path, the second text replacing the first. The path is a full one,
    // so no working directory is passed to the tool.
    std::string file = root_.file ("large.conf");
    test::write_file (file, *content);
    // Taken after the file is written, so the time covers the run of the tool and not the
    // preparation. The steady clock is not moved by changes to the system time.
    auto start = std::chrono::steady_clock::now ();
    Ran r = run ({"check", file});
    auto took = std::chrono::steady_clock::now () - start;
    // Warnings do not change the status, however many there are.
    EXPECT_EQ (r.status, 0);
    // Far above the second or so that a linear run takes, which leaves room for a slow machine,
    // and far below what a quadratic one needs.
    EXPECT_LT (took, 60s);
    // Two warnings per interface: "mnior", and no "minor".
    EXPECT_TRUE (contains (r.err, " warnings\n")) << r.err.substr (r.err.size () - 200);
    EXPECT_TRUE (contains (r.out, ": accepted, service ")) << r.out;
  }
}

std::string member_string (JsonObject *o, const char *name) {
  const char *s = json_object_get_string_member (o, name);
  return s ? s : "(null)";
}

// A path of the JSON report, which holds full ones, as the text shows it.
std::string member_path (JsonObject *o, const char *name, const std::string &cwd) {
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  // EXPECT is used because ASSERT returns without a value, which a function returning a string
  // does not allow.
  std::string path = member_string (o, name);
  EXPECT_EQ (path.rfind (cwd + "/", 0), 0u) << path;
  // Drops the directory and its slash: with "/t/x" as @cwd, "/t/x/sys/a.conf" becomes
  // "sys/a.conf". The minimum keeps a path shorter than that from making substr() throw, so the
  // mismatch is reported and the test goes on.
  return path.substr (std::min (path.size (), cwd.size () + 1));
}

// Catches a JSON report that loses or reshapes what the text says: every
// diagnostic of the text run, with its file, line, column, severity and
// message, each verdict, and the declaration a split service shadows.
TEST_F (ToolTest, CheckJsonHoldsWhatTheTextSays) {
  test::write_file (local_ + "/storage.conf", storage_shadowing);
  test::write_file (root_.file ("media.xml"), media);
  // Combines a file named by itself with two directories, so that one report holds a warning about
  // a name, a rejected file and a shadowed declaration.
  const std::vector<std::string> args = {"check", "media.xml", "--dir", "sys", "--dir", "local"};
  Ran text = run (args, root_.path ());
  std::vector<std::string> args_json = args;
  args_json.push_back ("--json");
  // The same arguments in the same directory, differing in --json alone, so any difference in
  // content is due to the form of the report.
  Ran json = run (args_json, root_.path ());
  EXPECT_EQ (json.status, text.status);
  // Fixes the value too: two runs that both failed with 2 would agree with each other and prove
  // nothing.
  EXPECT_EQ (json.status, 1);
  // With --json the diagnostics move into the report on stdout; neither they nor the summary are
  // repeated on stderr.
  EXPECT_TRUE (json.err.empty ()) << json.err;
  // This node is released at the end of the test. The objects, arrays and strings taken from it
  // below belong to it and are valid until then.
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
    // A diagnostic about a file as a whole has a null line and then must have a null column too.
    // The text form leaves both out, so the rebuilt line goes straight from the path to the
    // severity.
    if (!json_object_get_null_member (d, "line"))
      where += ":" + std::to_string (json_object_get_int_member (d, "line")) + ":" +
               std::to_string (json_object_get_int_member (d, "column"));
    else
      EXPECT_TRUE (json_object_get_null_member (d, "column"));
    held.push_back (where + ": " + member_string (d, "severity") + ": " + member_string (d, "message"));
  }
  // Compares whole lists, so a diagnostic that is lost, added, altered or out of order fails.
  EXPECT_EQ (held, said);
  // Makes sure that the branch without a position was really taken; otherwise the comparison above
  // could pass without having tested it.
  EXPECT_TRUE (std::any_of (held.begin (), held.end (), [] (auto &l) { return contains (l, "media.xml: warning: "); }));

  JsonArray *files = json_object_get_array_member (o, "files");
  ASSERT_NE (files, nullptr);
  std::vector<std::string> verdicts;
  for (guint i = 0; i < json_array_get_length (files); i++) {
    JsonObject *f = json_array_get_object_element (files, i);
    verdicts.push_back (member_path (f, "file", root_.path ()) + " " + member_string (f, "verdict") + " " +
                        member_string (f, "service"));
  }
  // The file named by itself comes first, then the directories in the order given, each sorted by
  // file name. A rejected file has a null service, shown as "(null)".
  EXPECT_EQ (verdicts, (std::vector<std::string> {"media.xml accepted org.example.Media",
                                                  "sys/broken.conf rejected (null)",
                                                  "sys/media.conf accepted org.example.Media",
                                                  "sys/storage.conf accepted org.example.Storage",
                                                  "local/plain.conf accepted org.example.Plain",
                                                  "local/storage.conf accepted org.example.Storage"}));

  JsonArray *services = json_object_get_array_member (o, "services");
  ASSERT_NE (services, nullptr);
  // One entry is expected, for the service split over sys and local. org.example.Media gets none,
  // although both media.xml and sys/media.conf declare it.
  ASSERT_EQ (json_array_get_length (services), 1u);
  JsonObject *storage = json_array_get_object_element (services, 0);
  EXPECT_EQ (member_string (storage, "name"), "org.example.Storage");
  EXPECT_EQ (json_array_get_length (json_object_get_array_member (storage, "files")), 2u);
  JsonArray *shadowed = json_object_get_array_member (storage, "shadowed");
  // Must hold before element 0 is taken. One entry also means that the winning declaration is not
  // listed as shadowed.
  ASSERT_EQ (json_array_get_length (shadowed), 1u);
  JsonObject *s = json_array_get_object_element (shadowed, 0);
  EXPECT_EQ (member_path (s, "file", root_.path ()), "local/storage.conf");
  EXPECT_EQ (member_string (s, "object"), "/s");
  EXPECT_EQ (member_string (s, "interface"), "org.example.Storage");
  // The entry names both sides: "file" is where the ignored declaration stands and "winner" the
  // file that was read first.
  EXPECT_EQ (member_path (s, "winner", root_.path ()), "sys/storage.conf");
  // Has to come after the last use of anything taken from the report, since this frees the whole
  // tree.
  json_node_unref (root);
}

}  // namespace

namespace {

// The rule identifiers `check --json` gives for one file, in order.
struct RuleCase {
  const char *name;
  const char *content;
  std::vector<std::string> rules;
};

std::vector<std::string> json_rules (const std::string &out) {
  std::vector<std::string> rules;
  JsonNode *root = parse_json (out);
  if (!root)
    return rules;
  JsonArray *diagnostics = json_object_get_array_member (json_node_get_object (root), "diagnostics");
  for (guint i = 0; i < json_array_get_length (diagnostics); i++) {
    JsonObject *d = json_array_get_object_element (diagnostics, i);
    const char *rule = json_object_has_member (d, "rule") ? json_object_get_string_member (d, "rule") : nullptr;
    rules.emplace_back (rule ? rule : "(none)");
  }
  json_node_unref (root);
  return rules;
}

class CheckRules : public ::testing::TestWithParam<RuleCase> {
 protected:
  test::TempDir dir_;
};

// Catches a JSON diagnostic without its rule's identifier, or with another
// rule's: editors and CI filter and link diagnostics by it.
TEST_P (CheckRules, JsonNamesTheRuleOfEachDiagnostic) {
  dir_.write ("case.conf", GetParam ().content);
  Ran r = run ({"check", "--json", "case.conf"}, dir_.path ());
  EXPECT_EQ (json_rules (r.out), GetParam ().rules) << r.out;
}

const RuleCase rule_cases[] = {
    {"RootNotService", "<config/>\n", {"root-not-service"}},
    {"ServiceWithoutName", "<service><objects/></service>\n", {"service-without-name"}},
    {"ServiceWithoutChild", "<service name=\"s\"/>\n", {"service-without-child"}},
    {"ObjectChildNotInterfaces",
     "<service name=\"s\"><objects><object name=\"/o\"><interface name=\"i\"/></object></objects></service>\n",
     {"object-child-not-interfaces"}},
    {"Malformed", "<service name=\"s\">\n", {"xml-malformed"}},
    {"Warnings",
     "<service name=\"s\" usr=\"u\"><objects><object name=\"/o\"><interfaces>"
     "<interface name=\"i\" major=\"1\" emitspropertieschanged=\"yes\"/>"
     "</interfaces></object></objects></service>\n",
     {"unknown-attribute", "missing-version", "emits-not-boolean"}},
};

INSTANTIATE_TEST_SUITE_P (Files, CheckRules, ::testing::ValuesIn (rule_cases),
                          [] (const ::testing::TestParamInfo<RuleCase> &info) {
                            return std::string (info.param.name);
                          });

// Catches --strict letting a warning pass, failing a clean file, or
// hiding an error's status: with it, warnings fail as a rejection does.
TEST (CheckStrict, WarningsFailTheCheck) {
  test::TempDir dir;
  dir.write ("warned.conf",
             "<service name=\"s\"><objects><object name=\"/o\"><interfaces>"
             "<interface name=\"i\" major=\"1\"/></interfaces></object></objects></service>\n");
  dir.write ("clean.conf",
             "<service name=\"c\"><objects><object name=\"/o\"><interfaces>"
             "<interface name=\"i\" major=\"1\" minor=\"0\"/></interfaces></object></objects></service>\n");
  dir.write ("broken.conf", "<service name=\"b\"/>\n");
  EXPECT_EQ (run ({"check", "warned.conf"}, dir.path ()).status, 0);
  Ran strict = run ({"check", "--strict", "warned.conf"}, dir.path ());
  EXPECT_EQ (strict.status, 1) << strict.err;
  EXPECT_TRUE (contains (strict.err, "1 warning, which fail with --strict")) << strict.err;
  EXPECT_EQ (strict.out, "warned.conf: accepted, service s\n");
  EXPECT_EQ (run ({"check", "--strict", "--json", "warned.conf"}, dir.path ()).status, 1);
  EXPECT_EQ (run ({"check", "--strict", "clean.conf"}, dir.path ()).status, 0);
  EXPECT_EQ (run ({"check", "--strict", "clean.conf", "broken.conf"}, dir.path ()).status, 1);
  EXPECT_EQ (run ({"check", "--strict", "clean.conf", "missing.conf"}, dir.path ()).status, 2);
}

}  // namespace
