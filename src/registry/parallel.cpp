// SPDX-License-Identifier: LGPL-2.1-or-later
// The threads of a parallel reading (parallel.h).

#include "registry/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

constexpr unsigned max_threads = 8;
constexpr std::size_t nobody = static_cast<std::size_t> (-1);

// Each thread should have a good share of the files: starting one costs
// about as much as reading a few.
constexpr std::size_t files_per_thread = 16;

// The processors the process may run on, read once.
unsigned processors () {
  static const unsigned count = [] {
    cpu_set_t set;
    CPU_ZERO (&set);
    if (sched_getaffinity (0, sizeof set, &set) != 0)
      return 1u;
    return static_cast<unsigned> (std::max (CPU_COUNT (&set), 1));
  }();
  return count;
}

// What TARVEL_THREADS asks for, read once: 0 for nothing (unset, empty or
// not a positive number).
unsigned from_environment () {
  static const unsigned asked = [] {
    const char *value = std::getenv ("TARVEL_THREADS");
    if (!value || !*value)
      return 0u;
    char *end = nullptr;
    unsigned long n = std::strtoul (value, &end, 10);
    if (*end != '\0' || n == 0)
      return 0u;
    return static_cast<unsigned> (std::min<unsigned long> (n, max_threads));
  }();
  return asked;
}

}  // namespace

std::size_t registry::parallel_threshold = 32;
unsigned registry::forced_threads = 0;

unsigned registry::reader_threads (std::size_t n) {
  if (n < std::max<std::size_t> (parallel_threshold, 2))
    return 1;
  unsigned threads = forced_threads;
  if (threads == 0) {
    threads = std::min (processors (), max_threads);
    if (unsigned asked = from_environment ())
      threads = std::min (threads, asked);
  }
  if (forced_threads == 0)
    threads = static_cast<unsigned> (std::min<std::size_t> (threads, std::max<std::size_t> (n / files_per_thread, 1)));
  return std::max (threads, 1u);
}

struct registry::ParallelReading::Shared {
  std::size_t n;
  ReadFunc read;
  void *context;
  std::atomic<std::size_t> next{0};             // the first item no thread has taken
  std::unique_ptr<std::atomic<bool>[]> done;    // item i is read
  std::atomic<std::size_t> waiting_for{nobody};  // the item the calling thread sleeps for
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<pthread_t> threads;

  // Reads the next item not taken yet; false when none is left.
  bool read_one () {
    std::size_t i = next.fetch_add (1);
    if (i >= n)
      return false;
    read (context, i);
    done[i].store (true);
    // Both sides use sequentially consistent operations: either the
    // calling thread sees the item done before it sleeps, or this thread
    // sees it waiting and wakes it.
    if (waiting_for.load () == i) {
      std::lock_guard lock (mutex);
      ready.notify_one ();
    }
    return true;
  }

  static void *run (void *self) noexcept {
    auto *shared = static_cast<Shared *> (self);
    while (shared->read_one ()) {
    }
    return nullptr;
  }
};

registry::ParallelReading::ParallelReading (std::size_t n, unsigned threads, ReadFunc read, void *context)
    : shared_ (new Shared) {
  Shared &s = *shared_;
  s.n = n;
  s.read = read;
  s.context = context;
  s.done.reset (new std::atomic<bool>[n]);
  for (std::size_t i = 0; i < n; i++)
    s.done[i].store (false, std::memory_order_relaxed);
  // The threads inherit a mask that blocks every signal: a signal meant
  // for the client's own threads never lands on one of these.
  sigset_t all, old;
  sigfillset (&all);
  pthread_sigmask (SIG_SETMASK, &all, &old);
  for (unsigned t = 1; t < threads; t++) {
    pthread_t thread;
    if (pthread_create (&thread, nullptr, Shared::run, &s) != 0)
      break;  // the threads there are, or the calling one alone, read the rest
    s.threads.push_back (thread);
  }
  pthread_sigmask (SIG_SETMASK, &old, nullptr);
}

registry::ParallelReading::~ParallelReading () {
  stop ();
}

void registry::ParallelReading::wait (std::size_t index) {
  Shared &s = *shared_;
  while (!s.done[index].load ()) {
    if (s.read_one ())
      continue;
    // Every item is taken: the one wanted is being read on another thread.
    s.waiting_for.store (index);
    if (!s.done[index].load ()) {
      std::unique_lock lock (s.mutex);
      s.ready.wait (lock, [&] { return s.done[index].load (); });
    }
    s.waiting_for.store (nobody);
  }
}

void registry::ParallelReading::stop () {
  Shared &s = *shared_;
  s.next.store (s.n);
  for (pthread_t thread : s.threads)
    pthread_join (thread, nullptr);
  s.threads.clear ();
}
