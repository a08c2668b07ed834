/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* libtarvel: a live registry of service descriptions.
 *
 * A registry reads every "*.conf" service description in a list of
 * directories, folds the files of one service into one reference-counted
 * TarvelItem, watches the directories and tells one client callback of
 * every change while the client iterates its GLib main context.
 *
 * Threads: outside the calls below the library runs no thread of its own.
 * Creating a registry, tarvel_rescan(), and a watched directory that
 * appears read a directory of many descriptions (32 or more) on a few
 * threads of the call's own, at most one per processor the process may
 * run on and at most 8: they block every signal, only read and parse
 * files, touch nothing a client can see, and are joined before the call
 * returns. Everything those files give (items, their order, warnings,
 * notifications) is taken on the calling thread in the order of a reading
 * on one thread, so the result is the same to the byte. The environment
 * variable TARVEL_THREADS, read once, caps those threads; TARVEL_THREADS=1
 * keeps every call on the calling thread alone, for a process that must
 * run no thread. A registry, its table and its
 * items' fields belong to the thread that iterates the main context that
 * was the thread-default one when the registry was created, the
 * registry's thread: call the registry's functions there (or never while
 * that context dispatches on another thread). Item references may be
 * taken and dropped on any thread, and an item is released, records and
 * tree, on the thread that drops its last reference.
 * tarvel_find_addon_api() may be called on any thread at any time: it
 * reads the add-on directory into a private table that watches nothing,
 * so no report of any context touches what it searches, and it leaves the
 * client's registries alone.
 *
 * A registry inherited across fork() receives no reports in the child;
 * tarvel_free() there releases the memory and leaves the kernel's watches,
 * which the parent shares, alone.
 *
 * The comments in this header are the API reference: gi-docgen renders
 * them, and g-ir-scanner reads their annotations. Lists of records hold
 * them in reverse document order: the last "object" element of a file
 * comes first in an item's objects, the last "interface" element first in
 * an object's interfaces. The objects a later file of a service adds come
 * before all others, in that file's document order, and the interfaces it
 * adds to an object the item has come at the end of that object's list.
 * An item's files are in the order they were read.
 */
#ifndef TARVEL_H
#define TARVEL_H

#include <glib.h>
#include <gio/gio.h>
#include <xmlnode.h>
#include <tarvel-version.h>

G_BEGIN_DECLS

#if defined(__GNUC__)
#define TARVEL_API __attribute__((visibility("default")))
#else
#define TARVEL_API
#endif

#ifdef __cplusplus
#define TARVEL_NOEXCEPT noexcept
#else
#define TARVEL_NOEXCEPT
#endif

/**
 * TarvelInterface: (skip)
 * @name: (nullable): the "name" attribute, or %NULL when absent
 * @major: (nullable): the "major" attribute as written (not necessarily a
 *   number), or %NULL when absent
 * @minor: (nullable): the "minor" attribute as written, or %NULL when
 *   absent
 * @file: (type filename): the path of the file the interface was read
 *   from, borrowed from the owning item's @files (the very string)
 * @emits_properties_changed: whether "emitspropertieschanged" is "true",
 *   in any letter case; %FALSE for any other value and when absent
 *
 * One interface of an object, from an "interface" element. All strings
 * but @file are the record's own. The record belongs to its object and
 * lives as long as the item holds it.
 */
typedef struct _TarvelInterface {
  char *name;
  char *major;
  char *minor;
  const char *file;
  gboolean emits_properties_changed;
} TarvelInterface;

/**
 * TarvelObject: (skip)
 * @name: (nullable): the "name" attribute, or %NULL when absent
 * @interfaces: (element-type TarvelInterface): the object's interfaces,
 *   owned by the object, in reverse document order; %NULL when its
 *   "interfaces" element is empty
 *
 * One object of a service, from an "object" element. The record belongs
 * to its item.
 */
