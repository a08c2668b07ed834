/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* libtarvel for GObject and its language bindings: TarvelService, a
 * read-only view of one registered service, and TarvelRegistry, a GObject
 * and a GListModel over one registry handle. */
#ifndef TARVEL_REGISTRY_H
#define TARVEL_REGISTRY_H

#include <glib-object.h>
#include <gio/gio.h>
#include <tarvel.h>

G_BEGIN_DECLS

/**
 * TARVEL_TYPE_UPDATE_KIND: (skip)
 *
 * The enumeration type of `TarvelUpdateKind`, for C programs that put a
 * kind in a #GValue.
 */
#define TARVEL_TYPE_UPDATE_KIND (tarvel_update_kind_get_type ())

/**
 * tarvel_update_kind_get_type: (skip)
 *
 * Returns: the enumeration type of `TarvelUpdateKind`
 */
TARVEL_API GType tarvel_update_kind_get_type (void) TARVEL_NOEXCEPT;

/**
 * TARVEL_TYPE_UPDATE_FLAGS:
 *
 * The flags type of [flags@Tarvel.UpdateFlags], for C programs that put
 * flags in a #GValue.
 */
#define TARVEL_TYPE_UPDATE_FLAGS (tarvel_update_flags_get_type ())

/**
 * tarvel_update_flags_get_type:
 *
 * Returns: the flags type of [flags@Tarvel.UpdateFlags], whose values
 *   have the nicks "none", "changed" and "follow-edits"
 */
TARVEL_API GType tarvel_update_flags_get_type (void) TARVEL_NOEXCEPT;

/**
 * TARVEL_TYPE_ERROR:
 *
 * The enumeration type of the codes of [error@Tarvel.Error], for C
 * programs that put a code in a #GValue.
 */
#define TARVEL_TYPE_ERROR (tarvel_error_get_type ())

/**
 * tarvel_error_get_type:
 *
 * Returns: the enumeration type of the codes of [error@Tarvel.Error],
 *   whose values have the nicks "invalid-parameters" and "addon-api"
 */
TARVEL_API GType tarvel_error_get_type (void) TARVEL_NOEXCEPT;

/**
 * TARVEL_TYPE_SERVICE:
 *
 * The type of [class@Tarvel.Service].
 */
#define TARVEL_TYPE_SERVICE (tarvel_service_get_type ())

/**
 * TarvelService:
 *
 * One registered service as bindings see it: a read-only view of the
 * registry's item for that service, which it keeps alive with a
 * reference of its own.
 *
 * Every property is read-only and every value handed out is a copy, so
 * nothing a holder does to what it got changes what the registry holds.
 * While the service is registered, the properties follow its files as
 * they come and go: [property@Tarvel.Service:user],
 * [property@Tarvel.Service:files] and [property@Tarvel.Service:objects]
 * are notified when their value changes, and only then (a file replaced
 * by the same text notifies nothing); read them on the registry's thread.
 * The paths of the files are file names, which need not be UTF-8; see
 * tarvel_service_dup_files(). Once the service has left its registry,
 * or the registry is gone, they no longer change and may be read on any
 * thread.
 *
 * The services of a registry are its items
 * ([iface@Gio.ListModel]); [method@Tarvel.Registry.lookup_service] finds
 * one by name.
 */
/**
 * TarvelServiceClass:
 * @parent_class: the parent class
 *
 * The class of [class@Tarvel.Service], which adds nothing to its parent's.
 */
TARVEL_API G_DECLARE_FINAL_TYPE (TarvelService, tarvel_service, TARVEL, SERVICE, GObject)

/**
 * tarvel_service_get_name:
 * @self: a service
 *
 * The name of the service, which never changes.
 *
 * Returns: (transfer none) (nullable): the name, owned by @self; %NULL
 *   only for a service not made by a registry
 */
TARVEL_API const char *tarvel_service_get_name (TarvelService *self) TARVEL_NOEXCEPT;

