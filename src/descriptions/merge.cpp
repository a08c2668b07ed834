// SPDX-License-Identifier: LGPL-2.1-or-later
// Merging a newly read description into the item registered for its
// service. The registered item always wins: a later file contributes only
// the objects and interfaces whose names are new to the item, as records
// and as elements, and its path. Nothing is copied; elements, records and
// the path string move by relinking.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "descriptions.h"

namespace {

xmlnode *first_child (const xmlnode *node) {
  return node->children ? static_cast<xmlnode *> (node->children->data) : nullptr;
}

// Moves the "interface" elements of @src_interfaces whose names
// @dst_interfaces lacks. The walk takes the next link before a move.
void merge_interface_elements (xmlnode *dst_interfaces, xmlnode *src_interfaces) {
  for (GList *l = src_interfaces->children; l;) {
    auto *element = static_cast<xmlnode *> (l->data);
    l = l->next;
    const char *name = xmlnode_get_attribute_value (element, "name");
    if (!xmlnode_find_tag_with_attribute (dst_interfaces, "interface", "name", name)) {
      xmlnode_unlink_node (element);
      xmlnode_add_child (dst_interfaces, element);
    }
  }
}

// Pruning a deleted file removes an "interfaces" element once it is empty
// but keeps its "object" while the object's record has interfaces from
// elsewhere. Matching such a childless object, adopt the source's
// "interfaces" element, emptied and refilled by the usual rule so that a
// name repeated in the source moves once; the repeats go back to the
// source object and are released with it.
void adopt_interfaces (xmlnode *dst_object, xmlnode *src_object) {
  xmlnode *src_interfaces = first_child (src_object);
  GList *elements = src_interfaces->children;
  src_interfaces->children = nullptr;
  xmlnode_unlink_node (src_interfaces);
  xmlnode_add_child (dst_object, src_interfaces);
  for (GList *l = elements; l; l = l->next) {
    auto *element = static_cast<xmlnode *> (l->data);
    element->parent = nullptr;
    const char *name = xmlnode_get_attribute_value (element, "name");
    if (xmlnode_find_tag_with_attribute (src_interfaces, "interface", "name", name))
      xmlnode_add_child (src_object, element);
    else
      xmlnode_add_child (src_interfaces, element);
  }
  g_list_free (elements);
}

// Record half: objects of @src_objects move to the head of *@dst_objects
// when their name is new; matched objects hand over the interfaces the
// registered object lacks, appended at its end.
void merge_records (GList **dst_objects, TarvelItem *src) {
  for (GList *l = src->objects; l;) {
    GList *link = l;
    l = l->next;
    src->objects = g_list_remove_link (src->objects, link);
    auto *object = static_cast<TarvelObject *> (link->data);
    GList *found = g_list_find_custom (*dst_objects, object->name, object_name_cmp);
    if (!found) {
      *dst_objects = g_list_prepend (*dst_objects, object);
      g_list_free_1 (link);
      continue;
    }
    auto *registered = static_cast<TarvelObject *> (found->data);
    for (GList *i = object->interfaces; i;) {
      GList *ilink = i;
      i = i->next;
      auto *interface = static_cast<TarvelInterface *> (ilink->data);
      if (g_list_find_custom (registered->interfaces, interface->name, interface_name_cmp))
        continue;
      object->interfaces = g_list_remove_link (object->interfaces, ilink);
      registered->interfaces = g_list_append (registered->interfaces, interface);
      g_list_free_1 (ilink);
    }
    object_free (object);  // with the duplicates still in it
    g_list_free_1 (link);
  }
}

}  // namespace

void tarvel_merge_xml (xmlnode *dst, xmlnode *src) noexcept {
  g_return_if_fail (dst != nullptr);
  g_return_if_fail (src != nullptr);
  g_return_if_fail (std::strcmp (src->name, "service") == 0);
  g_return_if_fail (std::strcmp (dst->name, "service") == 0);
  g_return_if_fail (g_strcmp0 (xmlnode_get_attribute_value (src, "name"), xmlnode_get_attribute_value (dst, "name")) == 0);
  g_return_if_fail (src->children != nullptr);
  g_return_if_fail (dst->children != nullptr);
  xmlnode *src_objects = first_child (src);
  xmlnode *dst_objects = first_child (dst);
  g_return_if_fail (std::strcmp (src_objects->name, "objects") == 0);
  g_return_if_fail (std::strcmp (dst_objects->name, "objects") == 0);

  for (GList *l = src_objects->children; l;) {
    auto *src_object = static_cast<xmlnode *> (l->data);
    l = l->next;
    g_return_if_fail (std::strcmp (src_object->name, "object") == 0);
    const char *name = xmlnode_get_attribute_value (src_object, "name");
    xmlnode *dst_object = xmlnode_find_tag_with_attribute (dst_objects, "object", "name", name);
    if (!dst_object) {
      xmlnode_unlink_node (src_object);
      xmlnode_add_child (dst_objects, src_object);
    } else if (!dst_object->children) {
      adopt_interfaces (dst_object, src_object);
    } else {
      merge_interface_elements (first_child (dst_object), first_child (src_object));
    }
  }
}

