// SPDX-License-Identifier: LGPL-2.1-or-later
// The tool's standard output, checked: a verb whose output cannot be
// written fails with a message and status 2, and the watcher ends when
// nobody reads it any more.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <tuple>
#include <vector>

#include "test-support.h"
#include "tool-support.h"

namespace {

using tool::contains;
using tool::Ran;

const char service[] = R"(<service name="org.example.Out" user="out">
  <objects><object name="/o"><interfaces>
    <interface name="org.example.Out" major="1" minor="0"/>
  </interfaces></object></objects>
</service>
)";

// Every verb, in each of its forms of output.
struct Verb {
  const char *name;
  std::vector<std::string> args;
};

const Verb verbs[] = {
    {"Version", {"--version"}},
    {"Help", {"--help"}},
    {"HelpVerb", {"help", "list"}},
    {"VerbHelp", {"show", "--help"}},
    {"List", {"list", "--dir", "d"}},
    {"ListJson", {"list", "--json", "--dir", "d"}},
    {"ListNames", {"list", "--names", "--dir", "d"}},
    {"Show", {"show", "org.example.Out", "--dir", "d"}},
    {"ShowXml", {"show", "--xml", "org.example.Out", "--dir", "d"}},
    {"ShowJson", {"show", "--json", "org.example.Out", "--dir", "d"}},
    {"Check", {"check", "d/out.conf"}},
    {"CheckDir", {"check", "--dir", "d"}},
    {"CheckJson", {"check", "--json", "d/out.conf"}},
    {"FindAddon", {"find-addon", "org.example.Out", "--addon-dir", "d"}},
    {"FindAddonJson", {"find-addon", "--json", "org.example.Out", "--addon-dir", "d"}},
};

// Where stdout goes; set up in the child just before exec.
struct Sink {
  const char *name;
  GSpawnChildSetupFunc setup;
  const char *error;  // the error the message names
};

void to_dev_full (gpointer) {
  int fd = open ("/dev/full", O_WRONLY);
  if (fd < 0 || dup2 (fd, STDOUT_FILENO) < 0)
    _exit (99);
  close (fd);
}

void close_stdout (gpointer) {
  close (STDOUT_FILENO);
}

const Sink sinks[] = {
    {"DevFull", to_dev_full, "No space left on device"},
    {"Closed", close_stdout, "Bad file descriptor"},
};

void PrintTo (const Verb &v, std::ostream *os) {
  *os << v.name;
}

void PrintTo (const Sink &s, std::ostream *os) {
  *os << s.name;
}

class WriteError : public ::testing::TestWithParam<std::tuple<Verb, Sink>> {
 protected:
  void SetUp () override { test::write_file (dir_.subdir ("d") + "/out.conf", service); }
  test::TempDir dir_;
};

// Catches output lost to a full disk or a closed stdout while the tool
// reports success, which a script would take for a result.
TEST_P (WriteError, FailsWithStatusTwoAndSaysWhy) {
  const auto &[verb, sink] = GetParam ();
  Ran good = tool::run (verb.args, dir_.path ());
  ASSERT_EQ (good.status, 0) << good.err;
  ASSERT_FALSE (good.out.empty ());

  tool::Start start;
  start.cwd = dir_.path ();
  start.setup = sink.setup;
  start.capture_out = false;
  Ran r = tool::run (verb.args, start);
  EXPECT_EQ (r.status, 2) << r.err;
  EXPECT_TRUE (contains (r.err, std::string ("cannot write to standard output: ") + sink.error)) << r.err;
}

INSTANTIATE_TEST_SUITE_P (Verbs, WriteError, ::testing::Combine (::testing::ValuesIn (verbs), ::testing::ValuesIn (sinks)),
                          [] (const ::testing::TestParamInfo<std::tuple<Verb, Sink>> &info) {
                            return std::string (std::get<0> (info.param).name) + "_" + std::get<1> (info.param).name;
                          });

// How the watcher loses its reader.
struct Loss {
  const char *name;
  GSpawnChildSetupFunc setup;
  bool close_pipe;  // the test closes its end of the pipe; else a change comes
  const char *error;
};

void ignore_sigpipe (gpointer) {
  signal (SIGPIPE, SIG_IGN);
}

void default_sigpipe (gpointer) {
  signal (SIGPIPE, SIG_DFL);
}

const Loss losses[] = {
    {"ReaderGoneSigpipeIgnored", ignore_sigpipe, true, "Broken pipe"},
    {"ReaderGoneSigpipeDefault", default_sigpipe, true, "Broken pipe"},
    {"DevFull", to_dev_full, false, "No space left on device"},
};

void PrintTo (const Loss &l, std::ostream *os) {
  *os << l.name;
}

class WatchOutput : public ::testing::TestWithParam<Loss> {
 protected:
  test::TempDir dir_;
};

// Catches a watcher that runs on for ever once nobody reads it (as after
// "| head -n 1"), or that dies of SIGPIPE without a word.
TEST_P (WatchOutput, EndsWithStatusTwoWhenStdoutIsGone) {
  const Loss &loss = GetParam ();
  std::string file = dir_.write ("out.conf", service);
  tool::Child watch ({"watch", "--dir", dir_.path ()}, dir_.path (), loss.setup);
  ASSERT_TRUE (watch.read_until ([&] { return tool::has_ready (watch); })) << watch.err ();
  if (loss.close_pipe)
    watch.close_out ();
  else
    ASSERT_EQ (unlink (file.c_str ()), 0);
  EXPECT_EQ (watch.wait_exit (), 2) << watch.err ();
  EXPECT_TRUE (contains (watch.err (), std::string ("tarvel watch: cannot write to standard output: ") + loss.error))
      << watch.err ();
}

INSTANTIATE_TEST_SUITE_P (Losses, WatchOutput, ::testing::ValuesIn (losses),
                          [] (const ::testing::TestParamInfo<Loss> &info) { return std::string (info.param.name); });

}  // namespace
