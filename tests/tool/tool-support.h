// SPDX-License-Identifier: LGPL-2.1-or-later
// Running the tarvel tool from the tests: to its end, or as a process that
// runs while the test goes on, with reads bounded by a deadline.
#pragma once

#include <glib.h>
#include <json-glib/json-glib.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tool {

struct Ran {
  int status = -1;  // exit code, or -1 when the tool did not exit normally
  std::string out;
  std::string err;
};

// The tool to run: TARVEL_TOOL from the environment (an installed copy),
// else the one built with the tests.
std::string path ();

// How a tool process starts: its directory, its environment (empty: the
// test's own), and a function run in the child just before exec (its
// descriptors 0 to 2 are in place by then).
struct Start {
  std::string cwd;
  std::vector<std::string> env;
  GSpawnChildSetupFunc setup = nullptr;
  // The program instead of path ().
  std::string program;
  // Whether the tool's stdout is captured; if not, setup decides it.
  bool capture_out = true;
};

// Runs the tool with @args to its end.
Ran run (const std::vector<std::string> &args, const Start &start);
Ran run (const std::vector<std::string> &args, const std::string &cwd = {});

// A tool process that runs while the test goes on; reads of its output
// wait with a deadline.
class Child {
 public:
  Child (const std::vector<std::string> &args, const std::string &cwd, GSpawnChildSetupFunc setup = nullptr);
  ~Child ();
  Child (const Child &) = delete;
  Child &operator= (const Child &) = delete;

  const std::string &out () const { return out_; }
  const std::string &err () const { return err_; }
  GPid pid () const { return pid_; }

  // Reads what the child writes until @done holds, both pipes close or
  // @timeout passes; returns @done ().
  bool read_until (const std::function<bool ()> &done, std::chrono::milliseconds timeout = std::chrono::seconds (10));

  // Closes the test's end of the child's stdout, as a reader that exits.
  void close_out ();

  // Waits for the child's exit (its pipes close first); the exit code, or
  // -1 when it did not exit normally in time.
  int wait_exit (std::chrono::milliseconds timeout = std::chrono::seconds (10));

 private:
  static void drain_fd (const pollfd &p, int &fd, std::string &to);

  GPid pid_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  std::string out_;
  std::string err_;
};

bool has_ready (const Child &child);

std::vector<std::string> lines (const std::string &text);
bool contains (const std::string &haystack, const std::string &needle);

// @text parsed as JSON, or NULL with a test failure.
JsonNode *parse_json (const std::string &text);

}  // namespace tool
