/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* libtarvel for GObject and its language bindings: boxed types for the
 * records and TarvelRegistry, a GObject over one registry handle. */
#ifndef TARVEL_REGISTRY_H
#define TARVEL_REGISTRY_H

#include <glib-object.h>
#include <tarvel.h>

G_BEGIN_DECLS

/**
 * TARVEL_TYPE_ITEM:
 *
 * The boxed type of [struct@Tarvel.Item]. Copying takes a reference with
 * [method@Tarvel.Item.ref] and freeing drops it with
 * [method@Tarvel.Item.unref], so a binding holds the live item itself.
 */
#define TARVEL_TYPE_ITEM (tarvel_item_get_type ())

/**
 * tarvel_item_get_type:
 *
 * Returns: the boxed type of [struct@Tarvel.Item]
 */
TARVEL_API GType tarvel_item_get_type (void);

/**
 * TARVEL_TYPE_OBJECT:
 *
 * The boxed type of [struct@Tarvel.Object]. A copy is a deep copy, with its
 * own interface records that own their @file strings; g_boxed_free() takes
 * only such copies, never the records an item holds.
 */
#define TARVEL_TYPE_OBJECT (tarvel_object_get_type ())

/**
 * tarvel_object_get_type:
 *
 * Returns: the boxed type of [struct@Tarvel.Object]
 */
TARVEL_API GType tarvel_object_get_type (void);

/**
 * TARVEL_TYPE_INTERFACE:
 *
 * The boxed type of [struct@Tarvel.Interface]. A copy owns all its strings,
 * @file included; g_boxed_free() takes only such copies, never the records
 * an item holds.
 */
#define TARVEL_TYPE_INTERFACE (tarvel_interface_get_type ())

/**
 * tarvel_interface_get_type:
 *
 * Returns: the boxed type of [struct@Tarvel.Interface]
 */
TARVEL_API GType tarvel_interface_get_type (void);

/**
 * TARVEL_TYPE_UPDATE_KIND:
 *
 * The enumeration type of [enum@Tarvel.UpdateKind].
 */
#define TARVEL_TYPE_UPDATE_KIND (tarvel_update_kind_get_type ())

/**
 * tarvel_update_kind_get_type:
 *
 * Returns: the enumeration type of [enum@Tarvel.UpdateKind]
 */
TARVEL_API GType tarvel_update_kind_get_type (void) TARVEL_NOEXCEPT;

/**
 * tarvel_item_dup_files:
 * @item: a live item
 *
 * Copies the paths of the files that contribute to @item, in the order of
 * its @files: the order in which they were read.
 *
 * Returns: (transfer full) (element-type filename): a new list of new
 *   strings; free it with `g_list_free_full (list, g_free)`
 */
TARVEL_API GList *tarvel_item_dup_files (const TarvelItem *item) TARVEL_NOEXCEPT;

/**
 * tarvel_item_dup_objects:
 * @item: a live item
 *
 * Copies the object records of @item, in the order of its @objects
 * (reverse document order within each file). The copies do not follow
 * later changes of the item.
 *
 * Returns: (transfer full) (element-type TarvelObject): a new list of deep
 *   copies; free it with `g_list_free_full (list, (GDestroyNotify)
 *   g_boxed_free)` of %TARVEL_TYPE_OBJECT, or let the binding do it
 */
TARVEL_API GList *tarvel_item_dup_objects (const TarvelItem *item) TARVEL_NOEXCEPT;

/**
 * tarvel_object_dup_interfaces:
 * @object: an object record, an item's own or a copy
 *
 * Copies the interface records of @object, in the order of its
 * @interfaces (reverse document order).
 *
 * Returns: (transfer full) (element-type TarvelInterface): a new list of
 *   copies that own their strings
 */
TARVEL_API GList *tarvel_object_dup_interfaces (const TarvelObject *object) TARVEL_NOEXCEPT;

/**
 * TARVEL_TYPE_REGISTRY:
 *
 * The type of [class@Tarvel.Registry].
 */
#define TARVEL_TYPE_REGISTRY (tarvel_registry_get_type ())

/**
 * TarvelRegistry:
 *
 * A live registry of service descriptions as a GObject, for bindings and
 * for programs that prefer signals to one callback.
 *
 * It owns one [struct@Tarvel.Handle] over the directories given at
 * construction, installs its own update callback on it and turns every
 * notification into [signal@Tarvel.Registry::service-added] or
 * [signal@Tarvel.Registry::service-removed]. Dropping the last reference
 * frees the handle; when that happens inside a signal handler, the handle
 * is freed only after the change handling returns.
 *
 * Like the handle, a registry belongs to the thread that iterates the main
 * context that was the thread-default one when it was constructed: signals
 * are emitted there, and its methods are called there. Items may be kept
 * and released on any thread.
 *
 * From Python:
 *
 * ```python
 * import gi
 * gi.require_version("Tarvel", "0")
 * from gi.repository import GLib, Tarvel
 *
 * registry = Tarvel.Registry.new(["/etc/tarvel/services.d"])
 * for item in registry.list_services():
 *     print(item.name, [o.name for o in item.dup_objects()])
 * registry.connect("service-added", lambda r, item: print("added", item.name))
 * GLib.MainLoop().run()
 * ```
 */
