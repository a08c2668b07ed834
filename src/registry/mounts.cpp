// SPDX-License-Identifier: LGPL-2.1-or-later
// The mount table of the process, watched for the registries.
//
// A filesystem mounted over a watched directory, or a bind mount taken
// off it, puts another directory at the path while the kernel's watch
// goes on following the one it was set on, and no monitor reports it.
// The kernel tells of every change of the mount namespace's table through
// /proc/self/mountinfo: poll () gives it as an exceptional condition
// (POLLPRI, POLLERR), once per open file and change. So each main context
// that holds watching registries has one such file open and one source
// polling it; when it fires, every registry of that context gets a
// mounts job. (GLib's own mount monitor polls the table in the global
// default context only, which a registry on a context of its own never
// sees iterated.)
//
// Registries may live on several threads: the table below is guarded by
// one mutex, which is never held while a registry handles its job (its
// callback may make or free registries).

#include "registry/mounts.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "registry/events.h"
#include "registry/registry.h"

namespace {

struct Watcher {
  GMainContext *context;  // one reference
  int fd;
  GSource *source;
  std::vector<TarvelHandle *> members;  // the watching registries of the context
};

std::mutex mutex;
std::vector<Watcher> watchers;

gboolean on_table_changed (gint, GIOCondition, gpointer user_data) noexcept {
  auto *context = static_cast<GMainContext *> (user_data);
  std::vector<TarvelHandle *> members;
  {
    std::lock_guard lock (mutex);
    for (const Watcher &w : watchers)
      if (w.context == context)
        members = w.members;
  }
  for (TarvelHandle *tarvel : members) {
    // A callback of an earlier registry may have freed this one.
    bool still = false;
    {
      std::lock_guard lock (mutex);
      for (const Watcher &w : watchers)
        if (w.context == context)
          still = std::find (w.members.begin (), w.members.end (), tarvel) != w.members.end ();
    }
    if (still)
      registry::submit (tarvel, {registry::Job::mounts, {}, {}});
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void registry::join_mounts (TarvelHandle *tarvel) {
  GMainContext *context = tarvel->state->context;
  std::lock_guard lock (mutex);
  auto it = std::find_if (watchers.begin (), watchers.end (), [&] (const Watcher &w) { return w.context == context; });
  if (it == watchers.end ()) {
    int fd = open ("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return;  // no procfs: mounts are seen by a rescan only
    GSource *source = g_unix_fd_source_new (fd, static_cast<GIOCondition> (G_IO_PRI | G_IO_ERR));
    g_source_set_callback (source, G_SOURCE_FUNC (on_table_changed), context, nullptr);
    g_source_set_static_name (source, "tarvel: mount table");
    g_source_attach (source, context);
    it = watchers.insert (watchers.end (), {g_main_context_ref (context), fd, source, {}});
  }
  if (std::find (it->members.begin (), it->members.end (), tarvel) == it->members.end ())
    it->members.push_back (tarvel);
}

void registry::leave_mounts (TarvelHandle *tarvel) {
  std::lock_guard lock (mutex);
  for (auto it = watchers.begin (); it != watchers.end (); ++it) {
    auto member = std::find (it->members.begin (), it->members.end (), tarvel);
    if (member == it->members.end ())
      continue;
    it->members.erase (member);
    if (it->members.empty ()) {
      // The registry's own thread is leaving: the source is not running
      // elsewhere now.
      g_source_destroy (it->source);
      g_source_unref (it->source);
      close (it->fd);
      g_main_context_unref (it->context);
      watchers.erase (it);
    }
    return;
  }
}
