// SPDX-License-Identifier: LGPL-2.1-or-later
// A small inotify queue for this process alone, for tests of what happens
// when the kernel drops change reports, without lowering the machine's
// fs.inotify.max_queued_events for every process.
//
// The kernel fixes an instance's queue limit from that setting when the
// instance is made, and GLib makes one instance per process, at its first
// monitor. Linking small-queue.cpp into a test program replaces the
// inotify_init1 () (and inotify_add_watch (), inotify_rm_watch ()) that
// GLib calls: while a SmallInotifyQueue lives, the next instance made is a
// real one read at once by a relay thread, which hands its events to GLib
// through a pipe that holds at most the limit's number of events unread,
// as the kernel's queue would, and beyond it drops them and queues one
// IN_Q_OVERFLOW, as the kernel does. The registry is told the limit too
// (registry::assume_queued_events_limit ()).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "inotify-support.h"

namespace test {

class SmallInotifyQueue {
 public:
  explicit SmallInotifyQueue (std::size_t limit);
  ~SmallInotifyQueue ();
  SmallInotifyQueue (const SmallInotifyQueue &) = delete;
  SmallInotifyQueue &operator= (const SmallInotifyQueue &) = delete;
};

// Whether this process's inotify instance is the small one.
bool has_small_queue ();

// How many bytes of events the small queue holds that GLib has not read
// yet, those the relay has still to take from the kernel included; 0
// without a small queue.
long small_queue_pending_bytes ();

// The queue limit of this process's first inotify instance, for as long
// as it lives: a small queue of the process's own (SmallInotifyQueue), or,
// with TARVEL_TEST_MACHINE_QUEUE=1 in the environment (the machine suite,
// as root), the kernel's own queue with the machine's limit lowered around
// the instance's creation (QueuedEventsLimit).
class ProcessQueueLimit {
 public:
  explicit ProcessQueueLimit (long limit) {
    const char *machine = std::getenv ("TARVEL_TEST_MACHINE_QUEUE");
    if (machine && std::string (machine) == "1")
      machine_ = std::make_unique<QueuedEventsLimit> (limit);
    else
      small_ = std::make_unique<SmallInotifyQueue> (static_cast<std::size_t> (limit));
  }

  bool lowered () const { return small_ || machine_->lowered (); }
  const std::string &reason () const {
    static const std::string none;
    return machine_ ? machine_->reason () : none;
  }

 private:
  std::unique_ptr<SmallInotifyQueue> small_;
  std::unique_ptr<QueuedEventsLimit> machine_;
};

}  // namespace test
