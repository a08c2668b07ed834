// SPDX-License-Identifier: LGPL-2.1-or-later
// TarvelRegistry: one handle, its update callback turned into signals and
// into the changes of a list model of services sorted by name.

#include <cstring>

#include "gobject/service.h"
#include "registry/registry.h"
#include "tarvel-registry.h"

struct _TarvelRegistry {
  GObject parent_instance;
  TarvelHandle *handle;   // owned; NULL once disposed
  char **paths;           // as given at construction; NULL for the defaults
  GMainContext *context;  // where the handle's monitors deliver, and where
                          // a release deferred out of a signal handler runs
  GPtrArray *services;    // of TarvelService *, one reference each, sorted
                          // by name: one per item of the handle's table
  gboolean follow_edits;  // files written in place are read again
};

namespace {

enum { PROP_0, PROP_PATHS, PROP_FOLLOW_EDITS, N_PROPS };
enum { SIGNAL_SERVICE_ADDED, SIGNAL_SERVICE_REMOVED, SIGNAL_SERVICE_CHANGED, N_SIGNALS };

GParamSpec *props[N_PROPS];
guint signals[N_SIGNALS];

TarvelService *service_at (const TarvelRegistry *self, guint position) {
  return static_cast<TarvelService *> (g_ptr_array_index (self->services, position));
}

// The position of the first service whose name is not below @name, with
// *@found telling whether it is @name's. Names are never NULL in a table.
guint position_of (const TarvelRegistry *self, const char *name, bool *found) {
  guint low = 0, high = self->services->len;
  while (low < high) {
    const guint mid = low + (high - low) / 2;
    if (std::strcmp (tarvel_service_get_name (service_at (self, mid)), name) < 0)
      low = mid + 1;
    else
      high = mid;
  }
  *found = low < self->services->len && std::strcmp (tarvel_service_get_name (service_at (self, low)), name) == 0;
  return low;
}

// Brings the list model in line with a notification about @item and
// returns the service that stands for it, with a reference for the
// signal. The model changes before anyone hears of it, so a handler of
// either signal finds the model as the registry now is.
TarvelService *apply_to_model (TarvelRegistry *self, TarvelItem *item, TarvelUpdateKind kind) {
  bool found = false;
  const guint position = position_of (self, item->name, &found);
  // The handle tells one notification per service and change: a service
  // that came, left, or stayed and changed.
  bool leaves = false;
  switch (kind) {
  case TARVEL_UPDATE_ADDED:
  case TARVEL_UPDATE_CHANGED:
    break;
  case TARVEL_UPDATE_REMOVED:
    leaves = true;
    break;
  }
  if (leaves) {
    if (!found)
      return gobject::service_new (item);
    auto *service = static_cast<TarvelService *> (g_ptr_array_steal_index (self->services, position));
    g_list_model_items_changed (G_LIST_MODEL (self), position, 1, 0);
    // Its files and records have gone with its last file: its holders
    // are told of that as of any other change of its values.
    if (tarvel_service_get_item (service) == item)
      gobject::service_notify_changed (service);
    else
      gobject::service_set_item (service, item);
    return service;
  }
  if (!found) {
    auto *service = gobject::service_new (item);
    g_ptr_array_insert (self->services, static_cast<gint> (position), g_object_ref (service));
    g_list_model_items_changed (G_LIST_MODEL (self), position, 0, 1);
    return service;
  }
  TarvelService *service = service_at (self, position);
  // The table may hold another item under the name than the service
  // does (the service's only file was replaced): the same service stands
  // for the table's item from now on, so holders keep following it.
  if (tarvel_service_get_item (service) == item)
    gobject::service_notify_changed (service);
  else
    gobject::service_set_item (service, item);
  g_object_ref (service);
  g_list_model_items_changed (G_LIST_MODEL (self), position, 1, 1);
  return service;
}

gboolean release_source_cb (gpointer) noexcept {
  return G_SOURCE_REMOVE;
}

// The handle's update callback. A handler may drop the last reference to
// the registry, which frees the handle; the handle must not be freed while
// it is still inside its change handling, so the registry keeps itself
// alive across the emission and, when it then holds the last reference,
// leaves the release to an idle source of its own context.
void on_update (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data) noexcept {
  auto *self = static_cast<TarvelRegistry *> (user_data);
  g_object_ref (self);
  TarvelService *service = apply_to_model (self, item, kind);
  guint signal = 0;
  switch (kind) {
  case TARVEL_UPDATE_ADDED:
    signal = signals[SIGNAL_SERVICE_ADDED];
    break;
  case TARVEL_UPDATE_REMOVED:
    signal = signals[SIGNAL_SERVICE_REMOVED];
    break;
  case TARVEL_UPDATE_CHANGED:
    signal = signals[SIGNAL_SERVICE_CHANGED];
    break;
  }
  g_signal_emit (self, signal, 0, service);
  g_object_unref (service);
  tarvel_item_unref (item);
  if (g_atomic_int_get (reinterpret_cast<gint *> (&G_OBJECT (self)->ref_count)) > 1) {
    g_object_unref (self);
    return;
  }
  GSource *source = g_idle_source_new ();
  g_source_set_priority (source, G_PRIORITY_HIGH_IDLE);
  g_source_set_callback (source, release_source_cb, self, g_object_unref);
  g_source_set_static_name (source, "[tarvel] registry release");
  g_source_attach (source, self->context);
  g_source_unref (source);
}

GType registry_get_item_type (GListModel *) noexcept {
  return TARVEL_TYPE_SERVICE;
}

guint registry_get_n_items (GListModel *model) noexcept {
  return TARVEL_REGISTRY (model)->services->len;
}

gpointer registry_get_item (GListModel *model, guint position) noexcept {
  auto *self = TARVEL_REGISTRY (model);
  return position < self->services->len ? g_object_ref (service_at (self, position)) : nullptr;
}

void registry_list_model_init (GListModelInterface *iface) noexcept {
  iface->get_item_type = registry_get_item_type;
  iface->get_n_items = registry_get_n_items;
  iface->get_item = registry_get_item;
}

}  // namespace

