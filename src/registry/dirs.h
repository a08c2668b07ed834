// SPDX-License-Identifier: LGPL-2.1-or-later
// The directories of a registry: their canonical paths, the order in which
// their files count, and the one lister that every reading of them uses.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "tarvel.h"

namespace registry {

struct State;

// The canonical form under which a directory is watched, scanned and
// matched: its real path when it exists, else what GFile makes of it.
char *canonical_dir (const char *path);

// Where a file stands among the files of the registry: the position in
// the directory list of the entry that lists it. A file of a directory
// listed twice stands once per entry.
struct Rank {
  std::size_t entry;
};

// Whether a file standing at @a counts before one at @b: the first file
// of a name wins in an item, so this says which file's declarations hide
// which. Files of one directory are not ordered here: they keep the order
// in which they were read.
inline bool precedes (const Rank &a, const Rank &b) {
  return a.entry < b.entry;
}

// The ranks at which a file of @dir stands, one per entry listing @dir,
// in list order; none for a directory the list does not hold.
std::vector<Rank> ranks_in (const State &state, const std::string &dir);

// Where each entry of @item's files stands: the k-th entry of one path
// takes the k-th place its directory has (a directory listed twice gives
// each of its files twice). Files of no listed directory stand after all.
std::vector<Rank> ranks_of (const State &state, const TarvelItem *item);

// Calls @each (dir_fd, name) for every entry of @dir whose name is a
// description's, in the order in which its files count, and returns true;
// false, with @error set, when @dir cannot be listed. @dir_fd is a
// descriptor of the directory to open the entry through, or AT_FDCWD when
// none was asked for (@with_fd false) or none could be had: then the file
// is opened by its full path. @out_dir, when given, receives the status
// of the directory listed (st_mode 0 when it could not be had). @each
// returns false to stop the listing.
using EachDescription = bool (*) (void *context, int dir_fd, const char *name);
bool list_descriptions (const char *dir, bool with_fd, struct stat *out_dir, GError **error, EachDescription each,
                        void *context);

template <typename Each>
bool for_each_description (const char *dir, bool with_fd, struct stat *out_dir, GError **error, Each &&each) {
  return list_descriptions (
      dir, with_fd, out_dir, error,
      [] (void *context, int dir_fd, const char *name) {
        return static_cast<bool> ((*static_cast<std::remove_reference_t<Each> *> (context)) (dir_fd, name));
      },
      &each);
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

// The canonical path of directory entry @index may change: a missing
// directory that appears as a symbolic link is held under its real path,
// as a fresh registry would hold it. The files held under the old path go.
void refresh_path (TarvelHandle *tarvel, std::size_t index);

// Each canonical directory once, in list order.
std::vector<std::size_t> unique_entries (const State &state);

// Lists @paths as create (@paths, false) does, directory by directory,
// and calls @read (dir_fd, dir, name) for every description, with the
// descriptor for_each_description () gives and the canonical directory.
// @read returns whether it took the file; a file rejected once is not
// handed over again when its directory is listed again.
using FileReader = bool (*) (void *context, int dir_fd, const char *dir, const char *name);
void read_each (const char *const *paths, FileReader read, void *context);

template <typename Read>
void read_each (const char *const *paths, Read &&read) {
  read_each (
      paths,
      [] (void *context, int dir_fd, const char *dir, const char *name) {
        return static_cast<bool> ((*static_cast<std::remove_reference_t<Read> *> (context)) (dir_fd, dir, name));
      },
      &read);
}

}  // namespace registry
