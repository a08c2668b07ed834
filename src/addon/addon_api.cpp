// SPDX-License-Identifier: LGPL-2.1-or-later
// Exported function of the add-on query.

#include "addon/addon.h"

namespace {

constexpr char msg_bad_args[] = "inparameters empty or null";
constexpr char msg_no_versions[] = "Failed to get API major and/or minor version(s)";

}  // namespace

extern "C" gboolean tarvel_find_addon_api (const char *interface_name, char **out_major, char **out_minor,
                                           char **out_user, GError **error) noexcept {
  if (!interface_name || !*interface_name || !out_major || !out_minor || !out_user) {
    g_set_error_literal (error, TARVEL_ERROR, TARVEL_ERROR_ADDON_API, msg_bad_args);
    return FALSE;
  }

  // Read afresh: nothing is remembered between calls. Nothing watches the
  // directories, so no report of any thread's main context can change the
  // answer while it is made, and no watch of the client's own registries
  // is touched.
  addon::Answer a = addon::lookup (addon_tarvel_paths, interface_name);
  if (!a.found)
    return FALSE;
  *out_user = a.user ? g_strdup (a.user->c_str ()) : nullptr;
  if (a.major && a.minor) {
    *out_major = g_strdup (a.major->c_str ());
    *out_minor = g_strdup (a.minor->c_str ());
  } else {
    g_set_error_literal (error, TARVEL_ERROR, TARVEL_ERROR_ADDON_API, msg_no_versions);
  }
  return TRUE;
}
