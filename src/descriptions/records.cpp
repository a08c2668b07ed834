// SPDX-License-Identifier: LGPL-2.1-or-later
// Release of the description records.

#include "descriptions.h"

void interface_free (gpointer data) noexcept {
  auto *interface = static_cast<TarvelInterface *> (data);
  if (!interface)
    return;
  g_free (interface->name);
  g_free (interface->major);
  g_free (interface->minor);
  interface->file = nullptr;  // borrowed from the item's files
  g_free (interface);
}

void object_free (gpointer data) noexcept {
  auto *object = static_cast<TarvelObject *> (data);
  if (!object)
    return;
  g_free (object->name);
  g_list_free_full (object->interfaces, interface_free);
  g_free (object);
}

gint object_name_cmp (gconstpointer object, gconstpointer name) noexcept {
  return g_strcmp0 (static_cast<const TarvelObject *> (object)->name, static_cast<const char *> (name));
}

gint interface_name_cmp (gconstpointer interface, gconstpointer name) noexcept {
  return g_strcmp0 (static_cast<const TarvelInterface *> (interface)->name, static_cast<const char *> (name));
}
