// SPDX-License-Identifier: LGPL-2.1-or-later
// What the change-tracking tests share, over the public interface alone:
// a private main context on which registries are opened and waited on,
// and notifications written as data, {kind, service, files}, checked
// against what a test recorded by one function that prints both
// sequences side by side when they differ.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gio/gio.h>

#include "tarvel.h"

namespace test {

// One notification: its kind, the service, and the item's files during
// the call; a recorder also notes what the rest of the item and the
// registry read then. Expected events leave those out: == compares the
// kind, the service and the files alone.
struct Event {
  TarvelUpdateKind kind;
  std::string service;
  std::vector<std::string> files;
  std::vector<std::string> decls = {};  // the item's declarations, as the recorder writes them
  bool registered = false;           // the item was in the registry's table
  bool after_free = false;           // the client had freed the registry
  const TarvelItem *item = nullptr;  // the item's address, only compared

  bool operator== (const Event &o) const { return kind == o.kind && service == o.service && files == o.files; }
};

// "ADDED", "REMOVED" or "CHANGED".
const char *kind_name (TarvelUpdateKind kind);
// "ADDED s [/d/a.conf, /d/b.conf]".
std::string event_text (const Event &event);

// Success when @actual is @expected, element by element; otherwise a
// message that lists both sequences, marking each line that differs.
::testing::AssertionResult events_are (const std::vector<Event> &actual, const std::vector<Event> &expected);
// The same for the kinds alone, where the services and files of the
// events are checked apart or not known in advance.
::testing::AssertionResult kinds_are (const std::vector<Event> &actual, const std::vector<TarvelUpdateKind> &expected);

// A monitor of the test's own on the directory @dir, made on @context
// (the registry's) so that it is handed its reports where the registry's
// monitors are: @changed (event, path, other path) gets each, the paths
// empty where GIO gives none. Its kernel watch is the registry's, so a
// report the kernel dropped is missing here too.
class DirMonitor {
 public:
  using Changed = std::function<void (GFileMonitorEvent, const std::string &, const std::string &)>;
  DirMonitor (GMainContext *context, const std::string &dir, Changed changed);
  ~DirMonitor ();
  DirMonitor (const DirMonitor &) = delete;
  DirMonitor &operator= (const DirMonitor &) = delete;

 private:
  static void on_changed (GFileMonitor *, GFile *file, GFile *other, GFileMonitorEvent event,
                          gpointer self) noexcept;
  Changed changed_;
  GFileMonitor *monitor_;
};

// A main context of the test's own, on which registries deliver their
// monitors' events. Registries opened here and not closed by the test are
// freed with it, and the sources pending then are dispatched. Declared
// after whatever its registries' callbacks write to, so that it goes
// first.
class RegistryContext {
 public:
  RegistryContext ();
  ~RegistryContext ();
  RegistryContext (const RegistryContext &) = delete;
  RegistryContext &operator= (const RegistryContext &) = delete;

  GMainContext *context () const { return context_; }

  // tarvel_new_for_paths () over @dirs with this context as the thread
  // default, so that the registry's monitors report here; NULL as the
  // library gives it.
  TarvelHandle *open (const std::vector<std::string> &dirs);
  // tarvel_free () of a registry opened here; its result.
  bool close (TarvelHandle *tarvel);
  // Forgets a registry opened here that the test frees itself (from a
  // callback, in a child).
  void forget (TarvelHandle *tarvel);

  // Iterates the context until @done holds or @timeout passes.
  bool wait_for (const std::function<bool ()> &done, std::chrono::milliseconds timeout = std::chrono::seconds (10));
  // Lets pending events arrive: iterates until the context has been quiet
  // for @quiet, for @timeout at most.
  void settle (std::chrono::milliseconds quiet = std::chrono::milliseconds (300),
               std::chrono::milliseconds timeout = std::chrono::seconds (5));

 private:
  GMainContext *context_;
  std::vector<TarvelHandle *> handles_;
};

}  // namespace test
