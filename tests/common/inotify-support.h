// SPDX-License-Identifier: LGPL-2.1-or-later
// What the kernel's inotify shows of this process, for tests that must
// know when a watch is in place or that change the kernel's queue limit.
//
// GLib makes one inotify instance per process, at the first file monitor,
// and the kernel fixes that instance's queue limit
// (fs.inotify.max_queued_events) when it is made.
#pragma once

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test {

// The descriptors of this process that are inotify instances.
inline std::vector<std::string> inotify_fds () {
  std::vector<std::string> out;
  DIR *fds = opendir ("/proc/self/fd");
  if (!fds)
    return out;
  while (const dirent *entry = readdir (fds)) {
    char target[64] = {};
    std::string link = std::string ("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink (link.c_str (), target, sizeof target - 1);
    if (n > 0 && std::string (target, static_cast<std::size_t> (n)) == "anon_inode:inotify")
      out.emplace_back (entry->d_name);
  }
  closedir (fds);
  return out;
}

inline bool has_inotify_instance () {
  return !inotify_fds ().empty ();
}

// How many bytes of events wait in the kernel queues of this process's
// inotify instances, not yet read by GLib's reader.
inline long inotify_pending_bytes () {
  long total = 0;
  for (const auto &fd : inotify_fds ()) {
    int n = 0;
    if (ioctl (std::stoi (fd), FIONREAD, &n) == 0)
      total += n;
  }
  return total;
}

// Whether an inotify instance of this process has a watch on the
// directory now at @path (its device and inode), as the kernel lists the
// watches in /proc/self/fdinfo.
inline bool inotify_watches (const std::string &path) {
  struct stat st;
  if (stat (path.c_str (), &st) != 0)
    return false;
  // The kernel prints the inode and its own encoding of the device in hex.
  char wanted[96];
  std::snprintf (wanted, sizeof wanted, " ino:%llx sdev:%llx ", static_cast<unsigned long long> (st.st_ino),
                 static_cast<unsigned long long> ((static_cast<unsigned long long> (major (st.st_dev)) << 20) |
                                                  minor (st.st_dev)));
  for (const auto &fd : inotify_fds ()) {
    std::ifstream info ("/proc/self/fdinfo/" + fd);
    std::string line;
    while (std::getline (info, line))
      if (line.rfind ("inotify ", 0) == 0 && (line + " ").find (wanted) != std::string::npos)
        return true;
  }
  return false;
}

// Sets fs.inotify.max_queued_events to a lower value for as long as it
// lives, or until restore(). The limit is machine-wide: every inotify
// instance made meanwhile, by any process, gets it, so a test holds it
// only across the creation of its own process's first monitor.
class QueuedEventsLimit {
 public:
  explicit QueuedEventsLimit (long limit) {
    if (geteuid () != 0) {
      reason_ = "lowering fs.inotify.max_queued_events needs root";
      return;
    }
    std::ifstream in (path_);
    if (!(in >> old_)) {
      reason_ = std::string ("cannot read ") + path_;
      return;
    }
    if (!write (limit) || read () != limit) {
      write (old_);
      reason_ = std::string ("cannot write ") + path_;
      return;
    }
    lowered_ = true;
  }
  ~QueuedEventsLimit () { restore (); }
  QueuedEventsLimit (const QueuedEventsLimit &) = delete;
  QueuedEventsLimit &operator= (const QueuedEventsLimit &) = delete;

  bool lowered () const { return lowered_; }
  // Why the limit could not be lowered.
  const std::string &reason () const { return reason_; }
  long old_limit () const { return old_; }

  void restore () {
    if (lowered_)
      write (old_);
    lowered_ = false;
  }

 private:
  static constexpr const char *path_ = "/proc/sys/fs/inotify/max_queued_events";

  static bool write (long value) {
    std::ofstream out (path_);
    out << value << "\n";
    out.close ();
    return !out.fail ();
  }
  static long read () {
    std::ifstream in (path_);
    long value = -1;
    in >> value;
    return value;
  }

  long old_ = -1;
  bool lowered_ = false;
  std::string reason_;
};

}  // namespace test
