// Internal interface of the registry: the handle and the change handling.
#pragma once

#include "descriptions/descriptions.h"
#include "tarvel.h"

struct _TarvelHandle {
  GHashTable *services;  // name (borrowed from the item) -> TarvelItem *, one reference each
  GList *monitors;       // of GFileMonitor *, one per directory, in list order
  GList *handler_ids;    // of gulong *, entry i belongs to monitors entry i
  TarvelServiceUpdateFunc update_cb;
  gpointer update_cb_data;
  GList *dirs;           // of char *: canonical path of each directory, in list order
  // Which items hold each file path, so that a deletion finds its owner
  // without walking every item: path -> GList of TarvelItem * (borrowed),
  // one link per entry of the items' files. The key is one of those very
  // strings. Kept by the registry's own scans and change handling; a
  // handle assembled by hand leaves it NULL and owners are found by walk.
  GHashTable *holders;
};

// The "changed" handler of every directory monitor; @user_data is the handle.
void on_services_dir_changed (GFileMonitor *monitor, GFile *file, GFile *other_file,
                              GFileMonitorEvent event_type, gpointer user_data) noexcept;

// Reads @dir/@basename and registers or merges it, then notifies the
// client with TARVEL_UPDATE_ADDED. @dir is an entry of the handle's dirs.
void service_file_added (TarvelHandle *tarvel, const char *dir, const char *basename) noexcept;

// Takes the file @deleted_file from the item that holds it and reads the
// item again from its remaining files (when none of them can be read as
// the service, or none is left, what the file contributed is pruned
// instead), notifies the client with TARVEL_UPDATE_REMOVED, and drops the
// item from the table once no file of it is left. Nothing happens when no
// item holds the path.
void service_file_deleted (TarvelHandle *tarvel, const char *deleted_file) noexcept;

namespace registry {

// The canonical form under which a directory is watched, scanned and
// matched: its real path when it exists, else what GFile makes of it.
char *canonical_dir (const char *path);

// Reads every entry of @dir into the table. With @notify, entries whose
// path an item already holds are skipped and each addition is reported,
// as for a directory that appears after the registry was created.
void scan_dir (TarvelHandle *tarvel, const char *dir, bool notify);

// The item whose files hold @path, or NULL: first the item named after
// the file's base name, then every item in table order.
TarvelItem *find_owner (TarvelHandle *tarvel, const char *path);

// Upkeep of the handle's holders index; nothing is done without one.
// holders_add: @item now holds the string @path in its files (one more
// entry). holders_remove: the entry @path (the very string, still alive)
// is about to leave @item's files.
GHashTable *holders_new ();
void holders_add (TarvelHandle *tarvel, const char *path, TarvelItem *item);
void holders_remove (TarvelHandle *tarvel, const char *path, TarvelItem *item);

}  // namespace registry
