/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A client in plain C, built against the installed header and pkg-config
 * file: opens a registry over a fresh directory, writes a description into
 * it, runs its main loop until the registry reports the new service (or a
 * deadline passes), reads the item and frees everything. */

#include <tarvel.h>

#include <glib/gstdio.h>
#include <stdio.h>
#include <string.h>

/* Exit status 0 needs exactly one ADDED notification for the item named client before the
   deadline, no other notification, a matching snapshot and a successful free. main keeps one
   ClientState on its stack and hands its address to both callbacks; they record the outcome there
   and quit the loop, and main judges the counts once the loop returns. The update callback is set
   before the file is written, so the service appears while the callback is already listening. */
typedef struct {
  GMainLoop *loop;
  int added;
  int other;
  gboolean timed_out;
} ClientState;

static void on_update (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data) {
  ClientState *state = user_data;
  if (kind == TARVEL_UPDATE_ADDED && strcmp (item->name, "client") == 0) {
    state->added++;
    g_main_loop_quit (state->loop);
  } else {
    /* Another kind or name is counted without quitting the loop; a nonzero count makes main fail. */
    state->other++;
  }
  /* Both branches end by giving back the item reference, so item->name has to be read before this. */
  tarvel_item_unref (item);
}

static gboolean on_deadline (gpointer user_data) {
  ClientState *state = user_data;
  state->timed_out = TRUE;
  g_main_loop_quit (state->loop);
  return G_SOURCE_REMOVE;
}

static int check_snapshot (TarvelHandle *tarvel) {
  GList *list = NULL;
  GError *error = NULL;
  int status = 0;
  if (!tarvel_services_list_get (tarvel, &list, &error)) {
    fprintf (stderr, "tarvel_services_list_get: %s\n", error->message);
    g_error_free (error);
    return 1;
  }
  if (g_list_length (list) != 1) {
    fprintf (stderr, "expected one service, got %u\n", g_list_length (list));
    status = 1;
  } else {
    TarvelItem *item = list->data;
    /* NULL is the empty GList, so each list is tested before its data is read, and iface ends up
       NULL if either level is empty. */
    TarvelObject *object = item->objects ? item->objects->data : NULL;
    TarvelInterface *iface = object && object->interfaces ? object->interfaces->data : NULL;
    if (!iface || strcmp (iface->name, "org.example.Client") != 0 || strcmp (iface->major, "2") != 0 ||
        !iface->emits_properties_changed || strcmp (item->user, "nobody") != 0) {
      fprintf (stderr, "the item does not hold what the file says\n");
      status = 1;
    }
  }
  g_list_free_full (list, (GDestroyNotify) tarvel_item_unref);
  return status;
}

int main (void) {
  GError *error = NULL;
  char *dir = g_dir_make_tmp ("tarvel-client-XXXXXX", &error);
  if (!dir) {
    fprintf (stderr, "g_dir_make_tmp: %s\n", error->message);
    g_error_free (error);
    return 1;
  }
  const char *paths[] = {dir, NULL};
  TarvelHandle *tarvel = tarvel_new_for_paths (paths);
  ClientState state = {g_main_loop_new (NULL, FALSE), 0, 0, FALSE};
  int status = 0;

  if (!tarvel_update_cb_set (tarvel, on_update, &state, &error)) {
    fprintf (stderr, "tarvel_update_cb_set: %s\n", error->message);
    /* This also resets error to NULL, which matters because the same variable is passed to
       tarvel_free later. */
    g_clear_error (&error);
    status = 1;
  }

  char *path = g_build_filename (dir, "client.conf", NULL);
  FILE *file = fopen (path, "w");
  if (!file) {
    perror ("fopen");
    status = 1;
  } else {
    fputs ("<service name=\"client\" user=\"nobody\">\n"
           "  <objects>\n"
           "    <object name=\"/org/example/Client\">\n"
           "      <interfaces>\n"
           "        <interface name=\"org.example.Client\" major=\"2\" minor=\"1\""
           " emitspropertieschanged=\"true\"/>\n"
           "      </interfaces>\n"
           "    </object>\n"
           "  </objects>\n"
           "</service>\n",
           file);
    fclose (file);
    /* If setting the callback failed, this timeout still ends the loop. */
    guint deadline = g_timeout_add_seconds (10, on_deadline, &state);
    g_main_loop_run (state.loop);
    /* A deadline that fired has removed its own source by returning G_SOURCE_REMOVE, and removing
       an id that no longer exists makes GLib log a critical. */
    if (!state.timed_out)
      g_source_remove (deadline);
  }

  if (state.added != 1 || state.other != 0 || state.timed_out) {
    fprintf (stderr, "notifications: %d added, %d other, timed out: %d\n", state.added, state.other,
             state.timed_out);
    status = 1;
  }
  if (status == 0)
    status = check_snapshot (tarvel);

  if (!tarvel_free (tarvel, &error)) {
    fprintf (stderr, "tarvel_free: %s\n", error->message);
    g_clear_error (&error);
    status = 1;
  }
  g_main_loop_unref (state.loop);
  /* g_rmdir only removes an empty directory, so the file goes first. */
  g_unlink (path);
  g_rmdir (dir);
  g_free (path);
  g_free (dir);
  return status;
}