/**
 * tarvel_service_dup_user:
 * @self: a service
 *
 * The user of the service: the "user" attribute of its first file, as
 * for `TarvelItem`; later files' users are never taken.
 *
 * Returns: (transfer full) (nullable): a new string, or %NULL when the
 *   first file gives no user
 */
TARVEL_API char *tarvel_service_dup_user (TarvelService *self) TARVEL_NOEXCEPT;

/**
 * tarvel_service_dup_files:
 * @self: a service
 *
 * The full paths of the files that describe the service, in the order
 * they were read. Empty in [signal@Tarvel.Registry::service-removed] for a
 * service that leaves the registry.
 *
 * They are file names: the bytes the directory gives, which need not be
 * UTF-8 (anyone who may write a watched directory can name a file
 * `$'\xff.conf'`). Show one with g_filename_display_name(). Python gets
 * each as a `str` that `os.fsencode()` turns back into the bytes; a
 * binding whose strings hold only UTF-8 (GJS) cannot take such a name
 * from here and reads tarvel_service_dup_file_bytestrings() instead.
 *
 * Returns: (transfer full) (array zero-terminated=1) (element-type filename):
 *   a new array of new strings; free it with g_strfreev()
 */
TARVEL_API char **tarvel_service_dup_files (TarvelService *self) TARVEL_NOEXCEPT;

/**
 * tarvel_service_dup_file_bytestrings:
 * @self: a service
 *
 * The files of tarvel_service_dup_files() as one value of type `aay`
 * (%G_VARIANT_TYPE_BYTESTRING_ARRAY): each path a bytestring, its bytes
 * ended by a NUL as g_variant_new_bytestring() makes them, so that every
 * binding gets every file, whatever bytes its name holds.
 *
 * From JavaScript (GJS), where a string holds only UTF-8:
 *
 * ```js
 * const files = service.dup_file_bytestrings();
 * for (let i = 0; i < files.n_children(); i++) {
 *     const path = files.get_child_value(i).get_bytestring();  // Uint8Array
 *     print(new TextDecoder().decode(path));  // U+FFFD for a byte that is not UTF-8
 * }
 * ```
 *
 * Returns: (transfer full): a new value (not floating), never %NULL;
 *   drop it with g_variant_unref()
 */
TARVEL_API GVariant *tarvel_service_dup_file_bytestrings (TarvelService *self) TARVEL_NOEXCEPT;

/**
 * tarvel_service_dup_objects:
 * @self: a service
 *
 * The objects of the service and the interfaces of each, as one value of
 * type `a(msa(msmsmsayb))`: for every object (in the order of the item's
 * objects: the first file's in reverse document order, the objects each
 * later file adds before them in that file's document order) its name
 * and its interfaces (a file's in reverse document order, those a later
 * file adds at the end),
 * and for every interface its name, major and minor version, the path of
 * the file it was read from, and whether it emits property-change
 * notifications. An attribute the file does not give is nothing
 * (`None` in Python). The path is a file name, which need not be UTF-8,
 * so it is a bytestring (`ay`, ended by a NUL, as
 * g_variant_new_bytestring() makes it; g_variant_get_bytestring() reads
 * it); the names and versions are UTF-8.
 *
 * From Python:
 *
 * ```python
 * import os
 * for name, interfaces in service.props.objects.unpack():
 *     for iface, major, minor, path, emits in interfaces:
 *         path = os.fsdecode(bytes(path[:-1]))  # the bytes before the NUL
 *         print(name, iface, major, minor, path)
 * ```
 *
 * Returns: (transfer full): a new value (not floating), never %NULL;
 *   drop it with g_variant_unref()
 */
TARVEL_API GVariant *tarvel_service_dup_objects (TarvelService *self) TARVEL_NOEXCEPT;

/**
 * tarvel_service_get_item: (skip)
 * @self: a service
 *
 * The registry's own item behind @self, for C programs that read the
 * records and the XML tree directly. The item is live and belongs to the
 * registry: read it on the registry's thread and change nothing of it.
 *
 * Returns: (transfer none) (nullable): the item, borrowed for as long as
 *   @self lives; take a reference with tarvel_item_ref() to keep it
 *   longer; %NULL only for a service not made by a registry
 */
