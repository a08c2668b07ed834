/* libtarvel: a live registry of service descriptions.
 *
 * A registry reads every "*.conf" service description in a list of
 * directories, folds the files of one service into one reference-counted
 * TarvelItem, watches the directories and tells one client callback of
 * every change while the client iterates its GLib main context.
 *
 * Threads: the library starts no threads. A registry, its table and its
 * items' fields belong to the thread that iterates the main context that
 * was the thread-default one when the registry was created: call the
 * registry's functions there (or never while that context dispatches on
 * another thread). Item references may be taken and dropped on any
 * thread, and an item is released, records and tree, on the thread that
 * drops its last reference. tarvel_find_addon_api() may be called on any
 * thread at any time: it reads the add-on directory into a private table
 * that watches nothing, so no report of any context touches what it
 * searches, and it leaves the client's registries alone.
 *
 * A registry inherited across fork() receives no reports in the child;
 * tarvel_free() there releases the memory and leaves the kernel's watches,
 * which the parent shares, alone.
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

/* One interface of an object. All strings but @file are the record's own. */
typedef struct _TarvelInterface {
  char *name;                        /* "name" attribute, or NULL */
  char *major;                       /* "major" attribute as written, or NULL */
  char *minor;                       /* "minor" attribute as written, or NULL */
  const char *file;                  /* path of the file it came from: borrowed
                                        from the owning item's @files */
  gboolean emits_properties_changed; /* "emitspropertieschanged" is "true",
                                        in any letter case */
} TarvelInterface;

/* One object of a service. */
typedef struct _TarvelObject {
  char *name;        /* "name" attribute, or NULL */
  GList *interfaces; /* of TarvelInterface *, owned by the object */
} TarvelObject;

/* One service, merged from every file that describes it. Items are live:
 * while an item is registered, the registry edits its @files, @objects and
 * @xml in place on the registry's thread as files come and go. */
typedef struct _TarvelItem {
  char *name;       /* the service's name; never NULL, never changes */
  char *user;       /* "user" attribute of the first file read, or NULL */
  GList *files;     /* of char *: full paths of the contributing files */
  GList *objects;   /* of TarvelObject *, owned by the item */
  xmlnode *xml;     /* merged "service" element tree, owned by the item */
  gint ref_count;   /* changed only atomically */
} TarvelItem;

/* What a notification reports. */
typedef enum {
  TARVEL_UPDATE_ADDED = 0,  /* a file was read and registered or merged */
  TARVEL_UPDATE_REMOVED = 1 /* a file of the item was deleted or is being
                               replaced; an empty @files means the item
                               leaves the registry when the callback returns */
} TarvelUpdateKind;

/* The client's update callback. Each call hands the callee one new
 * reference to @item, which it drops with tarvel_item_unref().
 *
 * It runs inside the registry's change handling, on the registry's
 * thread. It may read the item and take snapshots, install or reset the
 * callback, call tarvel_rescan() (which is then carried out after the
 * change in hand), and iterate the main context (a modal dialog): reports
 * dispatched meanwhile are queued and handled, in order, once the change
 * in hand is done, so the registry never changes under the callback
 * except by that change. It may even call tarvel_free(): the registry
 * then sends no further notification and is freed when the change
 * handling returns; the call returns TRUE. */
typedef void (*TarvelServiceUpdateFunc) (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data);

/* The registry handle; opaque. */
typedef struct _TarvelHandle TarvelHandle;

#define TARVEL_ERROR (tarvel_error_quark ())

/* Error codes of the TARVEL_ERROR domain; 0 and 1 are not used. */
typedef enum {
  TARVEL_ERROR_INVALID_PARAMETERS = 2, /* a required argument was NULL */
  TARVEL_ERROR_ADDON_API = 3           /* any error of tarvel_find_addon_api() */
} TarvelError;

/* The default directories, ended by NULL: the add-on directory, its
 * parent, then the local one. Read at each call of tarvel_new(); a client
 * may change the entries before it calls. */
TARVEL_API extern const char *tarvel_paths[];

/* The add-on directory list, ended by NULL; read at each call of
 * tarvel_find_addon_api(). */
TARVEL_API extern const char *addon_tarvel_paths[];

/* Returns the quark of the TARVEL_ERROR domain ("TarvelError"). */
TARVEL_API GQuark tarvel_error_quark (void) TARVEL_NOEXCEPT;

/* Adds one reference to @item, which must not be NULL. */
TARVEL_API void tarvel_item_ref (TarvelItem *item) TARVEL_NOEXCEPT;

