// SPDX-License-Identifier: LGPL-2.1-or-later
// Slabs: one heap block that holds many small pieces, released piece by
// piece and freed with its last piece.
//
// A file's elements, and the records read from them, live and die
// together almost always: the registry drops a whole item at once. One
// block per file instead of one per element and record spares the
// allocator tens of blocks per file, their headers and padding, and the
// consolidation of a heap of millions of small free chunks when a large
// registry goes. Pieces still go one at a time (an element removed by a
// merge, a record pruned): each counts towards its slab, and the slab is
// freed when the count reaches zero. A released piece's bytes are not
// reused; they go with the slab.
//
//   Header | prefix piece | prefix piece | ... | reserve
//
// Every piece is preceded by an 8-byte prefix: the offset from the slab's
// start to the piece in its low 32 bits, the piece's size (a multiple of
// 8) in its high 32 bits. Pieces are 8-aligned. The reserve is room at
// the end that the slab's maker set aside for pieces carved later (the
// records of a file go into the slab of its elements).
//
// The header is shared by the XML component and the description records,
// two libraries that are always built together from one tree; it is no
// part of any installed interface.
#pragma once

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TARVEL_SLAB_POISON(p, n) ASAN_POISON_MEMORY_REGION ((p), (n))
#define TARVEL_SLAB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION ((p), (n))
#else
#define TARVEL_SLAB_POISON(p, n) ((void) (p), (void) (n))
#define TARVEL_SLAB_UNPOISON(p, n) ((void) (p), (void) (n))
#endif

namespace slab {

struct Header {
  // Pieces not yet released. Pieces of one slab may end up in items held
  // on different threads, so the count is atomic.
  std::atomic<std::size_t> live;
  std::size_t size;          // bytes of the whole block
  std::size_t next;          // offset of the reserve's first free byte
  std::size_t end;           // offset of the reserve's end
  // The root of an element tree that holds every element piece of this
  // slab and nothing else, as the loader made it, or NULL once any of its
  // elements moved or went: such a tree is released in one step, with
  // no walk over its elements. Cleared by the thread that edits the tree;
  // atomic only so that trees that share a slab may be freed on different
  // threads.
  std::atomic<const void *> whole_tree;
  std::size_t tree_pieces;   // the number of element pieces the loader made
};
static_assert (sizeof (Header) % 8 == 0);

inline constexpr std::size_t prefix_size = sizeof (std::uint64_t);

// The largest slab: offsets and sizes are held in 32 bits.
inline constexpr std::size_t max_size = std::size_t (1) << 32;

constexpr std::size_t round_up (std::size_t n) {
  return (n + 7) & ~std::size_t (7);
}

// What a piece of @size bytes takes of a slab, its prefix included.
constexpr std::size_t footprint (std::size_t size) {
  return prefix_size + round_up (size);
}

inline std::uint64_t make_prefix (std::size_t offset, std::size_t size) {
  return static_cast<std::uint64_t> (offset) | static_cast<std::uint64_t> (round_up (size)) << 32;
}

inline std::uint64_t prefix_of (const void *piece) {
  std::uint64_t prefix;
  std::memcpy (&prefix, static_cast<const char *> (piece) - prefix_size, sizeof prefix);
  return prefix;
}

// The slab that holds @piece.
inline Header *of (const void *piece) {
  auto offset = static_cast<std::size_t> (prefix_of (piece) & 0xFFFFFFFFu);
  return reinterpret_cast<Header *> (const_cast<char *> (static_cast<const char *> (piece)) - offset);
}

// The size of @piece, rounded up to 8.
inline std::size_t size_of (const void *piece) {
  return static_cast<std::size_t> (prefix_of (piece) >> 32);
}

// True when @p points into the slab that holds @piece: a string of the
// slab's own, not one allocated apart.
inline bool holds (const void *piece, const void *p) {
  const Header *h = of (piece);
  auto start = reinterpret_cast<std::uintptr_t> (h);
  auto at = reinterpret_cast<std::uintptr_t> (p);
  return at >= start && at - start < h->size;
}

// Drops @n pieces of @h, freeing the slab with its last one.
inline void release_n (Header *h, std::size_t n) {
  if (h->live.fetch_sub (n, std::memory_order_acq_rel) == n) {
    TARVEL_SLAB_UNPOISON (h, h->size);
    g_free (h);
  }
}

// Marks @piece released; in an ASan build its first @bytes bytes (all of
// it by default) are poisoned, with its prefix, so that a use after its
// release is caught as if it had been a block of its own. A piece whose
// tail other pieces of the slab may still point into (an element's
// attribute values, the strings of records read from it) poisons its head
// only.
inline void poison (void *piece, std::size_t bytes = SIZE_MAX) {
  std::size_t size = size_of (piece);
  TARVEL_SLAB_POISON (static_cast<char *> (piece) - prefix_size, prefix_size + (bytes < size ? bytes : size));
}

inline void release (void *piece) {
  Header *h = of (piece);
  poison (piece);
  release_n (h, 1);
}

// Releases pieces in a row, one count per run of pieces from one slab:
// a tree or a list freed whole releases its slab's count once.
class Releaser {
public:
  Releaser () = default;
  Releaser (const Releaser &) = delete;
  Releaser &operator= (const Releaser &) = delete;
  ~Releaser () { flush (); }