TARVEL_API TarvelItem *tarvel_service_get_item (TarvelService *self) TARVEL_NOEXCEPT;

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
 * for programs that prefer signals and list models to one callback.
 *
 * It owns one registry handle over the directories given at
 * construction, installs its own update callback on it and turns every
 * change into one signal per service it touched:
 * [signal@Tarvel.Registry::service-added] when a service appears,
 * [signal@Tarvel.Registry::service-removed] when it leaves and
 * [signal@Tarvel.Registry::service-changed] when it stays and what it
 * holds changed (an upgrade of its file by rename is one
 * service-changed). Files edited in place are followed unless
 * [property@Tarvel.Registry:follow-edits] is off. It is a
 * [iface@Gio.ListModel] of its [class@Tarvel.Service]s, sorted by name
 * (byte by byte), which emits [signal@Gio.ListModel::items-changed] for
 * every service that comes, goes or changes, before the signal of that
 * change; a list view binds to it as it is. Dropping the last reference
 * frees the handle; when that happens inside a signal handler, the handle
 * is freed only after the change handling returns.
 *
 * Like the handle, a registry belongs to the thread that iterates the main
 * context that was the thread-default one when it was constructed: signals
 * are emitted there, and its methods are called there. Services may be
 * kept and released on any thread.
 *
 * From Python:
 *
 * ```python
 * import gi
 * gi.require_version("Tarvel", "0")
 * from gi.repository import GLib, Tarvel
 *
 * registry = Tarvel.Registry.new(["/etc/tarvel/services.d"])
 * for service in registry:
 *     print(service.props.name, service.props.files)
 * registry.connect("service-added", lambda r, s: print("added", s.props.name))
 * GLib.MainLoop().run()
 * ```
 */
/**
 * TarvelRegistryClass:
 * @parent_class: the parent class
 *
 * The class of [class@Tarvel.Registry], which adds nothing to its parent's.
 */
TARVEL_API G_DECLARE_FINAL_TYPE (TarvelRegistry, tarvel_registry, TARVEL, REGISTRY, GObject)

/**
 * tarvel_registry_new:
 * @paths: (nullable) (array zero-terminated=1) (element-type filename):
 *   the directories to read and watch, in order, or %NULL for the default
 *   directories
 *
 * Creates a registry over @paths, read during the call only; see
 * tarvel_new_for_paths(). No signal is emitted for what the first scan
 * finds: the registry's list model holds it from the start.
 *
 * Returns: (transfer full): the new registry
 */
TARVEL_API TarvelRegistry *tarvel_registry_new (const char *const *paths) TARVEL_NOEXCEPT;

/**
 * tarvel_registry_list_services:
 * @self: a registry
 *
 * Takes a snapshot of the registry: every registered service, sorted by
 * name, as the list model holds them.
 *
 * Returns: (transfer full) (element-type TarvelService): the services;
 *   free the list with `g_list_free_full (list, g_object_unref)`
 */
TARVEL_API GList *tarvel_registry_list_services (TarvelRegistry *self) TARVEL_NOEXCEPT;

/**
 * tarvel_registry_lookup_service:
 * @self: a registry
 * @name: a service name
 *
 * Finds the service registered under @name in the registry's table.
 *
 * Returns: (transfer full) (nullable): the service, or %NULL when no
 *   service of that name is registered
 */
TARVEL_API TarvelService *tarvel_registry_lookup_service (TarvelRegistry *self, const char *name) TARVEL_NOEXCEPT;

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
 * The directories the registry reads and watches, as given to
 * tarvel_registry_new().
 *
 * Returns: (transfer none) (nullable) (array zero-terminated=1) (element-type filename):
 *   the directories given at construction, or %NULL for the defaults
 */
TARVEL_API const char *const *tarvel_registry_get_paths (TarvelRegistry *self) TARVEL_NOEXCEPT;

