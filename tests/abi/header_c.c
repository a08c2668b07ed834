/* Compiles the public header as strict C11 and makes one call. */
#include <tarvel.h>

int
main (void)
{
  return tarvel_error_quark () != 0 ? 0 : 1;
}
