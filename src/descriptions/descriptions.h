// Internal interface of the service descriptions: the parser, the record
// release functions and the merge of two descriptions of one service.
#pragma once

#include <memory>

#include "tarvel.h"

// Reads the description @name in @dir (joined as "%s/%s", unnormalised)
// into a new item with one reference for the caller. Returns NULL, without
// a message, for a directory or a name not ending in ".conf"; returns NULL
// with a warning for a file that cannot be loaded or does not fit the
// format. A rejected file leaves nothing behind.
TarvelItem *service_conf_load (const char *dir, const char *name) noexcept;

// Release one record; NULL is ignored. Usable with g_list_free_full().
void interface_free (gpointer interface) noexcept;
void object_free (gpointer object) noexcept;

// g_list_find_custom() comparators: the g_strcmp0() of a record's name and
// the name sought.
gint object_name_cmp (gconstpointer object, gconstpointer name) noexcept;
gint interface_name_cmp (gconstpointer interface, gconstpointer name) noexcept;

// Moves into the tree @dst the "object" and "interface" elements of @src
// whose names @dst lacks, comparing the first "objects" element of each.
// Releases nothing; what stays in @src goes with its item.
void tarvel_merge_xml (xmlnode *dst, xmlnode *src) noexcept;

namespace descriptions {

struct ItemUnref {
  void operator() (TarvelItem *item) const noexcept { tarvel_item_unref (item); }
};
using ItemPtr = std::unique_ptr<TarvelItem, ItemUnref>;

}  // namespace descriptions
