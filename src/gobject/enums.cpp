// SPDX-License-Identifier: LGPL-2.1-or-later
// The GTypes of the error codes and of the update flags, so that bindings
// and GValues know their values by name. The kinds of update have theirs
// beside TarvelService (service.cpp).

#include "tarvel-registry.h"

namespace {

// Every code of TarvelError, then the end row.
constexpr GEnumValue error_values[] = {
    {TARVEL_ERROR_INVALID_PARAMETERS, "TARVEL_ERROR_INVALID_PARAMETERS", "invalid-parameters"},
    {TARVEL_ERROR_ADDON_API, "TARVEL_ERROR_ADDON_API", "addon-api"},
    {0, nullptr, nullptr},
};

// Every flag of TarvelUpdateFlags, then the end row.
constexpr GFlagsValue update_flags_values[] = {
    {TARVEL_UPDATE_FLAGS_NONE, "TARVEL_UPDATE_FLAGS_NONE", "none"},
    {TARVEL_UPDATE_FLAGS_CHANGED, "TARVEL_UPDATE_FLAGS_CHANGED", "changed"},
    {TARVEL_UPDATE_FLAGS_FOLLOW_EDITS, "TARVEL_UPDATE_FLAGS_FOLLOW_EDITS", "follow-edits"},
    {0, nullptr, nullptr},
};

}  // namespace

extern "C" {

GType tarvel_error_get_type (void) noexcept {
  static gsize type = 0;
  if (g_once_init_enter (&type))
    g_once_init_leave (&type, g_enum_register_static (g_intern_static_string ("TarvelError"), error_values));
  return type;
}

GType tarvel_update_flags_get_type (void) noexcept {
  static gsize type = 0;
  if (g_once_init_enter (&type))
    g_once_init_leave (&type,
                       g_flags_register_static (g_intern_static_string ("TarvelUpdateFlags"), update_flags_values));
  return type;
}

}  // extern "C"
