// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared test helpers: log capture, temporary directories, files, and
// bounded waits on a main context.
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test {

struct LogRecord {
  GLogLevelFlags level;
  std::string domain;  // empty when the message has no domain
  std::string message;
};

// One GLib log writer per test binary (GLib aborts on a second
// installation). While a LogCapture lives, messages are recorded instead
// of printed; otherwise they go to the default writer.
class LogCapture {
 public:
  LogCapture ();
  ~LogCapture ();
  LogCapture (const LogCapture &) = delete;
  LogCapture &operator= (const LogCapture &) = delete;

  const std::vector<LogRecord> &records () const { return records_; }
  // Records at @level (WARNING, CRITICAL, ...), in order.
  std::vector<std::string> messages (GLogLevelFlags level) const;
  void clear () { records_.clear (); }
  // Records debug messages too (dropped unless asked for).
  void keep_debug (bool keep) { keep_debug_ = keep; }

 private:
  friend GLogWriterOutput capture_writer (GLogLevelFlags, const GLogField *, gsize, gpointer);
  std::vector<LogRecord> records_;
  bool keep_debug_ = false;
};

// A fresh directory below the system's temporary directory, removed with
// its contents when the object goes.
class TempDir {
 public:
  TempDir ();
  ~TempDir ();
  TempDir (const TempDir &) = delete;
  TempDir &operator= (const TempDir &) = delete;

  const std::string &path () const { return path_; }
  std::string file (const std::string &name) const { return path_ + "/" + name; }
  // Creates (or replaces in place) @name with @content; returns its path.
  std::string write (const std::string &name, const std::string &content) const;
  // Writes @name.tmp and renames it onto @name, as careful writers do.
  std::string replace (const std::string &name, const std::string &content) const;
  std::string subdir (const std::string &name) const;

 private:
  std::string path_;
};

void remove_tree (const std::string &path);
std::string read_file (const std::string &path);
void write_file (const std::string &path, const std::string &content);

// Iterates @context until @done holds or @timeout passes; returns @done ().
bool wait_until (GMainContext *context, const std::function<bool ()> &done,
                 std::chrono::milliseconds timeout = std::chrono::seconds (10));

// Iterates @context for at least @quiet without any source dispatching,
// bounded by @timeout: how a test lets pending events arrive before it
// checks that nothing happened.
void drain (GMainContext *context, std::chrono::milliseconds quiet = std::chrono::milliseconds (300),
            std::chrono::milliseconds timeout = std::chrono::seconds (5));

// Runs @argv, looked up in PATH, to its end, as a writer's tool would be
// run; false with *@error (when given) saying why when it could not be
// started or did not exit with 0.
bool run_tool (const std::vector<std::string> &argv, std::string *error = nullptr);

// splitmix64, for tests over random inputs: the same seed gives the same
// inputs everywhere.
class Rng {
 public:
  explicit Rng (std::uint64_t seed) : state_ (seed) {}
  std::uint64_t next () {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  int below (int n) { return static_cast<int> (next () % static_cast<std::uint64_t> (n)); }
  bool chance (int percent) { return below (100) < percent; }
  template <typename T> const T &pick (const std::vector<T> &v) { return v[next () % v.size ()]; }

 private:
  std::uint64_t state_;
};

// Directory of the checked-in fixtures (tests/data).
std::string data_dir ();

}  // namespace test
