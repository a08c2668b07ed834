// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal entry points of the XML node component, shared by the file
// loader, the tests and the fuzz targets.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "xmlnode.h"

namespace xml {

// Files larger than this are refused before they are read: no service
// description comes near it, and it bounds what one hostile file costs.
inline constexpr std::size_t max_file_size = 16u * 1024u * 1024u;

// Deeper element nesting is refused; real descriptions are four deep.
inline constexpr unsigned max_depth = 256;

// Parses @len bytes at @buffer, which the parser may modify (it decodes in
// place), into a new tree. Returns NULL for input that the file loader
// would refuse.
xmlnode *load_buffer (char *buffer, std::size_t len) noexcept;

// What a load saw besides its result, for tools that point at places in a
// file. Offsets count bytes of the text the parser read: the file as it is,
// or its conversion to UTF-8 when `converted_from` names another encoding.
struct LoadReport {
  // The bytes read from the file, before the parser decoded them in place.
  std::string text;
  // Every element of the tree returned, with the offset of its "<".
  std::vector<std::pair<const xmlnode *, std::size_t>> elements;
  const char *converted_from = nullptr;  // e.g. "UTF-16LE"; NULL for UTF-8
  // Why the input was refused; empty when it was taken. Refusals of the
  // file as a whole (not a regular file, too large, unreadable) have no
  // offset.
  std::string refusal;
  bool refusal_has_offset = false;
  std::size_t refusal_offset = 0;
};

// load_buffer() and xmlnode_load_file(), the same code, filling @report.
xmlnode *load_buffer (char *buffer, std::size_t len, LoadReport *report) noexcept;
xmlnode *load_file (const char *path, LoadReport *report) noexcept;

}  // namespace xml
