// SPDX-License-Identifier: LGPL-2.1-or-later
// libFuzzer entry point: the XML node component's well-formedness
// verdicts against expat's.

#include "targets.h"

extern "C" int LLVMFuzzerInitialize (int *, char ***) {
  fuzz::silence_log ();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t *data, std::size_t size) {
  fuzz::xml_expat_one_input (data, size);
  return 0;
}