/**
 * tarvel_registry_find_addon_api:
 * @addon_paths: (nullable) (array zero-terminated=1) (element-type filename):
 *   the add-on directories to search, or %NULL for the default add-on
 *   directories
 * @interface_name: the interface to look for
 * @out_service: (out) (optional) (nullable) (transfer full): the name of
 *   the service that provides the interface, or %NULL when none does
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
 * the providing service is named, the result says only whether the
 * interface was found, and each version the interface lacks comes back
 * as %NULL on its own (a major version without a minor one is given)
 * rather than as an error beside %TRUE. The outputs are written whenever
 * no error is returned, %NULL when nothing was found.
 *
 * From Python:
 *
 * ```python
 * found, service, major, minor, user = Tarvel.Registry.find_addon_api(
 *     None, "org.example.Codecs.Video")
 * ```
 *
 * The directories are read afresh at each call, as by
 * tarvel_find_addon_api(), and the first interface of that name wins,
 * searching the services, then their objects, then their interfaces. Any
 * thread may call it; it blocks while it reads, so a program with a user
 * interface calls tarvel_registry_find_addon_api_async() instead.
 *
 * Returns: %TRUE when a service in @addon_paths provides
 *   @interface_name; %FALSE when none does (without an error) or for a
 *   %NULL or empty name (with %TARVEL_ERROR_ADDON_API)
 */
TARVEL_API gboolean tarvel_registry_find_addon_api (const char *const *addon_paths,
                                                    const char *interface_name,
                                                    char **out_service,
                                                    char **out_major,
                                                    char **out_minor,
                                                    char **out_user,
                                                    GError **error) TARVEL_NOEXCEPT;

/**
 * tarvel_registry_find_addon_api_async:
 * @addon_paths: (nullable) (array zero-terminated=1) (element-type filename):
 *   the add-on directories to search, or %NULL for the default add-on
 *   directories; copied before the call returns
 * @interface_name: the interface to look for; copied before the call
 *   returns
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called with the result in the thread-default
 *   main context of the calling thread
 * @user_data: (closure): data for @callback
 *
 * Starts the query of tarvel_registry_find_addon_api() on a worker thread
 * and returns at once; @callback gets the result, which
 * tarvel_registry_find_addon_api_finish() takes. Cancelling @cancellable
 * completes the call with %G_IO_ERROR_CANCELLED at once; the worker reads
 * no further file once it sees the cancellation (the file in hand is read
 * to its end) and gives its thread back to the pool.
 */
TARVEL_API void tarvel_registry_find_addon_api_async (const char *const *addon_paths,
                                                      const char *interface_name,
                                                      GCancellable *cancellable,
                                                      GAsyncReadyCallback callback,
                                                      gpointer user_data) TARVEL_NOEXCEPT;

/**
 * tarvel_registry_find_addon_api_finish:
 * @result: the #GAsyncResult given to the callback of
 *   tarvel_registry_find_addon_api_async()
 * @out_service: (out) (optional) (nullable) (transfer full): the name of
 *   the service that provides the interface, or %NULL when none does
 * @out_major: (out) (optional) (nullable) (transfer full): the major
 *   version, or %NULL when the interface has none
 * @out_minor: (out) (optional) (nullable) (transfer full): the minor
 *   version, or %NULL when the interface has none
 * @out_user: (out) (optional) (nullable) (transfer full): the providing
 *   service's user, or %NULL when it has none
 * @error: return location for a #GError
 *
 * Takes the result of tarvel_registry_find_addon_api_async(). The outputs
 * are written whenever no error is returned, as by
 * tarvel_registry_find_addon_api().
 *
 * Returns: %TRUE when the interface was found; %FALSE when it was not
 *   (without an error), for a %NULL or empty name (with
 *   %TARVEL_ERROR_ADDON_API) or when the call was cancelled (with
 *   %G_IO_ERROR_CANCELLED)
 */
TARVEL_API gboolean tarvel_registry_find_addon_api_finish (GAsyncResult *result,
                                                           char **out_service,
                                                           char **out_major,
                                                           char **out_minor,
                                                           char **out_user,
                                                           GError **error) TARVEL_NOEXCEPT;

G_END_DECLS

#endif /* TARVEL_REGISTRY_H */
