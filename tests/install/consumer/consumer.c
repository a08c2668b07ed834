/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Reads a registry over the directory given and prints its services. */
#include <stdio.h>

#include <tarvel.h>

#if !TARVEL_CHECK_VERSION(0, 1, 0)
#error "libtarvel 0.1.0 or later is needed"
#endif

int
main (int argc, char **argv)
{
  if (argc != 2)
    return 2;
  const char *paths[] = {argv[1], NULL};
  g_autoptr (TarvelHandle) tarvel = tarvel_new_for_paths (paths);
  GList *items = NULL;
  if (!tarvel_services_list_get (tarvel, &items, NULL))
    return 1;
  for (GList *l = items; l; l = l->next)
    printf ("%s\n", ((TarvelItem *) l->data)->name);
  g_list_free_full (items, (GDestroyNotify) tarvel_item_unref);
  return 0;
}
