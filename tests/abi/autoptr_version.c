/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The installed version header agrees with the build's version, and the
 * g_autoptr cleanups release a handle and items: under ASan a cleanup that
 * does nothing shows as a leak, one that frees twice as a crash. */
#include <stdio.h>
#include <string.h>

#include <glib/gstdio.h>
#include <tarvel.h>

#if !TARVEL_CHECK_VERSION(0, 0, 0)
#error "TARVEL_CHECK_VERSION (0, 0, 0) must hold for every version"
#endif
#if TARVEL_CHECK_VERSION(TARVEL_MAJOR_VERSION, TARVEL_MINOR_VERSION, TARVEL_MICRO_VERSION + 1)
#error "TARVEL_CHECK_VERSION holds for a later micro version"
#endif
#if TARVEL_CHECK_VERSION(TARVEL_MAJOR_VERSION, TARVEL_MINOR_VERSION + 1, 0)
#error "TARVEL_CHECK_VERSION holds for a later minor version"
#endif
#if TARVEL_CHECK_VERSION(TARVEL_MAJOR_VERSION + 1, 0, 0)
#error "TARVEL_CHECK_VERSION holds for a later major version"
#endif

static int
take_snapshot (const char *dir)
{
  const char *paths[] = {dir, NULL};
  g_autoptr (TarvelHandle) tarvel = tarvel_new_for_paths (paths);
  GList *list = NULL;
  if (!tarvel_services_list_get (tarvel, &list, NULL) || !list)
    return 1;
  /* One item under an autoptr, the list's own reference moved to it. */
  g_autoptr (TarvelItem) item = list->data;
  g_list_free (list);
  return strcmp (item->name, "autoptr") == 0 ? 0 : 1;
}

int
main (void)
{
  char version[64];
  snprintf (version, sizeof version, "%d.%d.%d", TARVEL_MAJOR_VERSION, TARVEL_MINOR_VERSION,
            TARVEL_MICRO_VERSION);
  if (strcmp (version, TARVEL_VERSION_STRING) != 0 || strcmp (version, PROJECT_VERSION) != 0) {
    fprintf (stderr, "version macros say %s (%s), the build says %s\n", version, TARVEL_VERSION_STRING,
             PROJECT_VERSION);
    return 1;
  }

  g_autoptr (GError) error = NULL;
  g_autofree char *dir = g_dir_make_tmp ("tarvel-autoptr-XXXXXX", &error);
  if (!dir)
    return 1;
  g_autofree char *file = g_build_filename (dir, "a.conf", NULL);
  const char text[] = "<service name=\"autoptr\"><objects/></service>";
  if (!g_file_set_contents (file, text, -1, &error))
    return 1;
  int status = take_snapshot (dir);
  g_unlink (file);
  g_rmdir (dir);
  if (status)
    fprintf (stderr, "the snapshot under g_autoptr did not hold the service\n");
  return status;
}
