// SPDX-License-Identifier: LGPL-2.1-or-later
// The relay behind test::SmallInotifyQueue (see small-queue.h).
#include "small-queue.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include "registry/events.h"

namespace {

std::atomic<std::size_t> wanted_limit{0};

// The one small instance: the real descriptor the relay reads, and the
// pipe GLib reads instead. It lives as long as the process, as GLib's
// instance does.
struct Relay {
  int real = -1;
  int read_end = -1;
  int write_end = -1;
  std::size_t limit = 0;
  // The sizes of the events written to the pipe that GLib may not have
  // read yet, oldest first, and whether each is the overflow event.
  std::deque<std::pair<std::size_t, bool>> queued;
  std::size_t queued_bytes = 0;
  bool overflow_queued = false;

  // Forgets the events GLib has read: those at the front beyond what the
  // pipe still holds. GLib reads whole events, and the relay writes each
  // in one write, so the pipe holds the last events written.
  void forget_read () {
    int pending = 0;
    if (ioctl (read_end, FIONREAD, &pending) != 0)
      return;
    while (queued_bytes > static_cast<std::size_t> (pending) && !queued.empty ()) {
      queued_bytes -= queued.front ().first;
      if (queued.front ().second)
        overflow_queued = false;
      queued.pop_front ();
    }
  }

  void put (const void *event, std::size_t size, bool overflow) {
    if (write (write_end, event, size) != static_cast<ssize_t> (size))
      return;
    queued.emplace_back (size, overflow);
    queued_bytes += size;
    overflow_queued = overflow_queued || overflow;
  }

  // As the kernel queues an event: beyond the limit, the event is dropped
  // and the overflow event queued once, until it is read.
  void offer (const inotify_event *event, std::size_t size) {
    forget_read ();
    if (queued.size () >= limit) {
      if (!overflow_queued) {
        inotify_event overflow{};
        overflow.wd = -1;
        overflow.mask = IN_Q_OVERFLOW;
        put (&overflow, sizeof overflow, true);
      }
      return;
    }
    put (event, size, false);
  }

  // Takes the kernel's events in batches, a millisecond apart: the events
  // of a burst then reach the pipe together, faster than GLib's reader
  // takes them, as the writer's calls fill a kernel queue (the relay's own
  // wake-ups would otherwise pace the burst for the reader).
  void run () {
    alignas (inotify_event) char buffer[64 * 1024];
    for (;;) {
      std::this_thread::sleep_for (std::chrono::milliseconds (1));
      ssize_t n = read (real, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;
      for (ssize_t at = 0; at < n;) {
        auto *event = reinterpret_cast<const inotify_event *> (buffer + at);
        std::size_t size = sizeof (inotify_event) + event->len;
        offer (event, size);
        at += static_cast<ssize_t> (size);
      }
    }
  }
};

std::atomic<Relay *> relay{nullptr};

int real_fd (int fd) {
  Relay *r = relay.load ();
  return r && fd == r->read_end ? r->real : fd;
}

}  // namespace

namespace test {

SmallInotifyQueue::SmallInotifyQueue (std::size_t limit) {
  wanted_limit = limit;
  registry::assume_queued_events_limit (limit);
}

SmallInotifyQueue::~SmallInotifyQueue () {
  wanted_limit = 0;
}

bool has_small_queue () {
  return relay.load () != nullptr;
}

long small_queue_pending_bytes () {
  Relay *r = relay.load ();
  if (!r)
    return 0;
  int in_pipe = 0, in_kernel = 0;
  ioctl (r->read_end, FIONREAD, &in_pipe);
  ioctl (r->real, FIONREAD, &in_kernel);
  return static_cast<long> (in_pipe) + in_kernel;
}

}  // namespace test

// GLib's calls, which the program's own definitions take over.
extern "C" {

int inotify_init1 (int flags) noexcept {
  std::size_t limit = wanted_limit.exchange (0);
  if (!limit || relay.load ())
    return static_cast<int> (syscall (SYS_inotify_init1, flags));
  int real = static_cast<int> (syscall (SYS_inotify_init1, IN_CLOEXEC));
  int ends[2];
  if (real < 0 || pipe2 (ends, O_CLOEXEC) != 0) {
    int error = errno;
    if (real >= 0)
      close (real);
    errno = error;
    return -1;
  }
  if (flags & IN_NONBLOCK)
    fcntl (ends[0], F_SETFL, fcntl (ends[0], F_GETFL) | O_NONBLOCK);
  auto *r = new Relay;
  r->real = real;
  r->read_end = ends[0];
  r->write_end = ends[1];
  r->limit = limit;
  relay.store (r);
  std::thread ([r] { r->run (); }).detach ();
  return ends[0];
}

int inotify_init (void) noexcept {
  return inotify_init1 (0);
}

int inotify_add_watch (int fd, const char *name, uint32_t mask) noexcept {
  return static_cast<int> (syscall (SYS_inotify_add_watch, real_fd (fd), name, mask));
}

int inotify_rm_watch (int fd, int wd) noexcept {
  return static_cast<int> (syscall (SYS_inotify_rm_watch, real_fd (fd), wd));
}

}  // extern "C"
