// SPDX-License-Identifier: LGPL-2.1-or-later
// Files that writers change in ways a stamp of size and modification time
// does not see, files that become readable after they were rejected, and
// the order in which the files of one directory count: each must end in
// a registry equal to a fresh one over the same directories.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "addon/addon.h"
#include "registry-fixture.h"
#include "test-support.h"

namespace {

using namespace std::chrono_literals;
using namespace registry_fixture;

class Stamps : public RegistryTest {};

// Runs @argv, looked up in PATH, to its end; true when it succeeded.
bool run (const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back (const_cast<char *> (a.c_str ()));
  args.push_back (nullptr);
  int status = 0;
  return g_spawn_sync (nullptr, args.data (), nullptr,
                       static_cast<GSpawnFlags> (G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                       nullptr, nullptr, &status, nullptr) &&
         g_spawn_check_wait_status (status, nullptr);
}

const char *major_of (const TarvelItem *item, const char *object, const char *interface) {
  const TarvelInterface *i = item ? find_interface (item, object, interface) : nullptr;
  return i && i->major ? i->major : "(none)";
}

// ---------------------------------------------------------------------------
// The order inside a directory

// Catches the files of one directory counting in the order in which they
// arrived (or the filesystem lists them) instead of the byte order of
// their names: ten files of one service, created one by one from the last
// name to the first, each declaring the interface with another major. The
// live registry, a rescan, a fresh registry and the add-on query must all
// take the first name's, while an earlier directory of the list still
// comes before every file of a later one.
TEST_F (Stamps, FilesOfADirectoryCountInTheOrderOfTheirNames) {
  test::TempDir early;
  early.write ("99-early.conf", conf ("s", "/o{J@early}"));
  const std::vector<std::string> dirs{early.path (), dir_.path ()};
  open_watched (dirs);
  for (int i = 9; i >= 0; i--) {
    const std::string n = std::to_string (i);
    dir_.write (std::to_string (10 + i) + "-part.conf", conf ("s", "/o{I@" + n + ",J@" + n + "}"));
    ASSERT_TRUE (wait_for ([&] { return lookup ("s") && files_of (lookup ("s")).size () == 11u - i; }))
        << "file " << 10 + i;
  }
  settle ();
  EXPECT_STREQ (major_of (lookup ("s"), "/o", "I"), "0");
  EXPECT_STREQ (major_of (lookup ("s"), "/o", "J"), "early");
  EXPECT_EQ (files_of (lookup ("s")).front (), early.file ("99-early.conf"));
  EXPECT_EQ (files_of (lookup ("s"))[1], dir_.file ("10-part.conf"));
  EXPECT_EQ (registry_state (tarvel_), fresh_state (dirs));

  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  settle ();
  EXPECT_EQ (registry_state (tarvel_), fresh_state (dirs));

  std::vector<const char *> paths{early.path ().c_str (), dir_.path ().c_str (), nullptr};
  addon::Answer a = addon::lookup (paths.data (), "I");
  ASSERT_TRUE (a.found);
  EXPECT_EQ (a.major, std::optional<std::string> ("0"));
}

// ---------------------------------------------------------------------------
// A rejected file that becomes readable

// Reads lines of a child's output with a deadline.
class Lines {
 public:
  explicit Lines (int fd) : fd_ (fd) {}
  // Reads until a line starting with @prefix has come (returns it) or
  // @timeout passed or the output ended (returns "").
  std::string wait (const std::string &prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now () + timeout;
    for (;;) {
      std::size_t nl;
      while ((nl = buffer_.find ('\n')) != std::string::npos) {
        std::string line = buffer_.substr (0, nl);
        buffer_.erase (0, nl + 1);
        if (line.rfind (prefix, 0) == 0)
          return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now ());
      if (left.count () <= 0)
        return {};
      pollfd p{fd_, POLLIN, 0};
      if (poll (&p, 1, static_cast<int> (left.count ())) <= 0)
        return {};
      char chunk[512];
      ssize_t n = read (fd_, chunk, sizeof chunk);
      if (n <= 0)
        return {};
      buffer_.append (chunk, static_cast<std::size_t> (n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

struct Ids {
  uid_t uid;
  gid_t gid;
};

void become (gpointer user_data) {
  const auto *ids = static_cast<const Ids *> (user_data);
  if (setgroups (0, nullptr) != 0 || setgid (ids->gid) != 0 || setuid (ids->uid) != 0)
    _exit (126);
}

// The client's side, run by Unreadable in a process of another user: a
// registry over TARVEL_CHILD_DIR that says "child: rejected" once the
// file was reported as unreadable, waits for a line on its input, then
// says whether the service came: from the monitors, or from a rescan made
// before any report of the change is handled.
TEST_F (Stamps, OtherUsersClient) {
  const char *dir = g_getenv ("TARVEL_CHILD_DIR");
  if (!dir)
    GTEST_SKIP () << "the other user's side of Unreadable";
  const bool rescan = g_strcmp0 (g_getenv ("TARVEL_CHILD_MODE"), "rescan") == 0;
  open_watched ({dir});
  std::printf ("child: ready\n");
  std::fflush (stdout);
  if (!wait_for ([&] { return !logs_.messages (G_LOG_LEVEL_WARNING).empty (); }, 20s)) {
    std::printf ("child: nothing reported\n");
    return;
  }
  std::printf ("child: rejected\n");
  std::fflush (stdout);
  char line[16];
  if (!std::fgets (line, sizeof line, stdin))
    return;
  bool added;
  if (rescan) {
    ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
    added = lookup ("u") != nullptr;
  } else {
    added = wait_for ([&] { return lookup ("u") != nullptr; }, 10s);
  }
  std::printf ("child: %s\n", added ? "added" : "missing");
  std::fflush (stdout);
}

// This test binary run as "nobody" for one of its tests, the client's
// side of a test; killed when it goes.
// The client's side, run by MadeUnreadable in a process of another user:
// a registry over TARVEL_CHILD_DIR, its callback installed with the
// flags TARVEL_CHILD_FLAGS, that holds service "u", loses it once the
// file is made unreadable and gets it back once the file is readable
// again. It says what each step brought: the notifications' kinds and
// how many warnings were given.
TEST_F (Stamps, OtherUsersClientOfAHeldFile) {
  const char *dir = g_getenv ("TARVEL_CHILD_DIR");
  const char *flags = g_getenv ("TARVEL_CHILD_FLAGS");
  if (!dir || !flags)
    GTEST_SKIP () << "the other user's side of MadeUnreadable";
  tarvel_ = open ({dir});
  notices_.attach (tarvel_, static_cast<unsigned> (std::atoi (flags)));
  auto say = [&] (const std::string &what) {
    std::string kinds;
    for (TarvelUpdateKind k : notices_.kinds ())
      kinds += std::string (" ") + test::kind_name (k);
    std::printf ("child: %s%s, %zu warnings\n", what.c_str (), kinds.c_str (),
                 logs_.messages (G_LOG_LEVEL_WARNING).size ());
    std::fflush (stdout);
    notices_.clear ();
  };
  std::printf ("child: ready\n");
  say (lookup ("u") ? "holds" : "missing");
  for (bool held : {false, true}) {
    if (!wait_for ([&] { return (lookup ("u") != nullptr) == held; }, 20s)) {
      say (held ? "not back" : "kept");
      return;
    }
    settle ();
    say (held ? "back" : "left");
  }
}

class NobodyChild {
 public:
  NobodyChild () = default;
  ~NobodyChild () {
    if (!pid_)
      return;
    ::close (in_);
    ::close (out_);
    kill (pid_, SIGKILL);
    waitpid (pid_, nullptr, 0);
  }
  NobodyChild (const NobodyChild &) = delete;
  NobodyChild &operator= (const NobodyChild &) = delete;

  // Starts the test @test with @env added and waits for its
  // "child: ready"; returns why that cannot be done here, or "".
  std::string start (const std::string &test, const std::vector<std::pair<const char *, std::string>> &env) {
    if (geteuid () != 0)
      return "writing as one user and reading as another needs root";
    const passwd *nobody = getpwnam ("nobody");
    if (!nobody)
      return "no user nobody";
    ids_ = {nobody->pw_uid, nobody->pw_gid};
    g_autofree char *exe = g_file_read_link ("/proc/self/exe", nullptr);
    if (!exe)
      return "the test binary cannot be found";
    std::string filter = "--gtest_filter=" + test;
    char *argv[] = {exe, filter.data (), nullptr};
    g_auto (GStrv) environment = g_get_environ ();
    for (const auto &[name, value] : env)
      environment = g_environ_setenv (environment, name, value.c_str (), TRUE);
    g_autoptr (GError) error = nullptr;
    if (!g_spawn_async_with_pipes ("/", argv, environment, G_SPAWN_DO_NOT_REAP_CHILD, become, &ids_, &pid_, &in_,
                                   &out_, nullptr, &error)) {
      pid_ = 0;
      return std::string ("cannot run the client as nobody: ") + error->message;
    }
    lines_.emplace (out_);
    if (lines_->wait ("child: ready", 20s).empty ())
      return std::string ("the test binary ") + exe + " does not run as nobody (a directory on its way is closed)";
    return {};
  }

  // The child's next line starting with "child: ", or "" after @timeout.
  std::string next (std::chrono::milliseconds timeout = 20s) { return lines_->wait ("child: ", timeout); }
  // Tells the child to go on.
  bool go () { return ::write (in_, "go\n", 3) == 3; }

 private:
  Ids ids_{};
  GPid pid_ = 0;
  int in_ = -1, out_ = -1;
  std::optional<Lines> lines_;
};

class Unreadable : public RegistryTest, public ::testing::WithParamInterface<const char *> {};

// Catches a file that was rejected because the client could not read it
// and is never read again once it can be: root writes it with umask 077,
// the client (another user) reports it, then root makes it readable
// (chmod 644). A chmod changes only the change time, and its report is an
// attribute change; the registry must read the file then, and a rescan
// must too.
TEST_P (Unreadable, FileMadeReadableIsRead) {
  ASSERT_EQ (chmod (dir_.path ().c_str (), 0755), 0);
  NobodyChild child;
  const std::string skip = child.start (
      "Stamps.OtherUsersClient", {{"TARVEL_CHILD_DIR", dir_.path ()}, {"TARVEL_CHILD_MODE", GetParam ()}});
  if (!skip.empty ())
    GTEST_SKIP () << skip;

  test::TempDir staging;
  const std::string staged = staging.write ("u.conf", conf ("u", "/u{U}"));
  const std::string path = dir_.file ("u.conf");
  ASSERT_TRUE (run ({"sh", "-c", "umask 077 && cp \"$0\" \"$1\"", staged, path}));
  ASSERT_EQ (child.next (), "child: rejected");
  ASSERT_TRUE (run ({"chmod", "644", path}));
  ASSERT_TRUE (child.go ());
  EXPECT_EQ (child.next (), "child: added");
}

INSTANTIATE_TEST_SUITE_P (Stamps, Unreadable, ::testing::Values ("live", "rescan"),
                          [] (const auto &info) { return std::string (info.param); });

class MadeUnreadable : public RegistryTest, public ::testing::WithParamInterface<unsigned> {};

// A file the client holds is made unreadable to it (chmod 000; the
// client is not root), and then readable again. Catches the registry that
// keeps the service while a fresh one cannot read the file: the
// attribute change judges a held file again, so the service leaves with
// the "Could not load" warning, and comes back at the next chmod.
TEST_P (MadeUnreadable, HeldFileLeavesAndComesBack) {
  ASSERT_EQ (chmod (dir_.path ().c_str (), 0755), 0);
  const std::string path = dir_.write ("u.conf", conf ("u", "/u{U}"));
  ASSERT_EQ (chmod (path.c_str (), 0644), 0);
  NobodyChild child;
  const std::string skip = child.start ("Stamps.OtherUsersClientOfAHeldFile",
                                        {{"TARVEL_CHILD_DIR", dir_.path ()}, {"TARVEL_CHILD_FLAGS", std::to_string (GetParam ())}});
  if (!skip.empty ())
    GTEST_SKIP () << skip;
  ASSERT_EQ (child.next (), "child: holds, 0 warnings");
  ASSERT_TRUE (run ({"chmod", "000", path}));
  EXPECT_EQ (child.next (), "child: left REMOVED, 1 warnings");
  ASSERT_TRUE (run ({"chmod", "644", path}));
  EXPECT_EQ (child.next (), "child: back ADDED, 1 warnings");
}

INSTANTIATE_TEST_SUITE_P (Stamps, MadeUnreadable,
                          ::testing::Values (0u, unsigned (TARVEL_UPDATE_FLAGS_CHANGED),
                                             unsigned (TARVEL_UPDATE_FLAGS_CHANGED | TARVEL_UPDATE_FLAGS_FOLLOW_EDITS)),
                          [] (const auto &info) {
                            return std::string (info.param == 0 ? "NoFlags"
                                                : info.param == TARVEL_UPDATE_FLAGS_CHANGED ? "Changed"
                                                                                            : "FollowEdits");
                          });

}  // namespace
