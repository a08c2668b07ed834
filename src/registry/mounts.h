// SPDX-License-Identifier: LGPL-2.1-or-later
// Changes of the process's mount table, which no directory monitor
// reports, told to every watching registry.
#pragma once

#include "tarvel.h"

namespace registry {

// A watching registry joins when it is made and leaves when it stops
// watching (leaving twice is fine): whenever a filesystem is mounted or
// unmounted in the process's mount namespace, it gets a mounts job in its
// own main context.
void join_mounts (TarvelHandle *tarvel);
void leave_mounts (TarvelHandle *tarvel);

}  // namespace registry
