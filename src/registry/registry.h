// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal interface of the registry: the handle and what it keeps of its
// files and directories.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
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
  GDestroyNotify update_cb_free;  // called once with update_cb_data when the callback goes, or NULL
  unsigned update_flags;          // TarvelUpdateFlags of the installed callback
  GList *dirs;           // of char *: canonical path of each directory, in list order
  // Everything else the registry keeps: the queue of reports still to
  // handle, what was read of each file and which items hold it, the
  // directories' state. Never NULL.
  registry::State *state;
};

namespace registry {

// What identifies the content read from a file: a file replaced, or
// written in place, differs from it in one of these. A writer sets the
// modification time freely (cp -p, touch -d), and ext4 hands a new file
// the inode just freed, so neither tells the content; the change time
// does: every write, rename onto the name and change of the status sets
// it to now, and no call of a user sets it back. (The kernel's change
// attribute, finer still, is not offered to programs by statx.)
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator== (const Stamp &) const = default;
};

// The stamp of what @path names now (following links); false when it
// names nothing. *@is_dir, when given, tells whether it is a directory.
bool stamp_of (const char *path, Stamp *out, bool *is_dir = nullptr);

// The stamp of a file from its status.
Stamp stamp_from (const struct stat &st);

// A hash of the first @size bytes of the file at @path; false when it
// cannot read them all.
bool text_hash (const char *path, off_t size, std::uint64_t *out);

struct FileInfo {
  // What became of a file: read and held by an item, rejected, or waiting
  // for its changes-done report; none for a path that items hold but that
  // is not judged (any more).
  enum Status : std::uint8_t { held, rejected, pending, none };
};

// Every file the registry judged, by canonical path, and which items hold
// each path, so that a deletion finds its owner without walking every
// item. One small entry per file: the key is a string that a holding
// item keeps in its files (re-keyed before that string is freed), a copy
// of its own only for a path that no item holds.
class FileTable {
 public:
  struct Entry {
    const char *path;
    TarvelItem *holder;         // the item holding the path, unless shared
    Stamp stamp;                // of the content read, or judged
    std::uint32_t links;        // entries of items' files equal to the path
    FileInfo::Status status;
    bool owned;                 // @path is the table's own copy
    bool shared;                // several items hold the path
  };

  FileTable () = default;
  FileTable (const FileTable &) = delete;
  FileTable &operator= (const FileTable &) = delete;
  ~FileTable ();

  // The entry of @path (judged or only held), or NULL; valid until the
  // table next changes.
  Entry *find (const char *path);
  const Entry *find (const char *path) const;
  // The entry of @path when the file is judged, or NULL.
  const Entry *judged (const char *path) const;
  // Records what became of the file at @path.
  void judge (const char *path, FileInfo::Status status, const Stamp &stamp);
  // The file at @path is judged no more; items may still hold the path.
  void forget (const char *path);
  // @item now holds the string @path in its files (one more entry).
  void add_link (const char *path, TarvelItem *item);
  // The entry @path (the very string, still alive) is about to leave
  // @item's files; @services is searched for another holder's string
  // when several items hold the path.
  void remove_link (const char *path, const TarvelItem *item, GHashTable *services);
  // The judged files directly in @dir, sorted.
  std::vector<std::string> judged_in (const std::string &dir) const;
  // The text_hash () of the whole of the rejected file at @path as it
  // was judged, kept until the file is judged otherwise or forgotten:
  // an append leaves it as the start of the file's new text.
  void note_text (const char *path, std::uint64_t hash);
  bool text_of (const char *path, std::uint64_t *out) const;
  // Gives back the room that growing left over (after a scan).
  void compact ();

 private:
  static constexpr std::size_t npos = SIZE_MAX;
  static const char *other_entry (const TarvelItem *item, const char *path, const char *except);
  std::size_t slot_of (const char *path) const;
  void place (std::size_t index);
  Entry &insert (const char *path, bool owned);
  void erase (Entry *entry);

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // 1 + position in entries_, or 0 for a free slot
  // Rejected files only, which are few: most tables hold none.
  std::unordered_map<std::string, std::uint64_t> rejected_texts_;
};

// One report of a directory monitor, or a piece of work of the registry's
// own, queued so that reports handled while a notification runs (a
// callback that iterates the main context) wait for the one in hand.
struct Job {
  enum Kind { created, deleted, moved, changes_done, attributes, unmounted, mounts, relink, rescan, check } kind;
  std::string path, other;
};

