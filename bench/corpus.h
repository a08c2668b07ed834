// SPDX-License-Identifier: LGPL-2.1-or-later
// Deterministic corpus of service descriptions for the benchmarks.
//
// A corpus lives in a fresh temporary directory laid out like a real
// system: a package directory, an override directory and an add-on
// directory below the package directory. The same seed always gives the
// same files, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A small, fast, portable generator (splitmix64): the corpus must not
// depend on the standard library's distributions.
class Rng {
 public:
  explicit Rng (std::uint64_t seed) : state_ (seed) {}
  std::uint64_t next ();
  // Uniform in [lo, hi].
  int range (int lo, int hi) { return lo + static_cast<int> (next () % static_cast<std::uint64_t> (hi - lo + 1)); }
  bool chance (int percent) { return range (0, 99) < percent; }
  template <typename T> const T &pick (const std::vector<T> &v) { return v[next () % v.size ()]; }

 private:
  std::uint64_t state_;
};

struct CorpusFile {
  std::string path;     // full path
  std::string service;  // the service it describes
  std::size_t size = 0;
  bool primary = true;  // first (or only) file of its service
};

struct Corpus {
  std::string root;        // the temporary directory, removed by remove ()
  std::string lib_dir;     // package descriptions
  std::string etc_dir;     // second and third parts of split services
  std::string addon_dir;   // add-on services, below lib_dir
  std::string empty_dir;   // an empty directory, for warming up
  std::vector<CorpusFile> files;        // lib_dir and etc_dir
  std::vector<CorpusFile> addon_files;  // addon_dir
  std::size_t total_bytes = 0;          // of files (not the add-on ones)
  std::string addon_interface;          // an interface the add-on directory provides
  std::size_t split_services = 0;

  // Removes the whole temporary directory.
  void remove () const;
};

// Writes @n_files descriptions (about 10% of the services split over two
// or three files across lib_dir and etc_dir) and @n_addon add-on files.
Corpus make_corpus (std::size_t n_files, std::size_t n_addon, std::uint64_t seed);

// The text of one more description, of a service of its own, for the
// change benchmarks.
std::string make_description (Rng &rng, const std::string &service);

// The text of file @part of @service split over many files, shaped like
// the split services of a corpus: part 0 is the first file; every further
// part repeats the first file's first object (with some of its interfaces
// and some new ones) and brings objects of its own.
std::string make_part_description (Rng &rng, const std::string &service, const std::string &user, int part);

// Writes @text to @path with open, write and close (no rename).
void write_file (const std::string &path, const std::string &text);

}  // namespace bench