extern "C" TarvelItem *tarvel_item_add (GHashTable *services, const char *key, TarvelItem *item) noexcept {
  g_return_val_if_fail (services != nullptr, nullptr);
  g_return_val_if_fail (item != nullptr, nullptr);

  auto *registered = static_cast<TarvelItem *> (g_hash_table_lookup (services, key));
  if (!registered) {
    g_hash_table_insert (services, const_cast<char *> (key), item);
    return item;
  }

  descriptions::merge_content (registered, item);
  // The path string itself moves, so the interface records that moved
  // with it keep pointing at a live string.
  registered->files = g_list_append (registered->files, item->files->data);
  item->files->data = nullptr;
  tarvel_item_unref (item);
  return registered;
}

void descriptions::merge_content (TarvelItem *dst, TarvelItem *src) noexcept {
  tarvel_merge_xml (dst->xml, src->xml);
  merge_records (&dst->objects, src);
}

bool descriptions::rebuild (TarvelItem *item) noexcept {
  g_return_val_if_fail (item != nullptr, false);

  ItemPtr fresh;
  for (GList *f = item->files; f; f = f->next) {
    auto *path = static_cast<const char *> (f->data);
    // A file already gone has its deletion still to come: no message.
    if (access (path, F_OK) != 0 && errno == ENOENT)
      continue;
    ItemPtr part (load_path (path));
    if (!part)
      continue;  // with the loader's message
    if (g_strcmp0 (part->name, item->name) != 0) {
      g_log (nullptr, G_LOG_LEVEL_WARNING,
             "Tarvel conf file %s now describes service %s, not %s; it is ignored until it is replaced", path,
             part->name, item->name);
      continue;
    }
    // A fresh read holds records of its one file only.
    for (GList *o = part->objects; o; o = o->next)
      for (GList *i = static_cast<TarvelObject *> (o->data)->interfaces; i; i = i->next)
        static_cast<TarvelInterface *> (i->data)->file = path;
    if (!fresh)
      fresh = std::move (part);
    else
      merge_content (fresh.get (), part.get ());
  }
  if (!fresh)
    return false;

  g_list_free_full (item->objects, object_free);
  xmlnode_free_tree (item->xml);
  g_free (item->user);
  item->objects = std::exchange (fresh->objects, nullptr);
  item->xml = std::exchange (fresh->xml, nullptr);
  item->user = std::exchange (fresh->user, nullptr);
  return true;
}

void descriptions::prune (TarvelItem *owner, const char *path) noexcept {
  for (GList *o = owner->objects; o;) {
    GList *olink = o;
    o = o->next;
    auto *object = static_cast<TarvelObject *> (olink->data);
    xmlnode *element = xmlnode_find_tag_with_attribute (owner->xml, "object", "name", object->name);

    for (GList *i = object->interfaces; i;) {
      GList *ilink = i;
      i = i->next;
      auto *interface = static_cast<TarvelInterface *> (ilink->data);
      if (g_strcmp0 (interface->file, path) != 0)
        continue;
      object->interfaces = g_list_delete_link (object->interfaces, ilink);
      if (element) {
        xmlnode *ie = xmlnode_find_tag_with_attribute (element, "interface", "name", interface->name);
        if (ie) {
          xmlnode *parent = ie->parent;
          xmlnode_remove_node (ie);
          if (parent && !parent->children)
            xmlnode_remove_node (parent);
        }
      }
      interface_free (interface);
    }

    if (object->interfaces)
      continue;
    owner->objects = g_list_delete_link (owner->objects, olink);
    // Looked up again: removing an empty "interfaces" may have left the
    // element childless, and only a childless "object" element goes.
    element = xmlnode_find_tag_with_attribute (owner->xml, "object", "name", object->name);
    if (element && !element->children)
      xmlnode_remove_node (element);
    object_free (object);
  }
}
