// SPDX-License-Identifier: LGPL-2.1-or-later
// Bursts of change reports in the whole process, and the checks for lost
// reports they call for in every registry.
//
// GLib makes one inotify instance per process, so the kernel keeps one
// queue for every monitor of the process, the client's own included, and
// drops events once it is full without telling any monitor's user. A
// registry whose reports were dropped has then seen nothing at all: what
// counts is a burst anywhere in the process. So every report of every
// GIO file monitor is counted here, through an emission hook on the
// monitors' "changed" signal (installed while a registry watches), and a
// burst near the queue's limit has every watching registry check its
// directories once the process has been quiet for a while.
//
// The hook runs on whichever thread dispatches a monitor's reports, and
// registries may live on several threads: the members and the count are
// guarded by one mutex, and each registry's check is a source attached to
// its own main context.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "registry/bursts.h"

#include "registry/events.h"
#include "registry/registry.h"

namespace {

// Reports are checked for losses once the process has gone this long
// without one.
constexpr std::int64_t quiet_us = 250 * 1000;
constexpr guint check_interval_ms = 250;

struct Member {
  TarvelHandle *tarvel;
  GMainContext *context;
  GSource *check;  // the pending check, or NULL
};

std::mutex mutex;
std::vector<Member> members;  // the watching registries
guint changed_signal = 0;
gulong hook_id = 0;
std::size_t burst = 0;  // reports in the current burst
std::atomic<std::int64_t> last_report_us{0};

gboolean on_check_due (gpointer user_data) noexcept;

// Attaches a check to every member that has none. Called with the mutex
// held; g_source_attach () may be called for another thread's context.
void arm_all () {
  for (Member &m : members) {
    if (m.check)
      continue;
    m.check = g_timeout_source_new (check_interval_ms);
    // Reports already queued in the context go first: they are not lost.
    g_source_set_priority (m.check, G_PRIORITY_LOW);
    g_source_set_callback (m.check, on_check_due, m.tarvel, nullptr);
    g_source_set_static_name (m.check, "tarvel: lost reports check");
    g_source_attach (m.check, m.context);
  }
}

void note_report () {
  const std::int64_t now = g_get_monotonic_time ();
  const std::int64_t last = last_report_us.exchange (now, std::memory_order_relaxed);
  std::lock_guard lock (mutex);
  if (now - last >= quiet_us)
    burst = 0;  // the last burst ended: a new one starts
  if (++burst == registry::burst_threshold ())
    arm_all ();
}

gboolean on_any_report (GSignalInvocationHint *, guint, const GValue *, gpointer) noexcept {
  note_report ();
  return TRUE;  // stay installed
}

gboolean on_check_due (gpointer user_data) noexcept {
  auto *tarvel = static_cast<TarvelHandle *> (user_data);
  if (g_get_monotonic_time () - last_report_us.load (std::memory_order_relaxed) < quiet_us)
    return G_SOURCE_CONTINUE;
  {
    std::lock_guard lock (mutex);
    for (Member &m : members)
      if (m.tarvel == tarvel && m.check)
        g_source_unref (std::exchange (m.check, nullptr));
  }
  registry::submit (tarvel, {registry::Job::check, {}, {}});
  return G_SOURCE_REMOVE;
}

}  // namespace

void registry::join_bursts (TarvelHandle *tarvel) {
  std::lock_guard lock (mutex);
  if (std::any_of (members.begin (), members.end (), [&] (const Member &m) { return m.tarvel == tarvel; }))
    return;
  if (members.empty ()) {
    // The class exists once a monitor does; the reference makes sure.
    gpointer klass = g_type_class_ref (G_TYPE_FILE_MONITOR);
    changed_signal = g_signal_lookup ("changed", G_TYPE_FILE_MONITOR);
    hook_id = g_signal_add_emission_hook (changed_signal, 0, on_any_report, nullptr, nullptr);
    g_type_class_unref (klass);
  }
  members.push_back ({tarvel, tarvel->state->context, nullptr});
}

void registry::leave_bursts (TarvelHandle *tarvel) {
  std::lock_guard lock (mutex);
  auto it = std::find_if (members.begin (), members.end (), [&] (const Member &m) { return m.tarvel == tarvel; });
  if (it == members.end ())
    return;
  // The member's own thread is the one leaving, so its check is not
  // running now.
  if (it->check) {
    g_source_destroy (it->check);
    g_source_unref (it->check);
  }
  members.erase (it);
  if (members.empty () && hook_id) {
    // Hooks are kept while they run: one running elsewhere ends safely.
    g_signal_remove_emission_hook (changed_signal, std::exchange (hook_id, 0));
  }
}

std::size_t registry::process_burst () {
  std::lock_guard lock (mutex);
  return burst;
}
