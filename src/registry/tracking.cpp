// Change tracking: directory monitor events applied to the services table.
//
// A created file is read and registered or merged (TARVEL_UPDATE_ADDED). A
// deleted file leaves the item that holds its path, which is then read
// again from its remaining files (TARVEL_UPDATE_REMOVED); the item leaves
// the table with its last file. A rename onto a final name deletes the old
// file of that name, then reads the new one: that is how writers replace a
// file atomically (write NAME.tmp, rename to NAME). Changes of a file's
// content in place are not followed.

#include <cstring>

#include "registry.h"

namespace {

bool is_tmp (const char *basename) {
  return g_str_has_suffix (basename, ".tmp");
}

// The entry of the handle's dirs in which @path lies directly: the entry,
// "/", then a base name without a further "/". Entries are tried in list
// order.
const char *dir_of (const TarvelHandle *tarvel, const char *path) {
  const char *slash = std::strrchr (path, '/');
  if (!slash || slash[1] == '\0')
    return nullptr;
  std::size_t dir_len = slash == path ? 1 : static_cast<std::size_t> (slash - path);
  for (GList *d = tarvel->dirs; d; d = d->next) {
    auto *dir = static_cast<const char *> (d->data);
    if (std::strlen (dir) == dir_len && std::strncmp (dir, path, dir_len) == 0)
      return dir;
  }
  return nullptr;
}

bool holds_path (const TarvelItem *item, const char *path) {
  for (GList *f = item->files; f; f = f->next)
    if (g_strcmp0 (static_cast<const char *> (f->data), path) == 0)
      return true;
  return false;
}

// The entry of @item's files equal to @path other than the string @except.
const char *other_entry (const TarvelItem *item, const char *path, const char *except) {
  for (GList *f = item->files; f; f = f->next)
    if (f->data != except && g_strcmp0 (static_cast<const char *> (f->data), path) == 0)
      return static_cast<const char *> (f->data);
  return nullptr;
}

void notify (TarvelHandle *tarvel, TarvelItem *item, TarvelUpdateKind kind) {
  if (!tarvel->update_cb)
    return;
  tarvel_item_ref (item);
  tarvel->update_cb (item, kind, tarvel->update_cb_data);
}

void file_moved (TarvelHandle *tarvel, GFile *file, GFile *other_file) {
  if (!other_file)
    return;
  g_autofree char *old_path = g_file_get_path (file);
  g_autofree char *new_path = g_file_get_path (other_file);
  g_autofree char *old_base = g_file_get_basename (file);
  g_autofree char *new_base = g_file_get_basename (other_file);
  if (!old_path || !new_path || !old_base || !new_base)
    return;

  const char *old_dir = dir_of (tarvel, old_path);
  if (!old_dir)
    return;
  // The old name is gone: a rename away from a final name is its deletion.
  if (!is_tmp (old_base))
    service_file_deleted (tarvel, old_path);
  const char *new_dir = dir_of (tarvel, new_path);
  if (!new_dir || is_tmp (new_base))
    return;
  // A move into another watched directory reaches that directory's own
  // monitor as a creation, which reads the file: before this move when
  // that monitor is dispatched first (the deletion above then rebuilt the
  // item from the new path), after it otherwise.
  if (std::strcmp (new_dir, old_dir) == 0) {
    // The new name replaces whatever file had it.
    service_file_deleted (tarvel, new_path);
    service_file_added (tarvel, old_dir, new_base);
  }
}

}  // namespace

GHashTable *registry::holders_new () {
  // Keys are borrowed from the items; values are lists of borrowed items.
  return g_hash_table_new_full (g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify> (g_list_free));
}

void registry::holders_add (TarvelHandle *tarvel, const char *path, TarvelItem *item) {
  if (!tarvel->holders || !path || !item)
    return;
  if (auto *holders = static_cast<GList *> (g_hash_table_lookup (tarvel->holders, path))) {
    // Appending to a list keeps its head, and so the table's value.
    GList *head = g_list_append (holders, item);
    g_assert (head == holders);
  } else
    g_hash_table_insert (tarvel->holders, const_cast<char *> (path), g_list_prepend (nullptr, item));
}

void registry::holders_remove (TarvelHandle *tarvel, const char *path, TarvelItem *item) {
  gpointer key, value;
  if (!tarvel->holders || !g_hash_table_lookup_extended (tarvel->holders, path, &key, &value))
    return;
  g_hash_table_steal (tarvel->holders, key);
  GList *rest = g_list_remove (static_cast<GList *> (value), item);
  if (!rest)
    return;
  // The key may be the very string that is about to be freed: re-key the
  // entry with a string that a remaining holder keeps.
  auto *next = static_cast<const TarvelItem *> (rest->data);
  const char *new_key = key == path ? other_entry (next, path, path) : static_cast<const char *> (key);
  if (new_key)
    g_hash_table_insert (tarvel->holders, const_cast<char *> (new_key), rest);
  else
    g_list_free (rest);  // out of step with the items: forget the path
}

