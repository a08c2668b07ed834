/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Compiles the public headers as strict C11 and makes a few calls. */
#include <tarvel.h>
#include <tarvel-registry.h>

/* The values of the update kinds and flags are part of the interface. */
_Static_assert (TARVEL_UPDATE_ADDED == 0 && TARVEL_UPDATE_REMOVED == 1 && TARVEL_UPDATE_CHANGED == 2,
                "update kinds");
_Static_assert (TARVEL_UPDATE_FLAGS_NONE == 0 && TARVEL_UPDATE_FLAGS_CHANGED == 1 &&
                    TARVEL_UPDATE_FLAGS_FOLLOW_EDITS == 2,
                "update flags");

static void
on_update (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data)
{
  (void) kind;
  (void) user_data;
  tarvel_item_unref (item);
}

int
main (void)
{
  GError *error = NULL;
  /* A NULL handle is refused with an error, through the C prototype. */
  gboolean set = tarvel_update_cb_set_full (NULL, on_update, NULL, g_free,
                                            TARVEL_UPDATE_FLAGS_CHANGED | TARVEL_UPDATE_FLAGS_FOLLOW_EDITS, &error);
  gboolean refused = !set && error != NULL;
  g_clear_error (&error);
  /* The add-on query names the service before the versions; an empty
   * name is refused before any output is written. */
  char *service = NULL;
  gboolean found = tarvel_registry_find_addon_api (NULL, "", &service, NULL, NULL, NULL, &error);
  refused = refused && !found && service == NULL && g_error_matches (error, TARVEL_ERROR, TARVEL_ERROR_ADDON_API);
  g_clear_error (&error);
  gboolean types = G_TYPE_IS_ENUM (TARVEL_TYPE_ERROR) && G_TYPE_IS_FLAGS (TARVEL_TYPE_UPDATE_FLAGS) &&
                   G_TYPE_IS_ENUM (TARVEL_TYPE_UPDATE_KIND);
  return refused && types && tarvel_error_quark () != 0 && tarvel_registry_get_type () != 0 ? 0 : 1;
}