typedef struct _TarvelObject {
  char *name;
  GList *interfaces;
} TarvelObject;

/**
 * TarvelItem: (skip)
 * @name: the service's name, the "name" attribute of its "service"
 *   element; never %NULL, never changes while the item lives
 * @user: (nullable): the "user" attribute of the item's first file (the
 *   first of @files that gives the service), or %NULL when that file has
 *   none: later files' users are never taken. While its value stays, the
 *   string stays; when a change of the files gives the item another user,
 *   the item gets a new string and the old one stays valid until the
 *   notifications of that change have returned
 * @files: (element-type filename): the full paths of the contributing
 *   files, owned by the item, in the order they were read; empty in a
 *   %TARVEL_UPDATE_REMOVED notification when the item leaves the registry
 * @objects: (element-type TarvelObject): the item's objects, owned by the
 *   item: the first file's in reverse document order, the objects each
 *   later file adds before them, in that file's document order
 * @xml: (skip): the merged "service" element tree, owned by the item; its
 *   root element stays the same for the item's whole life, and its
 *   attributes are those of the first file's root
 * @ref_count: the reference count, changed only atomically; read it only
 *   for diagnostics
 *
 * One service, merged from every file that describes it. Reference
 * counted with tarvel_item_ref() and tarvel_item_unref(); every item a
 * client receives (in a snapshot or a notification) carries one reference
 * for it to drop.
 *
 * The lists and the tree of an item (@objects, each object's
 * @interfaces, @xml) belong to the library and are read-only for clients:
 * the link that holds a record in its list lives inside the record's own
 * memory, as an element's link in its parent's children lives inside the
 * element's, and the records and elements read from one file share one
 * heap block, so a client that frees a link, a record or an element
 * (g_free(), g_list_free(), g_list_delete_link(), ...), adds to a list or
 * edits an element's children by hand corrupts the heap. To keep them,
 * copy them (bindings read copies through TarvelService). An item
 * built by hand for tarvel_item_add() gives each record and string an
 * allocation of its own (g_new0(), g_strdup()) and makes its lists with
 * g_list_append() or g_list_prepend().
 *
 * Items are live: while an item is registered, the registry edits its
 * @files, @objects and @xml in place on the registry's thread as files
 * come and go, so read them on that thread. A client may hold an item
 * after the registry is freed; it then no longer changes.
 */
typedef struct _TarvelItem {
  char *name;
  char *user;
  GList *files;
  GList *objects;
  xmlnode *xml;
  gint ref_count;
} TarvelItem;

/**
 * TarvelUpdateKind: (skip)
 * @TARVEL_UPDATE_ADDED: without %TARVEL_UPDATE_FLAGS_CHANGED: a file was
 *   read and registered as a new item or merged into the item of its
 *   service. With it: the service has come into the registry
 * @TARVEL_UPDATE_REMOVED: without %TARVEL_UPDATE_FLAGS_CHANGED: a file of
 *   the item was deleted or is being replaced, and is already gone from
 *   its @files; an empty @files means the item leaves the registry when
 *   the callback returns. With it: the service has left the registry (its
 *   last file went); @files is empty
 * @TARVEL_UPDATE_CHANGED: only with %TARVEL_UPDATE_FLAGS_CHANGED: the
 *   service stays in the registry and what it holds changed (a file
 *   replaced, merged in, deleted or, with
 *   %TARVEL_UPDATE_FLAGS_FOLLOW_EDITS, edited in place); the item is the
 *   service as it is after the change
 *
 * What a notification reports.
 */
typedef enum {
  TARVEL_UPDATE_ADDED = 0,
  TARVEL_UPDATE_REMOVED = 1,
  TARVEL_UPDATE_CHANGED = 2
} TarvelUpdateKind;

