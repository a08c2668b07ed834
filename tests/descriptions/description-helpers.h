// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers shared by the description tests: owning pointers, a compact
// notation for descriptions, and renderings of an item's records and tree
// in that same notation.
//
// Notation: objects separated by spaces, each "NAME{I1,I2}" with its
// interfaces; "~" stands for an absent name, "\"\"" for an empty one;
// "I2@7" gives an interface the major version 7; " | " starts a further
// "objects" element. An object element without children renders as its
// name alone, a child other than "interfaces" as "<tag>".
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "descriptions/descriptions.h"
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

inline std::string name_attribute (const std::string &token) {
  if (token == "~")
    return "";
  if (token == "\"\"")
    return " name=\"\"";
  return " name=\"" + token + "\"";
}

inline std::vector<std::string> split (const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in (s);
  while (std::getline (in, part, sep))
    if (!part.empty ())
      out.push_back (part);
  return out;
}

// The text of a configuration file for service @service in the notation
// above.
inline std::string conf (const std::string &objects, const std::string &service = "S",
                         const std::string &user = "") {
  std::string text = "<?xml version=\"1.0\"?>\n<service name=\"" + service + "\"";
  if (!user.empty ())
    text += " user=\"" + user + "\"";
  text += ">\n";
  std::vector<std::string> groups;
  std::string rest = objects;
  for (std::size_t bar; (bar = rest.find ('|')) != std::string::npos; rest = rest.substr (bar + 1))
    groups.push_back (rest.substr (0, bar));
  groups.push_back (rest);
  for (const auto &group : groups) {
    text += "  <objects>\n";
    for (const auto &object : split (group, ' ')) {
      std::size_t brace = object.find ('{');
      std::string name = object.substr (0, brace);
      text += "    <object" + name_attribute (name) + ">\n      <interfaces>\n";
      std::string inner = object.substr (brace + 1, object.size () - brace - 2);
      for (const auto &interface : split (inner, ',')) {
        std::size_t at = interface.find ('@');
        text += "        <interface" + name_attribute (interface.substr (0, at));
        if (at != std::string::npos)
          text += " major=\"" + interface.substr (at + 1) + "\"";
        text += "/>\n";
      }
      text += "      </interfaces>\n    </object>\n";
    }
    text += "  </objects>\n";
  }
  return text + "</service>\n";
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
