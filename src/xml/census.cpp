// SPDX-License-Identifier: LGPL-2.1-or-later
// The census of a large text, read before pugixml splits it: how deep
// its elements nest, how many there are and how many bytes their start
// tags take. A document nested beyond the limit is refused here, before
// pugixml builds a node for each of its elements, so that what a deep
// document costs stays bounded by the limit and not by its size; and the
// counts bound the slab of the tree, which the builder then fills in
// place.
//
// The reading is exact for well-formed text: in content every "<" starts
// markup, comments, CDATA sections and processing instructions are
// skipped whole, and in a tag a ">" ends it only outside quotes. At the
// first thing it cannot read it gives up and leaves the judgement to the
// parser and the walk, which refuse whatever is wrong; so it never
// refuses a document the walk would take.
#include <cstring>

#include "walk.h"

namespace xml::impl {

namespace {

// The first @word at or after @p before @end, or NULL.
const char *find (const char *p, const char *end, std::string_view word) {
  while (p < end) {
    auto *at = static_cast<const char *> (std::memchr (p, word[0], static_cast<std::size_t> (end - p)));
    if (!at)
      return nullptr;
    if (starts_with (at, end, word))
      return at;
    p = at + 1;
  }
  return nullptr;
}

// The ">" that closes the tag whose name starts at @p, outside quotes, or
// NULL.
const char *tag_end (const char *p, const char *end) {
  while (p < end) {
    char c = *p;
    if (c == '>')
      return p;
    if (c == '"' || c == '\'') {
      auto *close = static_cast<const char *> (std::memchr (p + 1, c, static_cast<std::size_t> (end - p - 1)));
      if (!close)
        return nullptr;
      p = close + 1;
      continue;
    }
    p++;
  }
  return nullptr;
}

}  // namespace

bool take_census (const char *p, const char *end, Walk &walk, Census &out) {
  out = {};
  std::size_t open = 0, elements = 0, tag_bytes = 0;
  for (;;) {
    auto *lt = static_cast<const char *> (std::memchr (p, '<', static_cast<std::size_t> (end - p)));
    if (!lt)
      break;
    const char *next = lt + 1;
    if (next >= end)
      return true;
    if (*next == '/') {
      const char *gt = static_cast<const char *> (std::memchr (next, '>', static_cast<std::size_t> (end - next)));
      if (!gt || open == 0)
        return true;
      open--;
      p = gt + 1;
    } else if (*next == '?') {
      const char *close = find (next + 1, end, "?>");
      if (!close)
        return true;
      p = close + 2;
    } else if (*next == '!') {
      if (starts_with (next, end, "!--")) {
        const char *close = find (next + 3, end, "-->");
        if (!close)
          return true;
        p = close + 3;
      } else if (starts_with (next, end, "![CDATA[")) {
        const char *close = find (next + 8, end, "]]>");
        if (!close)
          return true;
        p = close + 3;
      } else {
        return true;  // a declaration out of place: the parser's to refuse
      }
    } else {
      if (open + 1 > max_depth)
        return walk.refuse (Fault::too_deep, lt);
      const char *gt = tag_end (next, end);
      if (!gt)
        return true;
      elements++;
      tag_bytes += static_cast<std::size_t> (gt - lt) + 1;
      if (gt[-1] != '/')
        open++;
      p = gt + 1;
    }
  }
  out.complete = true;
  out.elements = elements;
  out.tag_bytes = tag_bytes;
  return true;
}

}  // namespace xml::impl