  // @poison_bytes as poison ()'s.
  void add (void *piece, std::size_t poison_bytes = SIZE_MAX) {
    Header *h = of (piece);
    poison (piece, poison_bytes);
    if (h != slab_) {
      flush ();
      slab_ = h;
    }
    n_++;
  }
  void flush () {
    if (slab_)
      release_n (slab_, n_);
    slab_ = nullptr;
    n_ = 0;
  }

private:
  Header *slab_ = nullptr;
  std::size_t n_ = 0;
};

// A piece of @size bytes from the reserve of @h, or NULL when the reserve
// lacks room. Only the thread that made the slab carves, before any of its
// pieces is handed on.
inline void *carve (Header *h, std::size_t size) {
  std::size_t need = footprint (size);
  if (h->end - h->next < need)
    return nullptr;
  char *at = reinterpret_cast<char *> (h) + h->next;
  TARVEL_SLAB_UNPOISON (at, need);
  std::uint64_t prefix = make_prefix (h->next + prefix_size, size);
  std::memcpy (at, &prefix, sizeof prefix);
  h->next += need;
  h->live.fetch_add (1, std::memory_order_relaxed);
  return at + prefix_size;
}

// A slab of no pieces yet and a reserve of @room bytes, for a maker that
// knows the footprints of the pieces it will carve (a copy of pieces that
// outlived most of their first slab). Freed with the last piece carved.
inline Header *make (std::size_t room) {
  std::size_t total = sizeof (Header) + room;
  auto *h = static_cast<Header *> (g_malloc (total));
  new (&h->live) std::atomic<std::size_t> (0);
  h->size = total;
  h->next = sizeof (Header);
  h->end = total;
  new (&h->whole_tree) std::atomic<const void *> (nullptr);
  h->tree_pieces = 0;
  TARVEL_SLAB_POISON (h + 1, room);
  return h;
}

// A slab of one piece of @size bytes, with no reserve.
inline void *single (std::size_t size) {
  std::size_t total = sizeof (Header) + footprint (size);
  auto *h = static_cast<Header *> (g_malloc (total));
  new (&h->live) std::atomic<std::size_t> (1);
  h->size = total;
  h->next = h->end = total;
  new (&h->whole_tree) std::atomic<const void *> (nullptr);
  h->tree_pieces = 0;
  char *at = reinterpret_cast<char *> (h + 1);
  std::uint64_t prefix = make_prefix (sizeof (Header) + prefix_size, size);
  std::memcpy (at, &prefix, sizeof prefix);
  return at + prefix_size;
}

}  // namespace slab
