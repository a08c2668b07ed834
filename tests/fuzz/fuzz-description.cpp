// SPDX-License-Identifier: LGPL-2.1-or-later
// libFuzzer entry point: the description loader, merge and pruning.

#include "targets.h"

extern "C" int LLVMFuzzerInitialize (int *, char ***) {
  fuzz::silence_log ();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t *data, std::size_t size) {
  fuzz::description_one_input (data, size);
  return 0;
}
