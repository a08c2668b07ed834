// SPDX-License-Identifier: LGPL-2.1-or-later
// Change tracking: directory monitor reports applied to the services table.
//
// A created file is read and registered or merged (TARVEL_UPDATE_ADDED). A
// deleted file leaves the item that holds its path, which is then read
// again from its remaining files (TARVEL_UPDATE_REMOVED); the item leaves
// the table with its last file. A rename onto a final name deletes the old
// file of that name, then reads the new one: that is how writers replace a
// file atomically (write NAME.tmp, rename to NAME). Changes of a file's
// content in place are not followed until tarvel_rescan().
//
// What the registry read of each file is remembered (device, inode, size,
// modification time), so that a report of the very file read changes
// nothing, whichever monitor or scan saw it first, and a file that is not
// the one read replaces it. The goal throughout: once the directories are
// quiet, the table equals what a fresh registry over the same list reads,
// and the client was told of each difference once.
//
// Reports are queued and handled one at a time: a callback that iterates
// the main context (a modal dialog) only queues the reports dispatched
// meanwhile, and a tarvel_free() from a callback is carried out once the
// report in hand is done.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>

#include "registry.h"

using registry::FileInfo;
using registry::Job;
using registry::Stamp;
using registry::State;

namespace {

// Closes a descriptor (none when negative) as its scope ends.
struct FdCloser {
  int fd;
  ~FdCloser () {
    if (fd >= 0)
      close (fd);
  }
};

// Reports are checked for losses once this long has passed without one.
constexpr std::int64_t quiet_us = 250 * 1000;
constexpr guint check_interval_ms = 250;

bool is_tmp (const char *basename) {
  return g_str_has_suffix (basename, ".tmp");
}

bool is_conf (const char *basename) {
  return g_str_has_suffix (basename, ".conf");
}

bool holds_path (const TarvelItem *item, const char *path) {
  for (GList *f = item->files; f; f = f->next)
    if (g_strcmp0 (static_cast<const char *> (f->data), path) == 0)
      return true;
  return false;
}

void notify (TarvelHandle *tarvel, TarvelItem *item, TarvelUpdateKind kind) {
  if (!tarvel->update_cb)
    return;
  // A registry freed by an earlier callback of this report tells no more.
  if (tarvel->state && tarvel->state->free_pending)
    return;
  tarvel_item_ref (item);
  tarvel->update_cb (item, kind, tarvel->update_cb_data);
}

std::string dir_part (const std::string &path) {
  std::size_t slash = path.rfind ('/');
  if (slash == std::string::npos)
    return {};
  return slash == 0 ? std::string ("/") : path.substr (0, slash);
}

std::string join (const std::string &dir, const char *name) {
  std::string path = dir;
  if (path.empty () || path.back () != '/')
    path += '/';
  path += name;
  return path;
}

// ---------------------------------------------------------------------------
// Where a reported path lies

// A file reported by a monitor: its canonical path, its directory as the
// handle lists it, and its base name.
struct Where {
  std::string dir, path, base;
};

// The entry of the handle's dirs in which @path lies directly, for a
// handle without state: the entry, "/", then a base name.
const char *dir_of_list (const TarvelHandle *tarvel, const char *path) {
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

// Maps a path as a monitor reports it (below the string it watches) to
// the canonical path the registry holds it under.
bool locate (const TarvelHandle *tarvel, const char *reported, Where *out) {
  const char *slash = std::strrchr (reported, '/');
  if (!slash || slash[1] == '\0')
    return false;
  std::string dir (reported, slash == reported ? 1 : static_cast<std::size_t> (slash - reported));
  out->base = slash + 1;
  if (const State *state = tarvel->state) {
    auto hit = state->by_watched.find (dir);
    if (hit == state->by_watched.end ())
      return false;
    // Entries that watch one string share its canonical path.
    out->dir = state->dirs[hit->second.front ()].path;
  } else {
    const char *entry = dir_of_list (tarvel, reported);
    if (!entry)
      return false;
    out->dir = entry;
  }
  out->path = join (out->dir, out->base.c_str ());
  return true;
}

// ---------------------------------------------------------------------------
// Adding a file

// Where each entry of @item's files stands in the directory list: the
// position of its directory, the k-th entry of that directory for the k-th
// entry of the same path (a directory listed twice gives each of its files
// twice). Files of no listed directory stand at the end.
std::vector<std::size_t> ranks_of (const State &state, const TarvelItem *item) {
  std::vector<std::size_t> out;
  std::unordered_map<std::string, std::size_t> seen;
  for (GList *f = item->files; f; f = f->next) {
    std::string path (static_cast<const char *> (f->data));
    auto hit = state.by_path.find (dir_part (path));
    if (hit == state.by_path.end ()) {
      out.push_back (std::numeric_limits<std::size_t>::max ());
      continue;
    }
    std::size_t k = seen[path]++;
    out.push_back (hit->second[std::min (k, hit->second.size () - 1)]);
  }
  return out;
}

// For reading an item again: true for a file that another one has
// replaced (another device or inode than the file read), whose own report,
// or the lost-report check, is still to handle it. A file edited in place
// keeps its inode: no report will come for it, so what is wrong with it is
// said when the item is read again.
descriptions::FileTest replaced_test (TarvelHandle *tarvel) {
  if (!tarvel->state)
    return {};
  return [state = tarvel->state] (const char *path) {
    const registry::FileTable::Entry *known = state->files.judged (path);
    Stamp now;
    if (!known || !registry::stamp_of (path, &now))
      return true;
    return now.dev != known->stamp.dev || now.ino != known->stamp.ino;
  };
}

// Registers @item (one reference, taken over), read from @dir, at each
// place its directory has in the list, as a fresh scan would: merged at
// the end when every file the item holds comes from a directory listed
// before, else put in its place and the item read again in the new order.
// Returns the item in the table.
TarvelItem *register_item (TarvelHandle *tarvel, TarvelItem *item, const std::string &dir) {
  std::vector<std::size_t> places{0};
  if (tarvel->state) {
    auto hit = tarvel->state->by_path.find (dir);
    if (hit != tarvel->state->by_path.end ())
      places = hit->second;
  }
  auto *registered = static_cast<TarvelItem *> (g_hash_table_lookup (tarvel->services, item->name));
  const char *path = static_cast<const char *> (item->files->data);
  std::string path_copy (path);

  bool at_end = true;
  std::vector<std::size_t> ranks;
  if (registered && tarvel->state) {
    ranks = ranks_of (*tarvel->state, registered);
    for (std::size_t r : ranks)
      at_end = at_end && r <= places.front ();
  }

  if (!registered || at_end) {
    // The path string moves with a merge, so it is taken first.
    registered = tarvel_item_add (tarvel->services, item->name, item);
    registry::holders_add (tarvel, path, registered);
    // A directory listed more than once holds the file once per entry;
    // those entries come after every other so far.
    for (std::size_t i = 1; i < places.size (); i++) {
      char *again = g_strdup (path_copy.c_str ());
      registered->files = g_list_append (registered->files, again);
      registry::holders_add (tarvel, again, registered);
    }
    return registered;
  }

  // Put the new entries in their places and read the item again in that
  // order: the first file of a name wins, as in a fresh scan.
  std::vector<std::pair<std::size_t, char *>> order;
  std::size_t i = 0;
  for (GList *f = registered->files; f; f = f->next, i++)
    order.emplace_back (ranks[i], static_cast<char *> (f->data));
  for (std::size_t place : places) {
    char *entry = g_strdup (path_copy.c_str ());
    order.emplace_back (place, entry);
    registry::holders_add (tarvel, entry, registered);
  }
  std::stable_sort (order.begin (), order.end (),
                    [] (const auto &a, const auto &b) { return a.first < b.first; });
  GList *files = nullptr;
  for (auto it = order.rbegin (); it != order.rend (); ++it)
    files = g_list_prepend (files, it->second);
  g_list_free (registered->files);
  registered->files = files;
  tarvel_item_unref (item);
  // The new file was read a moment ago; should every file fail now, the
  // item keeps what it showed, whose records point at entries still held.
  descriptions::rebuild (registered, replaced_test (tarvel));
  return registered;
}

// Reads the file at @where and applies it: nothing when it is the very
// file read or judged before; a replacement (REMOVED, then ADDED) when an
// item holds another file under its path. With @final false the writer
// may still be at work: a file that fails is judged, and reported, at its
// changes-done report. With @final true a file that fails is reported now
// and not again until it changes.
void file_present (TarvelHandle *tarvel, const std::string &dir, const std::string &path, bool final) {
  State *state = tarvel->state;
  Stamp stamp;
  bool is_dir = false;
  if (!registry::stamp_of (path.c_str (), &stamp, &is_dir))
    return;  // gone already: its deletion is reported
  if (is_dir)
    return;  // a directory named *.conf is skipped without a word

  if (const registry::FileTable::Entry *known = state->files.judged (path.c_str ())) {
    if (known->status == FileInfo::held) {
      if (known->stamp == stamp)
        return;
      // Another file took the name (moved in from outside, or written in
      // place and found by a rescan): the one read goes first.
      state->files.forget (path.c_str ());
      service_file_deleted (tarvel, path.c_str ());
    } else if (known->status == FileInfo::rejected && known->stamp == stamp) {
      return;  // reported once already
    } else {
      state->files.forget (path.c_str ());
    }
  }

  TarvelItem *item = descriptions::load_path (path.c_str (), final);
  if (!item) {
    state->files.judge (path.c_str (), final ? FileInfo::rejected : FileInfo::pending, stamp);
    return;
  }
  state->files.judge (path.c_str (), FileInfo::held, stamp);
  TarvelItem *registered = register_item (tarvel, item, dir);
  notify (tarvel, registered, TARVEL_UPDATE_ADDED);
}

// The file at @path is gone (or a name that was never read is): its
// entries leave their item and the registry forgets the file.
void file_gone (TarvelHandle *tarvel, const std::string &path) {
  if (tarvel->state) {
    const registry::FileTable::Entry *known = tarvel->state->files.judged (path.c_str ());
    if (!known)
      return;
    bool held = known->status == FileInfo::held;
    tarvel->state->files.forget (path.c_str ());
    if (!held)
      return;
  }
  service_file_deleted (tarvel, path.c_str ());
}

// ---------------------------------------------------------------------------
// Directories

// The warning for directory @path that g_dir_open () could not open with
// @error, for a reason other than its absence.
void warn_unreadable (const char *path, const GError *error) {
  // GLib's message repeats the path; the system's reason is enough.
  int fd = open (path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int saved = errno;
  if (fd >= 0)
    close (fd);
  g_log (nullptr, G_LOG_LEVEL_WARNING, "Cannot read tarvel directory %s: %s; it counts as empty", path,
         fd >= 0 ? error->message : g_strerror (saved));
}

// Opens directory entry @index for listing. Many machines lack some of the
// default directories, so a missing one is silent (its monitor reports its
// creation); any other failure (permission denied, not a directory) is
// worth one warning, until the directory can be read again.
GDir *open_dir (State &state, std::size_t index) {
  registry::Dir &entry = state.dirs[index];
  g_autoptr (GError) error = nullptr;
  GDir *listing = g_dir_open (entry.path.c_str (), 0, &error);
  // Every entry of one directory shares the one warning.
  std::vector<std::size_t> &twins = state.by_path[entry.path];
  auto warned = [&] {
    return std::any_of (twins.begin (), twins.end (), [&] (std::size_t i) { return state.dirs[i].warned; });
  };
  if (listing) {
    for (std::size_t i : twins)
      state.dirs[i].warned = false;
    return listing;
  }
  if (!g_error_matches (error, G_FILE_ERROR, G_FILE_ERROR_NOENT) && !warned ()) {
    entry.warned = true;
    warn_unreadable (entry.path.c_str (), error);
  }
  return nullptr;
}

// The files the registry knows directly in @dir, sorted.
std::vector<std::string> known_in (const State &state, const std::string &dir) {
  return state.files.judged_in (dir);
}

// Every file of @dir leaves the registry, as by its own deletion.
void dir_gone (TarvelHandle *tarvel, const std::string &dir) {
  for (const std::string &path : known_in (*tarvel->state, dir))
    file_gone (tarvel, path);
}

// Brings what the registry holds of directory entry @index in line with
// the files now there: new ones added, gone ones deleted, others replaced.
// Returns how many files changed.
std::size_t reconcile (TarvelHandle *tarvel, std::size_t index) {
  State *state = tarvel->state;
  std::string dir = state->dirs[index].path;
  g_autoptr (GDir) listing = open_dir (*state, index);
  struct stat st;
  bool was_present = state->dirs[index].present;
  Stamp was_id = state->dirs[index].id;
  state->dirs[index].present = listing && stat (dir.c_str (), &st) == 0;
  if (state->dirs[index].present)
    state->dirs[index].id = {st.st_dev, st.st_ino, 0, 0};
  if (was_present && state->dirs[index].present && !(was_id == state->dirs[index].id)) {
    // Another directory stands at the path now (a filesystem mounted over
    // it): the kernel's watch still follows the old one. Every entry of
    // the path watches it.
    for (std::size_t i : state->by_path[dir])
      registry::rewatch (tarvel, i);
  }

  // The names in listing order, for the additions, and as a set, so that
  // finding the files gone costs no walk of the listing per known file.
  std::vector<std::string> names;
  if (listing)
    while (const char *name = g_dir_read_name (listing))
      if (is_conf (name))
        names.emplace_back (name);
  const std::unordered_set<std::string> listed (names.begin (), names.end ());

  // A change counts when the file's state in the registry differs after.
  auto snapshot = [&] (const std::string &path) {
    const registry::FileTable::Entry *it = state->files.judged (path.c_str ());
    return it ? std::pair<int, Stamp>{it->status, it->stamp} : std::pair<int, Stamp>{-1, {}};
  };
  std::size_t changed = 0;
  for (const std::string &path : known_in (*state, dir))
    if (!listed.count (path.substr (path.rfind ('/') + 1))) {
      file_gone (tarvel, path);
      changed++;
      if (state->free_pending)
        return changed;
    }
  for (const std::string &name : names) {
    std::string path = join (dir, name.c_str ());
    auto was = snapshot (path);
    file_present (tarvel, dir, path, true);
    changed += snapshot (path) != was;
    if (state->free_pending)
      return changed;
  }
  return changed;
}

// The canonical path of a directory entry may change: a missing directory
// that appears as a symbolic link is held under its real path, as a fresh
// registry would hold it. The files held under the old path go.
void refresh_path (TarvelHandle *tarvel, std::size_t index) {
  State *state = tarvel->state;
  registry::Dir &entry = state->dirs[index];
  g_autofree char *now = registry::canonical_dir (entry.watched.c_str ());
  if (entry.path == now)
    return;
  std::string old = entry.path;
  dir_gone (tarvel, old);
  auto &list = state->by_path[old];
  std::erase (list, index);
  if (list.empty ())
    state->by_path.erase (old);
  entry.path = now;
  auto &target = state->by_path[entry.path];
  target.insert (std::upper_bound (target.begin (), target.end (), index), index);
  GList *link = g_list_nth (tarvel->dirs, static_cast<guint> (index));
  g_free (link->data);
  link->data = g_strdup (now);
}

// Each canonical directory once, in list order.
std::vector<std::size_t> unique_entries (const State &state) {
  std::vector<std::size_t> out;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < state.dirs.size (); i++)
    if (seen.insert (state.dirs[i].path).second)
      out.push_back (i);
  return out;
}

// True when the files of @index differ from what the registry knows.
bool differs (const State &state, std::size_t index) {
  const std::string &dir = state.dirs[index].path;
  g_autoptr (GDir) listing = g_dir_open (dir.c_str (), 0, nullptr);
  std::vector<std::string> known = known_in (state, dir);
  std::size_t listed = 0;
  if (listing) {
    while (const char *name = g_dir_read_name (listing)) {
      if (!is_conf (name))
        continue;
      std::string path = join (dir, name);
      Stamp stamp;
      bool is_dir = false;
      if (!registry::stamp_of (path.c_str (), &stamp, &is_dir) || is_dir)
        continue;
      listed++;
      const registry::FileTable::Entry *it = state.files.judged (path.c_str ());
      if (!it)
        return true;
      if (it->status == FileInfo::pending) {
        // Waiting for its changes-done report, which may be among those
        // lost: a file that loads now is a difference.
        if (descriptions::ItemPtr item{descriptions::load_path (path.c_str (), false)})
          return true;
      } else if (!(it->stamp == stamp)) {
        return true;
      }
    }
  }
  return listed != known.size ();
}

// ---------------------------------------------------------------------------
// The jobs

std::vector<std::size_t> entries_watching (const State &state, const std::string &watched) {
  auto hit = state.by_watched.find (watched);
  return hit == state.by_watched.end () ? std::vector<std::size_t>{} : hit->second;
}

void on_created (TarvelHandle *tarvel, const std::string &reported) {
  State *state = tarvel->state;
  std::vector<std::size_t> entries = entries_watching (*state, reported);
  if (!entries.empty ()) {
    // A watched directory has appeared (created, moved back, mounted, or
    // watchable again): files put in it before its watch was set are
    // never reported, so it is read and set against what is held.
    bool was_present = state->dirs[entries.front ()].present;
    Stamp was_id = state->dirs[entries.front ()].id;
    refresh_path (tarvel, entries.front ());
    std::size_t changed = reconcile (tarvel, entries.front ());
    if (changed && was_present && state->dirs[entries.front ()].id == was_id)
      g_log (nullptr, G_LOG_LEVEL_WARNING,
             "Change reports of tarvel directory %s were lost; it was read again",
             state->dirs[entries.front ()].path.c_str ());
    return;
  }
  Where where;
  if (!locate (tarvel, reported.c_str (), &where) || is_tmp (where.base.c_str ()) || !is_conf (where.base.c_str ()))
    return;
  file_present (tarvel, where.dir, where.path, false);
}

void on_changes_done (TarvelHandle *tarvel, const std::string &reported) {
  Where where;
  if (!locate (tarvel, reported.c_str (), &where) || is_tmp (where.base.c_str ()) || !is_conf (where.base.c_str ()))
    return;
  // The writer is done. A file read at its creation is not read again
  // (changes in place are not followed); one that failed then, or was
  // never seen, is judged now.
  const registry::FileTable::Entry *known = tarvel->state->files.judged (where.path.c_str ());
  if (known && known->status == FileInfo::held)
    return;
  file_present (tarvel, where.dir, where.path, true);
}

void on_deleted (TarvelHandle *tarvel, const std::string &reported) {
  State *state = tarvel->state;
  std::vector<std::size_t> entries = entries_watching (*state, reported);
  if (!entries.empty ()) {
    // The watched directory itself went away (moved, removed, replaced):
    // its files go with it. The monitor reports its return.
    for (std::size_t i : entries)
      state->dirs[i].present = false;
    dir_gone (tarvel, state->dirs[entries.front ()].path);
    return;
  }
  Where where;
  if (!locate (tarvel, reported.c_str (), &where) || is_tmp (where.base.c_str ()))
    return;
  file_gone (tarvel, where.path);
}

void on_moved (TarvelHandle *tarvel, const std::string &from, const std::string &to) {
  Where old_where, new_where;
  if (!locate (tarvel, from.c_str (), &old_where))
    return;
  // The old name is gone: a rename away from a final name is its deletion.
  if (!is_tmp (old_where.base.c_str ()))
    file_gone (tarvel, old_where.path);
  if (tarvel->state->free_pending || to.empty ())
    return;
  if (!locate (tarvel, to.c_str (), &new_where) || is_tmp (new_where.base.c_str ()) ||
      !is_conf (new_where.base.c_str ()))
    return;
  // The file under the new name is whole. A move into another watched
  // directory also reaches that directory's monitor as a creation, which
  // then finds the very file read and changes nothing.
  file_present (tarvel, new_where.dir, new_where.path, true);
}

void on_unmounted (TarvelHandle *tarvel, const std::string &reported) {
  std::vector<std::size_t> entries = entries_watching (*tarvel->state, reported);
  if (entries.empty ())
    return;
  // The path now names the directory the filesystem covered, and the
  // kernel's watch ended with the filesystem.
  refresh_path (tarvel, entries.front ());
  for (std::size_t i : entries)
    registry::rewatch (tarvel, i);
  reconcile (tarvel, entries.front ());
}

void rescan (TarvelHandle *tarvel) {
  State *state = tarvel->state;
  for (std::size_t i = 0; i < state->dirs.size () && !state->free_pending; i++)
    refresh_path (tarvel, i);
  for (std::size_t i : unique_entries (*state)) {
    if (state->free_pending)
      return;
    reconcile (tarvel, i);
  }
}

}  // namespace

std::size_t registry::burst_threshold () {
  // The kernel drops reports once its queue holds this many; a burst that
  // comes near it may have lost some. Read once, before the process's
  // first monitor: the kernel sets the limit of the one inotify instance
  // GLib makes per process when it makes it, and a later change of the
  // setting does not reach it.
  static const std::size_t threshold = [] {
    std::size_t limit = 16384;
    if (FILE *f = std::fopen ("/proc/sys/fs/inotify/max_queued_events", "re")) {
      unsigned long value;
      if (std::fscanf (f, "%lu", &value) == 1 && value > 0)
        limit = value;
      std::fclose (f);
    }
    return std::max<std::size_t> (limit / 2, 4);
  }();
  return threshold;
}

namespace {

void check (TarvelHandle *tarvel) {
  State *state = tarvel->state;
  std::size_t burst = std::exchange (state->burst, 0);
  if (burst < registry::burst_threshold ())
    return;
  std::vector<std::size_t> entries = unique_entries (*state);
  bool lost = false;
  for (std::size_t i : entries)
    if ((lost = differs (*state, i)))
      break;
  if (!lost)
    return;
  g_log (nullptr, G_LOG_LEVEL_WARNING,
         "Change reports of the tarvel directories were lost (%zu reports in a burst); they were read again", burst);
  rescan (tarvel);
}

void handle (TarvelHandle *tarvel, const Job &job) {
  switch (job.kind) {
    case Job::created:
      on_created (tarvel, job.path);
      break;
    case Job::changes_done:
      on_changes_done (tarvel, job.path);
      break;
    case Job::deleted:
      on_deleted (tarvel, job.path);
      break;
    case Job::moved:
      on_moved (tarvel, job.path, job.other);
      break;
    case Job::unmounted:
      on_unmounted (tarvel, job.path);
      break;
    case Job::rescan:
      rescan (tarvel);
      break;
    case Job::check:
      check (tarvel);
      break;
  }
}

gboolean on_check_due (gpointer user_data) noexcept {
  auto *tarvel = static_cast<TarvelHandle *> (user_data);
  State *state = tarvel->state;
  if (g_get_monotonic_time () - state->last_report_us < quiet_us)
    return G_SOURCE_CONTINUE;
  g_source_unref (std::exchange (state->check_source, nullptr));
  registry::submit (tarvel, {Job::check, {}, {}});
  return G_SOURCE_REMOVE;
}

// Counts a report towards the burst and makes sure a check follows it.
void note_report (TarvelHandle *tarvel) {
  State *state = tarvel->state;
  state->burst++;
  state->last_report_us = g_get_monotonic_time ();
  if (state->check_source)
    return;
  state->check_source = g_timeout_source_new (check_interval_ms);
  g_source_set_callback (state->check_source, on_check_due, tarvel, nullptr);
  g_source_set_static_name (state->check_source, "tarvel: lost reports check");
  g_source_attach (state->check_source, state->context);
}

std::string path_of (GFile *file) {
  g_autofree char *path = file ? g_file_get_path (file) : nullptr;
  return path ? std::string (path) : std::string ();
}

}  // namespace

// ---------------------------------------------------------------------------

Stamp registry::stamp_from (const struct stat &st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t> (st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool registry::stamp_of (const char *path, Stamp *out, bool *is_dir) {
  struct stat st;
  // A link that leads nowhere (dangling, or a loop) is still a file of
  // the directory, and a bad one: it is judged by the link itself.
  if (stat (path, &st) != 0 && lstat (path, &st) != 0)
    return false;
  *out = stamp_from (st);
  if (is_dir)
    *is_dir = S_ISDIR (st.st_mode);
  return true;
}

void registry::holders_add (TarvelHandle *tarvel, const char *path, TarvelItem *item) {
  if (tarvel->state && path && item)
    tarvel->state->files.add_link (path, item);
}

void registry::holders_remove (TarvelHandle *tarvel, const char *path, TarvelItem *item) {
  if (tarvel->state && path)
    tarvel->state->files.remove_link (path, item, tarvel->services);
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
  if (tarvel->state) {
    // With the table, the walk below is needed only when several items
    // hold the path: then the first in table order is the owner. A single
    // holder is the owner, and a path without holders has none.
    const registry::FileTable::Entry *e = tarvel->state->files.find (path);
    if (!e || e->links == 0)
      return nullptr;
    if (!e->shared)
      return e->holder;
  }
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, tarvel->services);
  while (g_hash_table_iter_next (&iter, nullptr, &value))
    if (holds_path (static_cast<TarvelItem *> (value), path))
      return static_cast<TarvelItem *> (value);
  return nullptr;
}

void registry::scan_dir (TarvelHandle *tarvel, std::size_t index) {
  State *state = tarvel->state;
  registry::Dir &entry = state->dirs[index];
  const std::string dir = entry.path;
  g_autoptr (GDir) listing = open_dir (*state, index);
  if (!listing)
    return;
  // The files are opened relative to the directory held open, and their
  // stamps are the loader's fstat() of what it read; without the
  // descriptor they are opened by their full paths.
  int dir_fd = open (dir.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FdCloser closer{dir_fd};
  struct stat st;
  if (dir_fd >= 0 ? fstat (dir_fd, &st) == 0 : stat (dir.c_str (), &st) == 0) {
    entry.present = true;
    entry.id = {st.st_dev, st.st_ino, 0, 0};
  }
  // A directory listed again is read again, as the list asks: its files
  // then stand once per entry in their items.
  std::string path;  // one buffer for every file's path
  const std::string prefix = join (dir, "");
  while (const char *name = g_dir_read_name (listing)) {
    if (!is_conf (name))
      continue;
    path.assign (prefix).append (name);
    const registry::FileTable::Entry *known = state->files.judged (path.c_str ());
    if (known && known->status == FileInfo::rejected)
      continue;  // reported at the first entry already
    struct stat file_st;
    TarvelItem *item = descriptions::load_at (dir_fd >= 0 ? dir_fd : AT_FDCWD, dir.c_str (), name, &file_st);
    Stamp stamp;
    bool is_dir = false;
    bool stamped;
    if (file_st.st_mode != 0) {
      stamp = registry::stamp_from (file_st);
      is_dir = S_ISDIR (file_st.st_mode);
      stamped = true;
    } else {
      // Nothing was opened: a dangling link is judged by the link itself.
      stamped = registry::stamp_of (path.c_str (), &stamp, &is_dir);
    }
    if (!item) {
      if (stamped && !is_dir)
        state->files.judge (path.c_str (), FileInfo::rejected, stamp);
      continue;
    }
    // The path string moves with a merge, so it is taken first. It is
    // linked before it is judged, so that the table keys the file with
    // the item's string at once rather than with a copy of its own.
    const char *held = static_cast<const char *> (item->files->data);
    registry::holders_add (tarvel, held, tarvel_item_add (tarvel->services, item->name, item));
    if (stamped)
      state->files.judge (held, FileInfo::held, stamp);
  }
}

// Lists as create () and scan_dir () do, step for step: the directories
// in the spelling of create (), listed in listing order (an unreadable one
// warned of once, a missing one in silence, as open_dir () does), each
// description's name handed to @read, and a file rejected once skipped
// when its directory is listed again. Only the bookkeeping that change
// tracking needs is left out, so any change to the reading above must be
// made here too.
void registry::read_each (const char *const *paths, const FileReader &read) {
  std::set<std::string> rejected, warned;
  for (const char *const *p = paths; *p; p++) {
    g_autofree char *dir = registry::canonical_dir (*p);
    g_autoptr (GError) error = nullptr;
    g_autoptr (GDir) listing = g_dir_open (dir, 0, &error);
    if (!listing) {
      if (!g_error_matches (error, G_FILE_ERROR, G_FILE_ERROR_NOENT) && warned.insert (dir).second)
        warn_unreadable (dir, error);
      continue;
    }
    // As in scan_dir (): without the descriptor, full paths.
    int dir_fd = open (dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FdCloser closer{dir_fd};
    while (const char *name = g_dir_read_name (listing)) {
      if (!is_conf (name))
        continue;
      // Nearly always nothing was rejected: the path is then made only
      // for a file rejected now.
      if (!rejected.empty () && rejected.count (join (dir, name)))
        continue;
      if (read (dir_fd >= 0 ? dir_fd : AT_FDCWD, dir, name))
        continue;
      std::string path = join (dir, name);
      // The scan stamps every file before it reads it; only a rejected one
      // needs its stamp here, to be told from a directory or nothing.
      Stamp stamp;
      bool is_dir = false;
      if (registry::stamp_of (path.c_str (), &stamp, &is_dir) && !is_dir)
        rejected.insert (std::move (path));
    }
  }
}

GHashTable *registry::read_services (const char *const *paths) {
  GHashTable *services =
      g_hash_table_new_full (g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  read_each (paths, [services] (int, const char *dir, const char *name) {
    TarvelItem *item = service_conf_load (dir, name);
    if (!item)
      return false;
    tarvel_item_add (services, item->name, item);
    return true;
  });
  return services;
}

void registry::submit (TarvelHandle *tarvel, Job job) {
  State *state = tarvel->state;
  state->queue.push_back (std::move (job));
  if (state->busy)
    return;  // the handler further up the stack takes it in its turn
  state->busy = true;
  while (!state->queue.empty () && !state->free_pending) {
    Job next = std::move (state->queue.front ());
    state->queue.pop_front ();
    handle (tarvel, next);
    state->leaving.clear ();
  }
  state->busy = false;
  if (state->free_pending)
    registry::destroy (tarvel);
}

void service_file_added (TarvelHandle *tarvel, const char *dir, const char *basename) noexcept {
  g_return_if_fail (tarvel != nullptr && dir != nullptr && basename != nullptr);
  if (tarvel->state) {
    file_present (tarvel, dir, join (dir, basename), true);
    return;
  }
  TarvelItem *item = service_conf_load (dir, basename);
  if (!item)
    return;
  TarvelItem *registered = register_item (tarvel, item, dir);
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

  // Every entry of the path goes: a directory listed twice holds its
  // files twice, and a fresh registry holds a deleted file not at all.
  GList *gone = nullptr;
  for (GList *f = owner->files; f;) {
    GList *link = f;
    f = f->next;
    if (g_strcmp0 (static_cast<const char *> (link->data), deleted_file) != 0)
      continue;
    registry::holders_remove (tarvel, static_cast<const char *> (link->data), owner);
    owner->files = g_list_remove_link (owner->files, link);
    gone = g_list_concat (link, gone);
  }
  if (!gone)
    return;
  // The first file of a name hides the later files' declarations of it,
  // so pruning alone would lose what the remaining files still declare:
  // read them again. Pruning is left for the last file, and for remaining
  // files of which none can be read as this service any more. The records
  // pruned point at the entries' strings, freed only after.
  if (!owner->files || !descriptions::rebuild (owner, replaced_test (tarvel))) {
    for (GList *g = gone; g; g = g->next)
      descriptions::prune (owner, static_cast<const char *> (g->data));
  }
  g_list_free_full (gone, g_free);

  // The table's reference keeps the item alive through the callback: a
  // callback can neither free the registry (that waits until the handling
  // returns) nor have another report handled meanwhile (those queue).
  notify (tarvel, owner, TARVEL_UPDATE_REMOVED);
  // The client was told while the item was still registered; the table's
  // reference goes only now. The key is the item's own name, which the
  // table releases nothing of before the lookup is done.
  if (!owner->files) {
    if (State *state = tarvel->state) {
      // The item leaves the table now, but its release (the whole tree)
      // waits until the report in hand is done: in a replacement the
      // client is not kept waiting for TARVEL_UPDATE_ADDED meanwhile.
      g_hash_table_steal (tarvel->services, owner->name);
      state->leaving.emplace_back (owner);
    } else {
      g_hash_table_remove (tarvel->services, owner->name);
    }
  }
}

void on_services_dir_changed (GFileMonitor *, GFile *file, GFile *other_file, GFileMonitorEvent event_type,
                              gpointer user_data) noexcept {
  auto *tarvel = static_cast<TarvelHandle *> (user_data);
  if (!file || !tarvel || !tarvel->state)
    return;
  Job job;
  switch (event_type) {
    case G_FILE_MONITOR_EVENT_CREATED:
      job.kind = Job::created;
      break;
    case G_FILE_MONITOR_EVENT_DELETED:
      job.kind = Job::deleted;
      break;
    case G_FILE_MONITOR_EVENT_MOVED:
      job.kind = Job::moved;
      break;
    case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
      job.kind = Job::changes_done;
      break;
    case G_FILE_MONITOR_EVENT_UNMOUNTED:
      job.kind = Job::unmounted;
      break;
    default:
      return;
  }
  job.path = path_of (file);
  if (job.path.empty ())
    return;
  if (job.kind == Job::moved) {
    job.other = path_of (other_file);
    if (job.other.empty ())
      return;
  }
  note_report (tarvel);
  registry::submit (tarvel, std::move (job));
}