/**
 * TarvelUpdateFlags:
 * @TARVEL_UPDATE_FLAGS_NONE: the notifications of tarvel_update_cb_set():
 *   one per file added (%TARVEL_UPDATE_ADDED) or removed
 *   (%TARVEL_UPDATE_REMOVED), a replacement as both
 * @TARVEL_UPDATE_FLAGS_CHANGED: one notification per service and change
 *   of the disk, saying whether the service came (%TARVEL_UPDATE_ADDED),
 *   left (%TARVEL_UPDATE_REMOVED) or stayed and changed
 *   (%TARVEL_UPDATE_CHANGED); a file replaced by another of the same
 *   service gives one %TARVEL_UPDATE_CHANGED. The notifications of one
 *   change come once it is applied whole, in the order the services were
 *   touched. The item of a %TARVEL_UPDATE_CHANGED notification may be
 *   another item than the one a client received before for its service
 *   (its only file was replaced): clients tell services by name
 * @TARVEL_UPDATE_FLAGS_FOLLOW_EDITS: a file written in place (an editor,
 *   a shell redirect, cp onto it) is read again when its writer is done
 *   and its stamp differs from the content read, as a replacement of the
 *   file; a file that then fails to load leaves the service, is warned
 *   about once until it is written whole again (appends that leave it
 *   broken are judged without a word) and is judged again when it is
 *   next written. Without it, edits in place are seen only by
 *   tarvel_rescan()
 *
 * How tarvel_update_cb_set_full() reports changes; the flags may be
 * combined.
 */
typedef enum /*< flags >*/ {
  TARVEL_UPDATE_FLAGS_NONE = 0,
  TARVEL_UPDATE_FLAGS_CHANGED = 1 << 0,
  TARVEL_UPDATE_FLAGS_FOLLOW_EDITS = 1 << 1
} TarvelUpdateFlags;

/**
 * TarvelServiceUpdateFunc: (skip)
 * @item: (transfer full): the item that changed; the callee owns one
 *   reference to it and drops it with tarvel_item_unref()
 * @kind: what happened to it
 * @user_data: (closure): the data given to tarvel_update_cb_set() or
 *   tarvel_update_cb_set_full()
 *
 * The client's update callback, called on the registry's thread while it
 * iterates the registry's main context: installed with
 * tarvel_update_cb_set(), once for every file added to or removed from
 * the registry after its creation; with tarvel_update_cb_set_full() as
 * its #TarvelUpdateFlags say.
 *
 * It runs inside the registry's change handling. It may read the item and
 * take snapshots, keep @item for as long as it likes, install or reset the
 * callback, call tarvel_rescan() (which is then carried out after the
 * change in hand), and iterate the main context (a modal dialog): reports
 * dispatched meanwhile are queued and handled, in order, once the change
 * in hand is done, so the registry never changes under the callback
 * except by that change. It may even call tarvel_free(): the registry
 * then sends no further notification and is freed when the change
 * handling returns; the call returns TRUE.
 */
typedef void (*TarvelServiceUpdateFunc) (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data);

/**
 * TarvelHandle: (skip)
 *
 * A registry: its table of items, its directory monitors and the update
 * callback. Opaque; created by tarvel_new() or tarvel_new_for_paths() and
 * freed by tarvel_free(), on the registry's thread.
 *
 * The handle has no reference count and its callback no destroy notifier,
 * so language bindings use TarvelRegistry, a GObject over one handle,
 * instead: the flat interface is left out of the introspection data.
 */
typedef struct _TarvelHandle TarvelHandle;

/**
 * TARVEL_ERROR:
 *
 * The error domain of libtarvel, the quark of "TarvelError". Its codes are
 * those of [error@Tarvel.Error].
 */
#define TARVEL_ERROR (tarvel_error_quark ())

/**
 * TarvelError:
 * @TARVEL_ERROR_INVALID_PARAMETERS: a required argument of a registry
 *   function was %NULL; the message names it ("Parameters tarvel must be
 *   set")
 * @TARVEL_ERROR_ADDON_API: any error of the add-on query
 *
 * The error codes of the %TARVEL_ERROR domain; 0 and 1 are not used.
 */
