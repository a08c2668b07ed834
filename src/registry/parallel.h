// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading many files at once: a scan, a rescan, or a directory that
// appears with many files in it reads and parses them on a few threads of
// its own, while the calling thread takes each result in the very order
// the serial road reads them. Whatever the registry holds, says or tells
// is done on the calling thread in that order, so the two roads give the
// same items, records, warnings and notifications.
//
// The threads belong to the one call that starts them: they block every
// signal, read files and build the items of those files (which nothing
// else sees yet) and nothing more, and are joined before the call
// returns. Outside such a call the library runs no thread.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace registry {

// How many threads (the calling one among them) a reading of @n files
// uses: 1, the serial road, below parallel_threshold files, when the
// process runs on one processor, or when the environment variable
// TARVEL_THREADS, read once, says 1; otherwise as many as the processors
// the process may run on, at most TARVEL_THREADS and at most 8.
unsigned reader_threads (std::size_t n);

// For tests: the least number of files read on several threads (32 unless
// changed), and, when not 0, the number of threads a parallel reading
// uses whatever the machine and the environment say.
extern std::size_t parallel_threshold;
extern unsigned forced_threads;

// Reads items [0, n) with one callback each, on @threads threads, while
// the calling thread waits for them in order. The calling thread reads
// too whenever the item it waits for is not ready, so no thread is idle
// while work is left.
class ParallelReading {
 public:
  using ReadFunc = void (*) (void *context, std::size_t index);

  // Starts up to @threads - 1 threads calling @read (@context, i) for
  // each i not yet taken; fewer when the system gives fewer.
  ParallelReading (std::size_t n, unsigned threads, ReadFunc read, void *context);
  ParallelReading (const ParallelReading &) = delete;
  ParallelReading &operator= (const ParallelReading &) = delete;
  // Joins the threads; an item not read by then is never read.
  ~ParallelReading ();

  // Returns once item @index is read, reading others meanwhile.
  void wait (std::size_t index);
  // No item is read from now on that is not being read already; the
  // threads are joined.
  void stop ();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// Reads @n items with @read (i) and hands each to @fold (i) on the
// calling thread in order 0, 1, ..., n - 1; @fold returns false to stop
// (the items after it are read no more, or left unread). With @threads 1
// each item is read just before its fold, on the calling thread alone.
template <typename Read, typename Fold>
void read_in_order (std::size_t n, unsigned threads, Read &&read, Fold &&fold) {
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; i++) {
      read (i);
      if (!fold (i))
        return;
    }
    return;
  }
  using R = std::remove_reference_t<Read>;
  ParallelReading reading (
      n, threads, [] (void *context, std::size_t i) { (*static_cast<R *> (context)) (i); }, &read);
  for (std::size_t i = 0; i < n; i++) {
    reading.wait (i);
    if (!fold (i))
      break;
  }
  reading.stop ();
}

}  // namespace registry
