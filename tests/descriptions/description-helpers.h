// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers shared by the description tests: owning pointers, and
// renderings of an item's records and tree in the notation of
// test::conf () (description-text.h). An object element without children
// renders as its name alone, a child other than "interfaces" as "<tag>".
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "descriptions/descriptions.h"
#include "description-text.h"
#include "item-text.h"

namespace dtest {

using descriptions::ItemPtr;

inline std::string shown (const char *name) {
  if (!name)
    return "~";
  if (!*name)
    return "\"\"";
  return name;
}

inline std::string interface_names (GList *interfaces) {
  std::string out;
  for (GList *l = interfaces; l; l = l->next)
    out += (out.empty () ? "" : ",") + shown (static_cast<TarvelInterface *> (l->data)->name);
  return out;
}

// The item's object records in list order, e.g. "B{I4} A{I2,I1,I3}".
inline std::string records (const TarvelItem *item) {
  std::string out;
  for (GList *l = item->objects; l; l = l->next) {
    auto *object = static_cast<TarvelObject *> (l->data);
    out += (out.empty () ? "" : " ") + shown (object->name) + "{" + interface_names (object->interfaces) + "}";
  }
  return out;
}

inline std::string element_name (const xmlnode *node) {
  return shown (xmlnode_get_attribute_value (node, "name"));
}

// The item's tree below its root, e.g. "[A{I1,I2,I3} B{I4}]".
inline std::string tree (const TarvelItem *item) {
  std::string out;
  for (GList *o = item->xml->children; o; o = o->next) {
    auto *objects = static_cast<xmlnode *> (o->data);
    std::string group;
    for (GList *e = objects->children; e; e = e->next) {
      auto *object = static_cast<xmlnode *> (e->data);
      std::string text = element_name (object);
      for (GList *c = object->children; c; c = c->next) {
        auto *part = static_cast<xmlnode *> (c->data);
        if (std::string (part->name) != "interfaces") {
          text += "<" + std::string (part->name) + ">";
          continue;
        }
        std::string names;
        for (GList *i = part->children; i; i = i->next)
          names += (names.empty () ? "" : ",") + element_name (static_cast<xmlnode *> (i->data));
        text += "{" + names + "}";
      }
      group += (group.empty () ? "" : " ") + text;
    }
    out += (out.empty () ? "[" : " [") + group + "]";
  }
  return out;
}

inline std::vector<std::string> files (const TarvelItem *item) {
  std::vector<std::string> out;
  for (GList *l = item->files; l; l = l->next)
    out.push_back (l->data ? static_cast<const char *> (l->data) : "(null)");
  return out;
}

inline TarvelObject *find_object (const TarvelItem *item, const char *name) {
  return test::record_named<TarvelObject> (item->objects, name);
}

inline TarvelInterface *find_interface (const TarvelObject *object, const char *name) {
  return object ? test::record_named<TarvelInterface> (object->interfaces, name) : nullptr;
}

// Every child of the tree points back at its parent.
inline void expect_parents_consistent (const xmlnode *node) {
  for (GList *l = node->children; l; l = l->next) {
    auto *c = static_cast<xmlnode *> (l->data);
    EXPECT_EQ (c->parent, node) << "<" << c->name << " name=" << element_name (c) << ">";
    expect_parents_consistent (c);
  }
}

// The file of every interface record is one of the strings (by address)
// of the item's files.
inline void expect_files_borrowed (const TarvelItem *item) {
  for (GList *o = item->objects; o; o = o->next)
    for (GList *i = static_cast<TarvelObject *> (o->data)->interfaces; i; i = i->next) {
      auto *interface = static_cast<TarvelInterface *> (i->data);
      EXPECT_NE (g_list_find (item->files, interface->file), nullptr)
          << "interface " << shown (interface->name) << " borrows no string of the item's files";
    }
}

}  // namespace dtest
