// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of reading an item again after one of its files left: the result
// is a fresh fold of the files that stay, and every record that a file
// that stays still contributes keeps its address.

#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "description-helpers.h"
#include "descriptions/copy_out.h"
#include "item-text.h"
#include "test-support.h"

namespace {

using test::Rng;

// A description in the notation of description-helpers.h, with few names
// so that they repeat within and across files.
std::string random_objects (Rng &rng) {
  static const char *const objects[] = {"A", "B", "C", "~"};
  static const char *const interfaces[] = {"I1", "I2", "I3", "I4", "~", "I1@2"};
  std::string out;
  for (int o = rng.below (4); o >= 0; o--) {
    out += std::string (out.empty () ? "" : rng.below (8) == 0 ? " | " : " ") + objects[rng.below (4)] + "{";
    for (int i = rng.below (4); i > 0; i--)
      out += std::string (out.back () == '{' ? "" : ",") + interfaces[rng.below (6)];
    out += "}";
  }
  return out;
}

GHashTable *new_table () {
  return g_hash_table_new_full (g_str_hash, g_str_equal, nullptr,
                                [] (gpointer item) { tarvel_item_unref (static_cast<TarvelItem *> (item)); });
}

// What a client reads of a record, and where the record stood.
using RecordKey = std::tuple<std::string, std::string, std::string, std::string, std::string, bool>;
std::multimap<RecordKey, const TarvelInterface *> records_of (const TarvelItem *item) {
  std::multimap<RecordKey, const TarvelInterface *> out;
  auto s = [] (const char *p) { return p ? std::string ("=") + p : std::string ("~"); };
  for (GList *o = item->objects; o; o = o->next) {
    auto *object = static_cast<const TarvelObject *> (o->data);
    for (GList *i = object->interfaces; i; i = i->next) {
      auto *r = static_cast<const TarvelInterface *> (i->data);
      out.emplace (RecordKey{s (object->name), s (r->name), s (r->major), s (r->minor), s (r->file),
                             r->emits_properties_changed != 0},
                   r);
    }
  }
  return out;
}

class RefoldTest : public ::testing::Test {
 protected:
  test::LogCapture log_;
  test::TempDir dir_;
};

// The folds copy out what they keep of each file at the usual threshold,
// or always.
struct CopyOut {
  const char *name;
  unsigned percent;
};
class RefoldCopyTest : public RefoldTest, public ::testing::WithParamInterface<CopyOut> {
 protected:
  void SetUp () override { descriptions::copy_out_percent = GetParam ().percent; }
  void TearDown () override { descriptions::copy_out_percent = 50; }
};

// Catches a reading again that differs from a fresh fold of the files
// that stay (records, their order, tree, user), that frees a record a
// file that stays still contributes, or that keeps one of the file that
// left; with every kept part copied out, also a copy that the reading
// again takes for a piece of another file, or one that it frees early.
TEST_P (RefoldCopyTest, SameAsAFreshFoldAndKeepsWhatStays) {
  for (std::uint64_t seed = 1; seed <= 300; seed++) {
    SCOPED_TRACE ("seed " + std::to_string (seed));
    Rng rng (seed);
    int n = 2 + rng.below (4);
    std::vector<std::string> names;
    GHashTable *services = new_table ();
    TarvelItem *item = nullptr;
    for (int f = 0; f < n; f++) {
      names.push_back ("f" + std::to_string (f) + ".conf");
      dir_.write (names.back (), test::conf ("S", random_objects (rng), rng.below (2) ? "u" + std::to_string (f) : ""));
      item = tarvel_item_add (services, "S", service_conf_load (dir_.path ().c_str (), names.back ().c_str ()));
    }
    ASSERT_NE (item, nullptr);
    std::size_t gone = static_cast<std::size_t> (rng.below (n));
    if (rng.below (4) == 0) {
      // A file that stays was edited in place: it is read as it is now.
      std::size_t edited = (gone + 1) % names.size ();
      dir_.write (names[edited], test::conf ("S", random_objects (rng)));
    }
    std::string gone_path = dir_.file (names[gone]);
    auto before = records_of (item);
    ASSERT_EQ (unlink (gone_path.c_str ()), 0);

    // As the registry takes a file out: the entry leaves the list, the
    // item is read again, and only then is the string freed.
    GList *entry = g_list_nth (item->files, static_cast<guint> (gone));
    item->files = g_list_remove_link (item->files, entry);
    ASSERT_TRUE (descriptions::rebuild (item));
    g_list_free_full (entry, g_free);

    GHashTable *fresh_services = new_table ();
    for (std::size_t f = 0; f < names.size (); f++)
      if (f != gone)
        tarvel_item_add (fresh_services, "S", service_conf_load (dir_.path ().c_str (), names[f].c_str ()));
    auto *fresh = static_cast<TarvelItem *> (g_hash_table_lookup (fresh_services, "S"));
    ASSERT_NE (fresh, nullptr);
    EXPECT_EQ (test::describe_item (item), test::describe_item (fresh));
    dtest::expect_parents_consistent (item->xml);
    dtest::expect_files_borrowed (item);

    // Of each kind of record the item had from the files that stay, as
    // many as the fresh fold holds keep their addresses.
    auto after = records_of (item);
    std::set<const TarvelInterface *> old_addresses;
    for (const auto &[key, r] : before)
      old_addresses.insert (r);
    std::set<RecordKey> keys;
    for (const auto &[key, r] : after)
      keys.insert (key);
    for (const RecordKey &key : keys) {
      std::size_t kept = 0;
      auto [a, b] = after.equal_range (key);
      for (auto it = a; it != b; ++it)
        kept += old_addresses.count (it->second);
      std::size_t had = before.count (key), now = after.count (key);
      EXPECT_EQ (kept, std::min (had, now)) << "records of " << std::get<0> (key) << std::get<1> (key);
    }
    g_hash_table_destroy (fresh_services);
    g_hash_table_destroy (services);
    for (const std::string &name : names)
      unlink (dir_.file (name).c_str ());
  }
  EXPECT_TRUE (log_.records ().empty ());
}

INSTANTIATE_TEST_SUITE_P (Folds, RefoldCopyTest,
                          ::testing::Values (CopyOut{"CopiedAtTheThreshold", 50}, CopyOut{"AllCopied", 1000}),
                          [] (const auto &info) { return std::string (info.param.name); });

// A registry over real files: a client holds a record of a file that
// stays while another file of the service is deleted. Catches a deletion
// that frees the records of the files that stay (a use after free under
// ASan) or puts copies in their place.
TEST_F (RefoldTest, HeldRecordOfAFileThatStaysSurvivesADeletion) {
  dir_.write ("a.conf", test::conf ("S", "A{I1,I2} B{I3}"));
  dir_.write ("b.conf", test::conf ("S", "A{I2@9,I4} C{I5}"));
  const char *paths[] = {dir_.path ().c_str (), nullptr};
  TarvelHandle *tarvel = tarvel_new_for_paths (paths);
  ASSERT_NE (tarvel, nullptr);
  GList *items = nullptr;
  ASSERT_TRUE (tarvel_services_list_get (tarvel, &items, nullptr));
  ASSERT_EQ (g_list_length (items), 1u);
  auto *item = static_cast<TarvelItem *> (items->data);
  // Whichever file was listed first holds A; the other one leaves.
  bool a_first = g_str_has_suffix (static_cast<const char *> (item->files->data), "/a.conf");
  std::string stays = dir_.file (a_first ? "a.conf" : "b.conf");
  std::string leaves = dir_.file (a_first ? "b.conf" : "a.conf");
  TarvelObject *object = dtest::find_object (item, "A");
  ASSERT_NE (object, nullptr);
  TarvelInterface *held = dtest::find_interface (object, a_first ? "I1" : "I4");
  ASSERT_NE (held, nullptr);
  xmlnode *root = item->xml;

  int removed = 0;
  ASSERT_TRUE (tarvel_update_cb_set (
      tarvel,
      [] (TarvelItem *changed, TarvelUpdateKind kind, gpointer data) {
        if (kind == TARVEL_UPDATE_REMOVED)
          ++*static_cast<int *> (data);
        tarvel_item_unref (changed);
      },
      &removed, nullptr));
  ASSERT_EQ (unlink (leaves.c_str ()), 0);
  ASSERT_TRUE (test::wait_until (nullptr, [&] { return removed > 0; }));
  ASSERT_EQ (removed, 1);

  EXPECT_STREQ (held->name, a_first ? "I1" : "I4");
  EXPECT_STREQ (held->file, stays.c_str ());
  EXPECT_EQ (dtest::find_object (item, "A"), object);
  EXPECT_EQ (dtest::find_interface (object, held->name), held);
  EXPECT_EQ (item->xml, root);
  g_list_free_full (items, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  tarvel_free (tarvel, nullptr);
}

}  // namespace
