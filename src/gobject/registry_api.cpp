// SPDX-License-Identifier: LGPL-2.1-or-later
// The GObject face of the library: boxed types for the records and
// TarvelRegistry over one handle. Built on the public C interface alone, so
// a registry behaves exactly as a handle does for a C client.

#include "tarvel-registry.h"

namespace {

// A copied interface record owns its file path, which an item's own record
// borrows from the item's files: the copy carries the string behind the
// public fields, and only copies are ever given to interface_copy_free.
struct InterfaceCopy {
  TarvelInterface pub;
  char *file;
};

TarvelInterface *interface_copy (const TarvelInterface *interface) noexcept {
  auto *copy = g_new0 (InterfaceCopy, 1);
  copy->pub.name = g_strdup (interface->name);
  copy->pub.major = g_strdup (interface->major);
  copy->pub.minor = g_strdup (interface->minor);
  copy->file = g_strdup (interface->file);
  copy->pub.file = copy->file;
  copy->pub.emits_properties_changed = interface->emits_properties_changed;
  return &copy->pub;
}

void interface_copy_free (gpointer data) noexcept {
  if (!data)
    return;
  auto *copy = reinterpret_cast<InterfaceCopy *> (data);  // pub is the first member
  g_free (copy->pub.name);
  g_free (copy->pub.major);
  g_free (copy->pub.minor);
  g_free (copy->file);
  g_free (copy);
}

GList *interfaces_copy (GList *interfaces) noexcept {
  GList *copies = nullptr;
  for (GList *l = interfaces; l; l = l->next)
    copies = g_list_prepend (copies, interface_copy (static_cast<const TarvelInterface *> (l->data)));
  return g_list_reverse (copies);
}

TarvelObject *object_copy (const TarvelObject *object) noexcept {
  auto *copy = g_new0 (TarvelObject, 1);
  copy->name = g_strdup (object->name);
  copy->interfaces = interfaces_copy (object->interfaces);
  return copy;
}

void object_copy_free (gpointer data) noexcept {
  if (!data)
    return;
  auto *copy = static_cast<TarvelObject *> (data);
  g_free (copy->name);
  g_list_free_full (copy->interfaces, interface_copy_free);
  g_free (copy);
}

TarvelItem *item_boxed_ref (TarvelItem *item) noexcept {
  tarvel_item_ref (item);
  return item;
}

}  // namespace

extern "C" {

// The boxed types' get_type functions come from GObject's macros, which
// declare them without noexcept; they never throw.
G_DEFINE_BOXED_TYPE (TarvelItem, tarvel_item, item_boxed_ref, tarvel_item_unref)
G_DEFINE_BOXED_TYPE (TarvelObject, tarvel_object, object_copy, object_copy_free)
G_DEFINE_BOXED_TYPE (TarvelInterface, tarvel_interface, interface_copy, interface_copy_free)

GType tarvel_update_kind_get_type (void) noexcept {
  static gsize type = 0;
  static const GEnumValue values[] = {
    {TARVEL_UPDATE_ADDED, "TARVEL_UPDATE_ADDED", "added"},
    {TARVEL_UPDATE_REMOVED, "TARVEL_UPDATE_REMOVED", "removed"},
    {0, nullptr, nullptr},
  };
  if (g_once_init_enter (&type))
    g_once_init_leave (&type, g_enum_register_static (g_intern_static_string ("TarvelUpdateKind"), values));
  return type;
}

GList *tarvel_item_dup_files (const TarvelItem *item) noexcept {
  g_return_val_if_fail (item != nullptr, nullptr);
  return g_list_copy_deep (
      item->files, [] (gconstpointer path, gpointer) -> gpointer { return g_strdup (static_cast<const char *> (path)); },
      nullptr);
}

GList *tarvel_item_dup_objects (const TarvelItem *item) noexcept {
  g_return_val_if_fail (item != nullptr, nullptr);
  GList *copies = nullptr;
  for (GList *l = item->objects; l; l = l->next)
    copies = g_list_prepend (copies, object_copy (static_cast<const TarvelObject *> (l->data)));
  return g_list_reverse (copies);
}

GList *tarvel_object_dup_interfaces (const TarvelObject *object) noexcept {
  g_return_val_if_fail (object != nullptr, nullptr);
  return interfaces_copy (object->interfaces);
}

}  // extern "C"
