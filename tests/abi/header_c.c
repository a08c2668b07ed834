/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Compiles the public headers as strict C11 and makes one call. */
#include <tarvel.h>
#include <tarvel-registry.h>

int
main (void)
{
  return tarvel_error_quark () != 0 && tarvel_registry_get_type () != 0 ? 0 : 1;
}