struct Dir {
  std::string given;    // the path as the client gave it, made absolute
  std::string watched;  // the string the monitor watches: the canonical path when last resolved
  std::string path;     // the canonical path now, as the handle's dirs entry holds it
  bool present = false; // a directory stood at the path when last read
  Stamp id;             // its device and inode then
  // The directory the kernel's watch follows: the one that stood at the
  // watched string when its watch was set (none_watched: none did). A
  // mount over the path, or the unmount of a bind mount, which no monitor
  // reports, puts another directory there while the watch follows this
  // one.
  bool none_watched = true;
  Stamp watched_id;     // its device and inode
  bool warned = false;  // it could not be read, and a warning said so
  // While the given path ends in a symbolic link, the link's parent is
  // watched for the link's name: the monitor of the path follows the
  // link's target and never reports the link's replacement.
  std::string link_parent;  // canonical, or empty when the path ends in no link
  std::string link_name;
  GFileMonitor *link_monitor = nullptr;
  gulong link_handler = 0;
  // The directory's own status when its listing last matched the
  // registry (change time 0: not known): while its change time stays, no
  // entry was added, removed or renamed since.
  Stamp listed;
  std::int64_t listed_ctime_ns = 0;
};

// A service that the job in hand changed, while notifications go per
// service: what the client knew of it before the job, and the item it
// last had (alive in State::leaving when it left the table).
struct Touched {
  std::string name;
  bool was_registered;
  TarvelItem *last;
};

// A callback's user data whose release waits until the notification in
// hand returns: the callback was replaced from inside itself.
struct Retired {
  gpointer data;
  GDestroyNotify free;
};

// Items that left the table in the job in hand when their last file
// went while nothing but the table held them, so that nobody can look at
// them but a notification: what the file gave them is pruned only when a
// notification is to show them (REMOVED at the job's end; a replacement
// told as CHANGED never shows the old item), and the entries taken from
// their files, at which their records still point, live until then.
class UnprunedItems {
 public:
  UnprunedItems () = default;
  UnprunedItems (const UnprunedItems &) = delete;
  UnprunedItems &operator= (const UnprunedItems &) = delete;
  ~UnprunedItems () { clear (); }

  // @gone: the entries taken from @item's files, now this list's.
  void add (TarvelItem *item, GList *gone) { items_.push_back ({item, gone}); }
  // Prunes from @item what its files gave, when it is one of these: it is
  // about to be shown.
  void prune (TarvelItem *item);
  // Frees the entries kept; the items are released by their owner.
  void clear ();

 private:
  struct Unpruned {
    TarvelItem *item;
    GList *gone;
  };
  std::vector<Unpruned> items_;
};

struct State {
  pid_t creator = 0;         // a forked child leaves the kernel's watches alone
  GMainContext *context = nullptr;
  std::vector<Dir> dirs;     // entry i belongs to the handle's dirs entry i
  // Where each watched string stands in the list, and each canonical one.
  std::unordered_map<std::string, std::vector<std::size_t>> by_watched, by_path;
  FileTable files;

  std::deque<Job> queue;
  // Items that left the table during the job in hand, with the table's
  // reference, released once it is done.
  std::vector<descriptions::ItemPtr> leaving;
  // Of those, the ones left unpruned; declared after leaving, so that
  // their entries go before the items.
  UnprunedItems unpruned;
  // With TARVEL_UPDATE_FLAGS_CHANGED: the services the job in hand
  // changed, in the order first touched, told once the job is done.
  std::vector<Touched> touched;
  std::unordered_map<std::string, std::size_t> touched_at;  // name -> index in touched
  std::vector<Retired> retired;
  // The users that items had before the job in hand changed them, freed
  // once its notifications were told (descriptions::rebuild ()).
  std::vector<descriptions::StringPtr> old_users;
  bool notifying = false;     // the client's callback is running
  bool busy = false;          // a job is being handled
  bool free_pending = false;  // tarvel_free was called while busy
};

// Creates a registry over @paths and reads its directories; with @watch
// false it has no monitors and never changes (a one-shot query's).
TarvelHandle *create (const char *const *paths, bool watch);

// Disconnects the handle from its monitors and its own timers, so that
// nothing more reaches it. Safe to call twice.
void stop_watching (TarvelHandle *tarvel);

// Watches directory entry @index afresh: the path now names another
// directory (a filesystem mounted over it, or unmounted from it, a link's
// new target) than the one the kernel's watch follows. With @watched, the
// entry is watched under that string from now on (its canonical path
// changed); the caller updates State::by_watched.
void rewatch (TarvelHandle *tarvel, std::size_t index, const char *watched = nullptr);

// Notes which directory the watch of entry @index follows: the one that
// stands at its watched string now.
void note_watched (Dir &entry);

// Whether another directory than the one the watch of entry @index
// follows stands at its watched string now.
bool watch_stale (const Dir &entry);

// Watches the parent of directory entry @index's given path for the
// link's name while that path ends in a symbolic link, and stops when it
// no longer does; nothing changes when the watch is as it should be.
void watch_link (TarvelHandle *tarvel, std::size_t index);

// Releases everything of the handle; the monitors' kernel watches only in
// the process that created them.
void destroy (TarvelHandle *tarvel);

}  // namespace registry

// The directory lister, which the add-on query reads through too.
#include "registry/dirs.h"  // IWYU pragma: export