TarvelItem *registry::find_owner (TarvelHandle *tarvel, const char *path) {
  g_autofree char *base = g_path_get_basename (path);
  if (g_str_has_suffix (base, ".conf")) {
    // Files are mostly named after their service: try that first.
    if (char *dot = std::strchr (base, '.'))
      *dot = '\0';
    auto *named = static_cast<TarvelItem *> (g_hash_table_lookup (tarvel->services, base));
    if (named && holds_path (named, path))
      return named;
  }
  if (tarvel->holders) {
    // With the index, the walk below is needed only when several items
    // hold the path: then the first in table order is the owner. A single
    // holder is the owner, and a path without holders has none.
    auto *holders = static_cast<GList *> (g_hash_table_lookup (tarvel->holders, path));
    if (!holders)
      return nullptr;
    auto *first = static_cast<TarvelItem *> (holders->data);
    bool single = true;
    for (GList *h = holders->next; h && single; h = h->next)
      single = h->data == first;
    if (single)
      return first;
  }
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, tarvel->services);
  while (g_hash_table_iter_next (&iter, nullptr, &value))
    if (holds_path (static_cast<TarvelItem *> (value), path))
      return static_cast<TarvelItem *> (value);
  return nullptr;
}

void service_file_added (TarvelHandle *tarvel, const char *dir, const char *basename) noexcept {
  TarvelItem *item = service_conf_load (dir, basename);
  if (!item)
    return;
  // The path string moves with a merge, so it is taken first.
  const char *path = static_cast<const char *> (item->files->data);
  TarvelItem *registered = tarvel_item_add (tarvel->services, item->name, item);
  registry::holders_add (tarvel, path, registered);
  notify (tarvel, registered, TARVEL_UPDATE_ADDED);
}

void service_file_deleted (TarvelHandle *tarvel, const char *deleted_file) noexcept {
  g_return_if_fail (tarvel != nullptr && tarvel->services != nullptr);
  g_return_if_fail (deleted_file != nullptr && deleted_file[0] != '\0');

  if (g_hash_table_size (tarvel->services) == 0)
    return;
  TarvelItem *owner = registry::find_owner (tarvel, deleted_file);
  if (!owner)
    return;

  GList *entry = g_list_find_custom (owner->files, deleted_file, reinterpret_cast<GCompareFunc> (g_strcmp0));
  if (!entry)
    return;
  registry::holders_remove (tarvel, static_cast<const char *> (entry->data), owner);
  owner->files = g_list_remove_link (owner->files, entry);
  // The first file of a name hides the later files' declarations of it,
  // so pruning alone would lose what the remaining files still declare:
  // read them again. Pruning is left for the last file, and for remaining
  // files of which none can be read as this service any more. The records
  // pruned point at the entry's string, freed only after.
  if (!owner->files || !descriptions::rebuild (owner))
    descriptions::prune (owner, deleted_file);
  g_free (entry->data);
  g_list_free_1 (entry);

  notify (tarvel, owner, TARVEL_UPDATE_REMOVED);
  // The client was told while the item was still registered; the table's
  // reference goes only now. The key is the item's own name, which the
  // table releases nothing of before the lookup is done.
  if (!owner->files)
    g_hash_table_remove (tarvel->services, owner->name);
}

void on_services_dir_changed (GFileMonitor *, GFile *file, GFile *other_file, GFileMonitorEvent event_type,
                              gpointer user_data) noexcept {
  auto *tarvel = static_cast<TarvelHandle *> (user_data);
  if (!file)
    return;
  if (event_type == G_FILE_MONITOR_EVENT_MOVED) {
    file_moved (tarvel, file, other_file);
    return;
  }
  if (event_type != G_FILE_MONITOR_EVENT_CREATED && event_type != G_FILE_MONITOR_EVENT_DELETED &&
      event_type != G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT)
    return;

  g_autofree char *path = g_file_get_path (file);
  g_autofree char *base = g_file_get_basename (file);
  if (!path || !base)
    return;

  if (event_type == G_FILE_MONITOR_EVENT_CREATED) {
    // A watched directory that did not exist has appeared: read it now,
    // since the files put in it before the watch was set are never
    // reported.
    for (GList *d = tarvel->dirs; d; d = d->next) {
      if (std::strcmp (static_cast<const char *> (d->data), path) == 0) {
        registry::scan_dir (tarvel, path, true);
        return;
      }
    }
  }

  const char *dir = dir_of (tarvel, path);
  if (!dir || is_tmp (base))
    return;

  switch (event_type) {
    case G_FILE_MONITOR_EVENT_CREATED:
      // A file moved in from an unwatched directory over a registered one
      // arrives as a creation alone, with no deletion of the file it
      // replaced: handle the deletion of that file first, as for a rename
      // onto the name, so that the path is never held twice.
      service_file_deleted (tarvel, path);
      service_file_added (tarvel, dir, base);
      break;
    case G_FILE_MONITOR_EVENT_DELETED:
      service_file_deleted (tarvel, path);
      break;
    case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
      // A file read at its creation while its writer was still writing
      // failed to load; it is read once more when the writer is done. A
      // file already registered is not read again.
      if (g_str_has_suffix (base, ".conf") && !registry::find_owner (tarvel, path))
        service_file_added (tarvel, dir, base);
      break;
    default:
      break;
  }
}
