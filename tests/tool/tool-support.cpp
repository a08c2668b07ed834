// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tool-support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace tool {

// Runs the tool as a child process, either to completion through run or as a live Child whose
// pipes are read while it works, and takes its output apart for the tests. Both ways build their
// arguments with command and Argv, and turn a failed spawn into a test failure. A Child gathers
// text only inside read_until, which wait_exit also uses, so what a test sees is as fresh as its
// last call to either.
std::string path () {
  const char *tool = g_getenv ("TARVEL_TOOL");
  return tool && *tool ? tool : TARVEL_TOOL;
}

namespace {

// The pointers borrow from the strings beside them, so the object must outlive the spawn call and
// the strings must not change once it is built.
struct Argv {
  std::vector<std::string> strings;
  std::vector<char *> pointers;

  explicit Argv (std::vector<std::string> from) : strings (std::move (from)) {
    for (std::string &s : strings)
      pointers.push_back (s.data ());
    pointers.push_back (nullptr);
  }
  char **get () { return pointers.data (); }
};

std::vector<std::string> command (const std::string &program, const std::vector<std::string> &args) {
  std::vector<std::string> out = {program.empty () ? path () : program};
  out.insert (out.end (), args.begin (), args.end ());
  return out;
}

}  // namespace

Ran run (const std::vector<std::string> &args, const Start &start) {
  Argv argv (command (start.program, args));
  Argv envp (start.env);
  Ran r;
  char *out = nullptr;
  char *err = nullptr;
  int wait_status = 0;
  GError *error = nullptr;
  // An empty cwd or env goes in as null, which makes the child inherit the parent's.
  if (!g_spawn_sync (start.cwd.empty () ? nullptr : start.cwd.c_str (), argv.get (),
                     start.env.empty () ? nullptr : envp.get (), G_SPAWN_DEFAULT, start.setup, nullptr,
                     start.capture_out ? &out : nullptr, &err, &wait_status, &error)) {
    ADD_FAILURE () << error->message;
    g_error_free (error);
    return r;
  }
  r.out = out ? out : "";
  r.err = err;
  g_free (out);
  g_free (err);
  // A child ended by a signal gives -1, which no real exit status (0 to 255) can equal.
  r.status = WIFEXITED (wait_status) ? WEXITSTATUS (wait_status) : -1;
  return r;
}

Ran run (const std::vector<std::string> &args, const std::string &cwd) {
  Start start;
  start.cwd = cwd;
  return run (args, start);
}

Child::Child (const std::vector<std::string> &args, const std::string &cwd, GSpawnChildSetupFunc setup) {
  Argv argv (command ({}, args));
  GError *error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib would reap the child itself and waitpid could not
  // fetch its status.
  if (!g_spawn_async_with_pipes (cwd.empty () ? nullptr : cwd.c_str (), argv.get (), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, setup, nullptr,
                                 &pid_, nullptr, &out_fd_, &err_fd_, &error)) {
    ADD_FAILURE () << error->message;
    g_error_free (error);
  }
}

Child::~Child () {
  if (pid_ > 0 && !reaped_) {
    kill (pid_, SIGKILL);
    waitpid (pid_, nullptr, 0);
  }
  close_out ();
  if (err_fd_ >= 0)
    close (err_fd_);
}

bool Child::read_until (const std::function<bool ()> &done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now () + timeout;
  while (!done ()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now ());
    // With both pipes closed no more text can come, so the condition gets its last test before the
    // timeout.
    if (left.count () <= 0 || (out_fd_ < 0 && err_fd_ < 0))
      return done ();
    // poll skips a negative descriptor, so a closed pipe needs no special case.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll (fds, 2, static_cast<int> (left.count ())) <= 0)
      continue;
    drain_fd (fds[0], out_fd_, out_);
    drain_fd (fds[1], err_fd_, err_);
  }
  return true;
}

void Child::close_out () {
  if (out_fd_ >= 0)
    close (out_fd_);
  out_fd_ = -1;
}

int Child::wait_exit (std::chrono::milliseconds timeout) {
  // Reading to the end of both pipes comes before waitpid, since a child blocked on a full pipe
  // would never exit.
  read_until ([this] { return out_fd_ < 0 && err_fd_ < 0; }, timeout);
  if (out_fd_ >= 0 || err_fd_ >= 0)
    return -1;
  int status = 0;
  waitpid (pid_, &status, 0);
  // Keeps the destructor from signalling a pid the system may have given to another process.
  reaped_ = true;
  return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

void Child::drain_fd (const pollfd &p, int &fd, std::string &to) {
  // A hangup counts as readable: leftover text is read first, then read returns 0 and the
  // descriptor is closed.
  if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
    return;
  char buffer[4096];
  ssize_t n = read (fd, buffer, sizeof buffer);
  if (n > 0) {
    to.append (buffer, static_cast<std::size_t> (n));
  } else {
    close (fd);
    fd = -1;
  }
}

bool has_ready (const Child &child) {
  return contains (child.err (), "tarvel watch: ready");
}

std::vector<std::string> lines (const std::string &text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // "a\nb" and "a\nb\n" both give "a" and "b"; an empty line in between is kept as an empty
  // string.
  for (std::size_t nl; (nl = text.find ('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back (text.substr (start, nl - start));
  if (start < text.size ())
    out.push_back (text.substr (start));
  return out;
}

bool contains (const std::string &haystack, const std::string &needle) {
  return haystack.find (needle) != std::string::npos;
}

JsonNode *parse_json (const std::string &text) {
  JsonParser *parser = json_parser_new ();
  GError *error = nullptr;
  JsonNode *root = nullptr;
  // The parser owns its root, so the caller gets a copy to free, or null when parsing fails.
  if (json_parser_load_from_data (parser, text.c_str (), -1, &error))
    root = json_node_copy (json_parser_get_root (parser));
  else
    ADD_FAILURE () << error->message << "\n" << text;
  g_clear_error (&error);
  g_object_unref (parser);
  return root;
}

}  // namespace tool
