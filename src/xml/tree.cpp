// SPDX-License-Identifier: LGPL-2.1-or-later
// The tree builder: the sink of the walk that copies every element out of
// pugixml's document. Each element becomes one piece of a slab (see
// slab.h) laid out as
//
//   xmlnode | GList | packed attributes (see xmlnode.h) | name\0
//
// the GList being the link that holds it in its parent's children, so an
// element can be moved between trees freely and released alone. All the
// elements of one file share one slab, made once the walk knows their
// total size. The tags and attribute names of descriptions are not copied
// at all: a registry holds tens of thousands of elements that all say
// "interface", "name", "major" and "minor", and the copies used to cost
// more than the values.
#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "slab.h"
#include "walk.h"

namespace xml::impl {

namespace {

// Where the builder puts the elements before their total size is known:
// a buffer in the caller's frame, then heap chunks. Pieces are laid out as
// they will lie in the slab, prefixes included, each chunk's bytes
// following the last's, so that the slab is the chunks copied end to end
// and every pointer into a chunk moves by that chunk's distance.
class Scratch {
public:
  Scratch (char *local, std::size_t size) { chunks_.push_back ({local, 0, size, 0}); }

  // A piece of @size bytes; throws std::bad_alloc.
  void *piece (std::size_t size) {
    std::size_t need = slab::footprint (size);
    if (total_ + need > slab::max_size / 2)
      throw std::bad_alloc ();
    Chunk *c = &chunks_.back ();
    if (c->cap - c->used < need) {
      std::size_t cap = std::max<std::size_t> (need, std::max<std::size_t> (64 * 1024, c->cap * 2));
      owned_.emplace_back (new char[cap]);
      chunks_.push_back ({owned_.back ().get (), 0, cap, total_});
      c = &chunks_.back ();
    }
    char *at = c->base + c->used;
    std::uint64_t prefix = slab::make_prefix (sizeof (slab::Header) + total_ + slab::prefix_size, size);
    std::memcpy (at, &prefix, sizeof prefix);
    c->used += need;
    total_ += need;
    n_++;
    return at + slab::prefix_size;
  }

  std::size_t total () const { return total_; }
  std::size_t count () const { return n_; }
  // Whether every piece lies in the buffer the scratch was made with.
  bool in_first_chunk () const { return chunks_.size () == 1; }

  // Copies the pieces to @to, the first byte behind a slab's header.
  void copy_to (char *to) const {
    for (const Chunk &c : chunks_)
      std::memcpy (to + c.offset, c.base, c.used);
  }

  // Where @p, a pointer into a chunk, lands in a slab whose pieces start
  // at @to; any other pointer (NULL, a constant) stays as it is.
  template <typename T> T *moved (T *p, char *to) const {
    auto *at = reinterpret_cast<char *> (const_cast<std::remove_const_t<T> *> (p));
    for (const Chunk &c : chunks_)
      if (at >= c.base && at < c.base + c.used)
        return reinterpret_cast<T *> (to + c.offset + (at - c.base));
    return p;
  }

private:
  struct Chunk {
    char *base;
    std::size_t used, cap;
    std::size_t offset;  // of its first byte behind the slab's header
  };
  std::vector<Chunk> chunks_;
  std::vector<std::unique_ptr<char[]>> owned_;
  std::size_t total_ = 0, n_ = 0;
};

// Copies the raw attribute value @raw to @out as XML reads it (see
// put_value_slow ()). Nearly every value is plain text, known so from its
// measuring and copied with its NUL in one go.
char *put_value (std::string_view raw, bool plain, char *out, Walk &walk) {
  if (!plain)
    return put_value_slow (raw, out, walk);
  std::memcpy (out, raw.data (), raw.size () + 1);
  return out + raw.size () + 1;
}

class Builder {
public:
  using Handle = xmlnode *;

  Builder (Scratch &scratch, Walk &walk) : scratch_ (scratch), walk_ (walk) {}

  xmlnode *top () const { return top_; }

