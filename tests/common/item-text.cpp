// SPDX-License-Identifier: LGPL-2.1-or-later
#include "item-text.h"

namespace test {
namespace {

// Flattens an item into one string: first its plain fields and lists, then its element tree, depth
// first, all appended to one buffer. Strings go through str, since building a std::string from
// NULL is undefined; a NULL field reads as (null).
std::string str (const char *s) {
  return s ? std::string (s) : std::string ("(null)");
}

void describe_tree (std::string &out, const xmlnode *node) {
  out += "<" + str (node->name);
  // xmlnode_attribute_next advances cursor itself, so the loop only counts the calls, one per
  // attribute.
  const char *cursor = node->attributes;
  for (guint i = 0; i < node->n_attributes; i++) {
    const char *value;
    const char *name = xmlnode_attribute_next (&cursor, &value);
    out += " " + str (name) + "=\"" + str (value) + "\"";
  }
  out += ">";
  for (GList *c = node->children; c; c = c->next)
    describe_tree (out, static_cast<const xmlnode *> (c->data));
  out += "</" + str (node->name) + ">";
}

}  // namespace

std::string describe_item (const TarvelItem *item) {
  std::string out = str (item->name) + " user=" + str (item->user) + " files=";
  for (GList *f = item->files; f; f = f->next)
    out += str (static_cast<const char *> (f->data)) + ",";
  for (GList *o = item->objects; o; o = o->next) {
    auto *object = static_cast<const TarvelObject *> (o->data);
    out += " object " + str (object->name) + "{";
    for (GList *i = object->interfaces; i; i = i->next) {
      auto *interface = static_cast<const TarvelInterface *> (i->data);
      // An interface a with major 2 and minor 1 that emits changes, from /d/x.conf, reads "a 2.1 1
      // /d/x.conf;".
      out += str (interface->name) + " " + str (interface->major) + "." + str (interface->minor) + " " +
             (interface->emits_properties_changed ? "1" : "0") + " " + str (interface->file) + ";";
    }
    out += "}";
  }
  out += " tree ";
  if (item->xml)
    describe_tree (out, item->xml);
  return out;
}

}  // namespace test
