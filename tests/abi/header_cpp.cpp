// Compiles the public header as C++ and makes one call.
#include <tarvel.h>

int main () {
  return tarvel_error_quark () != 0 ? 0 : 1;
}
