// SPDX-License-Identifier: LGPL-2.1-or-later
// libFuzzer entry point: the XML node component's reading of documents
// against expat's. At exit it prints how many inputs each verdict had, so
// that a run's log tells how much was compared and how much left aside.

#include <cstdio>
#include <cstdlib>

#include "targets.h"

namespace {

unsigned long counts[3];

void print_counts () {
  std::fprintf (stderr, "xml-expat verdicts: %lu well-formed, %lu not well-formed, %lu left aside\n",
                counts[static_cast<int> (fuzz::Judgement::well_formed)],
                counts[static_cast<int> (fuzz::Judgement::not_well_formed)],
                counts[static_cast<int> (fuzz::Judgement::left_aside)]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize (int *, char ***) {
  fuzz::silence_log ();
  std::atexit (print_counts);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t *data, std::size_t size) {
  counts[static_cast<int> (fuzz::xml_expat_one_input (data, size))]++;
  return 0;
}