/* Drops one reference to @item, which must not be NULL, and releases the
 * item with its records and its tree when it was the last. */
TARVEL_API void tarvel_item_unref (TarvelItem *item) TARVEL_NOEXCEPT;

/* Stores @item in @services (a table made with g_str_hash, g_str_equal,
 * no key release and tarvel_item_unref as value release) under @key, which
 * must be @item's own name, or merges it into the item already stored
 * under that name. Takes over the caller's reference to @item. Returns the
 * item the table now holds under @key, borrowed: take a reference to keep
 * it. In a merge the stored item keeps everything it has and gains only
 * the objects and interfaces whose names are new to it, and @item's path. */
TARVEL_API TarvelItem *tarvel_item_add (GHashTable *services, const char *key, TarvelItem *item) TARVEL_NOEXCEPT;

/* Creates a registry over tarvel_paths. See tarvel_new_for_paths(). */
TARVEL_API TarvelHandle *tarvel_new (void) TARVEL_NOEXCEPT;

/* Creates a registry over the NULL-terminated list @paths, which is read
 * during the call only, and reads every description in those directories,
 * in list order. Each directory is watched from the thread-default main
 * context of the calling thread. A directory that does not exist or cannot
 * be read counts as empty and stays watched: when it appears, its files
 * are read and reported. Returns the new handle; free it with
 * tarvel_free(). @paths must not be NULL. */
TARVEL_API TarvelHandle *tarvel_new_for_paths (const char *const *paths) TARVEL_NOEXCEPT;

/* Stops watching, drops the registry's references to its items and frees
 * @tarvel. Items the client holds stay valid. Fails with
 * TARVEL_ERROR_INVALID_PARAMETERS for a NULL handle. */
TARVEL_API gboolean tarvel_free (TarvelHandle *tarvel, GError **error) TARVEL_NOEXCEPT;

/* Stores in @list a new list of the registry's items, each with a new
 * reference; free it with g_list_free_full (list, (GDestroyNotify)
 * tarvel_item_unref). An empty registry gives NULL and TRUE. Fails with
 * TARVEL_ERROR_INVALID_PARAMETERS for a NULL handle or @list, leaving
 * @list untouched. */
TARVEL_API gboolean tarvel_services_list_get (TarvelHandle *tarvel, GList **list, GError **error) TARVEL_NOEXCEPT;

/* Installs @tarvel_service_update_cb with @user_data (not owned), replacing
 * any callback installed before. Fails with TARVEL_ERROR_INVALID_PARAMETERS
 * for a NULL handle or callback. */
TARVEL_API gboolean tarvel_update_cb_set (TarvelHandle *tarvel,
                                          TarvelServiceUpdateFunc tarvel_service_update_cb,
                                          gpointer user_data,
                                          GError **error) TARVEL_NOEXCEPT;

/* Removes the installed callback, if any. Fails with
 * TARVEL_ERROR_INVALID_PARAMETERS for a NULL handle. */
TARVEL_API gboolean tarvel_update_cb_reset (TarvelHandle *tarvel, GError **error) TARVEL_NOEXCEPT;

/* Reads every directory of @tarvel again and brings the registry in line
 * with the files present: new files are added, files gone are deleted and
 * files that are not the ones read (another inode, or content changed in
 * place: another size or modification time) are replaced, each with its
 * notifications. Items whose files are unchanged are neither touched nor
 * notified, and unchanged files are not parsed again. This is the remedy
 * for writers that edit files in place, which the registry does not
 * follow by itself, and for changes no monitor reports (a filesystem
 * mounted over a watched directory). Fails with
 * TARVEL_ERROR_INVALID_PARAMETERS for a NULL handle. */
TARVEL_API gboolean tarvel_rescan (TarvelHandle *tarvel, GError **error) TARVEL_NOEXCEPT;

/* Looks for an interface named @interface_name in the services of the
 * add-on directory (addon_tarvel_paths), read afresh at each call.
 *
 * Returns TRUE when it is found: *@out_user receives a copy of the
 * providing service's user (NULL when it has none) and *@out_major and
 * *@out_minor copies of its versions; free them with g_free(). When the
 * interface lacks a version, the result is still TRUE, @error is set
 * (TARVEL_ERROR_ADDON_API) and *@out_major and *@out_minor are left as
 * they were. Returns FALSE without an error when nothing provides the
 * interface, and FALSE with an error for a NULL or empty name or a NULL
 * output. */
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
