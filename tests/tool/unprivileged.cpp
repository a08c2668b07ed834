// SPDX-License-Identifier: LGPL-2.1-or-later
#include "unprivileged.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace tool {

namespace {

// Fixed numbers, so the child needs no passwd or group lookup between fork and exec.
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// Runs in the child between fork and exec: only system calls. Root's
// supplementary groups go too, or "nobody" would read what group root may.
void drop_privileges (gpointer) {
  // The order matters: once setuid has given up root, the groups can no longer be changed. A
  // failed step exits, so the tool is never executed with root's rights left over.
  if (setgroups (0, nullptr) != 0 || setgid (nogroup) != 0 || setuid (nobody) != 0)
    _exit (99);
}

std::string getenv_string (const std::vector<std::string> &env, const std::string &name) {
  // The "=" is part of the comparison, so "LD" does not match "LD_LIBRARY_PATH=/x". An unset
  // variable and an empty one both give an empty string.
  for (const std::string &e : env)
    if (e.compare (0, name.size () + 1, name + "=") == 0)
      return e.substr (name.size () + 1);
  return {};
}

void setenv_string (std::vector<std::string> &env, const std::string &name, const std::string &value) {
  for (std::string &e : env) {
    if (e.compare (0, name.size () + 1, name + "=") == 0) {
      e = name + "=" + value;
      return;
    }
  }
  env.push_back (name + "=" + value);
}

}  // namespace

// Asks in a forked child, because dropping root cannot be undone and the test still needs it. A
// failed fork, a failed drop (exit 99) or death by a signal all count as "no".
bool nobody_may (const std::string &path, int mode) {
  pid_t pid = fork ();
  if (pid == 0) {
    drop_privileges (nullptr);
    _exit (access (path.c_str (), mode) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid (pid, &status, 0) == pid && WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

Unprivileged::Unprivileged () {
  if (geteuid () != 0)
    return;  // nothing to drop: the tool runs as the test's own user
  gchar **vars = g_get_environ ();
  for (gchar **e = vars; *e; e++)
    env_.emplace_back (*e);
  g_strfreev (vars);
  chmod (stage_.path ().c_str (), 0755);
  // The chmod opens only the directory itself; a closed parent still keeps "nobody" out. Callers
  // look at skip () before start (), as nothing is staged in that case.
  if (!nobody_may (stage_.path (), X_OK)) {
    skip_ = "\"nobody\" cannot enter " + stage_.path () + ", where the tool would be copied (see TMPDIR)";
    return;
  }
  stage_program ();
  stage_libraries ();
  stage_suppressions ();
}

std::string Unprivileged::copy (const std::string &from, const std::string &name, int mode) {
  std::string to = stage_.file (name);
  std::filesystem::create_directories (std::filesystem::path (to).parent_path ());
  std::filesystem::copy_file (from, to, std::filesystem::copy_options::overwrite_existing);
  chmod (to.c_str (), static_cast<mode_t> (mode));
  return to;
}

void Unprivileged::stage_program () {
  program_ = path ();
  if (!nobody_may (program_, R_OK | X_OK))
    program_ = copy (program_, "tarvel", 0755);
}

// The libraries as the dynamic linker resolves them for the tool, with the
// test's environment; those "nobody" cannot read come first on its path.
void Unprivileged::stage_libraries () {
  std::vector<std::string> trace_env = env_;
  // This makes the dynamic linker list the libraries instead of running the program. It is set in
  // a copy, since in env_ it would reach every later run too.
  setenv_string (trace_env, "LD_TRACE_LOADED_OBJECTS", "1");
  Start trace;
  trace.program = path ();
  trace.env = trace_env;
  Ran listed = run ({}, trace);
  bool staged = false;
  std::istringstream in (listed.out);
  for (std::string line; std::getline (in, line);) {
    // "\tlibtarvel.so.0 => /path/to/libtarvel.so.0 (0x...)"
    std::istringstream words (line);
    std::string name, arrow, resolved;
    // Skips entries without a file to copy: "linux-vdso.so.1 (0x...)" has no third word, and
    // "libx.so => not found" yields "not", which is no absolute path.
    if (!(words >> name >> arrow >> resolved) || arrow != "=>" || resolved.empty () || resolved[0] != '/')
      continue;
    if (!nobody_may (resolved, R_OK)) {
      // Stored under the name the linker searches for, which may differ from the resolved file's
      // name.
      copy (resolved, "lib/" + name, 0644);
      staged = true;
    }
  }
  if (staged) {
    std::string old = getenv_string (env_, "LD_LIBRARY_PATH");
    // No colon is added when the old value is empty, as the linker takes an empty entry for the
    // current directory.
    setenv_string (env_, "LD_LIBRARY_PATH", stage_.file ("lib") + (old.empty () ? "" : ":" + old));
  }
}

// A sanitizer that cannot read its suppressions file ends the program.
void Unprivileged::stage_suppressions () {
  for (const char *variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    std::string options = getenv_string (env_, variable);
    const std::string key = "suppressions=";
    std::size_t at = options.find (key);
    if (at == std::string::npos)
      continue;
    std::size_t begin = at + key.size ();
    // For "suppressions=/root/a.supp:verbosity=1", begin is 13 and end is 25, which gives
    // "/root/a.supp"; the options after it stay untouched.
    std::size_t end = options.find_first_of (": ", begin);
    std::string file = options.substr (begin, end == std::string::npos ? std::string::npos : end - begin);
    if (file.empty () || nobody_may (file, R_OK))
      continue;
    // Named after the variable, so that files from two variables do not overwrite each other.
    std::string copied = copy (file, std::string (variable) + ".supp", 0644);
    options.replace (begin, file.size (), copied);
    setenv_string (env_, variable, options);
  }
}

Start Unprivileged::start () const {
  Start start;
  if (geteuid () != 0)
    return start;
  start.cwd = stage_.path ();
  start.env = env_;
  start.program = program_;
  start.setup = drop_privileges;
  return start;
}

}  // namespace tool
