// SPDX-License-Identifier: LGPL-2.1-or-later
// TarvelRegistry: one handle, its update callback turned into signals.

#include "tarvel-registry.h"

#include "addon/addon.h"
#include "registry/registry.h"

struct _TarvelRegistry {
  GObject parent_instance;
  TarvelHandle *handle;   // owned; NULL once disposed
  char **paths;           // as given at construction; NULL for the defaults
  GMainContext *context;  // where the handle's monitors deliver, and where
                          // a release deferred out of a signal handler runs
};

namespace {

enum { PROP_0, PROP_PATHS, N_PROPS };
enum { SIGNAL_SERVICE_ADDED, SIGNAL_SERVICE_REMOVED, N_SIGNALS };

GParamSpec *props[N_PROPS];
guint signals[N_SIGNALS];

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
  g_signal_emit (self, signals[kind == TARVEL_UPDATE_ADDED ? SIGNAL_SERVICE_ADDED : SIGNAL_SERVICE_REMOVED], 0, item);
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

}  // namespace

extern "C" {

G_DEFINE_FINAL_TYPE (TarvelRegistry, tarvel_registry, G_TYPE_OBJECT)

}  // extern "C"

namespace {

void registry_constructed (GObject *object) noexcept {
  auto *self = TARVEL_REGISTRY (object);
  G_OBJECT_CLASS (tarvel_registry_parent_class)->constructed (object);
  self->context = g_main_context_ref_thread_default ();
  self->handle = self->paths ? tarvel_new_for_paths (self->paths) : tarvel_new ();
  // Cannot fail: the handle and the callback are both set.
  tarvel_update_cb_set (self->handle, on_update, self, nullptr);
}

void registry_dispose (GObject *object) noexcept {
  auto *self = TARVEL_REGISTRY (object);
  if (self->handle)
    tarvel_free (g_steal_pointer (&self->handle), nullptr);
  G_OBJECT_CLASS (tarvel_registry_parent_class)->dispose (object);
}

void registry_finalize (GObject *object) noexcept {
  auto *self = TARVEL_REGISTRY (object);
  g_strfreev (self->paths);
  g_clear_pointer (&self->context, g_main_context_unref);
  G_OBJECT_CLASS (tarvel_registry_parent_class)->finalize (object);
}

void registry_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec) noexcept {
  auto *self = TARVEL_REGISTRY (object);
  switch (id) {
  case PROP_PATHS:
    g_value_set_boxed (value, self->paths);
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
   * TarvelRegistry:paths: (type GStrv)
   *
   * The directories the registry reads and watches, in order; %NULL for
   * the default directories of [var@Tarvel.paths]. Set at construction.
   */
  props[PROP_PATHS] = g_param_spec_boxed ("paths", nullptr, nullptr, G_TYPE_STRV,
                                          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                                                                    G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties (object_class, N_PROPS, props);

  /**
   * TarvelRegistry::service-added:
   * @registry: the registry
   * @item: the item that a new file was read into: a new service, or one
   *   that the file was merged into
   *
   * Emitted while the registry's main context is iterated, when a file is
   * read after construction.
   */
  signals[SIGNAL_SERVICE_ADDED] = g_signal_new ("service-added", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                                                0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, TARVEL_TYPE_ITEM);

  /**
   * TarvelRegistry::service-removed:
   * @registry: the registry
   * @item: the item that lost a file, with the file already gone from its
   *   files
   *
   * Emitted while the registry's main context is iterated, when a file of
   * @item is deleted or replaced. When @item has no files left it leaves
   * the registry after the handlers return.
   */
  signals[SIGNAL_SERVICE_REMOVED] = g_signal_new ("service-removed", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                                                  0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, TARVEL_TYPE_ITEM);
}

static void tarvel_registry_init (TarvelRegistry *) {}

TarvelRegistry *tarvel_registry_new (const char *const *paths) noexcept {
  return static_cast<TarvelRegistry *> (g_object_new (TARVEL_TYPE_REGISTRY, "paths", paths, nullptr));
}

GList *tarvel_registry_list_services (TarvelRegistry *self) noexcept {
  g_return_val_if_fail (TARVEL_IS_REGISTRY (self), nullptr);
  GList *list = nullptr;
  if (self->handle)
    tarvel_services_list_get (self->handle, &list, nullptr);
  return list;
}

TarvelItem *tarvel_registry_lookup_service (TarvelRegistry *self, const char *name) noexcept {
  g_return_val_if_fail (TARVEL_IS_REGISTRY (self), nullptr);
  g_return_val_if_fail (name != nullptr, nullptr);
  GList *list = tarvel_registry_list_services (self);
  TarvelItem *found = nullptr;
  for (GList *l = list; l && !found; l = l->next) {
    auto *item = static_cast<TarvelItem *> (l->data);
    if (g_strcmp0 (item->name, name) == 0)
      found = item;
  }
  if (found)
    tarvel_item_ref (found);
  g_list_free_full (list, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  return found;
}

gboolean tarvel_registry_rescan (TarvelRegistry *self, GError **error) noexcept {
  g_return_val_if_fail (TARVEL_IS_REGISTRY (self), FALSE);
  return tarvel_rescan (self->handle, error);
}

const char *const *tarvel_registry_get_paths (TarvelRegistry *self) noexcept {
  g_return_val_if_fail (TARVEL_IS_REGISTRY (self), nullptr);
  return self->paths;
}

gboolean tarvel_registry_find_addon_api (const char *const *addon_paths, const char *interface_name,
                                         char **out_major, char **out_minor, char **out_user,
                                         GError **error) noexcept {
  if (!interface_name || !*interface_name) {
    g_set_error_literal (error, TARVEL_ERROR, TARVEL_ERROR_ADDON_API, "inparameters empty or null");
    return FALSE;
  }
  // The flat query's own road over the object's directories: read
  // afresh, nothing watched, and searched in the order a registry's table
  // over them would be.
  addon::Answer answer = addon::lookup (addon_paths ? addon_paths : addon_tarvel_paths, interface_name);
  // Both versions or neither, as the flat query gives them.
  const bool versions = answer.found && answer.major && answer.minor;
  if (out_major)
    *out_major = versions ? g_strdup (answer.major->c_str ()) : nullptr;
  if (out_minor)
    *out_minor = versions ? g_strdup (answer.minor->c_str ()) : nullptr;
  if (out_user)
    *out_user = answer.found && answer.user ? g_strdup (answer.user->c_str ()) : nullptr;
  return answer.found;
}

}  // extern "C"