typedef enum {
  TARVEL_ERROR_INVALID_PARAMETERS = 2,
  TARVEL_ERROR_ADDON_API = 3
} TarvelError;

/**
 * tarvel_paths: (skip)
 *
 * The default directories, ended by %NULL: "/usr/lib/tarvel/services.d/addon",
 * "/usr/lib/tarvel/services.d", then "/etc/tarvel/services.d". Read at
 * each call of tarvel_new(); a client may change the entries before it
 * calls, on the thread that calls.
 */
TARVEL_API extern const char *tarvel_paths[];

/**
 * addon_tarvel_paths: (skip)
 *
 * The add-on directories, ended by %NULL: "/usr/lib/tarvel/services.d/addon".
 * Read at each call of tarvel_find_addon_api(); a client may change the
 * entries before it calls.
 */
TARVEL_API extern const char *addon_tarvel_paths[];

/**
 * tarvel_error_quark:
 *
 * The error domain of every #GError libtarvel sets, %TARVEL_ERROR.
 *
 * Returns: the quark of the %TARVEL_ERROR domain ("TarvelError")
 */
TARVEL_API GQuark tarvel_error_quark (void) TARVEL_NOEXCEPT;

/**
 * tarvel_item_ref: (skip)
 * @item: an item; must not be %NULL
 *
 * Adds one reference to @item. Any thread may call it.
 */
TARVEL_API void tarvel_item_ref (TarvelItem *item) TARVEL_NOEXCEPT;

/**
 * tarvel_item_unref: (skip)
 * @item: (transfer full): an item; must not be %NULL
 *
 * Drops one reference to @item and releases the item with its records and
 * its tree when it was the last. Any thread may call it; the release runs
 * on the thread that drops the last reference.
 */
TARVEL_API void tarvel_item_unref (TarvelItem *item) TARVEL_NOEXCEPT;

/**
 * tarvel_item_add: (skip)
 * @services: (element-type utf8 TarvelItem): a table made with
 *   g_str_hash(), g_str_equal(), no key release and tarvel_item_unref()
 *   as value release
 * @key: @item's own name (the very string)
 * @item: (transfer full): the item to store
 *
 * Stores @item in @services under @key, or merges it into the item already
 * stored under that name. Takes over the caller's reference to @item. In a
 * merge the stored item keeps everything it has and gains only the objects
 * and interfaces whose names are new to it, and @item's path; @item is
 * released.
 *
 * Returns: (transfer none): the item the table now holds under @key,
 *   borrowed: take a reference to keep it
 */
TARVEL_API TarvelItem *tarvel_item_add (GHashTable *services, const char *key, TarvelItem *item) TARVEL_NOEXCEPT;

/**
 * tarvel_new: (skip)
 *
 * Creates a registry over the default directories, `tarvel_paths`, as
 * they are at the call. See tarvel_new_for_paths().
 *
 * Returns: (transfer full): the new handle; free it with tarvel_free()
 */
TARVEL_API TarvelHandle *tarvel_new (void) TARVEL_NOEXCEPT;

/**
 * tarvel_new_for_paths: (skip)
 * @paths: (array zero-terminated=1) (element-type filename): the
 *   directories, read during the call only; must not be %NULL
 *
 * Creates a registry over @paths and reads every description in those
 * directories, in list order, without notifications. Each directory is
 * watched from the thread-default main context of the calling thread,
 * which makes the calling thread the registry's thread. A directory that
 * does not exist or cannot be read counts as empty and stays watched:
 * when it appears, its files are read and reported.
 *
 * Returns: (transfer full): the new handle; free it with tarvel_free()
 */
TARVEL_API TarvelHandle *tarvel_new_for_paths (const char *const *paths) TARVEL_NOEXCEPT;

