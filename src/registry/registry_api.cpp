// Exported functions of the registry: lifecycle, snapshots, callbacks.

#include <cstdlib>

#include "registry.h"

namespace {

constexpr char msg_no_tarvel[] = "Parameters tarvel must be set";
constexpr char msg_no_list[] = "Parameters list must be set";
constexpr char msg_no_cb[] = "Parameters tarvel_service_update_cb must be set";

gboolean invalid (GError **error, const char *message) {
  g_set_error_literal (error, TARVEL_ERROR, TARVEL_ERROR_INVALID_PARAMETERS, message);
  return FALSE;
}

}  // namespace

char *registry::canonical_dir (const char *path) {
  if (char *real = realpath (path, nullptr)) {
    char *copy = g_strdup (real);
    free (real);
    return copy;
  }
  g_autoptr (GFile) file = g_file_new_for_path (path);
  return g_file_get_path (file);
}

void registry::scan_dir (TarvelHandle *tarvel, const char *dir, bool notify) {
  g_autoptr (GError) error = nullptr;
  g_autoptr (GDir) listing = g_dir_open (dir, 0, &error);
  if (!listing) {
    // Many machines lack some of the default directories: not worth more
    // than a debug message. The monitor reports the directory's creation.
    g_debug ("Not reading directory %s: %s", dir, error->message);
    return;
  }
  while (const char *name = g_dir_read_name (listing)) {
    if (notify) {
      g_autofree char *path = g_strdup_printf ("%s/%s", dir, name);
      if (registry::find_owner (tarvel, path))
        continue;  // already read through an event of its own
      service_file_added (tarvel, dir, name);
      continue;
    }
    if (TarvelItem *item = service_conf_load (dir, name)) {
      // The path string moves with a merge, so it is taken first.
      const char *path = static_cast<const char *> (item->files->data);
      registry::holders_add (tarvel, path, tarvel_item_add (tarvel->services, item->name, item));
    }
  }
}

extern "C" {

const char *tarvel_paths[] = {"/usr/lib/tarvel/services.d/addon", "/usr/lib/tarvel/services.d",
                              "/etc/tarvel/services.d", nullptr};
const char *addon_tarvel_paths[] = {"/usr/lib/tarvel/services.d/addon", nullptr};

GQuark tarvel_error_quark (void) noexcept {
  return g_quark_from_string ("TarvelError");
}

TarvelHandle *tarvel_new (void) noexcept {
  return tarvel_new_for_paths (tarvel_paths);
}

TarvelHandle *tarvel_new_for_paths (const char *const *paths) noexcept {
  g_return_val_if_fail (paths != nullptr, nullptr);

  auto *tarvel = g_new0 (TarvelHandle, 1);
  tarvel->services = g_hash_table_new_full (g_str_hash, g_str_equal, nullptr,
                                            reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  tarvel->holders = registry::holders_new ();
  for (const char *const *p = paths; *p; p++) {
    // One canonical spelling for watching, scanning and matching: events
    // then name files exactly as the scan did, and every registry in the
    // process shares the kernel's one watch on the directory.
    char *dir = registry::canonical_dir (*p);
    g_autoptr (GFile) file = g_file_new_for_path (dir);
    GFileMonitor *monitor = g_file_monitor_directory (file, G_FILE_MONITOR_SEND_MOVED, nullptr, nullptr);
    if (monitor) {
      auto *id = g_new (gulong, 1);
      *id = g_signal_connect (monitor, "changed", G_CALLBACK (on_services_dir_changed), tarvel);
      tarvel->monitors = g_list_append (tarvel->monitors, monitor);
      tarvel->handler_ids = g_list_append (tarvel->handler_ids, id);
    } else {
      g_debug ("Cannot watch directory %s", dir);
    }
    registry::scan_dir (tarvel, dir, false);
    tarvel->dirs = g_list_append (tarvel->dirs, dir);
  }
  return tarvel;
}

gboolean tarvel_free (TarvelHandle *tarvel, GError **error) noexcept {
  if (!tarvel)
    return invalid (error, msg_no_tarvel);
  for (GList *m = tarvel->monitors, *h = tarvel->handler_ids; m && h; m = m->next, h = h->next)
    g_signal_handler_disconnect (m->data, *static_cast<gulong *> (h->data));
  g_list_free_full (tarvel->handler_ids, g_free);
  for (GList *m = tarvel->monitors; m; m = m->next)
    g_file_monitor_cancel (G_FILE_MONITOR (m->data));
  g_list_free_full (tarvel->monitors, g_object_unref);
  // The index borrows its keys from the items' files: it goes first.
  g_hash_table_destroy (tarvel->holders);
  g_hash_table_destroy (tarvel->services);
  g_list_free_full (tarvel->dirs, g_free);
  g_free (tarvel);
  return TRUE;
}

gboolean tarvel_services_list_get (TarvelHandle *tarvel, GList **list, GError **error) noexcept {
  if (!tarvel)
    return invalid (error, msg_no_tarvel);
  if (!list)
    return invalid (error, msg_no_list);
  GList *values = g_hash_table_get_values (tarvel->services);
  for (GList *l = values; l; l = l->next)
    tarvel_item_ref (static_cast<TarvelItem *> (l->data));
  *list = values;
  return TRUE;
}

gboolean tarvel_update_cb_set (TarvelHandle *tarvel, TarvelServiceUpdateFunc tarvel_service_update_cb,
                               gpointer user_data, GError **error) noexcept {
  if (!tarvel)
    return invalid (error, msg_no_tarvel);
  if (!tarvel_service_update_cb)
    return invalid (error, msg_no_cb);
  tarvel->update_cb = tarvel_service_update_cb;
  tarvel->update_cb_data = user_data;
  return TRUE;
}

gboolean tarvel_update_cb_reset (TarvelHandle *tarvel, GError **error) noexcept {
  if (!tarvel)
    return invalid (error, msg_no_tarvel);
  tarvel->update_cb = nullptr;
  tarvel->update_cb_data = nullptr;
  return TRUE;
}

}  // extern "C"

extern "C" gboolean tarvel_rescan (TarvelHandle *tarvel, GError **error) noexcept {
  if (!tarvel)
    return invalid (error, msg_no_tarvel);
  for (GList *d = tarvel->dirs; d; d = d->next)
    registry::scan_dir (tarvel, static_cast<const char *> (d->data), true);
  return TRUE;
}
