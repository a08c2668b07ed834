// SPDX-License-Identifier: LGPL-2.1-or-later
// The directories of a registry: their canonical paths, the order in which
// their files count, and the one lister that every reading of them uses.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/paths.h"
#include "registry/registry.h"

namespace registry {

// The canonical form under which a directory is watched, scanned and
// matched: its real path when it exists, else what GFile makes of it.
char *canonical_dir (const char *path);

// Where a file stands among the files of the registry: the position in
// the directory list of the entry that lists it, then its name within the
// directory. A file of a directory listed twice stands once per entry.
struct Rank {
  std::size_t entry;
  const char *name;  // the file's base name, borrowed
};

// Whether a file standing at @a counts before one at @b. The first file
// of a name wins in an item, so this says which file's declarations hide
// which: directories in the order of the list, and within one directory
// the names in byte order (strcmp), as every conf.d directory orders its
// files, whatever order the filesystem lists them in or they arrive.
inline bool precedes (const Rank &a, const Rank &b) {
  return a.entry != b.entry ? a.entry < b.entry : std::strcmp (a.name, b.name) < 0;
}

// The ranks at which the file @name of @dir stands, one per entry listing
// @dir, in list order; none for a directory the list does not hold.
std::vector<Rank> ranks_in (const State &state, const std::string &dir, const char *name);

// Where each entry of @item's files stands: the k-th entry of one path
// takes the k-th place its directory has (a directory listed twice gives
// each of its files twice). Files of no listed directory stand after all.
std::vector<Rank> ranks_of (const State &state, const TarvelItem *item);

// Calls @each (dir_fd, name) for every entry of @dir whose name is a
// description's, in the order in which its files count (precedes ()),
// and returns true;
// false, with @error set, when @dir cannot be listed. @dir_fd is a
// descriptor of the directory to open the entry through, or AT_FDCWD when
// none was asked for (@with_fd false) or none could be had: then the file
// is opened by its full path. @out_dir, when given, receives the status
// of the directory listed (st_mode 0 when it could not be had). @each
// returns false to stop the listing.
// What for_each_description () lists of a directory, for a caller that
// wants every name before it reads the first.
struct Listing {
  common::Fd dir_fd{-1};           // see for_each_description ()
  std::vector<std::string> names;  // in the order in which their files count
  int fd () const { return dir_fd.get_or (AT_FDCWD); }
};

// Lists @dir into @out as for_each_description () does.
inline bool list_descriptions (const char *dir, bool with_fd, struct stat *out_dir, GError **error, Listing *out) {
  if (out_dir)
    out_dir->st_mode = 0;
  g_autoptr (GDir) listing = g_dir_open (dir, 0, error);
  if (!listing)
    return false;
  out->dir_fd.adopt (with_fd ? open (dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (out_dir && (out->dir_fd.valid () ? fstat (out->dir_fd.get (), out_dir) : stat (dir, out_dir)) != 0)
    out_dir->st_mode = 0;
  // The order of the listing is the filesystem's: the names are put in
  // the order in which their files count.
  std::vector<std::string> &names = out->names;
  while (const char *name = g_dir_read_name (listing))
    if (common::is_description (name))
      names.emplace_back (name);
  std::sort (names.begin (), names.end (), [] (const std::string &a, const std::string &b) {
    return precedes ({0, a.c_str ()}, {0, b.c_str ()});
  });
  return true;
}

template <typename Each>
bool for_each_description (const char *dir, bool with_fd, struct stat *out_dir, GError **error, Each &&each) {
  Listing listing;
  if (!list_descriptions (dir, with_fd, out_dir, error, &listing))
    return false;
  for (const std::string &name : listing.names)
    if (!each (listing.fd (), name.c_str ()))
      break;
  return true;
}

// Reads every description of the handle's directory entry @index into the
// table at the registry's creation, without notifications.
void scan_dir (TarvelHandle *tarvel, std::size_t index);

// What a listing pass over a directory does: sets what the registry holds
// in line with the files (apply), or only tells whether it would have to
// (count).
enum class Pass { apply, count };

// Sets what the registry holds of directory entry @index against the
// files now there: new ones added, gone ones deleted, others replaced.
// Returns how many files changed (Pass::apply), or, changing nothing,
// whether any would (Pass::count: 1 at the first difference, else 0).
std::size_t reconcile (TarvelHandle *tarvel, std::size_t index, Pass pass = Pass::apply);

// The canonical path of directory entry @index may change: the path the
// client gave is resolved again, so a link in it that was switched (to
// another release), or a missing directory that appears as a symbolic
// link, is held under its real path, as a fresh registry would hold it.
// The files held under the old path go, and the new directory is watched
// under its canonical string. Returns whether the path changed.
bool refresh_path (TarvelHandle *tarvel, std::size_t index);

// refresh_path () of every entry of @entries; true when one changed.
bool refresh_paths (TarvelHandle *tarvel, const std::vector<std::size_t> &entries);

// Whether the listing of entry @index is as it was when it last matched
// the registry, by the directory's own status alone; only when every file
// the registry knows there is held, as a file waiting for its
// changes-done report, or rejected, changes without a change of the
// directory.
bool listing_unchanged (const State &state, std::size_t index);

// Each canonical directory once, in list order.
std::vector<std::size_t> unique_entries (const State &state);

// The warning for directory @path that could not be listed with @error,
// for a reason other than its absence.
void warn_unreadable (const char *path, const GError *error);

// Lists @paths as create (@paths, false) does, directory by directory,
// and calls @read (dir_fd, dir, name) for every description, with the
// descriptor for_each_description () gives and the canonical directory.
// @read returns whether it took the file; a file rejected once is not
// handed over again when its directory is listed again, and an unreadable
// directory is warned of once however often listed, a missing one in
// silence. Once @cancellable (may be NULL) is cancelled, no further file
// is handed over and no further directory listed; returns false when it
// was cancelled (what the caller gathered is then incomplete).
template <typename Read>
bool read_each (const char *const *paths, Read &&read, GCancellable *cancellable = nullptr) {
  std::set<std::string> rejected, warned;
  for (const char *const *p = paths; *p; p++) {
    if (g_cancellable_is_cancelled (cancellable))
      return false;
    g_autofree char *dir = canonical_dir (*p);
    g_autoptr (GError) error = nullptr;
    bool listed = for_each_description (dir, true, nullptr, &error, [&] (int dir_fd, const char *name) {
      // Between files: a file in hand is read to its end, which bounds
      // what a cancelled caller still costs to one file.
      if (g_cancellable_is_cancelled (cancellable))
        return false;
      // Nearly always nothing was rejected: the path is then made only
      // for a file rejected now.
      if ((!rejected.empty () && rejected.count (common::join (dir, name))) || read (dir_fd, dir, name))
        return true;
      // The scan stamps every file before it reads it; only a rejected
      // one needs its stamp here, to be told from a directory or nothing.
      std::string path = common::join (dir, name);
      Stamp stamp;
      bool is_dir = false;
      if (stamp_of (path.c_str (), &stamp, &is_dir) && !is_dir)
        rejected.insert (std::move (path));
      return true;
    });
    if (!listed && !g_error_matches (error, G_FILE_ERROR, G_FILE_ERROR_NOENT) && warned.insert (dir).second)
      warn_unreadable (dir, error);
  }
  return !g_cancellable_is_cancelled (cancellable);
}

}  // namespace registry
