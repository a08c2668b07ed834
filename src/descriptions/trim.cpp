// SPDX-License-Identifier: LGPL-2.1-or-later
// Giving back the memory of the parts of large slabs that hold nothing an
// item still uses.
//
// A slab goes with its last piece. When a file that arrives at an earlier
// place in an item takes over nearly everything a file already read
// contributed, the later file's slab holds only the little that it still
// contributes: a record and an element or two, which keep their addresses
// because a client may hold them. The slab then stays, and the rest of it
// is dead: no piece there is used again, and nothing reads or writes it
// until the slab is freed. Its whole pages are given back to the system
// (madvise (MADV_DONTNEED)), so that the item holds about a page or two
// of such a file instead of the whole block. The block stays allocated;
// the allocator never reads its inside, and a page written again (none
// is) would only come back as zeros.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "descriptions.h"
#include "xml/slab.h"
#include "xml/xmlnode-private.h"

namespace {

// Slabs smaller than this many pages are left alone: most files are a
// page or two, and their slab goes whole soon enough.
constexpr std::size_t min_pages = 16;

using Range = std::pair<std::uintptr_t, std::uintptr_t>;  // [first, last)

struct Slab {
  const slab::Header *header;
  std::vector<Range> live;
};

class LiveMap {
 public:
  explicit LiveMap (std::size_t page) : page_ (page) {}

  // The bytes [@p, @p + @n) are in use, wherever they lie.
  void add (const void *p, std::size_t n) {
    auto at = reinterpret_cast<std::uintptr_t> (p);
    auto found = by_start_.upper_bound (at);
    if (found == by_start_.begin ())
      return;
    --found;
    Slab &s = found->second;
    if (at - found->first >= s.header->size)
      return;  // in none of the large slabs met
    s.live.emplace_back (at, at + n);
  }
  // A piece with its prefix.
  void add_piece (const void *piece) {
    add (static_cast<const char *> (piece) - slab::prefix_size, slab::prefix_size + slab::size_of (piece));
  }
  void add_string (const char *s) {
    if (s)
      add (s, std::strlen (s) + 1);
  }
  // Notes the slab of @piece when it is large.
  void meet (const void *piece) {
    const slab::Header *h = slab::of (piece);
    if (h->size < min_pages * page_)
      return;
    auto start = reinterpret_cast<std::uintptr_t> (h);
    if (by_start_.try_emplace (start, Slab{h, {}}).second)
      by_start_[start].live.emplace_back (start, start + sizeof (slab::Header));
  }

  // Gives back every whole page of the large slabs that holds no live byte.
  void release_dead () {
    for (auto &[start, s] : by_start_) {
      std::sort (s.live.begin (), s.live.end ());
      std::uintptr_t end = start + s.header->size, from = start;
      for (const Range &r : s.live) {
        give_back (from, r.first);
        from = std::max (from, r.second);
      }
      give_back (from, end);
    }
  }

 private:
  void give_back (std::uintptr_t from, std::uintptr_t to) {
    std::uintptr_t first = (from + page_ - 1) / page_ * page_, last = to / page_ * page_;
    if (first < last)
      madvise (reinterpret_cast<void *> (first), last - first, MADV_DONTNEED);
  }

  std::size_t page_;
  std::map<std::uintptr_t, Slab> by_start_;
};

template <typename Fn> void each_element (const xmlnode *root, Fn &&fn) {
  std::vector<const xmlnode *> stack{root};
  while (!stack.empty ()) {
    const xmlnode *node = stack.back ();
    stack.pop_back ();
    fn (node);
    for (GList *c = node->children; c; c = c->next)
      stack.push_back (static_cast<const xmlnode *> (c->data));
  }
}

template <typename Fn> void each_record (const TarvelItem *item, Fn &&fn) {
  for (GList *o = item->objects; o; o = o->next) {
    auto *object = static_cast<TarvelObject *> (o->data);
    // Records a client built by hand lie in no slab.
    if (o == object_link (object))
      fn (static_cast<const void *> (object), object->name, nullptr, nullptr);
    for (GList *i = object->interfaces; i; i = i->next) {
      auto *interface = static_cast<TarvelInterface *> (i->data);
      if (i == interface_link (interface))
        fn (static_cast<const void *> (interface), interface->name, interface->major, interface->minor);
    }
  }
}

}  // namespace

void descriptions::release_dead_pages (const TarvelItem *item) noexcept {
  if (!item || !item->xml)
    return;
  static const std::size_t page = static_cast<std::size_t> (sysconf (_SC_PAGESIZE));
  try {
    LiveMap live (page);
    each_element (item->xml, [&] (const xmlnode *node) { live.meet (node); });
    each_record (item, [&] (const void *record, const char *, const char *, const char *) { live.meet (record); });
    // Every byte that a piece of the item uses: the pieces themselves,
    // and the strings records borrow, which may lie in elements released
    // since (slab.h).
    each_element (item->xml, [&] (const xmlnode *node) {
      live.add_piece (node);
      live.add_string (node->name);
    });
    each_record (item, [&] (const void *record, const char *a, const char *b, const char *c) {
      live.add_piece (record);
      for (const char *s : {a, b, c})
        live.add_string (s);
    });
    live.release_dead ();
  } catch (...) {
    // Out of memory for the map: the pages stay, which is only memory.
  }
}
