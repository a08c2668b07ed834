// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal entry points of the XML node component, shared by the file
// loader, the tests and the fuzz targets.
#pragma once

#include <cstddef>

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

}  // namespace xml
