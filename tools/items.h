// SPDX-License-Identifier: LGPL-2.1-or-later
// One service as list and show print it. Objects and interfaces come by
// name: the library's own list order depends on document order and on
// merging, which people should not need to follow.
#pragma once

#include <json-glib/json-glib.h>
#include <tarvel.h>

namespace cli {

// @item as lines: name, user, files, then each object with its interfaces.
void print_item (const TarvelItem *item);

// @item as the next JSON value of @builder, with full paths: scripts want
// them unambiguous.
void build_item (JsonBuilder *builder, const TarvelItem *item);

// The tree at @node, indented by @depth levels, so that it reads back as
// the same tree with the same values.
void print_xml (const xmlnode *node, int depth);

}  // namespace cli
