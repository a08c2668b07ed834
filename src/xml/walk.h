// SPDX-License-Identifier: LGPL-2.1-or-later
// The one walk over the element tree that pugixml parsed, with every
// check of every node on the way, feeding each element to a sink: the
// tree builder (tree.cpp) or the visitor (visit.cpp). A template, so that
// each road is compiled with its sink inline and neither pays for the
// other.
//
// The walk keeps its own stack, so no depth of input reaches the call
// stack. Elements come in pre-order, the children of each element last
// to first: prepending each to its parent's list leaves every list in
// document order without a reversal.
//
// A sink has a type Handle (a pointer, NULL meaning a refusal) and
//   Handle element (Handle parent, unsigned depth, std::string_view tag,
//                   int shared_tag, Attribute *attributes, std::size_t n,
//                   const pugi::xml_node &source);
// whose attributes' names are checked and measured and whose values are
// raw text unless `plain`.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "internal.h"

namespace xml::impl {

// One attribute of the element being walked, measured once: the lengths
// size the block and then drive the copy, so no string is scanned twice.
// The value is raw text, as it stands between its quotes, unless `plain`
// says that it needs no decoding (or has been decoded already).
struct Attribute {
  std::string_view name, value;
  char code;           // its code when it is a shared name, else 0
  bool plain = false;  // the value is known to need no decoding
};

// find_duplicate () of a long list, which is sorted instead (syntax.cpp).
const char *find_duplicate_sorted (const Attribute *attributes, std::size_t n);

// The later name of two equal ones among @attributes, or NULL. Elements of
// descriptions have a handful of attributes, compared pairwise; a long
// list is sorted instead, so that no element costs more than n log n.
// Shared names are told apart by their codes, one bit each, so the
// pairwise compares only meet the other names, which descriptions rarely
// have.
inline const char *find_duplicate (const Attribute *attributes, std::size_t n) {
  constexpr std::size_t pairwise_limit = 16;
  if (n <= pairwise_limit) {
    unsigned codes = 0;
    bool plain = false;
    for (std::size_t j = 0; j < n; j++) {
      if (char code = attributes[j].code) {
        if (codes & 1u << code)
          return attributes[j].name.data ();
        codes |= 1u << code;
        continue;
      }
      plain = true;
    }
    if (!plain)
      return nullptr;
    for (std::size_t j = 1; j < n; j++)
      for (std::size_t i = 0; i < j; i++)
        if (!attributes[j].code && !attributes[i].code && attributes[i].name == attributes[j].name)
          return attributes[j].name.data ();
    return nullptr;
  }
  return find_duplicate_sorted (attributes, n);
}

// A value of an element that has entities to expand: decoded into @walk's
// storage for the element, so that the sinks take it as plain text.
bool expand_into_walk (Attribute &a, Walk &walk);

template <typename Sink> bool walk_tree (const pugi::xml_node &root, Walk &walk, Sink &sink) {
  using Handle = typename Sink::Handle;
  struct Pending {
    pugi::xml_node element;
    Handle parent;
    unsigned depth;
  };
  // A description leaves a few dozen elements pending at most: the stack
  // lives in this frame, and only a large document spills over.
  constexpr std::size_t typical = 64;
  alignas (Pending) std::byte space[typical * sizeof (Pending)];
  std::pmr::monotonic_buffer_resource arena (space, sizeof space);
  std::pmr::vector<Pending> stack (&arena);
  stack.reserve (typical);
  stack.push_back ({root, Handle{}, 1});
  // Elements of descriptions have at most four attributes; only an odd
  // document moves on to the heap. Every entry used is written first.
  Attribute local[8];
  std::vector<Attribute> spill;

  while (!stack.empty ()) {
    Pending p = stack.back ();
    stack.pop_back ();
    if (p.depth > max_depth)
      return walk.refuse (Fault::too_deep, p.element);
    const pugi::xml_node &element = p.element;
    std::string_view tag = view_of (walk, element.name ());
    if (!check_name (tag, walk))
      return false;

    // An attribute always has a name: the empty one that ends the list
    // stands for none, which spares a call into pugixml per attribute.
    Attribute *attributes = local;
    std::size_t n = 0;
    for (pugi::xml_attribute a = element.first_attribute ();; a = a.next_attribute (), n++) {
      const char *raw_name = a.name ();
      if (!*raw_name)
        break;
      std::string_view name = view_of (walk, raw_name);
      if (!check_name (name, walk))
        return false;
      bool plain = false;
      std::string_view value = view_of (walk, a.value (), &plain);
      Attribute at{name, value, shared_code (name), plain};
      if (!plain && walk.dtd) [[unlikely]] {
        if (!expand_into_walk (at, walk))
          return false;
      }
      if (n == std::size (local))
        spill.assign (local, local + n);
      if (n < std::size (local)) {
        local[n] = at;
      } else {
        spill.push_back (at);
        attributes = spill.data ();
      }
    }
    if (const char *dup = find_duplicate (attributes, n))
      return walk.refuse (Fault::duplicate_attribute, dup);

    Handle handle = sink.element (p.parent, p.depth, tag, find_shared_tag (tag), attributes, n, element);
    if (!handle)
      return false;
    if (walk.dtd) [[unlikely]]
      walk.expanded_values.clear ();

    // The type of an empty node, node_null, ends the list as its test
    // would, with one call into pugixml less per child.
    for (pugi::xml_node c = element.first_child ();; c = c.next_sibling ()) {
      pugi::xml_node_type type = c.type ();
      if (type == pugi::node_null)
        break;
      if (type == pugi::node_element)
        stack.push_back ({c, handle, p.depth + 1});
      else if (!check_other (c, walk))
        return false;
    }
  }
  return true;
}

// Texts from this size on have their census taken before pugixml parses
// them; a smaller one costs pugixml a bounded amount whatever it holds.
inline constexpr std::size_t census_threshold = 64u * 1024u;

// Reads the elements' tags of the text from @p to @end (just past the
// prolog's document type declaration, or its start) into @out, refusing
// with `too_deep` a text nested beyond max_depth (census.cpp). Returns
// false only on that refusal; a text it cannot read to its end is left
// incomplete for the parser and the walk to judge.
bool take_census (const char *p, const char *end, Walk &walk, Census &out);

// The two roads, over the root element of a document whose prolog has
// passed its checks. build_tree () gives the root of a new tree, or NULL;
// visit_tree () hands every element to @func.
xmlnode *build_tree (const pugi::xml_node &root, Walk &walk);
bool visit_tree (const pugi::xml_node &root, Walk &walk, ElementFunc func, void *user_data);

}  // namespace xml::impl
