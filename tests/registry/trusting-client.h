// SPDX-License-Identifier: LGPL-2.1-or-later
// A client of GLib's directory monitors that believes every report: what
// the kernel dropped of the process's one inotify queue is missing from
// what it ends with.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "registry-support.h"

namespace registry_fixture {

// The files in @dirs.
inline std::set<std::string> listing (const std::vector<std::string> &dirs) {
  std::set<std::string> out;
  for (const auto &dir : dirs)
    if (GDir *d = g_dir_open (dir.c_str (), 0, nullptr)) {
      while (const char *name = g_dir_read_name (d))
        out.insert (dir + "/" + name);
      g_dir_close (d);
    }
  return out;
}

// What a client that trusts every report believes the directories hold:
// their listing when it starts, then every creation, deletion and move its
// own monitors report (a changes-done report counting as a creation). Its
// monitors share the registry's kernel watches and GLib's one inotify
// instance, so a report the kernel dropped is missing here too: whether it
// ends with the real listing tells whether reports were lost.
class TrustingClient {
 public:
  TrustingClient (GMainContext *context, const std::vector<std::string> &dirs) : paths_ (listing (dirs)) {
    for (const auto &dir : dirs)
      monitors_.push_back (std::make_unique<test::DirMonitor> (
          context, dir,
          [this] (GFileMonitorEvent event, const std::string &path, const std::string &other) {
            believe (event, path, other);
          }));
  }

  const std::set<std::string> &paths () const { return paths_; }

 private:
  void believe (GFileMonitorEvent event, const std::string &path, const std::string &other) {
    switch (event) {
      // A file reported done exists, as one reported created does: the
      // registry takes either report, so a creation lost while its
      // changes-done report came is no loss to it either.
      case G_FILE_MONITOR_EVENT_CREATED:
      case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT: paths_.insert (path); break;
      case G_FILE_MONITOR_EVENT_DELETED: paths_.erase (path); break;
      case G_FILE_MONITOR_EVENT_MOVED:
        paths_.erase (path);
        paths_.insert (other);
        break;
      default: break;
    }
  }

  std::set<std::string> paths_;
  std::vector<std::unique_ptr<test::DirMonitor>> monitors_;
};

}  // namespace registry_fixture
