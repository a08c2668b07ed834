// SPDX-License-Identifier: LGPL-2.1-or-later
// Exported functions of the registry: lifecycle, snapshots, callbacks.

#include "registry/events.h"
#include "registry/registry.h"

namespace {

constexpr char msg_no_tarvel[] = "Parameters tarvel must be set";
constexpr char msg_no_list[] = "Parameters list must be set";
constexpr char msg_no_cb[] = "Parameters tarvel_service_update_cb must be set";

constexpr char msg_bad_flags[] = "Parameters flags hold unknown bits";
constexpr unsigned known_flags = TARVEL_UPDATE_FLAGS_CHANGED | TARVEL_UPDATE_FLAGS_FOLLOW_EDITS;

// Installs a callback (or none) in place of the one before, whose user
// data is released: at once, or once the notification in hand returns
// when the callback replaces itself, since it still runs with that data.
void install (TarvelHandle *tarvel, TarvelServiceUpdateFunc cb, gpointer data, GDestroyNotify free, unsigned flags) {
  registry::Retired old{tarvel->update_cb_data, tarvel->update_cb_free};
  tarvel->update_cb = cb;
  tarvel->update_cb_data = data;
  tarvel->update_cb_free = free;
  tarvel->update_flags = flags;
  if (!old.free)
    return;
  if (tarvel->state->notifying)
    tarvel->state->retired.push_back (old);
  else
    old.free (old.data);
}

gboolean invalid (GError **error, const char *message) {
  g_set_error_literal (error, TARVEL_ERROR, TARVEL_ERROR_INVALID_PARAMETERS, message);
  return FALSE;
}

}  // namespace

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
  return registry::create (paths, true);
}

gboolean tarvel_free (TarvelHandle *tarvel, GError **error) noexcept {
  if (!tarvel)
    return invalid (error, msg_no_tarvel);
  if (tarvel->state->busy) {
    // Called from the update callback: the change handling in progress
    // still uses the handle. It stops telling, and the handle goes when
    // the handling returns; no report reaches it meanwhile.
    registry::State *state = tarvel->state;
    if (!state->free_pending) {
      state->free_pending = true;
      registry::stop_watching (tarvel);
    }
    return TRUE;
  }
  registry::destroy (tarvel);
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
  return tarvel_update_cb_set_full (tarvel, tarvel_service_update_cb, user_data, nullptr, TARVEL_UPDATE_FLAGS_NONE,
                                    error);
}

gboolean tarvel_update_cb_set_full (TarvelHandle *tarvel, TarvelServiceUpdateFunc tarvel_service_update_cb,
                                    gpointer user_data, GDestroyNotify user_data_free, TarvelUpdateFlags flags,
                                    GError **error) noexcept {
  if (!tarvel)
    return invalid (error, msg_no_tarvel);
  if (!tarvel_service_update_cb)
    return invalid (error, msg_no_cb);
  if ((flags & ~known_flags) != 0)
    return invalid (error, msg_bad_flags);
  install (tarvel, tarvel_service_update_cb, user_data, user_data_free, flags);
  return TRUE;
}

gboolean tarvel_update_cb_reset (TarvelHandle *tarvel, GError **error) noexcept {
  if (!tarvel)
    return invalid (error, msg_no_tarvel);
  install (tarvel, nullptr, nullptr, nullptr, 0);
  return TRUE;
}

}  // extern "C"

extern "C" gboolean tarvel_rescan (TarvelHandle *tarvel, GError **error) noexcept {
  if (!tarvel)
    return invalid (error, msg_no_tarvel);
  // From a callback, the rescan is queued behind the report in hand.
  registry::submit (tarvel, {registry::Job::rescan, {}, {}});
  return TRUE;
}