  xmlnode *element (xmlnode *parent, unsigned, std::string_view tag, int shared_tag, const Attribute *attributes,
                    std::size_t n, const pugi::xml_node &source) {
    // A decoded value is never longer than its raw text (an expanded one
    // is plain by now, with its own size), so the raw lengths bound the
    // block; the few bytes a reference saves stay unused at its end.
    std::size_t size = sizeof (xmlnode) + sizeof (GList) + (shared_tag < 0 ? tag.size () + 1 : 0);
    for (std::size_t i = 0; i < n; i++)
      size += (attributes[i].code ? 1 : attributes[i].name.size () + 1) + attributes[i].value.size () + 1;
    if (shared_tag >= 0)
      walk_.tag_counts[shared_tag]++;

    auto *node = static_cast<xmlnode *> (scratch_.piece (size));
    GList *link = link_of (node);
    link->data = node;
    link->next = link->prev = nullptr;
    char *out = reinterpret_cast<char *> (link + 1);
    auto put = [&out] (std::string_view s) {
      // The views come from NUL-terminated strings: copy the NUL too.
      std::memcpy (out, s.data (), s.size () + 1);
      char *start = out;
      out += s.size () + 1;
      return start;
    };
    node->parent = nullptr;
    node->children = nullptr;
    node->attributes = n ? out : nullptr;
    node->n_attributes = static_cast<guint> (n);
    for (std::size_t i = 0; i < n; i++) {
      if (attributes[i].code)
        *out++ = attributes[i].code;
      else
        put (attributes[i].name);
      out = put_value (attributes[i].value, attributes[i].plain, out, walk_);
      if (!out)
        return nullptr;  // the scratch goes with the walk
    }
    // The shared tags are never written through `name`; the member stays
    // non-const only because users of the header have always read it so.
    node->name = shared_tag < 0 ? put (tag) : const_cast<char *> (shared_tags[shared_tag].data ());

    if (walk_.report)
      walk_.report->elements.emplace_back (node, start_of (source));
    if (parent) {
      node->parent = parent;
      link->next = parent->children;
      if (link->next)
        link->next->prev = link;
      parent->children = link;
    } else {
      top_ = node;
    }
    return node;
  }

private:
  Scratch &scratch_;
  Walk &walk_;
  xmlnode *top_ = nullptr;
};

// The reserve that @walk asks for behind the elements.
std::size_t reserve_of (const Walk &walk) {
  std::size_t reserve = 0;
  if (walk.reserve)
    for (std::size_t i = 0; i < std::size (walk.tag_counts); i++)
      reserve += walk.tag_counts[i] * walk.reserve[i];
  return reserve;
}

// Makes the block @h of @size bytes, whose first @used hold its header
// and the elements that @scratch laid out, the slab of the tree @top. The
// pieces lie in place already; when @relocate, every pointer of a piece
// that points into the scratch is made to point into the slab instead:
// the node's, and its link's.
xmlnode *finish_slab (slab::Header *h, std::size_t size, std::size_t used, const Scratch &scratch, xmlnode *top,
                      Walk &walk, bool relocate) {
  new (&h->live) std::atomic<std::size_t> (scratch.count ());
  h->size = size;
  h->next = used;
  h->end = size;
  h->tree_pieces = scratch.count ();
  char *to = reinterpret_cast<char *> (h + 1);
  char *base = reinterpret_cast<char *> (h);
  if (relocate) {
    for (std::size_t at = sizeof (slab::Header); at < used;) {
      auto *node = reinterpret_cast<xmlnode *> (base + at + slab::prefix_size);
      node->parent = scratch.moved (node->parent, to);
      node->name = scratch.moved (node->name, to);
      node->attributes = scratch.moved (node->attributes, to);
      node->children = scratch.moved (node->children, to);
      GList *link = link_of (node);
      link->data = node;
      link->next = scratch.moved (link->next, to);
      link->prev = scratch.moved (link->prev, to);
      at += slab::prefix_size + slab::size_of (node);
    }
    if (walk.report)
      for (auto &[element, offset] : walk.report->elements)
        element = scratch.moved (element, to);
  }
  TARVEL_SLAB_POISON (base + used, size - used);
  xmlnode *root = relocate ? scratch.moved (top, to) : top;
  new (&h->whole_tree) std::atomic<const void *> (root);
  return root;
}

// Moves the elements that @scratch holds, @top their root, into one slab
// of their exact size plus the reserve that @walk asks for, and returns
// the root there.
xmlnode *to_slab (const Scratch &scratch, xmlnode *top, Walk &walk) {
  std::size_t reserve = reserve_of (walk);
  std::size_t used = sizeof (slab::Header) + scratch.total ();
  if (reserve > slab::max_size - used)
    throw std::bad_alloc ();
  std::size_t size = used + reserve;
  auto *h = static_cast<slab::Header *> (g_malloc (size));
  scratch.copy_to (reinterpret_cast<char *> (h + 1));
  return finish_slab (h, size, used, scratch, top, walk, true);
}

struct GFree {
  void operator() (void *p) const noexcept { g_free (p); }
};

// The slab that build_in_place () fills for @walk's text, at the bound
// its census gives, and that bound in @out_bound; NULL when the bound is
// out of reach at once, which leaves the text to the scratch road.
char *in_place_block (const Walk &walk, std::size_t *out_bound) {
  const Census &census = walk.census;
  std::size_t most_reserved = 0;
  if (walk.reserve)
    for (std::size_t i = 0; i < std::size (walk.tag_counts); i++)
      most_reserved = std::max (most_reserved, walk.reserve[i]);
  constexpr std::size_t per_element = slab::prefix_size + sizeof (xmlnode) + sizeof (GList) + 7;
  if (census.elements > slab::max_size / (per_element + most_reserved))
    return nullptr;
  std::size_t bound = sizeof (slab::Header) + census.tag_bytes + census.elements * (per_element + most_reserved);
  if (bound >= slab::max_size)
    return nullptr;
  *out_bound = bound;
  return static_cast<char *> (g_try_malloc (bound));
}

// The builder's road for a text whose census is known and that declares
// no entities: no element then takes more of its slab than its start
// tag's text and a node, so the slab is made at that bound up front
// (@block, of @bound bytes, which this takes), the elements are laid out
// in it where they stay, and the block is cut to its size at the end.
// What the pages of the bound's tail that are never written cost is
// address space, not memory. Should the bound fail after all, the
// scratch goes on in chunks of its own and the slab is made apart as on
// the other road.
xmlnode *build_in_place (const pugi::xml_node &root, Walk &walk, char *block, std::size_t bound) {
  std::unique_ptr<char, GFree> owned (block);
  Scratch scratch (block + sizeof (slab::Header), bound - sizeof (slab::Header));
  Builder builder (scratch, walk);
  if (!walk_tree (root, walk, builder))
    return nullptr;
  if (!scratch.in_first_chunk ())
    return to_slab (scratch, builder.top (), walk);
  std::size_t used = sizeof (slab::Header) + scratch.total ();
  std::size_t size = used + reserve_of (walk);
  if (size > bound)
    return to_slab (scratch, builder.top (), walk);
  // A shrinking realloc () leaves the block where it is in practice;
  // should it move it, the pointers follow.
  char *old = owned.release ();
  auto *h = static_cast<slab::Header *> (g_realloc (old, size));
  return finish_slab (h, size, used, scratch, builder.top (), walk, reinterpret_cast<char *> (h) != old);
}

}  // namespace

namespace {

// The copy of @node's piece, and of the pieces below it, carved from @to.
// Pointers into the piece (its name, when not a shared tag, and its
// attributes) move with it; shared tag names stay.
xmlnode *copy_piece (const xmlnode *node, slab::Header *to, CopiedFunc copied, void *user_data) {
  std::size_t size = slab::size_of (node);
  auto *copy = static_cast<xmlnode *> (slab::carve (to, size));
  g_assert (copy != nullptr);  // the caller measured the tree
  std::memcpy (static_cast<void *> (copy), node, size);
  auto moved = [&] (const char *p) {
    auto *from = reinterpret_cast<const char *> (node);
    return p && p >= from && p < from + size ? reinterpret_cast<char *> (copy) + (p - from) : const_cast<char *> (p);
  };
  copy->name = moved (node->name);
  copy->attributes = moved (node->attributes);
  copy->parent = node->parent;
  copy->children = nullptr;
  GList *link = link_of (copy);
  link->data = copy;
  link->next = link->prev = nullptr;
  GList *tail = nullptr;
  for (const GList *c = node->children; c; c = c->next) {
    xmlnode *child = copy_piece (static_cast<const xmlnode *> (c->data), to, copied, user_data);
    child->parent = copy;
    GList *child_link = link_of (child);
    child_link->prev = tail;
    (tail ? tail->next : copy->children) = child_link;
    tail = child_link;
  }
  if (copied)
    copied (node, copy, user_data);
  return copy;
}

}  // namespace

// The elements are built in a scratch area and moved into their slab at
// the end, so a refusal halfway leaves nothing to free. A description's
// elements take a few KiB: they live in this frame.
xmlnode *build_tree (const pugi::xml_node &root, Walk &walk) {
  std::size_t bound = 0;
  if (walk.census.complete && !walk.dtd)
    if (char *block = in_place_block (walk, &bound))
      return build_in_place (root, walk, block, bound);
  alignas (8) char local[12 * 1024];
  Scratch scratch (local, sizeof local);
  Builder builder (scratch, walk);
  if (!walk_tree (root, walk, builder))
    return nullptr;
  return to_slab (scratch, builder.top (), walk);
}

}  // namespace xml::impl

extern "C" xmlnode *_xmlnode_copy_tree (const xmlnode *node, slab::Header *to, xml::CopiedFunc copied,
                                       void *user_data) noexcept {
  return xml::impl::copy_piece (node, to, copied, user_data);
}
