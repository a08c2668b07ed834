// SPDX-License-Identifier: LGPL-2.1-or-later
// The mount table of the process, watched for the registries.
//
// A filesystem mounted over a watched directory, or a bind mount taken
// off it, puts another directory at the path while the kernel's watch
// goes on following the one it was set on, and no monitor reports it.
// The kernel tells of every change of the mount namespace's table through
// /proc/self/mountinfo: poll () gives it as an exceptional condition
// (POLLPRI, POLLERR), once per open file and change. So each main context
// that has watching registries has one such file open and one source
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

// One per main context that has had watching registries: it stays with
// the context (the context owns its source, and the source's release
// closes the file and drops the entry), so that registries made and
// freed one after the other do not open the table each time.
struct Watcher {
  GMainContext *context;  // not a reference: the entry goes with the context
  int fd;
  std::vector<TarvelHandle *> members;  // the watching registries of the context
};

std::mutex mutex;
std::vector<Watcher> watchers;

gboolean on_table_changed (gint fd, GIOCondition, gpointer) noexcept {
  std::vector<TarvelHandle *> members;
  auto members_of = [fd] () -> std::vector<TarvelHandle *> {
    for (const Watcher &w : watchers)
      if (w.fd == fd)
        return w.members;
    return {};
  };
  {
    std::lock_guard lock (mutex);
    members = members_of ();
  }
  for (TarvelHandle *tarvel : members) {
    // A callback of an earlier registry may have freed this one.
    bool still;
    {
      std::lock_guard lock (mutex);
      std::vector<TarvelHandle *> now = members_of ();
      still = std::find (now.begin (), now.end (), tarvel) != now.end ();
    }
    if (still)
      registry::submit (tarvel, {registry::Job::mounts, {}, {}});
  }
  return G_SOURCE_CONTINUE;
}

// The source is destroyed with its context.
void on_source_gone (gpointer data) noexcept {
  const int fd = GPOINTER_TO_INT (data);
  std::lock_guard lock (mutex);
  std::erase_if (watchers, [fd] (const Watcher &w) { return w.fd == fd; });
  close (fd);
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
    it = watchers.insert (watchers.end (), {context, fd, {}});
    GSource *source = g_unix_fd_source_new (fd, static_cast<GIOCondition> (G_IO_PRI | G_IO_ERR));
    g_source_set_callback (source, G_SOURCE_FUNC (on_table_changed), GINT_TO_POINTER (fd), on_source_gone);
    g_source_set_static_name (source, "tarvel: mount table");
    g_source_attach (source, context);
    g_source_unref (source);
  }
  if (std::find (it->members.begin (), it->members.end (), tarvel) == it->members.end ())
    it->members.push_back (tarvel);
}

void registry::leave_mounts (TarvelHandle *tarvel) {
  std::lock_guard lock (mutex);
  for (Watcher &w : watchers)
    std::erase (w.members, tarvel);
}
