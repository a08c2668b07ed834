// SPDX-License-Identifier: LGPL-2.1-or-later
// The small readings of list links that the fold, its copy-out and the
// pruning share: the piece a link holds, an element's name, and taking a
// link out of its list.
#pragma once

#include <glib.h>

#include "tarvel.h"
#include "xml/xmlnode-private.h"

namespace descriptions {

inline xmlnode *element_of (GList *link) {
  return static_cast<xmlnode *> (link->data);
}

inline TarvelObject *object_of (GList *link) {
  return static_cast<TarvelObject *> (link->data);
}

inline TarvelInterface *interface_of (GList *link) {
  return static_cast<TarvelInterface *> (link->data);
}

// The first child of @node, or NULL.
inline xmlnode *first_child (const xmlnode *node) {
  return node->children ? element_of (node->children) : nullptr;
}

// The "name" attribute of @node, NULL for none.
inline const char *name_of (const xmlnode *node) {
  return xmlnode_get_attribute_value (node, "name");
}

// Takes @link out of @list in constant time; the link is kept.
inline void take_link (GList **list, GList *link) {
  *list = g_list_remove_link (*list, link);
}

}  // namespace descriptions
