/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include <tarvel.h>

/* Prints the names of the services known at the start, then a line for each reported change. main
   reads and frees the list before it registers on_update, and the main loop keeps the program
   alive for the callback, which uses the item and then releases it. */
static void
on_update (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data)
{
  const char *what = "";

  (void) user_data;
  switch (kind)
    {
    case TARVEL_UPDATE_ADDED:
      what = "added";
      break;
    case TARVEL_UPDATE_REMOVED:
      what = "removed";
      break;
    case TARVEL_UPDATE_CHANGED:   /* only with TARVEL_UPDATE_FLAGS_CHANGED */
      what = "changed";
      break;
    }
  g_print ("%s %s (%u files)\n", what, item->name, g_list_length (item->files));
  tarvel_item_unref (item);   /* every call hands over one reference */
}

int
main (void)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (GMainLoop) loop = g_main_loop_new (NULL, FALSE);
  g_autoptr (TarvelHandle) tarvel = tarvel_new ();   /* tarvel_free() at the end */
  GList *items = NULL;

  tarvel_services_list_get (tarvel, &items, NULL);
  for (GList *l = items; l; l = l->next)
    g_print ("%s\n", ((TarvelItem *) l->data)->name);
  /* Frees the list cells and drops one reference per item, so names must be read before this. */
  g_list_free_full (items, (GDestroyNotify) tarvel_item_unref);

  if (!tarvel_update_cb_set (tarvel, on_update, NULL, &error))
    g_printerr ("%s\n", error->message);
  g_main_loop_run (loop);   /* changes are reported while the loop runs */
  return 0;
}
