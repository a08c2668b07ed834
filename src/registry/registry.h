// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal interface of the registry: the handle and the change handling.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "descriptions/descriptions.h"
#include "tarvel.h"

namespace registry {
struct State;
}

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
  // Everything else the registry's own handles keep: the queue of reports
  // still to handle, what was read of each file, the directories' state.
  // NULL in a handle assembled by hand.
  registry::State *state;
};

// The "changed" handler of every directory monitor; @user_data is the handle.
void on_services_dir_changed (GFileMonitor *monitor, GFile *file, GFile *other_file,
                              GFileMonitorEvent event_type, gpointer user_data) noexcept;

// Reads @dir/@basename and registers or merges it, then notifies the
// client with TARVEL_UPDATE_ADDED. @dir is an entry of the handle's dirs.
void service_file_added (TarvelHandle *tarvel, const char *dir, const char *basename) noexcept;

// Takes the file @deleted_file (every entry of it) from the item that
// holds it and reads the item again from its remaining files (when none of
// them can be read as the service, or none is left, what the file
// contributed is pruned instead), notifies the client with
// TARVEL_UPDATE_REMOVED, and drops the item from the table once no file of
// it is left. Nothing happens when no item holds the path.
void service_file_deleted (TarvelHandle *tarvel, const char *deleted_file) noexcept;

namespace registry {

// What identifies the content read from a file: a file replaced, or
// written in place, differs from it in one of these.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime_ns = 0;
  bool operator== (const Stamp &) const = default;
};

// The stamp of what @path names now (following links); false when it
// names nothing. *@is_dir, when given, tells whether it is a directory.
bool stamp_of (const char *path, Stamp *out, bool *is_dir = nullptr);

// The stamp of a file from its status.
Stamp stamp_from (const struct stat &st);

struct FileInfo {
  enum Status { held, rejected, pending } status;
  Stamp stamp;  // of the content read, or judged
};

// One report of a directory monitor, or a piece of work of the registry's
// own, queued so that reports handled while a notification runs (a
// callback that iterates the main context) wait for the one in hand.
struct Job {
  enum Kind { created, deleted, moved, changes_done, unmounted, rescan, check } kind;
  std::string path, other;
};

struct Dir {
  std::string watched;  // the string the monitor watches: the canonical path at creation
  std::string path;     // the canonical path now, as the handle's dirs entry holds it
  bool present = false; // a directory stood at the path when last read
  Stamp id;             // its device and inode then
  bool warned = false;  // it could not be read, and a warning said so
};

struct State {
  pid_t creator = 0;         // a forked child leaves the kernel's watches alone
  GMainContext *context = nullptr;
  std::vector<Dir> dirs;     // entry i belongs to the handle's dirs entry i
  // Where each watched string stands in the list, and each canonical one.
  std::unordered_map<std::string, std::vector<std::size_t>> by_watched, by_path;
  std::map<std::string, FileInfo> files;  // every file judged, by canonical path

  std::deque<Job> queue;
  bool busy = false;          // a job is being handled
  bool free_pending = false;  // tarvel_free was called while busy

  // Reports lost by the kernel go unseen: after a burst of reports the
  // directories are checked once things are quiet.
  GSource *check_source = nullptr;
  std::int64_t last_report_us = 0;
  std::size_t burst = 0;      // reports since the last check
};

// The canonical form under which a directory is watched, scanned and
// matched: its real path when it exists, else what GFile makes of it.
char *canonical_dir (const char *path);

// Reads every entry of the handle's directory entry @index into the table
// at the registry's creation, without notifications.
void scan_dir (TarvelHandle *tarvel, std::size_t index);

// Puts @job in the handle's queue and, unless a job is already being
// handled further up the stack, handles the queue.
void submit (TarvelHandle *tarvel, Job job);

// How many reports in one burst call for a check that none were lost.
std::size_t burst_threshold ();

// Creates a registry over @paths and reads its directories; with @watch
// false it has no monitors and never changes (a one-shot query's).
TarvelHandle *create (const char *const *paths, bool watch);

// Disconnects the handle from its monitors and its own timers, so that
// nothing more reaches it. Safe to call twice.
void stop_watching (TarvelHandle *tarvel);

// Watches directory entry @index afresh: the path now names another
// directory (a filesystem mounted over it, or unmounted from it) than the
// one the kernel's watch follows.
void rewatch (TarvelHandle *tarvel, std::size_t index);

// Releases everything of the handle; the monitors' kernel watches only in
// the process that created them.
void destroy (TarvelHandle *tarvel);

// Lists @paths as create (@paths, false) does, directory by directory,
// and calls @read for every entry that names a description, with a
// descriptor of its directory to open it through (AT_FDCWD when none
// could be had: then the file is opened by its full path), the canonical
// directory and the entry's name. @read returns whether it took the file;
// a file rejected once is not handed over again when its directory is
// listed again.
using FileReader = std::function<bool (int dir_fd, const char *dir, const char *name)>;
void read_each (const char *const *paths, const FileReader &read);

// The table that create (@paths, false) would build, the same items with
// the same records in the same table order, read without a handle: nothing
// is stamped or indexed for change tracking. For the one-off reads that
// search the table and drop it. Released with g_hash_table_destroy ().
GHashTable *read_services (const char *const *paths);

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