TARVEL_API G_DECLARE_FINAL_TYPE (TarvelRegistry, tarvel_registry, TARVEL, REGISTRY, GObject)

/**
 * tarvel_registry_new:
 * @paths: (nullable) (array zero-terminated=1) (element-type filename):
 *   the directories to read and watch, in order, or %NULL for the default
 *   directories of `tarvel_paths`
 *
 * Creates a registry over @paths, read during the call only; see
 * tarvel_new_for_paths(). No signal is emitted for what the first scan
 * finds: take a snapshot with tarvel_registry_list_services().
 *
 * Returns: (transfer full): the new registry
 */
TARVEL_API TarvelRegistry *tarvel_registry_new (const char *const *paths) TARVEL_NOEXCEPT;

/**
 * tarvel_registry_list_services:
 * @self: a registry
 *
 * Takes a snapshot of the registry: every registered item, each with a
 * new reference. The list is in no particular order.
 *
 * Returns: (transfer full) (element-type TarvelItem): the items; free the
 *   list with `g_list_free_full (list, (GDestroyNotify) tarvel_item_unref)`
 */
TARVEL_API GList *tarvel_registry_list_services (TarvelRegistry *self) TARVEL_NOEXCEPT;

/**
 * tarvel_registry_lookup_service:
 * @self: a registry
 * @name: a service name
 *
 * Finds the item registered under @name.
 *
 * Returns: (transfer full) (nullable): the item with a new reference, or
 *   %NULL when no service of that name is registered
 */
TARVEL_API TarvelItem *tarvel_registry_lookup_service (TarvelRegistry *self, const char *name) TARVEL_NOEXCEPT;

/**
 * tarvel_registry_rescan:
 * @self: a registry
 * @error: return location for a #GError, or %NULL
 *
 * Reads every directory again and brings the registry in line with the
 * files, emitting the signals for what changed; see tarvel_rescan(). The
 * remedy for files edited in place, which the registry does not follow by
 * itself.
 *
 * Returns: %TRUE on success; %FALSE with a #GError otherwise
 */
TARVEL_API gboolean tarvel_registry_rescan (TarvelRegistry *self, GError **error) TARVEL_NOEXCEPT;

/**
 * tarvel_registry_get_paths:
 * @self: a registry
 *
 * Returns: (transfer none) (nullable) (array zero-terminated=1) (element-type filename):
 *   the directories given at construction, or %NULL for the defaults
 */
TARVEL_API const char *const *tarvel_registry_get_paths (TarvelRegistry *self) TARVEL_NOEXCEPT;

/**
 * tarvel_registry_find_addon_api:
 * @addon_paths: (nullable) (array zero-terminated=1) (element-type filename):
 *   the add-on directories to search, or %NULL for `addon_tarvel_paths`
 * @interface_name: the interface to look for
 * @out_major: (out) (optional) (nullable) (transfer full): the major
 *   version, or %NULL when the interface has none
 * @out_minor: (out) (optional) (nullable) (transfer full): the minor
 *   version, or %NULL when the interface has none
 * @out_user: (out) (optional) (nullable) (transfer full): the providing
 *   service's user, or %NULL when it has none
 * @error: return location for a #GError
 *
 * The add-on query of tarvel_find_addon_api() in a form that bindings can
 * call: the directories are an argument rather than the exported array,
 * the result says only whether the interface was found, and a version the
 * interface lacks comes back as %NULL rather than as an error beside
 * %TRUE. The directories are read afresh at each call, as by
 * tarvel_find_addon_api(), and the first interface of that name wins,
 * searching the services, then their objects, then their interfaces.
 *
 * Returns: %TRUE when a service in @addon_paths provides
 *   @interface_name; %FALSE when none does (without an error) or for a
 *   %NULL or empty name (with %TARVEL_ERROR_ADDON_API)
 */
TARVEL_API gboolean tarvel_registry_find_addon_api (const char *const *addon_paths,
                                                    const char *interface_name,
                                                    char **out_major,
                                                    char **out_minor,
                                                    char **out_user,
                                                    GError **error) TARVEL_NOEXCEPT;

G_END_DECLS

#endif /* TARVEL_REGISTRY_H */
