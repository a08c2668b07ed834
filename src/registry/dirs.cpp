// SPDX-License-Identifier: LGPL-2.1-or-later
// The directories of a registry: one lister behind the scan at creation,
// the reconciling pass of a rescan (and its counting run, the lost-report
// check) and the one-off reading of the add-on query, and the rank that
// says which file counts before which.

#include "registry/dirs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/fd.h"
#include "common/paths.h"
#include "registry/apply.h"
#include "registry/parallel.h"
#include "registry/registry.h"

using registry::FileInfo;
using registry::Stamp;
using registry::State;

namespace {

// Notes how listing directory entry @index went (@error NULL: it was
// listed). Many machines lack some of the default directories, so a
// missing one is silent (its monitor reports its creation); any other
// failure (permission denied, not a directory) is worth one warning, for
// every entry of the directory together, until it can be read again.
void note_listing (State &state, std::size_t index, const GError *error) {
  registry::Dir &entry = state.dirs[index];
  const std::vector<std::size_t> &twins = state.by_path[entry.path];
  if (!error) {
    for (std::size_t i : twins)
      state.dirs[i].warned = false;
    return;
  }
  if (g_error_matches (error, G_FILE_ERROR, G_FILE_ERROR_NOENT) ||
      std::any_of (twins.begin (), twins.end (), [&] (std::size_t i) { return state.dirs[i].warned; }))
    return;
  entry.warned = true;
  registry::warn_unreadable (entry.path.c_str (), error);
}

// A directory's own change time counts only once the clock has moved past
// it: changes within one tick of the filesystem's clock share a time.
constexpr std::int64_t settled_ns = 50 * 1000 * 1000;

std::int64_t ns_of (const struct timespec &t) {
  return static_cast<std::int64_t> (t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Remembers that the listing of @entry matched the registry, @st being
// the directory's status taken before the listing was read; not when the
// directory changed too recently for its change time to tell later
// changes apart.
void note_listed (registry::Dir &entry, const struct stat &st) {
  if (st.st_mode == 0 || g_get_real_time () * 1000 - std::max (ns_of (st.st_ctim), ns_of (st.st_mtim)) < settled_ns) {
    entry.listed_ctime_ns = 0;
    return;
  }
  entry.listed = registry::stamp_from (st);
  entry.listed_ctime_ns = ns_of (st.st_ctim);
}

// Moves entry @index from @old to @now in one of the maps from a string
// to the entries, which stay in list order.
void move_entry (std::unordered_map<std::string, std::vector<std::size_t>> &map, const std::string &old,
                 const std::string &now, std::size_t index) {
  auto &list = map[old];
  std::erase (list, index);
  if (list.empty ())
    map.erase (old);
  auto &target = map[now];
  target.insert (std::upper_bound (target.begin (), target.end (), index), index);
}

Stamp dir_id (const struct stat &st) {
  Stamp id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return id;
}

// Whether applying the file at @path would change what the registry
// holds: the counting run's test, applying nothing.
bool would_change (const State &state, const std::string &path) {
  Stamp stamp;
  bool is_dir = false;
  if (!registry::stamp_of (path.c_str (), &stamp, &is_dir) || is_dir)
    return false;
  const registry::FileTable::Entry *known = state.files.judged (path.c_str ());
  if (!known)
    return true;
  switch (known->status) {
    case FileInfo::pending: {
      // Waiting for its changes-done report, which may be among those
      // lost: a file that loads now is a difference.
      descriptions::ItemPtr item{descriptions::load_path (path.c_str (), false)};
      return item != nullptr;
    }
    case FileInfo::held:
    case FileInfo::rejected:
      return !(known->stamp == stamp);
    case FileInfo::none:
      return true;
  }
  return true;
}

}  // namespace

void registry::warn_unreadable (const char *path, const GError *error) {
  // GLib's message repeats the path; the system's reason is enough.
  common::Fd fd (open (path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int saved = errno;
  const char *why = fd.valid () ? error->message : g_strerror (saved);
  if (descriptions::debugging ())
    g_log (nullptr, G_LOG_LEVEL_DEBUG, "Cannot read %s: %s", path, why);
  g_log (nullptr, G_LOG_LEVEL_WARNING, "Cannot read tarvel directory %s: %s; it counts as empty", path, why);
}

char *registry::canonical_dir (const char *path) {
  if (char *real = realpath (path, nullptr)) {
    char *copy = g_strdup (real);
    free (real);
    return copy;
  }
  g_autoptr (GFile) file = g_file_new_for_path (path);
  return g_file_get_path (file);
}

std::vector<registry::Rank> registry::ranks_in (const State &state, const std::string &dir, const char *name) {
  std::vector<Rank> out;
  auto hit = state.by_path.find (dir);
  if (hit != state.by_path.end ())
    for (std::size_t entry : hit->second)
      out.push_back ({entry, name});
  return out;
}

std::vector<registry::Rank> registry::ranks_of (const State &state, const TarvelItem *item) {
  std::vector<Rank> out;
  std::unordered_map<std::string_view, std::size_t> seen;
  for (GList *f = item->files; f; f = f->next) {
    const char *path = static_cast<const char *> (f->data);
    auto hit = state.by_path.find (std::string (common::dir_part (path)));
    if (hit == state.by_path.end ()) {
      out.push_back ({std::numeric_limits<std::size_t>::max (), common::base_part (path)});
      continue;
    }
    std::size_t k = seen[path]++;
    out.push_back ({hit->second[std::min (k, hit->second.size () - 1)], common::base_part (path)});
  }
  return out;
}

void registry::scan_dir (TarvelHandle *tarvel, std::size_t index) {
  State *state = tarvel->state;
  const std::string dir = state->dirs[index].path;
  std::string path;  // one buffer for every file's path
  struct stat dir_st;
  g_autoptr (GError) error = nullptr;
  // The files are opened relative to the directory held open, and their
  // stamps are the loader's fstat() of what it read. A directory listed
  // again is read again, as the list asks: its files then stand once per
  // entry in their items.
  Listing listing;
  bool listed = list_descriptions (dir.c_str (), true, &dir_st, &error, &listing);
  // Takes the file @name into the table: @ahead is its reading, done on
  // another thread, or NULL to read it now.
  auto fold = [&] (const char *name, descriptions::Loaded *ahead) {
    common::join_into (path, dir, name);
    const FileTable::Entry *known = state->files.judged (path.c_str ());
    if (known && known->status == FileInfo::rejected)
      return;  // reported at the first entry already
    descriptions::Loaded loaded = ahead ? std::move (*ahead) : descriptions::read_at (listing.fd (), dir.c_str (), name);
    const struct stat file_st = loaded.st;
    TarvelItem *item = descriptions::take (std::move (loaded), true);
    Stamp stamp;
    bool is_dir = false;
    bool stamped;
    if (file_st.st_mode != 0) {
      stamp = stamp_from (file_st);
      is_dir = S_ISDIR (file_st.st_mode);
      stamped = true;
    } else {
      // Nothing was opened: a dangling link is judged by the link itself.
      stamped = stamp_of (path.c_str (), &stamp, &is_dir);
    }
    if (!item) {
      if (stamped && !is_dir) {
        state->files.judge (path.c_str (), FileInfo::rejected, stamp);
        note_rejected_text (*state, path.c_str (), stamp);
      }
      return;
    }
    // The path string moves with a merge, so it is taken first. It is
    // linked before it is judged, so that the table keys the file with
    // the item's string at once rather than with a copy of its own.
    const char *held = static_cast<const char *> (item->files->data);
    state->files.add_link (held, tarvel_item_add (tarvel->services, item->name, item));
    if (stamped)
      state->files.judge (held, FileInfo::held, stamp);
  };
  if (listed) {
    const std::vector<std::string> &names = listing.names;
    const unsigned threads = reader_threads (names.size ());
    if (threads <= 1) {
      for (const std::string &name : names)
        fold (name.c_str (), nullptr);
    } else {
      // Every file is read ahead on the threads, and taken here in the
      // order of the names, as the loop above takes them.
      std::vector<descriptions::Loaded> ahead (names.size ());
      const int dir_fd = listing.fd ();
      read_in_order (
          names.size (), threads,
          [&] (std::size_t i) { ahead[i] = descriptions::read_at (dir_fd, dir.c_str (), names[i].c_str ()); },
          [&] (std::size_t i) {
            fold (names[i].c_str (), &ahead[i]);
            return true;
          });
    }
  }
  note_listing (*state, index, listed ? nullptr : error);
  if (listed && dir_st.st_mode != 0) {
    state->dirs[index].present = true;
    state->dirs[index].id = dir_id (dir_st);
    note_listed (state->dirs[index], dir_st);
  }
}

std::size_t registry::reconcile (TarvelHandle *tarvel, std::size_t index, Pass pass) {
  State *state = tarvel->state;
  const std::string dir = state->dirs[index].path;
  // The names in listing order, for the additions, and as a set, so that
  // finding the files gone costs no walk of the listing per known file.
  std::vector<std::string> names;
  struct stat dir_st;
  g_autoptr (GError) error = nullptr;
  bool listed = for_each_description (dir.c_str (), false, &dir_st, &error, [&] (int, const char *name) {
    names.emplace_back (name);
    return true;
  });
  if (pass == Pass::apply) {
    note_listing (*state, index, listed ? nullptr : error);
    Dir &entry = state->dirs[index];
    bool was_present = entry.present;
    Stamp was_id = entry.id;
    entry.present = listed && dir_st.st_mode != 0;
    if (entry.present)
      entry.id = dir_id (dir_st);
    // What follows sets the registry to the listing read after that
    // status.
    if (entry.present)
      note_listed (entry, dir_st);
    else
      entry.listed_ctime_ns = 0;
    if (was_present && entry.present && !(was_id == entry.id)) {
      // Another directory stands at the path now (a filesystem mounted
      // over it): the kernel's watch still follows the old one. Every
      // entry of the path watches it.
      for (std::size_t i : state->by_path[dir])
        rewatch (tarvel, i);
    }
  }
  const std::unordered_set<std::string> listed_names (names.begin (), names.end ());

  // A change counts when the file's state in the registry differs after.
  auto snapshot = [&] (const std::string &path) {
    const FileTable::Entry *it = state->files.judged (path.c_str ());
    return it ? std::pair<int, Stamp>{it->status, it->stamp} : std::pair<int, Stamp>{-1, {}};
  };
  std::size_t changed = 0;
  for (const std::string &path : state->files.judged_in (dir)) {
    if (listed_names.count (common::base_part (path.c_str ())))
      continue;
    if (pass == Pass::count)
      return 1;
    file_gone (tarvel, path);
    changed++;
    if (state->free_pending)
      return changed;
  }
  const unsigned threads = pass == Pass::apply ? reader_threads (names.size ()) : 1;
  if (threads > 1) {
    // The files are looked at (stamped, and read when they changed) on
    // the threads, from what the registry knew of each before, and
    // applied here in the order of the names, as the loop below applies
    // them. Applying one file changes what is known of that file alone.
    std::vector<std::string> paths (names.size ());
    std::vector<Known> before (names.size ());
    for (std::size_t i = 0; i < names.size (); i++) {
      paths[i] = common::join (dir, names[i]);
      before[i] = known_of (*state, paths[i]);
    }
    std::vector<Found> found (names.size ());
    read_in_order (
        names.size (), threads, [&] (std::size_t i) { found[i] = look (paths[i], before[i]); },
        [&] (std::size_t i) {
          auto was = snapshot (paths[i]);
          file_present (tarvel, dir, paths[i], true, std::move (found[i]));
          changed += snapshot (paths[i]) != was;
          return !state->free_pending;
        });
    return changed;
  }
  std::string path;
  for (const std::string &name : names) {
    common::join_into (path, dir, name);
    if (pass == Pass::count) {
      if (would_change (*state, path))
        return 1;
      continue;
    }
    auto was = snapshot (path);
    file_present (tarvel, dir, path, true);
    changed += snapshot (path) != was;
    if (state->free_pending)
      return changed;
  }
  if (pass == Pass::count && listed)
    note_listed (state->dirs[index], dir_st);
  return changed;
}

bool registry::listing_unchanged (const State &state, std::size_t index) {
  const Dir &entry = state.dirs[index];
  struct stat st;
  if (entry.listed_ctime_ns == 0 || stat (entry.path.c_str (), &st) != 0)
    return false;
  if (!(stamp_from (st) == entry.listed) || ns_of (st.st_ctim) != entry.listed_ctime_ns)
    return false;
  for (const std::string &path : state.files.judged_in (entry.path))
    if (state.files.judged (path.c_str ())->status != FileInfo::held)
      return false;
  return true;
}

bool registry::refresh_path (TarvelHandle *tarvel, std::size_t index) {
  State *state = tarvel->state;
  watch_link (tarvel, index);
  Dir &entry = state->dirs[index];
  g_autofree char *now = canonical_dir (entry.given.c_str ());
  if (entry.path == now)
    return false;
  std::string old = entry.path;
  dir_gone (tarvel, old);
  move_entry (state->by_path, old, now, index);
  entry.path = now;
  entry.listed_ctime_ns = 0;
  GList *link = g_list_nth (tarvel->dirs, static_cast<guint> (index));
  g_free (link->data);
  link->data = g_strdup (now);
  if (entry.watched != entry.path && !state->free_pending) {
    // The monitor of the old string follows the old directory (a link's
    // old target) or, for a link that appeared, the new one under a
    // second spelling: either way it is watched afresh.
    const std::string old_watched = entry.watched;
    rewatch (tarvel, index, entry.path.c_str ());
    move_entry (state->by_watched, old_watched, entry.path, index);
  }
  return true;
}

bool registry::refresh_paths (TarvelHandle *tarvel, const std::vector<std::size_t> &entries) {
  bool changed = false;
  for (std::size_t i : entries)
    if (!tarvel->state->free_pending)
      changed = refresh_path (tarvel, i) || changed;
  return changed;
}

std::vector<std::size_t> registry::unique_entries (const State &state) {
  std::vector<std::size_t> out;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < state.dirs.size (); i++)
    if (seen.insert (state.dirs[i].path).second)
      out.push_back (i);
  return out;
}
