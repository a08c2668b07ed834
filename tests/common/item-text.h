// SPDX-License-Identifier: LGPL-2.1-or-later
// One line of text for everything a client reads of an item, in order:
// name, user, files, records and the element tree. Two items that read
// alike give the same text.
#pragma once

#include <string>

#include "tarvel.h"

namespace test {

std::string describe_item (const TarvelItem *item);

// The first record of @list (objects or interfaces) whose name is @name,
// as g_strcmp0 () compares them, or NULL.
template <typename Record> Record *record_named (const GList *list, const char *name) {
  for (const GList *l = list; l; l = l->next)
    if (g_strcmp0 (static_cast<const Record *> (l->data)->name, name) == 0)
      return static_cast<Record *> (l->data);
  return nullptr;
}

}  // namespace test
