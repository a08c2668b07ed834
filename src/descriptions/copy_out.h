// SPDX-License-Identifier: LGPL-2.1-or-later
// Copying out what a fold kept of a file.
//
// A file's elements and records live in one slab (xml/slab.h), which
// stays as long as any of its pieces does. A fold that keeps a small part
// of a file (a file that declares again what the item holds, and a little
// more) would keep the whole slab for that part; so the part is copied
// into a fresh slab of its exact size, and the big one goes with the rest
// of the file. Only pieces that the fold has just moved are copied: they
// are not yet in any item a client reads, while everything an item held
// before keeps its address.
#pragma once

#include <glib.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "descriptions.h"
#include "xml/slab.h"

namespace descriptions {

// What one fold moved from its source into its destination: the links of
// the elements that moved (each with everything below it), and of the
// records, each with the object record whose list it joined (NULL for the
// item's objects). A piece that moved into another piece that had just
// moved is listed too.
struct Moves {
  std::vector<GList *> elements;
  std::vector<std::pair<GList *, TarvelObject *>> records;
  bool empty () const { return elements.empty () && records.empty (); }
  void clear () {
    elements.clear ();
    records.clear ();
  }
};

// Where copy_out () put each piece it copied, and the originals it left.
class Relocation {
 public:
  // The copy of @p, a piece or the link inside one, or NULL when @p was
  // not copied.
  // Only once done () was called.
  template <typename T> T *operator() (T *p) const {
    const void *key = p;
    auto at = std::lower_bound (copies_.begin (), copies_.end (), key,
                                [] (const auto &entry, const void *k) { return entry.first < k; });
    return at == copies_.end () || at->first != key ? nullptr : static_cast<T *> (at->second);
  }

  // While copy_out () copies: room for about @n pieces, then each piece.
  void reserve (std::size_t n) {
    copies_.reserve (2 * n);
    originals_.reserve (n);
  }
  void add (const void *original, void *copy) { copies_.emplace_back (original, copy); }
  void add_piece (void *original, std::size_t poison_bytes) { originals_.emplace_back (original, poison_bytes); }
  void done () { std::sort (copies_.begin (), copies_.end ()); }

  // Releases the originals, once nothing points at them any more.
  void release_originals () noexcept;

 private:
  // Sorted by the original, for the look-ups that follow the copying:
  // one block for a copy-out, not one per piece.
  std::vector<std::pair<const void *, void *>> copies_;
  std::vector<std::pair<void *, std::size_t>> originals_;
};

// A fold copies out what it kept of a file when that takes less than this
// many percent of the file's slab. Tests set it above 100 to copy out every
// time, or to 0 to never copy out.
extern unsigned copy_out_percent;

// Copies what @moves brought into @dst from the slab @from into one fresh
// slab of its exact size, when that is less than copy_out_percent percent
// of @from; the copies take the places of the originals in @dst's tree and
// lists, and @out learns where each went. False, changing nothing, when
// more was kept.
bool copy_out (TarvelItem *dst, const slab::Header *from, const Moves &moves, Relocation *out) noexcept;

}  // namespace descriptions
