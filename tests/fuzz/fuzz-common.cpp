// SPDX-License-Identifier: LGPL-2.1-or-later
// Log handling shared by the fuzz targets and their replay test.

#include <glib.h>

#include <cstdlib>

#include "targets.h"

namespace {

GLogWriterOutput drop_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer) {
  // A critical is a broken assertion inside the library: report it and
  // die, so that the fuzzer keeps the input. Warnings about bad input are
  // the expected result and are dropped unformatted.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    g_log_writer_standard_streams (level, fields, n_fields, nullptr);
    std::abort ();
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void fuzz::silence_log () {
  g_log_set_writer_func (drop_writer, nullptr, nullptr);
}
