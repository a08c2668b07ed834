// SPDX-License-Identifier: LGPL-2.1-or-later
#include "test-support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test {

namespace {

// Supports tests with log capture, temporary directories, file access, bounded waits on a main
// context and running commands. The log writer is installed once and stays for the life of the
// process; this pointer decides whether it records a message or passes it to GLib's default
// writer. A LogCapture sets the pointer when constructed and clears it when destroyed, so one
// capture at a time receives records.
LogCapture *active_capture = nullptr;

}  // namespace

GLogWriterOutput capture_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer) {
  // A message at error level goes to the default writer even during a capture, so its text is
  // still output before GLib aborts.
  if (!active_capture || (level & G_LOG_LEVEL_ERROR))
    return g_log_writer_default (level, fields, n_fields, nullptr);
  LogRecord record{level, {}, {}};
  for (gsize i = 0; i < n_fields; i++) {
    // Fields are found by key, not position, and both values are read as NUL-terminated strings.
    if (std::strcmp (fields[i].key, "MESSAGE") == 0)
      record.message = static_cast<const char *> (fields[i].value);
    else if (std::strcmp (fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].value)
      record.domain = static_cast<const char *> (fields[i].value);
  }
  if ((level & G_LOG_LEVEL_DEBUG) && !active_capture->keep_debug_)
    return G_LOG_WRITER_HANDLED;  // debug chatter is not what most tests look at
  active_capture->records_.push_back (std::move (record));
  return G_LOG_WRITER_HANDLED;
}

namespace {

struct WriterInstaller {
  WriterInstaller () { g_log_set_writer_func (capture_writer, nullptr, nullptr); }
};

// GLib allows the writer function to be set only once per program; the function-local static makes
// repeated calls harmless.
void install_writer_once () {
  static WriterInstaller installer;
  (void) installer;
}

}  // namespace

LogCapture::LogCapture () {
  install_writer_once ();
  // Warnings and criticals must be recordable, not fatal.
  g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_FATAL_MASK));
  active_capture = this;
}

LogCapture::~LogCapture () {
  // Without this test, destroying an older capture would switch off a newer one that has taken
  // over.
  if (active_capture == this)
    active_capture = nullptr;
}

// level is a mask: passing G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL returns both kinds, in the
// order they were logged.
std::vector<std::string> LogCapture::messages (GLogLevelFlags level) const {
  std::vector<std::string> out;
  for (const auto &r : records_)
    if (r.level & level)
      out.push_back (r.message);
  return out;
}

TempDir::TempDir () {
  GError *error = nullptr;
  char *dir = g_dir_make_tmp ("tarvel-test-XXXXXX", &error);
  if (!dir) {
    std::string message = error->message;
    g_error_free (error);
    throw std::runtime_error (message);
  }
  // Canonical from the start, so paths compare with what the registry keeps.
  char *real = realpath (dir, nullptr);
  // realpath gives NULL on failure, and then the path as created is kept. Its result comes from
  // malloc and dir from GLib, hence the two different free calls.
  path_ = real ? real : dir;
  free (real);
  g_free (dir);
}

TempDir::~TempDir () {
  remove_tree (path_);
}

std::string TempDir::write (const std::string &name, const std::string &content) const {
  std::string path = file (name);
  write_file (path, content);
  return path;
}

std::string TempDir::replace (const std::string &name, const std::string &content) const {
  std::string path = file (name);
  // The content is written under a second name in the same directory and then renamed over the
  // target, so a reader opening the path finds the old file or the complete new one, never a
  // partial write.
  write_file (path + ".tmp", content);
  if (std::rename ((path + ".tmp").c_str (), path.c_str ()) != 0)
    throw std::runtime_error ("rename failed: " + std::string (std::strerror (errno)));
  return path;
}

std::string TempDir::subdir (const std::string &name) const {
  std::string path = file (name);
  std::filesystem::create_directories (path);
  return path;
}

void remove_tree (const std::string &path) {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error, which matters
  // because ~TempDir calls this; a failed removal is ignored.
  std::filesystem::remove_all (path, ec);
}

std::string read_file (const std::string &path) {
  // A file that cannot be opened yields an empty string, just as an empty file does.
  std::ifstream in (path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf ();
  return s.str ();
}

void write_file (const std::string &path, const std::string &content) {
  int fd = open (path.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error ("cannot write " + path + ": " + std::strerror (errno));
  std::size_t done = 0;
  // write may take less than it was given: if 4 of 10 bytes go out, the next call starts at offset
  // 4 and asks for 6. An interrupted call is repeated with done unchanged.
  while (done < content.size ()) {
    ssize_t n = ::write (fd, content.data () + done, content.size () - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      close (fd);
      throw std::runtime_error ("cannot write " + path);
    }
    done += static_cast<std::size_t> (n);
  }
  close (fd);
}

bool wait_until (GMainContext *context, const std::function<bool ()> &done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now () + timeout;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // timeout.
  while (!done ()) {
    if (std::chrono::steady_clock::now () >= deadline)
      return false;
    // Wake at least every 10 ms to look at the clock again.
    GSource *tick = g_timeout_source_new (10);
    g_source_set_callback (tick, [] (gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach (tick, context);
    g_main_context_iteration (context, TRUE);
    // Another source may have ended the iteration first, leaving the tick attached; destroying it
    // here keeps ticks from piling up in the context. The unref then drops the reference from its
    // creation.
    g_source_destroy (tick);
    g_source_unref (tick);
  }
  return true;
}

void drain (GMainContext *context, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now () + timeout;
  auto quiet_since = std::chrono::steady_clock::now ();
  // The deadline bounds the loop even if some source is ready on every iteration.
  while (std::chrono::steady_clock::now () < deadline) {
    if (g_main_context_iteration (context, FALSE)) {
      quiet_since = std::chrono::steady_clock::now ();
      continue;
    }
    if (std::chrono::steady_clock::now () - quiet_since >= quiet)
      return;
    wait_until (context, [] { return false; }, std::chrono::milliseconds (10));
  }
}

bool run_tool (const std::vector<std::string> &argv, std::string *error) {
  std::vector<char *> args;
  std::string line;
  for (const auto &a : argv) {
    // The pointers borrow from argv, which stays alive through the synchronous spawn; the cast
    // only satisfies the char ** parameter.
    args.push_back (const_cast<char *> (a.c_str ()));
    line += (line.empty () ? "" : " ") + a;
  }
  args.push_back (nullptr);
  g_autofree char *err = nullptr;
  g_autoptr (GError) spawn_error = nullptr;
  int status = 0;
  // The exit status is checked only after a successful spawn, and either call sets spawn_error
  // when it fails. So whenever ok is false, spawn_error can be read below.
  bool ok = g_spawn_sync (nullptr, args.data (), nullptr,
                          static_cast<GSpawnFlags> (G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                          nullptr, nullptr, &err, &status, &spawn_error) &&
            g_spawn_check_wait_status (status, &spawn_error);
  if (!ok && error)
    *error = line + ": " + spawn_error->message + (err && *err ? std::string (": ") + err : std::string ());
  return ok;
}

std::string data_dir () {
  const char *dir = g_getenv ("TARVEL_TEST_DATA");
  // The fallback is relative, so without the variable the tests depend on the working directory.
  return dir ? dir : "tests/data";
}

}  // namespace test
