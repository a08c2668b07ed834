// SPDX-License-Identifier: LGPL-2.1-or-later
// Criticals name the C function. GLib's G_STRFUNC, which g_return_if_fail
// () and its kin print, is __PRETTY_FUNCTION__ in C++: the whole signature
// with its argument types ("gboolean tarvel_rescan(TarvelHandle*,
// GError**)"), where a C client expects the name it called. The build
// includes this header before every C++ source of the project, so that
// every later use of the macro gives __func__, as in C.
#pragma once

#include <glib.h>

#undef G_STRFUNC
#define G_STRFUNC (static_cast<const char *> (__func__))
