// SPDX-License-Identifier: LGPL-2.1-or-later
// Bursts of change reports in the whole process: the one kernel queue that
// every GIO monitor of the process shares, and the checks for lost
// reports that a burst calls for in every registry.
#pragma once

#include <cstddef>

#include "tarvel.h"

namespace registry {

// A watching registry joins the process's bursts when it is made and
// leaves them when it stops watching (leaving twice is fine): after a
// burst of reports of any monitor of the process, it gets a check job
// once the process is quiet.
void join_bursts (TarvelHandle *tarvel);
void leave_bursts (TarvelHandle *tarvel);

// How many reports the current (or last) burst of the process holds.
std::size_t process_burst ();

}  // namespace registry