/**
 * tarvel_free: (skip)
 * @tarvel: (nullable) (transfer full): the registry
 * @error: return location for a #GError, or %NULL
 *
 * Stops watching, drops the registry's references to its items and frees
 * @tarvel, on the registry's thread, then calls the destroy function
 * given to tarvel_update_cb_set_full() with the installed callback, if
 * any (when called from inside the callback, once the change handling
 * returns). Items the client holds stay valid.
 *
 * Returns: %TRUE; %FALSE with %TARVEL_ERROR_INVALID_PARAMETERS for a
 *   %NULL handle
 */
TARVEL_API gboolean tarvel_free (TarvelHandle *tarvel, GError **error) TARVEL_NOEXCEPT;

/**
 * tarvel_services_list_get: (skip)
 * @tarvel: the registry
 * @list: (out) (transfer full) (element-type TarvelItem): where to store a
 *   new list of the registry's items, in no particular order, each with a
 *   new reference; free it with
 *   `g_list_free_full (list, (GDestroyNotify) tarvel_item_unref)`
 * @error: return location for a #GError, or %NULL
 *
 * Takes a snapshot of the registry, on the registry's thread. An empty
 * registry gives a %NULL list.
 *
 * Returns: %TRUE; %FALSE with %TARVEL_ERROR_INVALID_PARAMETERS for a
 *   %NULL handle or @list, leaving @list untouched
 */
TARVEL_API gboolean tarvel_services_list_get (TarvelHandle *tarvel, GList **list, GError **error) TARVEL_NOEXCEPT;

/**
 * tarvel_update_cb_set: (skip)
 * @tarvel: the registry
 * @tarvel_service_update_cb: (scope forever) (closure user_data): the
 *   callback; it stays installed until replaced, removed with
 *   tarvel_update_cb_reset() or the registry is freed
 * @user_data: (nullable): data for the callback, not owned
 * @error: return location for a #GError, or %NULL
 *
 * Installs @tarvel_service_update_cb with @user_data, replacing any
 * callback installed before, on the registry's thread. The callback is
 * called only while the registry's main context is iterated. The same as
 * tarvel_update_cb_set_full() with no destroy function and
 * %TARVEL_UPDATE_FLAGS_NONE.
 *
 * Returns: %TRUE; %FALSE with %TARVEL_ERROR_INVALID_PARAMETERS for a
 *   %NULL handle or callback
 */
TARVEL_API gboolean tarvel_update_cb_set (TarvelHandle *tarvel,
                                          TarvelServiceUpdateFunc tarvel_service_update_cb,
                                          gpointer user_data,
                                          GError **error) TARVEL_NOEXCEPT;

/**
 * tarvel_update_cb_set_full: (skip)
 * @tarvel: the registry
 * @tarvel_service_update_cb: (scope notified) (closure user_data)
 *   (destroy user_data_free): the callback; it stays installed until
 *   replaced, removed with tarvel_update_cb_reset() or the registry is
 *   freed
 * @user_data: (nullable): data for the callback
 * @user_data_free: (nullable): called with @user_data exactly once when
 *   the callback is replaced, removed or the registry freed; when that
 *   happens inside the callback itself, after the callback returns. %NULL
 *   when @user_data needs no release
 * @flags: how changes are reported, a combination of #TarvelUpdateFlags
 * @error: return location for a #GError, or %NULL
 *
 * Installs @tarvel_service_update_cb with @user_data and @flags, replacing
 * any callback installed before (whose destroy function, if any, is then
 * called), on the registry's thread. The callback is called only while
 * the registry's main context is iterated.
 *
 * Returns: %TRUE; %FALSE with %TARVEL_ERROR_INVALID_PARAMETERS for a
 *   %NULL handle or callback or a bit of @flags that no #TarvelUpdateFlags
 *   value names; then nothing is installed, the callback installed before
 *   stays, and @user_data_free is not called
 */
