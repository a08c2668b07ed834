// SPDX-License-Identifier: LGPL-2.1-or-later
// Creating and destroying a registry, and the process-wide bookkeeping of
// the directory monitors.
//
// The kernel keeps one watch per directory and process; GLib shares it
// between monitors of one path string, but releasing the last monitor of
// one string ends the watch for every other string that names the same
// directory (a bind mount, or a symbolic link that appeared after its
// registry was made). So a monitor whose directory another string still
// watches is parked, kept alive without a handler, until the last monitor
// of that directory goes.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include "common/paths.h"
#include "descriptions/descriptions.h"
#include "registry/bursts.h"
#include "registry/mounts.h"
#include "registry/dirs.h"
#include "registry/events.h"
#include "registry/registry.h"

namespace {

struct Parked {
  std::string path;
  GFileMonitor *monitor;
};

// Guards the two below: registries of one process may live on several
// threads.
std::mutex pool_mutex;
std::unordered_multiset<std::string> live_paths;  // strings watched by monitors in use
std::vector<Parked> parked;

using Identity = std::pair<dev_t, ino_t>;

bool identity_of (const std::string &path, Identity *out) {
  struct stat st;
  if (stat (path.c_str (), &st) != 0)
    return false;
  *out = {st.st_dev, st.st_ino};
  return true;
}

GFileMonitor *watch (const std::string &path) {
  g_autoptr (GFile) file = g_file_new_for_path (path.c_str ());
  g_autoptr (GError) error = nullptr;
  GFileMonitor *monitor = g_file_monitor_directory (file, G_FILE_MONITOR_SEND_MOVED, nullptr, &error);
  if (!monitor && descriptions::debugging ())
    g_log (nullptr, G_LOG_LEVEL_DEBUG, "Cannot watch %s: %s", path.c_str (), error ? error->message : "no monitor");
  if (monitor) {
    std::lock_guard lock (pool_mutex);
    live_paths.insert (path);
  }
  return monitor;
}

void release_now (GFileMonitor *monitor) {
  g_file_monitor_cancel (monitor);
  g_object_unref (monitor);
}

// Releases the monitors @mine, each with the string it watches, newest
// first: GLib keeps its lists of watches newest first, so this order keeps
// each release cheap.
void release (const std::vector<std::pair<std::string, GFileMonitor *>> &mine) {
  std::vector<GFileMonitor *> now;
  {
    std::lock_guard lock (pool_mutex);
    for (const auto &[path, monitor] : mine) {
      auto it = live_paths.find (path);
      if (it != live_paths.end ())
        live_paths.erase (it);
    }
    if (live_paths.empty () && parked.empty ()) {
      for (auto it = mine.rbegin (); it != mine.rend (); ++it)
        now.push_back (it->second);
    } else {
      // The directories still watched, under which strings.
      std::set<std::pair<Identity, std::string>> watched;
      for (auto it = live_paths.begin (); it != live_paths.end (); it = live_paths.equal_range (*it).second) {
        Identity id;
        if (identity_of (*it, &id))
          watched.insert ({id, *it});
      }
      auto watched_elsewhere = [&] (const std::string &path) {
        Identity id;
        if (!identity_of (path, &id))
          return false;
        for (auto it = watched.lower_bound ({id, {}}); it != watched.end () && it->first == id; ++it)
          if (it->second != path)
            return true;
        return false;
      };
      for (auto it = mine.rbegin (); it != mine.rend (); ++it) {
        if (watched_elsewhere (it->first))
          parked.push_back ({it->first, it->second});
        else
          now.push_back (it->second);
      }
      // Parked monitors whose directory no other string watches any more.
      std::erase_if (parked, [&] (const Parked &p) {
        if (watched_elsewhere (p.path))
          return false;
        now.push_back (p.monitor);
        return true;
      });
    }
  }
  for (GFileMonitor *monitor : now)
    release_now (monitor);
}

// Releases the monitors of @dirs (entry i watches dirs[i].watched) and
// of the links' parents, in the order they were made.
void release (GList *monitors, const std::vector<registry::Dir> &dirs) {
  std::vector<std::pair<std::string, GFileMonitor *>> mine;
  std::size_t i = 0;
  for (GList *m = monitors; m && i < dirs.size (); m = m->next, i++) {
    if (m->data)
      mine.emplace_back (dirs[i].watched, G_FILE_MONITOR (m->data));
    if (dirs[i].link_monitor)
      mine.emplace_back (dirs[i].link_parent, dirs[i].link_monitor);
  }
  release (mine);
}

// @path made absolute against the working directory, as a later re-reading
// of the client's spelling must resolve it even after a chdir ().
std::string absolute (const char *path) {
  if (g_path_is_absolute (path))
    return path;
  g_autofree char *cwd = g_get_current_dir ();
  g_autofree char *joined = g_build_filename (cwd, path, nullptr);
  return joined;
}

// The parent and last component of @path (absolute), trailing slashes
// left out; false for a path whose last component cannot be a link.
bool split_last (std::string path, std::string *out_parent, std::string *out_name) {
  while (path.size () > 1 && path.back () == '/')
    path.pop_back ();
  const char *name = common::base_part (path.c_str ());
  if (name == path.c_str () || *name == '\0' || std::strcmp (name, ".") == 0 || std::strcmp (name, "..") == 0)
    return false;
  *out_parent = common::dir_part (path);
  *out_name = name;
  return true;
}

// Drops the table's references to its items, item by item in address
// order, and empties the table. An item's records, tree and strings were
// allocated right after it, so this order walks the heap once from end
// to end; hash-table order jumps across a cold heap, and with tens of
// thousands of items glibc's free() then spends its time consolidating.
void release_items (GHashTable *services) {
  std::vector<TarvelItem *> items;
  items.reserve (g_hash_table_size (services));
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, services);
  while (g_hash_table_iter_next (&iter, nullptr, &value))
    items.push_back (static_cast<TarvelItem *> (value));
  // The keys are the items' own names: the table must not hold them once
  // the first item goes.
  g_hash_table_steal_all (services);
  std::sort (items.begin (), items.end (), std::less<> ());
  // The heap is cold by now: the next items, and then the slabs they
  // point at, are fetched ahead while the current one goes.
  for (std::size_t i = 0; i < items.size (); i++) {
    if (i + 6 < items.size ())
      __builtin_prefetch (items[i + 6]);
    if (i + 4 < items.size ()) {
      const TarvelItem *next = items[i + 4];
      __builtin_prefetch (next->xml);
      __builtin_prefetch (reinterpret_cast<const char *> (next->xml) - 64);
      __builtin_prefetch (next->objects);
      __builtin_prefetch (next->files);
      __builtin_prefetch (next->name);
      __builtin_prefetch (next->user);
    }
    if (i + 3 < items.size () && items[i + 3]->files)
      __builtin_prefetch (items[i + 3]->files->data);
    if (i + 2 < items.size ())
      descriptions::prefetch_records (items[i + 2]);
    tarvel_item_unref (items[i]);
  }
}

}  // namespace

