// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of what an item keeps of the files folded into it: a file of
// which a fold keeps a small part holds no more than that part, and the
// copies read exactly as the originals would.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <vector>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "description-helpers.h"
#include "descriptions/copy_out.h"
#include "item-text.h"
#include "test-support.h"
#include "xml/slab.h"

namespace {

// Every slab that a piece of @item lies in: its elements and the records
// of the library's making.
std::unordered_set<const slab::Header *> slabs_of (const TarvelItem *item) {
  std::unordered_set<const slab::Header *> slabs;
  auto walk = [&] (auto &self, const xmlnode *node) -> void {
    slabs.insert (slab::of (node));
    for (GList *c = node->children; c; c = c->next)
      self (self, static_cast<const xmlnode *> (c->data));
  };
  walk (walk, item->xml);
  for (GList *o = item->objects; o; o = o->next) {
    auto *object = static_cast<TarvelObject *> (o->data);
    if (o == object_link (object))
      slabs.insert (slab::of (object));
    for (GList *i = object->interfaces; i; i = i->next)
      if (i == interface_link (static_cast<TarvelInterface *> (i->data)))
        slabs.insert (slab::of (i->data));
  }
  return slabs;
}

// The bytes of every slab that a piece of @item lies in: its elements
// and the records of the library's making.
std::size_t slab_bytes_held (const TarvelItem *item) {
  const std::unordered_set<const slab::Header *> slabs = slabs_of (item);
  std::size_t bytes = 0;
  for (const slab::Header *h : slabs)
    bytes += h->size;
  return bytes;
}

// The bytes of the slabs that a piece of @item lies in which stand in
// pages the process holds (mincore ()): a slab's pages that the library
// gave back do not count.
std::size_t resident_slab_bytes (const TarvelItem *item) {
  const std::unordered_set<const slab::Header *> slabs = slabs_of (item);
  const auto page = static_cast<std::uintptr_t> (sysconf (_SC_PAGESIZE));
  std::size_t bytes = 0;
  for (const slab::Header *h : slabs) {
    auto start = reinterpret_cast<std::uintptr_t> (h), end = start + h->size;
    std::uintptr_t first = start / page * page;
    std::vector<unsigned char> in ((end - first + page - 1) / page);
    EXPECT_EQ (mincore (reinterpret_cast<void *> (first), end - first, in.data ()), 0);
    for (std::size_t p = 0; p < in.size (); p++)
      if (in[p] & 1) {
        std::uintptr_t a = std::max (start, first + p * page), b = std::min (end, first + (p + 1) * page);
        bytes += b - a;
      }
  }
  return bytes;
}

// One service over @n_files files that each declare the same @n_common
// interfaces (ten to an object) and one interface of their own.
std::string repeating_file (int n_common, int own) {
  std::string objects;
  for (int i = 0; i < n_common; i += 10) {
    objects += (objects.empty () ? "" : " ") + std::string ("O") + std::to_string (i / 10) + "{";
    for (int j = i; j < i + 10 && j < n_common; j++)
      objects += (j == i ? "" : ",") + std::string ("I") + std::to_string (j);
    objects += "}";
  }
  objects += " Own{N" + std::to_string (own) + "}";
  return test::conf ("S", objects);
}

class RetentionTest : public ::testing::Test {
 protected:
  void TearDown () override { descriptions::copy_out_percent = 50; }
  test::LogCapture log_;
  test::TempDir dir_;
};

// 200 files of one service, each declaring the first one's 1,000
// interfaces again and one of its own. Catches a fold that keeps every
// file's whole slab for its one interface: that holds about 200 times
// what the item needs, where right-sized copies hold about 1.3 times.
TEST_F (RetentionTest, FilesThatAddLittleHoldLittle) {
  const int n_files = 200, n_common = 1000;
  for (int f = 0; f < n_files; f++) {
    char name[32];
    std::snprintf (name, sizeof name, "f%03d.conf", f);
    dir_.write (name, repeating_file (n_common, f));
  }
  const char *paths[] = {dir_.path ().c_str (), nullptr};
  TarvelHandle *tarvel = tarvel_new_for_paths (paths);
  ASSERT_NE (tarvel, nullptr);
  GList *items = nullptr;
  ASSERT_TRUE (tarvel_services_list_get (tarvel, &items, nullptr));
  ASSERT_EQ (g_list_length (items), 1u);
  auto *item = static_cast<TarvelItem *> (items->data);
  ASSERT_EQ (g_list_length (item->files), static_cast<guint> (n_files));
  TarvelObject *own = dtest::find_object (item, "Own");
  ASSERT_NE (own, nullptr);
  EXPECT_EQ (g_list_length (own->interfaces), static_cast<guint> (n_files));

  // What one file alone holds: the item needs about that much, plus a
  // little for the 199 interfaces of the others.
  TarvelItem *one = service_conf_load (dir_.path ().c_str (), "f000.conf");
  ASSERT_NE (one, nullptr);
  std::size_t one_file = slab_bytes_held (one);
  tarvel_item_unref (one);
  std::size_t held = slab_bytes_held (item);
  EXPECT_LT (held, 2 * one_file) << "the item holds " << held << " bytes of slabs; one file takes " << one_file;
  g_list_free_full (items, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  tarvel_free (tarvel, nullptr);
  EXPECT_TRUE (log_.records ().empty ());
}

// The order in which the files of one service arrive in a watched
// directory.
enum class Arrival { name_order, random, reverse };
struct ArrivalCase {
  const char *name;
  Arrival order;
};

// The one item of @tarvel, borrowed from its table, or NULL.
TarvelItem *registered (TarvelHandle *tarvel) {
  GList *items = nullptr;
  if (!tarvel_services_list_get (tarvel, &items, nullptr) || !items)
    return nullptr;
  auto *item = static_cast<TarvelItem *> (items->data);
  g_list_free_full (items, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  return item;
}

class ArrivalTest : public ::testing::TestWithParam<ArrivalCase> {
 protected:
  test::LogCapture log_;
  test::TempDir staging_, dir_;
};

// 16 files of one service, each declaring the same 5,000 interfaces and
// one of its own, moved into a watched directory one by one. A file that
// arrives later but counts first (an earlier name) takes over the
// declarations of the files after it. Catches an item that keeps the
// blocks of those files whole for the little of them that is still
// visible (in reverse order about 16 times what a fresh registry over
// the same files holds), or keeps the elements of one file beside the
// records of another (twice). What stays of such a file keeps its
// address, so a page or two of its block stays with it: the memory
// measured is that of the pages the process holds.
TEST_P (ArrivalTest, MemoryFollowsTheFilesInAnyOrder) {
  const int n_files = 16, n_common = 5000;
  std::vector<std::string> names;
  for (int f = 0; f < n_files; f++) {
    char name[32];
    std::snprintf (name, sizeof name, "f%03d.conf", f);
    names.push_back (name);
    staging_.write (name, repeating_file (n_common, f));
  }
  switch (GetParam ().order) {
    case Arrival::name_order:
      break;
    case Arrival::random: {
      test::Rng rng (7);
      for (std::size_t i = names.size () - 1; i > 0; i--)
        std::swap (names[i], names[static_cast<std::size_t> (rng.below (static_cast<int> (i) + 1))]);
      break;
    }
    case Arrival::reverse:
      std::reverse (names.begin (), names.end ());
      break;
  }
  const char *paths[] = {dir_.path ().c_str (), nullptr};
  TarvelHandle *tarvel = tarvel_new_for_paths (paths);
  ASSERT_NE (tarvel, nullptr);
  auto item_now = [&] () { return registered (tarvel); };
  for (std::size_t k = 0; k < names.size (); k++) {
    ASSERT_EQ (rename (staging_.file (names[k]).c_str (), dir_.file (names[k]).c_str ()), 0);
    ASSERT_TRUE (test::wait_until (nullptr, [&] {
      TarvelItem *item = item_now ();
      return item && g_list_length (item->files) == k + 1;
    }, std::chrono::seconds (60)));
  }
  TarvelItem *item = item_now ();
  TarvelHandle *fresh = tarvel_new_for_paths (paths);
  TarvelItem *fresh_item = registered (fresh);
  ASSERT_NE (fresh_item, nullptr);
  EXPECT_EQ (test::describe_item (item), test::describe_item (fresh_item));
  std::size_t held = resident_slab_bytes (item), fresh_held = resident_slab_bytes (fresh_item);
  EXPECT_LE (static_cast<double> (held), 1.2 * static_cast<double> (fresh_held))
      << "the item holds " << held << " bytes of slabs; a fresh registry " << fresh_held;
  tarvel_free (fresh, nullptr);
  tarvel_free (tarvel, nullptr);
  EXPECT_TRUE (log_.records ().empty ());
}

INSTANTIATE_TEST_SUITE_P (Arrivals, ArrivalTest,
                          ::testing::Values (ArrivalCase{"NameOrder", Arrival::name_order},
                                             ArrivalCase{"Random", Arrival::random},
                                             ArrivalCase{"Reverse", Arrival::reverse}),
                          [] (const auto &info) { return std::string (info.param.name); });

struct CopyCase {
  const char *name;
  unsigned percent;
};

class CopyOutTest : public ::testing::TestWithParam<CopyCase> {
 protected:
  void TearDown () override { descriptions::copy_out_percent = 50; }
  test::LogCapture log_;
  test::TempDir dir_;
};

GHashTable *new_table () {
  return g_hash_table_new_full (g_str_hash, g_str_equal, nullptr,
                                [] (gpointer item) { tarvel_item_unref (static_cast<TarvelItem *> (item)); });
}

// Random services of several files folded with every piece copied out
// against the same folded with none. Catches a copy that reads otherwise
// (a string, a flag, a file, the order of a list or of the tree), that
// leaves a link or a parent of the original behind, or that loses the
// fold's tables (a later file then adds a name twice or misses one).
TEST_P (CopyOutTest, ReadsAsTheFoldWithoutCopies) {
  static const char *const objects[] = {"A", "B", "C", "~"};
  static const char *const interfaces[] = {"I1", "I2", "I3", "I4", "~", "I1@2", "I6@3", "I2@5"};
  for (std::uint64_t seed = 1; seed <= 200; seed++) {
    SCOPED_TRACE ("seed " + std::to_string (seed));
    test::Rng rng (seed);
    int n = 2 + rng.below (5);
    std::vector<std::string> names;
    for (int f = 0; f < n; f++) {
      std::string text;
      for (int o = rng.below (5); o >= 0; o--) {
        text += std::string (text.empty () ? "" : rng.below (8) == 0 ? " | " : " ") + objects[rng.below (4)] + "{";
        for (int i = rng.below (5); i > 0; i--)
          text += std::string (text.back () == '{' ? "" : ",") + interfaces[rng.below (8)];
        text += "}";
      }
      names.push_back ("f" + std::to_string (f) + ".conf");
      dir_.write (names.back (), test::conf ("S", text, rng.below (2) ? "u" + std::to_string (f) : ""));
    }
    auto fold = [&] (unsigned percent, unsigned walk_limit) {
      descriptions::copy_out_percent = percent;
      descriptions::merge_walk_limit = walk_limit;
      GHashTable *services = new_table ();
      for (const std::string &name : names)
        tarvel_item_add (services, "S", service_conf_load (dir_.path ().c_str (), name.c_str ()));
      auto *item = static_cast<TarvelItem *> (g_hash_table_lookup (services, "S"));
      std::string text = test::describe_item (item);
      dtest::expect_parents_consistent (item->xml);
      dtest::expect_files_borrowed (item);
      g_hash_table_destroy (services);
      return text;
    };
    // Both with lists walked and with lists indexed, whose tables the
    // copies must keep right from one file to the next.
    for (unsigned limit : {12u, 0u})
      EXPECT_EQ (fold (GetParam ().percent, limit), fold (0, limit)) << "walk limit " << limit;
    descriptions::merge_walk_limit = 12;
    for (const std::string &name : names)
      unlink (dir_.file (name).c_str ());
  }
  EXPECT_TRUE (log_.records ().empty ());
}

INSTANTIATE_TEST_SUITE_P (Copies, CopyOutTest,
                          ::testing::Values (CopyCase{"Always", 1000}, CopyCase{"AtTheThreshold", 50}),
                          [] (const auto &info) { return std::string (info.param.name); });

}  // namespace
