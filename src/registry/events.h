// SPDX-License-Identifier: LGPL-2.1-or-later
// The reports of the directory monitors, queued and handled one at a
// time, and the check for reports the kernel lost.
#pragma once

#include <cstddef>

#include "registry/registry.h"

// The "changed" handler of every directory monitor; @user_data is the handle.
void on_services_dir_changed (GFileMonitor *monitor, GFile *file, GFile *other_file,
                              GFileMonitorEvent event_type, gpointer user_data) noexcept;

// The "changed" handler of the monitor of a watched link's parent
// directory; @user_data is the handle.
void on_link_parent_changed (GFileMonitor *monitor, GFile *file, GFile *other_file,
                             GFileMonitorEvent event_type, gpointer user_data) noexcept;

namespace registry {

// Puts @job in the handle's queue and, unless a job is already being
// handled further up the stack, handles the queue.
void submit (TarvelHandle *tarvel, Job job);

// How many reports in one burst call for a check that none were lost.
std::size_t burst_threshold ();

// For tests that give the process's inotify instance a queue of their own
// size without changing the machine's limit: the limit that
// burst_threshold () goes by instead of fs.inotify.max_queued_events, or 0
// for the machine's. Set before the process's first monitor.
void assume_queued_events_limit (std::size_t limit) noexcept;

}  // namespace registry
