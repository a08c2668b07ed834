// SPDX-License-Identifier: LGPL-2.1-or-later
// The add-on query: which add-on service provides an interface.

#include "registry/registry.h"

namespace {

constexpr char msg_bad_args[] = "inparameters empty or null";
constexpr char msg_no_list[] = "Failed to get list of services with Add-On APIs";
constexpr char msg_no_versions[] = "Failed to get API major and/or minor version(s)";

// The first interface named @name, searching items, then their objects,
// then the objects' interfaces, each in list order.
const TarvelInterface *find (GList *items, const char *name, const TarvelItem **out_item) {
  for (GList *i = items; i; i = i->next) {
    auto *item = static_cast<const TarvelItem *> (i->data);
    if (!item)
      continue;
    for (GList *o = item->objects; o; o = o->next) {
      auto *object = static_cast<const TarvelObject *> (o->data);
      if (!object)
        continue;
      for (GList *f = object->interfaces; f; f = f->next) {
        auto *interface = static_cast<const TarvelInterface *> (f->data);
        if (interface && interface->name && g_strcmp0 (interface->name, name) == 0) {
          *out_item = item;
          return interface;
        }
      }
    }
  }
  return nullptr;
}

}  // namespace

extern "C" gboolean tarvel_find_addon_api (const char *interface_name, char **out_major, char **out_minor,
                                           char **out_user, GError **error) noexcept {
  if (!interface_name || !*interface_name || !out_major || !out_minor || !out_user) {
    g_set_error_literal (error, TARVEL_ERROR, TARVEL_ERROR_ADDON_API, msg_bad_args);
    return FALSE;
  }

  // A private table, read afresh: nothing is remembered between calls.
  // Nothing watches it, so no report of any thread's main context can
  // change it while it is searched, and no watch of the client's own
  // registries is touched. It is built as a registry's table is, and
  // searched in the order tarvel_services_list_get () gives a registry's
  // items, so the answer is the one a registry over the same directories
  // would give.
  GHashTable *services = registry::read_services (addon_tarvel_paths);
  GList *items = nullptr;
  gboolean found = FALSE;
  if (!services) {
    g_set_error_literal (error, TARVEL_ERROR, TARVEL_ERROR_ADDON_API, msg_no_list);
  } else if ((items = g_hash_table_get_values (services))) {
    const TarvelItem *provider = nullptr;
    if (const TarvelInterface *interface = find (items, interface_name, &provider)) {
      found = TRUE;
      *out_user = g_strdup (provider->user);
      if (interface->major && interface->minor) {
        *out_major = g_strdup (interface->major);
        *out_minor = g_strdup (interface->minor);
      } else {
        g_set_error_literal (error, TARVEL_ERROR, TARVEL_ERROR_ADDON_API, msg_no_versions);
      }
    }
  }
  // The list borrows the table's references.
  g_list_free (items);
  if (services)
    g_hash_table_destroy (services);
  return found;
}
