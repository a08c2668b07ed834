/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A small daemon that holds a registry: it logs every change, and reads
 * its directories again (tarvel_rescan()) on SIGHUP and on the D-Bus
 * method org.example.TarvelDaemon.Reload. A model to copy for a service
 * that keeps descriptions in memory; see tarvel-daemon.service, installed
 * with it.
 *
 *   tarvel-daemon [--session] [--dir DIR]...
 *
 * It owns org.example.TarvelDaemon on the system bus (the session bus with
 * --session) and watches the default directories, or the --dir ones. */
#include <stdlib.h>

#include <glib-unix.h>
#include <tarvel.h>

/* Runs one GLib main loop in which signals and D-Bus calls arrive as ordinary callbacks. main
   keeps a Daemon on its stack and passes its address to the signal and bus handlers as user data.
   SIGHUP and the Reload method both go through reload, while a stop signal or a lost bus name
   quits the loop. main then gives up the name, frees the registry and the loop, and returns the
   stored status. */
#define DAEMON_BUS_NAME "org.example.TarvelDaemon"
#define DAEMON_OBJECT_PATH "/org/example/TarvelDaemon"

/* A method added here also needs a branch in on_method_call, whose assertion accepts Reload alone. */
static const char introspection_xml[] =
  "<node>"
  "  <interface name='org.example.TarvelDaemon'>"
  "    <method name='Reload'/>"
  "  </interface>"
  "</node>";

/* Must outlive the main loop, as the handlers hold its address. status stays EXIT_SUCCESS unless
   on_name_lost changes it. */
typedef struct {
  TarvelHandle *tarvel;
  GMainLoop *loop;
  int status;
} Daemon;

static void
on_update (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data)
{
  guint n_files = g_list_length (item->files);
  (void) user_data;
  switch (kind)
    {
    case TARVEL_UPDATE_ADDED:
      g_message ("added %s (%u file%s)", item->name, n_files, n_files == 1 ? "" : "s");
      break;
    case TARVEL_UPDATE_REMOVED:
      /* The service left: its last file went. */
      g_message ("removed %s (no files left)", item->name);
      break;
    case TARVEL_UPDATE_CHANGED:
      /* It stays, and what it holds changed: a file replaced, edited and
       * read again, added or deleted. */
      g_message ("changed %s (%u file%s)", item->name, n_files, n_files == 1 ? "" : "s");
      break;
    }
  tarvel_item_unref (item);
}

/* On FALSE both callers use the error at once, one for a warning and the other for the D-Bus
   reply. */
static gboolean
reload (Daemon *daemon, const char *why, GError **error)
{
  g_message ("reloading (%s)", why);
  return tarvel_rescan (daemon->tarvel, error);
}

/* GLib dispatches this from the main loop, not inside the signal handler, so logging and
   allocating are allowed. G_SOURCE_CONTINUE keeps it installed for the next SIGHUP, even after a
   failed reload. */
static gboolean
on_sighup (gpointer user_data)
{
  g_autoptr (GError) error = NULL;
  if (!reload (user_data, "SIGHUP", &error))
    g_warning ("reload failed: %s", error->message);
  return G_SOURCE_CONTINUE;
}

static gboolean
on_sigterm (gpointer user_data)
{
  Daemon *daemon = user_data;
  g_message ("stopping");
  g_main_loop_quit (daemon->loop);
  return G_SOURCE_REMOVE;
}

static void
on_method_call (GDBusConnection *connection, const char *sender, const char *object_path,
                const char *interface_name, const char *method_name, GVariant *parameters,
                GDBusMethodInvocation *invocation, gpointer user_data)
{
  g_autoptr (GError) error = NULL;
  (void) connection, (void) object_path, (void) interface_name, (void) parameters;
  /* The interface has one method, which GDBus has checked the call against. */
  g_assert (g_str_equal (method_name, "Reload"));
  /* sender is NULL on a peer-to-peer connection, which has no bus names. */
  g_autofree char *why = g_strdup_printf ("Reload from %s", sender ? sender : "a peer");
  /* Each return call takes over the invocation, so exactly one of them must run. A NULL value
     sends an empty reply, as Reload has no output arguments. */
  if (reload (user_data, why, &error))
    g_dbus_method_invocation_return_value (invocation, NULL);
  else
    g_dbus_method_invocation_return_gerror (invocation, error);
}

