// SPDX-License-Identifier: LGPL-2.1-or-later
#include "registry-support.h"

#include <algorithm>
#include <utility>

#include "common/update_kinds.h"
#include "test-support.h"

namespace test {

const char *kind_name (TarvelUpdateKind kind) {
  // The lookup gives NULL for a kind outside its table; the fallback text lets a failure message
  // still be printed for such a value.
  const common::UpdateKindName *row = common::update_kind_name (kind);
  return row ? row->short_name () : "unknown kind";
}

std::string event_text (const Event &event) {
  std::string files;
  for (const auto &f : event.files)
    files += (files.empty () ? "" : ", ") + f;
  return std::string (kind_name (event.kind)) + " " + event.service + " [" + files + "]";
}

namespace {

// Both sequences, one event a line, "!" before each line where they
// differ (a missing event shows as "-").
template <typename T, typename Text>
::testing::AssertionResult sequences_are (const std::vector<T> &actual, const std::vector<T> &expected, Text text) {
  // For events this is Event's own ==, so notes such as decls or after_free never make two
  // sequences differ.
  if (actual == expected)
    return ::testing::AssertionSuccess ();
  ::testing::AssertionResult failure = ::testing::AssertionFailure ();
  failure << actual.size () << " notification(s), " << expected.size () << " expected:";
  for (std::size_t i = 0; i < std::max (actual.size (), expected.size ()); i++) {
    // The bounds tests come first, so neither vector is read past its end. With 2 events got and 3
    // expected, i = 2 gives false, and the line shows "-" as got and the third expected event as
    // wanted.
    const bool same = i < actual.size () && i < expected.size () && actual[i] == expected[i];
    failure << "\n" << (same ? "  " : "! ") << "#" << i << " got:  " << (i < actual.size () ? text (actual[i]) : "-");
    if (!same)
      failure << "\n    want: " << (i < expected.size () ? text (expected[i]) : "-");
  }
  return failure;
}

}  // namespace

::testing::AssertionResult events_are (const std::vector<Event> &actual, const std::vector<Event> &expected) {
  return sequences_are (actual, expected, event_text);
}

::testing::AssertionResult kinds_are (const std::vector<Event> &actual, const std::vector<TarvelUpdateKind> &expected) {
  std::vector<TarvelUpdateKind> kinds;
  for (const auto &e : actual)
    kinds.push_back (e.kind);
  return sequences_are (kinds, expected, [] (TarvelUpdateKind k) { return std::string (kind_name (k)); });
}

DirMonitor::DirMonitor (GMainContext *context, const std::string &dir, Changed changed)
    : changed_ (std::move (changed)) {
  // GIO delivers a monitor's signals on the context that is the thread default when the monitor is
  // made, so the creation must stay between push and pop.
  g_main_context_push_thread_default (context);
  g_autoptr (GFile) file = g_file_new_for_path (dir.c_str ());
  monitor_ = g_file_monitor_directory (file, G_FILE_MONITOR_SEND_MOVED, nullptr, nullptr);
  g_main_context_pop_thread_default (context);
  g_signal_connect (monitor_, "changed", G_CALLBACK (on_changed), this);
}

DirMonitor::~DirMonitor () {
  // The handler holds a bare pointer to this object, so it is disconnected before the monitor is
  // cancelled and released.
  g_signal_handlers_disconnect_by_data (monitor_, this);
  g_file_monitor_cancel (monitor_);
  g_object_unref (monitor_);
}

void DirMonitor::on_changed (GFileMonitor *, GFile *file, GFile *other, GFileMonitorEvent event,
                             gpointer self) noexcept {
  // Either path can be NULL, as @other is for events that concern one file; a std::string cannot
  // be built from NULL, hence the "" below.
  g_autofree char *path = file ? g_file_get_path (file) : nullptr;
  g_autofree char *other_path = other ? g_file_get_path (other) : nullptr;
  static_cast<DirMonitor *> (self)->changed_ (event, path ? path : "", other_path ? other_path : "");
}

RegistryContext::RegistryContext () : context_ (g_main_context_new ()) {}

RegistryContext::~RegistryContext () {
  // Only registries neither closed nor forgotten are still listed, so none is freed twice. The
  // context outlives them, and the loop below dispatches what is ready without blocking.
  for (TarvelHandle *h : handles_)
    tarvel_free (h, nullptr);
  while (g_main_context_iteration (context_, FALSE)) {
  }
  g_main_context_unref (context_);
}

TarvelHandle *RegistryContext::open (const std::vector<std::string> &dirs) {
  // These pointers borrow the strings of @dirs, and the array must end with NULL.
  std::vector<const char *> paths;
  for (const auto &d : dirs)
    paths.push_back (d.c_str ());
  paths.push_back (nullptr);
  g_main_context_push_thread_default (context_);
  TarvelHandle *h = tarvel_new_for_paths (paths.data ());
  g_main_context_pop_thread_default (context_);
  // A failed open is not recorded, which keeps NULL away from the destructor's tarvel_free ().
  if (h)
    handles_.push_back (h);
  return h;
}

bool RegistryContext::close (TarvelHandle *tarvel) {
  // Taken off the list first, so the destructor leaves it alone whatever tarvel_free () returns.
  forget (tarvel);
  return tarvel_free (tarvel, nullptr);
}

void RegistryContext::forget (TarvelHandle *tarvel) {
  // A handle that is not listed is no error; nothing is erased.
  std::erase (handles_, tarvel);
}

bool RegistryContext::wait_for (const std::function<bool ()> &done, std::chrono::milliseconds timeout) {
  return test::wait_until (context_, done, timeout);
}

void RegistryContext::settle (std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  // Reaching @timeout on a context that stays busy is not reported to the caller.
  test::drain (context_, quiet, timeout);
}

}  // namespace test