TARVEL_API gboolean tarvel_update_cb_set_full (TarvelHandle *tarvel,
                                               TarvelServiceUpdateFunc tarvel_service_update_cb,
                                               gpointer user_data,
                                               GDestroyNotify user_data_free,
                                               TarvelUpdateFlags flags,
                                               GError **error) TARVEL_NOEXCEPT;

/**
 * tarvel_update_cb_reset: (skip)
 * @tarvel: the registry
 * @error: return location for a #GError, or %NULL
 *
 * Removes the installed callback, if any, on the registry's thread, and
 * calls the destroy function given with it, if any.
 *
 * Returns: %TRUE; %FALSE with %TARVEL_ERROR_INVALID_PARAMETERS for a
 *   %NULL handle
 */
TARVEL_API gboolean tarvel_update_cb_reset (TarvelHandle *tarvel, GError **error) TARVEL_NOEXCEPT;

/**
 * tarvel_rescan: (skip)
 * @tarvel: the registry
 * @error: return location for a #GError, or %NULL
 *
 * Reads every directory of @tarvel again and brings the registry in line
 * with the files present, on the registry's thread: new files are added,
 * files gone are deleted and files that are not the ones read (another
 * inode, or content changed in place: another size or modification time)
 * are replaced, each with its notifications. Items whose files are
 * unchanged are neither touched nor notified, and unchanged files are not
 * parsed again. This is the remedy for writers that edit files in place,
 * which the registry does not follow by itself, and for changes no monitor
 * reports (a symbolic link switched further up a watched path).
 *
 * The notifications are given before the call returns; called from the
 * update callback, the rescan is carried out once the change in hand is
 * done, after the callback returns.
 *
 * Returns: %TRUE; %FALSE with %TARVEL_ERROR_INVALID_PARAMETERS for a
 *   %NULL handle
 */
TARVEL_API gboolean tarvel_rescan (TarvelHandle *tarvel, GError **error) TARVEL_NOEXCEPT;

/**
 * tarvel_find_addon_api: (skip)
 * @interface_name: the interface to look for
 * @out_major: (out) (transfer full): the major version; left as it was
 *   when the interface lacks a version
 * @out_minor: (out) (transfer full): the minor version; left as it was
 *   when the interface lacks a version
 * @out_user: (out) (transfer full) (nullable): the providing service's
 *   user, %NULL when it has none
 * @error: return location for a #GError, or %NULL
 *
 * Looks for an interface named @interface_name in the services of the
 * add-on directories, `addon_tarvel_paths`, read afresh at each call
 * and released before the call returns. Any thread may call it; it
 * dispatches nothing in any main context. Free the strings with g_free().
 *
 * The result says whether the interface was found, so it breaks the usual
 * rule of %FALSE with an error: when the interface lacks a version, the
 * result is %TRUE and @error is set (%TARVEL_ERROR_ADDON_API, "Failed to
 * get API major and/or minor version(s)"). Bindings use
 * tarvel_registry_find_addon_api() instead.
 *
 * Returns: %TRUE when it is found; %FALSE without an error when nothing
 *   provides it, and %FALSE with %TARVEL_ERROR_ADDON_API for a %NULL or
 *   empty name or a %NULL output
 */
TARVEL_API gboolean tarvel_find_addon_api (const char *interface_name,
                                           char **out_major,
                                           char **out_minor,
                                           char **out_user,
                                           GError **error) TARVEL_NOEXCEPT;

/* g_autoptr (TarvelItem) drops a reference; g_autoptr (TarvelHandle) frees
 * the registry as tarvel_free() does. */
#ifndef __GI_SCANNER__
static inline void
_tarvel_handle_autoptr_free (TarvelHandle *tarvel)
{
  tarvel_free (tarvel, NULL);
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC (TarvelItem, tarvel_item_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC (TarvelHandle, _tarvel_handle_autoptr_free)
#endif

G_END_DECLS

#endif /* TARVEL_H */
