// SPDX-License-Identifier: LGPL-2.1-or-later
// A client of GLib's directory monitors that believes every report: what
// the kernel dropped of the process's one inotify queue is missing from
// what it ends with.
#pragma once

#include <gio/gio.h>

#include <set>
#include <string>
#include <vector>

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
    g_main_context_push_thread_default (context);
    for (const auto &dir : dirs) {
      g_autoptr (GFile) file = g_file_new_for_path (dir.c_str ());
      GFileMonitor *monitor = g_file_monitor_directory (file, G_FILE_MONITOR_SEND_MOVED, nullptr, nullptr);
      g_signal_connect (monitor, "changed", G_CALLBACK (on_changed), this);
      monitors_.push_back (monitor);
    }
    g_main_context_pop_thread_default (context);
  }
  ~TrustingClient () {
    for (GFileMonitor *monitor : monitors_) {
      g_signal_handlers_disconnect_by_data (monitor, this);
      g_file_monitor_cancel (monitor);
      g_object_unref (monitor);
    }
  }
  TrustingClient (const TrustingClient &) = delete;
  TrustingClient &operator= (const TrustingClient &) = delete;

  const std::set<std::string> &paths () const { return paths_; }

 private:
  static std::string path_of (GFile *file) {
    g_autofree char *path = file ? g_file_get_path (file) : nullptr;
    return path ? path : "";
  }
  static void on_changed (GFileMonitor *, GFile *file, GFile *other, GFileMonitorEvent event,
                          gpointer user_data) noexcept {
    auto *self = static_cast<TrustingClient *> (user_data);
    switch (event) {
      // A file reported done exists, as one reported created does: the
      // registry takes either report, so a creation lost while its
      // changes-done report came is no loss to it either.
      case G_FILE_MONITOR_EVENT_CREATED:
      case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT: self->paths_.insert (path_of (file)); break;
      case G_FILE_MONITOR_EVENT_DELETED: self->paths_.erase (path_of (file)); break;
      case G_FILE_MONITOR_EVENT_MOVED:
        self->paths_.erase (path_of (file));
        self->paths_.insert (path_of (other));
        break;
      default: break;
    }
  }

  std::set<std::string> paths_;
  std::vector<GFileMonitor *> monitors_;
};

}  // namespace registry_fixture
