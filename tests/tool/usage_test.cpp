// SPDX-License-Identifier: LGPL-2.1-or-later
// The tool's command line: "--" before arguments that look like options,
// what "tarvel" alone and its own options say, and help said once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test-support.h"
#include "tool-support.h"

namespace {

using tool::contains;
using tool::lines;
using tool::Ran;
using tool::run;

// A service, an object and an interface whose names start with "-", as
// the format allows, and a file whose name does.
const char dashed[] = R"(<service name="-x" user="-u">
  <objects><object name="-o"><interfaces>
    <interface name="-i" major="1" minor="0"/>
  </interfaces></object></objects>
</service>
)";

struct DashCase {
  const char *name;
  std::vector<std::string> args;
  const char *out;  // a part of what stdout holds
};

const DashCase dash_cases[] = {
    {"Show", {"show", "--dir", "d", "--", "-x"}, "-x\n  user: -u\n"},
    {"ShowJson", {"show", "--json", "--dir", "d", "--", "-x"}, "\"name\" : \"-x\""},
    {"Check", {"check", "--", "-y.conf"}, "-y.conf: accepted, service -x\n"},
    {"CheckAfterFile", {"check", "d/dash.conf", "--", "-y.conf"}, "-y.conf: accepted, service -x\n"},
    {"FindAddon", {"find-addon", "--addon-dir", "d", "--", "-i"}, "service: -x\n"},
    {"List", {"list", "--dir", "d", "--"}, "-x\n"},
    {"Help", {"help", "--", "show"}, "tarvel show"},
};

void PrintTo (const DashCase &c, std::ostream *os) {
  *os << c.name;
}

class DoubleDash : public ::testing::TestWithParam<DashCase> {
 protected:
  void SetUp () override {
    test::write_file (dir_.subdir ("d") + "/dash.conf", dashed);
    test::write_file (dir_.file ("-y.conf"), dashed);
  }
  test::TempDir dir_;
};

// Catches a "--" that is taken for an argument (a SERVICE too many, a
// file named "--") instead of ending the options.
TEST_P (DoubleDash, EndsTheOptions) {
  const DashCase &c = GetParam ();
  Ran r = run (c.args, dir_.path ());
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_TRUE (contains (r.out, c.out)) << r.out;
}

INSTANTIATE_TEST_SUITE_P (Verbs, DoubleDash, ::testing::ValuesIn (dash_cases),
                          [] (const ::testing::TestParamInfo<DashCase> &info) { return std::string (info.param.name); });

// Catches a misspelt option of tarvel taken for a verb with no hint, and
// an extra word after --version that is silently ignored.
TEST (ToolUsage, OptionsOfTarvelItself) {
  Ran typo = run ({"--verison"});
  EXPECT_EQ (typo.status, 2);
  EXPECT_TRUE (contains (typo.err, "unknown option \"--verison\"; did you mean \"--version\"?")) << typo.err;
  EXPECT_TRUE (typo.out.empty ());

  for (const char *option : {"--version", "-V"}) {
    Ran extra = run ({option, "extra"});
    EXPECT_EQ (extra.status, 2) << option;
    EXPECT_TRUE (extra.out.empty ()) << extra.out;
    EXPECT_TRUE (contains (extra.err, "takes no arguments")) << extra.err;
  }
}

// Catches a verb that works but is listed nowhere: the help, the short
// usage and the help verb itself name every verb.
TEST (ToolUsage, HelpIsListedWithTheVerbs) {
  Ran help = run ({"--help"});
  ASSERT_EQ (help.status, 0);
  Ran bare = run ({});
  EXPECT_EQ (bare.status, 2);
  for (const char *verb : {"list", "show", "watch", "check", "find-addon", "help"}) {
    EXPECT_TRUE (contains (help.out, std::string ("\n  ") + verb + " ")) << verb << "\n" << help.out;
    EXPECT_TRUE (contains (bare.err, verb)) << verb << "\n" << bare.err;
  }
  Ran verb_help = run ({"help", "watch"});
  EXPECT_EQ (verb_help.status, 0);
  EXPECT_EQ (verb_help.out, run ({"watch", "--help"}).out);
}

std::size_t count (const std::string &text, const std::string &part) {
  std::size_t n = 0;
  for (std::size_t at = text.find (part); at != std::string::npos; at = text.find (part, at + 1))
    n++;
  return n;
}

// Catches the paragraphs on notation and exit status printed again in
// every verb's help instead of once, in "tarvel --help".
TEST (ToolUsage, SharedHelpIsSaidOnce) {
  Ran top = run ({"--help"});
  EXPECT_EQ (count (top.out, "Exit status"), 1u) << top.out;
  EXPECT_EQ (count (top.out, "\\xHH"), 1u) << top.out;
  for (const char *verb : {"list", "show", "watch", "check", "find-addon", "help"}) {
    Ran r = run ({verb, "--help"});
    EXPECT_EQ (r.status, 0) << verb;
    EXPECT_FALSE (contains (r.out, "Exit status")) << verb << "\n" << r.out;
    EXPECT_FALSE (contains (r.out, "\\xHH")) << verb << "\n" << r.out;
    EXPECT_TRUE (contains (r.out, "Run \"tarvel --help\"")) << verb << "\n" << r.out;
  }
}

// Catches check's help speaking of an option it does not have, or
// leaving out one it has.
TEST (ToolUsage, CheckHelpNamesItsOptions) {
  Ran r = run ({"check", "--help"});
  EXPECT_EQ (r.status, 0);
  for (const char *option : {"--dir", "--json"})
    EXPECT_TRUE (contains (r.out, option)) << r.out;
  EXPECT_LT (lines (r.out).size (), 40u);
}

}  // namespace