/* The property handlers are NULL because the interface declares no properties. */
static const GDBusInterfaceVTable vtable = { on_method_call, NULL, NULL, { NULL } };

/* Runs once the bus is connected but before the name is requested, so the object is already
   exported when clients see the name. The XML is a constant, so a parse error is a programming
   mistake and asserts. */
static void
on_bus_acquired (GDBusConnection *connection, const char *name, gpointer user_data)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (GDBusNodeInfo) info = g_dbus_node_info_new_for_xml (introspection_xml, &error);
  (void) name;
  g_assert_no_error (error);
  if (!g_dbus_connection_register_object (connection, DAEMON_OBJECT_PATH, info->interfaces[0], &vtable,
                                          user_data, NULL, &error))
    g_warning ("cannot export %s: %s", DAEMON_OBJECT_PATH, error->message);
}

static void
on_name_acquired (GDBusConnection *connection, const char *name, gpointer user_data)
{
  (void) connection, (void) user_data;
  g_message ("ready on %s", name);
}

/* Also called when the bus cannot be reached, and then connection is NULL. Setting status makes
   this exit differ from a stop by signal. */
static void
on_name_lost (GDBusConnection *connection, const char *name, gpointer user_data)
{
  Daemon *daemon = user_data;
  g_warning ("%s %s", connection ? "lost or could not own the name" : "no bus for the name", name);
  daemon->status = EXIT_FAILURE;
  g_main_loop_quit (daemon->loop);
}

int
main (int argc, char **argv)
{
  gboolean session = FALSE;
  g_auto (GStrv) dirs = NULL;
  const GOptionEntry entries[] = {
    { "session", 0, 0, G_OPTION_ARG_NONE, &session, "Use the session bus instead of the system bus", NULL },
    { "dir", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &dirs, "Watch DIR (repeat for more) instead of the defaults", "DIR" },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };
  g_autoptr (GOptionContext) options = g_option_context_new ("- hold a service registry and reload it on request");
  g_autoptr (GError) error = NULL;
  Daemon daemon = { NULL, NULL, EXIT_SUCCESS };
  guint owner;

  g_option_context_add_main_entries (options, entries, NULL);
  if (!g_option_context_parse (options, &argc, &argv, &error))
    {
      g_printerr ("%s\n", error->message);
      return 2;
    }

  daemon.loop = g_main_loop_new (NULL, FALSE);
  daemon.tarvel = dirs ? tarvel_new_for_paths ((const char *const *) dirs) : tarvel_new ();
  /* One notification per service and change, in three kinds: an upgrade
   * or an edit read again at a reload is one "changed", not a removal and
   * an addition. */
  if (!tarvel_update_cb_set_full (daemon.tarvel, on_update, NULL, NULL, TARVEL_UPDATE_FLAGS_CHANGED, &error))
    {
      g_printerr ("%s\n", error->message);
      tarvel_free (daemon.tarvel, NULL);
      g_main_loop_unref (daemon.loop);
      return EXIT_FAILURE;
    }
  g_unix_signal_add (SIGHUP, on_sighup, &daemon);
  g_unix_signal_add (SIGTERM, on_sigterm, &daemon);
  g_unix_signal_add (SIGINT, on_sigterm, &daemon);
  owner = g_bus_own_name (session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM, DAEMON_BUS_NAME,
                          G_BUS_NAME_OWNER_FLAGS_NONE, on_bus_acquired, on_name_acquired, on_name_lost,
                          &daemon, NULL);

  g_main_loop_run (daemon.loop);

  g_bus_unown_name (owner);
  tarvel_free (daemon.tarvel, NULL);
  g_main_loop_unref (daemon.loop);
  return daemon.status;
}