extern "C" {

G_DEFINE_FINAL_TYPE_WITH_CODE (TarvelRegistry, tarvel_registry, G_TYPE_OBJECT,
                               G_IMPLEMENT_INTERFACE (G_TYPE_LIST_MODEL, registry_list_model_init))

}  // extern "C"

namespace {

gint compare_services (gconstpointer a, gconstpointer b) noexcept {
  return std::strcmp (tarvel_service_get_name (*static_cast<TarvelService *const *> (a)),
                      tarvel_service_get_name (*static_cast<TarvelService *const *> (b)));
}

void registry_constructed (GObject *object) noexcept {
  auto *self = TARVEL_REGISTRY (object);
  G_OBJECT_CLASS (tarvel_registry_parent_class)->constructed (object);
  self->context = g_main_context_ref_thread_default ();
  self->handle = self->paths ? tarvel_new_for_paths (self->paths) : tarvel_new ();
  GHashTableIter iter;
  gpointer value = nullptr;
  g_hash_table_iter_init (&iter, self->handle->services);
  while (g_hash_table_iter_next (&iter, nullptr, &value))
    g_ptr_array_add (self->services, gobject::service_new (static_cast<TarvelItem *> (value)));
  g_ptr_array_sort (self->services, compare_services);
  // Cannot fail: the handle and the callback are both set, and the flags
  // known.
  const unsigned flags = TARVEL_UPDATE_FLAGS_CHANGED | (self->follow_edits ? TARVEL_UPDATE_FLAGS_FOLLOW_EDITS : 0);
  tarvel_update_cb_set_full (self->handle, on_update, self, nullptr, static_cast<TarvelUpdateFlags> (flags), nullptr);
}

void registry_dispose (GObject *object) noexcept {
  auto *self = TARVEL_REGISTRY (object);
  if (self->handle)
    tarvel_free (g_steal_pointer (&self->handle), nullptr);
  // Held services keep their items; the model is left empty without a
  // signal, as nobody can listen to a registry being disposed.
  g_ptr_array_set_size (self->services, 0);
  G_OBJECT_CLASS (tarvel_registry_parent_class)->dispose (object);
}

void registry_finalize (GObject *object) noexcept {
  auto *self = TARVEL_REGISTRY (object);
  g_strfreev (self->paths);
  g_ptr_array_unref (self->services);
  g_clear_pointer (&self->context, g_main_context_unref);
  G_OBJECT_CLASS (tarvel_registry_parent_class)->finalize (object);
}

void registry_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec) noexcept {
  auto *self = TARVEL_REGISTRY (object);
  switch (id) {
  case PROP_PATHS:
    g_value_set_boxed (value, self->paths);
    break;
  case PROP_FOLLOW_EDITS:
    g_value_set_boolean (value, self->follow_edits);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

void registry_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec) noexcept {
  auto *self = TARVEL_REGISTRY (object);
  switch (id) {
  case PROP_PATHS:
    g_strfreev (self->paths);
    self->paths = static_cast<char **> (g_value_dup_boxed (value));
    break;
  case PROP_FOLLOW_EDITS:
    self->follow_edits = g_value_get_boolean (value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

}  // namespace

extern "C" {

static void tarvel_registry_class_init (TarvelRegistryClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->constructed = registry_constructed;
  object_class->dispose = registry_dispose;
  object_class->finalize = registry_finalize;
  object_class->get_property = registry_get_property;
  object_class->set_property = registry_set_property;

  /**
   * TarvelRegistry:paths: (type GStrv<filename>) (getter get_paths)
   *
   * The directories the registry reads and watches, in order; %NULL for
   * the default directories. Set at construction.
   */
  props[PROP_PATHS] = g_param_spec_boxed ("paths", nullptr, nullptr, G_TYPE_STRV,
                                          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                                                                    G_PARAM_STATIC_STRINGS));

  /**
   * TarvelRegistry:follow-edits:
   *
   * Whether a file written in place (by an editor, a shell redirect, cp
   * onto it) is read again once its writer is done, and the change told
   * as [signal@Tarvel.Registry::service-changed]. Without it, such edits
   * are seen only by [method@Tarvel.Registry.rescan]. Set at
   * construction; %TRUE by default.
   */
  props[PROP_FOLLOW_EDITS] =
      g_param_spec_boolean ("follow-edits", nullptr, nullptr, TRUE,
                            static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties (object_class, N_PROPS, props);

  /**
   * TarvelRegistry::service-added:
   * @registry: the registry
   * @service: the service that has come into the registry
   *
   * Emitted while the registry's main context is iterated, when a service
   * appears after construction (its first file was read), once the list
   * model holds it.
   */
  signals[SIGNAL_SERVICE_ADDED] = g_signal_new ("service-added", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                                                0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, TARVEL_TYPE_SERVICE);

  /**
   * TarvelRegistry::service-removed:
   * @registry: the registry
   * @service: the service that has left the registry, with no files
   *
   * Emitted while the registry's main context is iterated, when the last
   * file of @service went (deleted, moved away, or replaced by a file of
   * another service or by one that cannot be read), once the service has
   * left the list model. An upgrade of a file of the service is never
   * told this way: see [signal@Tarvel.Registry::service-changed].
   */
  signals[SIGNAL_SERVICE_REMOVED] = g_signal_new ("service-removed", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                                                  0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, TARVEL_TYPE_SERVICE);

  /**
   * TarvelRegistry::service-changed:
   * @registry: the registry
   * @service: the service as it is after the change
   *
   * Emitted while the registry's main context is iterated, once for each
   * change of the disk that changed what a service that stays in the
   * registry holds: one of its files replaced (an upgrade by rename gives
   * one emission), a further file read into it, one of several files
   * deleted, or, with [property@Tarvel.Registry:follow-edits], a file
   * edited in place read again. The list model reports the service's
   * position as changed first.
   */
  signals[SIGNAL_SERVICE_CHANGED] = g_signal_new ("service-changed", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                                                  0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, TARVEL_TYPE_SERVICE);
}

static void tarvel_registry_init (TarvelRegistry *self) {
  self->follow_edits = TRUE;
  self->services = g_ptr_array_new_with_free_func (g_object_unref);
}

TarvelRegistry *tarvel_registry_new (const char *const *paths) noexcept {
  return static_cast<TarvelRegistry *> (g_object_new (TARVEL_TYPE_REGISTRY, "paths", paths, nullptr));
}

GList *tarvel_registry_list_services (TarvelRegistry *self) noexcept {
  g_return_val_if_fail (TARVEL_IS_REGISTRY (self), nullptr);
  GList *list = nullptr;
  for (guint i = self->services->len; i > 0; i--)
    list = g_list_prepend (list, g_object_ref (service_at (self, i - 1)));
  return list;
}

TarvelService *tarvel_registry_lookup_service (TarvelRegistry *self, const char *name) noexcept {
  g_return_val_if_fail (TARVEL_IS_REGISTRY (self), nullptr);
  g_return_val_if_fail (name != nullptr, nullptr);
  if (!self->handle)
    return nullptr;
  auto *item = static_cast<TarvelItem *> (g_hash_table_lookup (self->handle->services, name));
  if (!item)
    return nullptr;
  bool found = false;
  const guint position = position_of (self, name, &found);
  if (found && tarvel_service_get_item (service_at (self, position)) == item)
    return static_cast<TarvelService *> (g_object_ref (service_at (self, position)));
  // The model follows every notification before it is told, so this is
  // only a guard: a service for the table's item as it is now.
  return gobject::service_new (item);
}

gboolean tarvel_registry_rescan (TarvelRegistry *self, GError **error) noexcept {
  g_return_val_if_fail (TARVEL_IS_REGISTRY (self), FALSE);
  return tarvel_rescan (self->handle, error);
}

const char *const *tarvel_registry_get_paths (TarvelRegistry *self) noexcept {
  g_return_val_if_fail (TARVEL_IS_REGISTRY (self), nullptr);
  return self->paths;
}

}  // extern "C"