TarvelHandle *registry::create (const char *const *paths, bool watch_dirs) {
  if (watch_dirs)
    registry::burst_threshold ();  // read before the first monitor exists
  auto *tarvel = g_new0 (TarvelHandle, 1);
  tarvel->services = g_hash_table_new_full (g_str_hash, g_str_equal, nullptr,
                                            reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  auto *state = new State;
  tarvel->state = state;
  state->creator = getpid ();
  state->context = g_main_context_ref_thread_default ();

  // Lists are built newest first and turned once: appending to them would
  // walk them whole for every directory.
  GList *dirs = nullptr, *monitors = nullptr, *ids = nullptr;
  for (const char *const *p = paths; *p; p++) {
    std::size_t index = state->dirs.size ();
    // One canonical spelling for watching, scanning and matching: events
    // then name files exactly as the scan did, and every registry in the
    // process shares the kernel's one watch on the directory.
    g_autofree char *dir = registry::canonical_dir (*p);
    registry::Dir entry;
    entry.given = absolute (*p);
    entry.watched = dir;
    entry.path = dir;
    state->dirs.push_back (entry);
    state->by_watched[entry.watched].push_back (index);
    state->by_path[entry.path].push_back (index);
    dirs = g_list_prepend (dirs, g_strdup (dir));
    if (watch_dirs) {
      if (GFileMonitor *monitor = watch (entry.watched)) {
        auto *id = g_new (gulong, 1);
        *id = g_signal_connect (monitor, "changed", G_CALLBACK (on_services_dir_changed), tarvel);
        monitors = g_list_prepend (monitors, monitor);
        ids = g_list_prepend (ids, id);
      } else {
        // Without a monitor the entries of monitors and dirs would no
        // longer pair up; GIO gives one even for a missing directory.
        g_warning ("Cannot watch tarvel directory %s", dir);
        monitors = g_list_prepend (monitors, nullptr);
        ids = g_list_prepend (ids, g_new0 (gulong, 1));
      }
    }
    registry::scan_dir (tarvel, index);
    // The scan listed the directory the watch was set on a moment before:
    // its status tells which one that is, without a look of its own.
    registry::Dir &scanned = state->dirs[index];
    scanned.none_watched = !(watch_dirs && scanned.present);
    scanned.watched_id = scanned.id;
  }
  tarvel->dirs = g_list_reverse (dirs);
  tarvel->monitors = g_list_reverse (monitors);
  tarvel->handler_ids = g_list_reverse (ids);
  state->files.compact ();
  if (watch_dirs) {
    for (std::size_t i = 0; i < state->dirs.size (); i++)
      registry::watch_link (tarvel, i);
    registry::join_bursts (tarvel);
    registry::join_mounts (tarvel);
  }
  return tarvel;
}

void registry::stop_watching (TarvelHandle *tarvel) {
  for (GList *m = tarvel->monitors, *h = tarvel->handler_ids; m && h; m = m->next, h = h->next) {
    auto *id = static_cast<gulong *> (h->data);
    if (m->data && *id)
      g_signal_handler_disconnect (m->data, *id);
    *id = 0;
  }
  if (State *state = tarvel->state) {
    for (registry::Dir &entry : state->dirs)
      if (entry.link_monitor && entry.link_handler)
        g_signal_handler_disconnect (entry.link_monitor, std::exchange (entry.link_handler, 0));
    registry::leave_bursts (tarvel);
    registry::leave_mounts (tarvel);
  }
}

void registry::watch_link (TarvelHandle *tarvel, std::size_t index) {
  State *state = tarvel->state;
  if (!state || state->free_pending || index >= state->dirs.size ())
    return;
  registry::Dir &entry = state->dirs[index];
  std::string parent, name;
  struct stat st;
  bool is_link = split_last (entry.given, &parent, &name) && lstat (entry.given.c_str (), &st) == 0 &&
                 S_ISLNK (st.st_mode);
  if (is_link) {
    g_autofree char *canonical = registry::canonical_dir (parent.c_str ());
    parent = canonical;
  }
  if (is_link && entry.link_monitor && entry.link_parent == parent && entry.link_name == name)
    return;
  if (entry.link_monitor) {
    if (entry.link_handler)
      g_signal_handler_disconnect (entry.link_monitor, std::exchange (entry.link_handler, 0));
    release ({{entry.link_parent, std::exchange (entry.link_monitor, nullptr)}});
  }
  entry.link_parent.clear ();
  entry.link_name.clear ();
  if (!is_link)
    return;
  g_main_context_push_thread_default (state->context);
  GFileMonitor *monitor = watch (parent);
  g_main_context_pop_thread_default (state->context);
  if (!monitor)
    return;
  entry.link_parent = std::move (parent);
  entry.link_name = std::move (name);
  entry.link_monitor = monitor;
  entry.link_handler = g_signal_connect (monitor, "changed", G_CALLBACK (on_link_parent_changed), tarvel);
}

void registry::rewatch (TarvelHandle *tarvel, std::size_t index, const char *watched) {
  State *state = tarvel->state;
  if (state->free_pending)
    return;
  const std::string old = state->dirs[index].watched;
  if (watched)
    state->dirs[index].watched = watched;
  GList *m = g_list_nth (tarvel->monitors, static_cast<guint> (index));
  GList *h = g_list_nth (tarvel->handler_ids, static_cast<guint> (index));
  if (!m || !h)
    return;
  auto *id = static_cast<gulong *> (h->data);
  if (m->data) {
    if (*id)
      g_signal_handler_disconnect (m->data, *id);
    *id = 0;
    // The old watch goes first: a new monitor of the same string would
    // join it and follow the old directory.
    release ({{old, G_FILE_MONITOR (m->data)}});
    m->data = nullptr;
  }
  // Reports must keep arriving in the registry's own context, whichever
  // context is dispatching now.
  g_main_context_push_thread_default (state->context);
  GFileMonitor *monitor = watch (state->dirs[index].watched);
  g_main_context_pop_thread_default (state->context);
  m->data = monitor;
  if (monitor)
    *id = g_signal_connect (monitor, "changed", G_CALLBACK (on_services_dir_changed), tarvel);
  registry::note_watched (state->dirs[index]);
}

void registry::note_watched (Dir &entry) {
  struct stat st;
  entry.none_watched = stat (entry.watched.c_str (), &st) != 0 || !S_ISDIR (st.st_mode);
  entry.watched_id = {};
  if (!entry.none_watched) {
    entry.watched_id.dev = st.st_dev;
    entry.watched_id.ino = st.st_ino;
  }
}

bool registry::watch_stale (const Dir &entry) {
  struct stat st;
  if (stat (entry.watched.c_str (), &st) != 0 || !S_ISDIR (st.st_mode))
    return !entry.none_watched;
  return entry.none_watched || st.st_dev != entry.watched_id.dev || st.st_ino != entry.watched_id.ino;
}

void registry::destroy (TarvelHandle *tarvel) {
  State *state = tarvel->state;
  stop_watching (tarvel);
  g_list_free_full (tarvel->handler_ids, g_free);
  if (state->creator == getpid ()) {
    release (tarvel->monitors, state->dirs);
  }
  // In a forked child the monitors are left as they are: releasing them
  // would remove the kernel watches that the parent, which shares them,
  // still relies on. The child's copy of the registry gets no reports.
  g_list_free (tarvel->monitors);
  // The table of files borrows keys from the items' files, but reads none
  // of them as it goes.
  release_items (tarvel->services);
  g_hash_table_destroy (tarvel->services);
  g_list_free_full (tarvel->dirs, g_free);
  g_main_context_unref (state->context);
  // The client's data goes last, with nothing of the handle left for its
  // release function to reach; data retired while a notification ran was
  // released when it returned.
  GDestroyNotify free_data = tarvel->update_cb_free;
  gpointer data = tarvel->update_cb_data;
  delete state;
  g_free (tarvel);
  if (free_data)
    free_data (data);
}
