// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of deletions and replacements handled by a real registry over a
// real directory, for descriptions that hold decoy elements in the
// ignored content of their "interface" elements, and for one file that
// declares a hundred thousand objects.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "description-text.h"
#include "registry-support.h"
#include "registry/registry.h"
#include "test-support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr auto ADDED = TARVEL_UPDATE_ADDED;
constexpr auto REMOVED = TARVEL_UPDATE_REMOVED;

// Service S with an object "/a" nested in the interface "z" of "/x", and
// the real "/a" after it.
constexpr const char *decoy =
    "<service name=\"S\"><objects><object name=\"/x\"><interfaces><interface name=\"z\"><object name=\"/a\">"
    "<interface name=\"ia\"/></object></interface></interfaces></object><object name=\"/a\"><interfaces>"
    "<interface name=\"ib\"/><interface name=\"ia\"/></interfaces></object></objects></service>";

// The item's declarations "OBJECT:IFACE", sorted; an object without
// interfaces is "OBJECT:".
std::vector<std::string> declarations (const TarvelItem *item) {
  std::vector<std::string> out;
  for (GList *o = item->objects; o; o = o->next) {
    auto *object = static_cast<const TarvelObject *> (o->data);
    if (!object->interfaces)
      out.push_back (std::string (object->name) + ":");
    for (GList *i = object->interfaces; i; i = i->next)
      out.push_back (std::string (object->name) + ":" + static_cast<const TarvelInterface *> (i->data)->name);
  }
  std::sort (out.begin (), out.end ());
  return out;
}

// Every "interface" element of every "object" element that the format
// places, "OBJECT:IFACE", sorted: what the records must match.
std::vector<std::string> elements (const TarvelItem *item) {
  std::vector<std::string> out;
  for (GList *g = item->xml->children; g; g = g->next)
    for (GList *o = static_cast<xmlnode *> (g->data)->children; o; o = o->next) {
      auto *object = static_cast<xmlnode *> (o->data);
      const char *name = xmlnode_get_attribute_value (object, "name");
      if (!object->children)
        out.push_back (std::string (name) + ":");
      for (GList *c = object->children; c; c = c->next)
        for (GList *i = static_cast<xmlnode *> (c->data)->children; i; i = i->next)
          out.push_back (std::string (name) + ":" +
                         xmlnode_get_attribute_value (static_cast<xmlnode *> (i->data), "name"));
    }
  std::sort (out.begin (), out.end ());
  return out;
}

std::vector<std::string> base_names (const TarvelItem *item) {
  std::vector<std::string> out;
  for (GList *f = item->files; f; f = f->next) {
    g_autofree char *base = g_path_get_basename (static_cast<const char *> (f->data));
    out.emplace_back (base);
  }
  std::sort (out.begin (), out.end ());
  return out;
}

class PruningTest : public ::testing::Test {
 protected:
  ~PruningTest () override {
    if (tarvel_)
      registries_.close (tarvel_);
    for (TarvelItem *item : held_)
      tarvel_item_unref (item);
  }

  void TearDown () override { EXPECT_THAT (logs_.messages (G_LOG_LEVEL_CRITICAL), IsEmpty ()); }

  void open () {
    tarvel_ = registries_.open ({dir_.path ()});
    ASSERT_TRUE (tarvel_update_cb_set (tarvel_, &PruningTest::callback, this, nullptr));
    registries_.settle (100ms);
  }

  TarvelItem *lookup () { return static_cast<TarvelItem *> (g_hash_table_lookup (tarvel_->services, "S")); }

  bool wait_events (std::size_t n, std::chrono::milliseconds timeout = 10s) {
    return registries_.wait_for ([&] { return events_.size () >= n; }, timeout);
  }

  static void callback (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data) noexcept {
    auto *self = static_cast<PruningTest *> (user_data);
    std::vector<std::string> files;
    for (GList *f = item->files; f; f = f->next)
      files.emplace_back (static_cast<const char *> (f->data));
    self->events_.push_back ({kind, item->name, std::move (files)});
    self->held_.push_back (item);
  }

  test::LogCapture logs_;
  test::TempDir dir_;
  TarvelHandle *tarvel_ = nullptr;
  std::vector<test::Event> events_;
  std::vector<TarvelItem *> held_;
  // Last: its registry goes first, while the recorder still lives.
  test::RegistryContext registries_;
};

struct DecoyCase {
  const char *name;
  std::string other;        // text of s.local.conf, or none
  std::string replacement;  // new text of s.conf by the ".tmp" way, or a deletion
  std::vector<std::string> declarations;
  std::vector<std::string> files;
};

class DecoyChangeTest : public PruningTest, public ::testing::WithParamInterface<DecoyCase> {};

// Catches a deletion or replacement that takes the "object" nested in an
// interface for the object's element: it removed the decoy and then
// searched inside it (a use-after-free under ASan) or left the tree out of
// step with the records.
TEST_P (DecoyChangeTest, ItemMatchesItsFilesAfter) {
  const DecoyCase &c = GetParam ();
  dir_.write ("s.conf", decoy);
  if (!c.other.empty ())
    dir_.write ("s.local.conf", c.other);
  open ();
  ASSERT_NE (lookup (), nullptr);

  if (c.replacement.empty ()) {
    ASSERT_EQ (unlink (dir_.file ("s.conf").c_str ()), 0);
    ASSERT_TRUE (wait_events (1));
    registries_.settle (100ms);
    std::vector<std::string> left;
    for (const auto &f : c.files)
      left.push_back (dir_.file (f));
    EXPECT_TRUE (test::events_are (events_, {{REMOVED, "S", left}}));
  } else {
    dir_.replace ("s.conf", c.replacement);
    ASSERT_TRUE (wait_events (2));
    registries_.settle (100ms);
    EXPECT_TRUE (test::kinds_are (events_, {REMOVED, ADDED}));
  }
  TarvelItem *item = held_.back ();
  EXPECT_THAT (declarations (item), ElementsAreArray (c.declarations));
  EXPECT_THAT (elements (item), ElementsAreArray (c.declarations));
  EXPECT_THAT (base_names (item), ElementsAreArray (c.files));
  EXPECT_EQ (lookup (), c.files.empty () ? nullptr : item);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, DecoyChangeTest,
    ::testing::Values (DecoyCase{"DeletedAlone", "", "", {}, {}},
                       DecoyCase{"ReplacedAlone", "", test::conf ("S", "/a{ic}"), {"/a:ic"}, {"s.conf"}},
                       DecoyCase{"DeletedBesideAnother", test::conf ("S", "/a{ic} /y{iy}"), "", {"/a:ic", "/y:iy"},
                                 {"s.local.conf"}},
                       DecoyCase{"ReplacedBesideAnother", test::conf ("S", "/a{ic} /y{iy}"), test::conf ("S", "/b{ib}"),
                                 {"/a:ic", "/b:ib", "/y:iy"}, {"s.conf", "s.local.conf"}}),
    [] (const ::testing::TestParamInfo<DecoyCase> &info) { return std::string (info.param.name); });

// When the other file of the service can no longer be read, the deletion
// leaves the item with nothing, as no file declares anything of it.
// Catches the decoy freed with its holder and then searched, and an item
// that keeps what the deleted file declared.
TEST_F (PruningTest, DecoyClearedWhenTheOtherFileBroke) {
  dir_.write ("s.conf", decoy);
  dir_.write ("s.local.conf", test::conf ("S", "/a{ic} /y{iy}"));
  open ();
  ASSERT_NE (lookup (), nullptr);
  // Changed in place, the file is not read again until the deletion.
  dir_.write ("s.local.conf", "<service name=\"S\"><objects>");
  ASSERT_EQ (unlink (dir_.file ("s.conf").c_str ()), 0);
  ASSERT_TRUE (wait_events (1));
  TarvelItem *item = lookup ();
  ASSERT_NE (item, nullptr);
  EXPECT_THAT (declarations (item), IsEmpty ());
  EXPECT_THAT (elements (item), IsEmpty ());
  EXPECT_THAT (base_names (item), ElementsAre ("s.local.conf"));
  EXPECT_THAT (logs_.messages (G_LOG_LEVEL_WARNING), ::testing::Not (IsEmpty ()));
}

struct BigCase {
  const char *name;
  bool one_name;  // every object of the same name
};

class BigFileTest : public PruningTest, public ::testing::WithParamInterface<BigCase> {
 protected:
  static constexpr int n_objects = 100000;
  static std::string big (const char *interface) {
    std::string objects;
    for (int i = 0; i < n_objects; i++)
      objects += (GetParam ().one_name ? std::string (" /o") : " /o" + std::to_string (i)) + "{" + interface + "}";
    return test::conf ("S", objects);
  }
};

// A bound on deleting and replacing one file of 100,000 objects, which a
// search of the whole tree once per object made minutes long; done
// right, it takes about as long as reading the file.
TEST_P (BigFileTest, DeletedAndReplacedWithinBound) {
  dir_.write ("s.conf", big ("i"));
  open ();
  ASSERT_NE (lookup (), nullptr);
  ASSERT_EQ (g_list_length (lookup ()->objects), static_cast<guint> (n_objects));

  ASSERT_EQ (unlink (dir_.file ("s.conf").c_str ()), 0);
  ASSERT_TRUE (wait_events (1, 60s));
  EXPECT_EQ (lookup (), nullptr);
  EXPECT_EQ (held_[0]->objects, nullptr);

  dir_.write ("s.conf", big ("i"));
  ASSERT_TRUE (wait_events (2, 60s));
  ASSERT_NE (lookup (), nullptr);
  dir_.replace ("s.conf", big ("j"));
  ASSERT_TRUE (wait_events (4, 60s));
  const std::string path = dir_.file ("s.conf");
  EXPECT_TRUE (test::events_are ({events_.begin (), events_.begin () + 4},
                                 {{REMOVED, "S", {}}, {ADDED, "S", {path}}, {REMOVED, "S", {}}, {ADDED, "S", {path}}}));
  TarvelItem *item = lookup ();
  ASSERT_NE (item, nullptr);
  EXPECT_EQ (g_list_length (item->objects), static_cast<guint> (n_objects));
  auto *first = static_cast<TarvelObject *> (item->objects->data);
  EXPECT_STREQ (static_cast<TarvelInterface *> (first->interfaces->data)->name, "j");
}

INSTANTIATE_TEST_SUITE_P (Cases, BigFileTest,
                          ::testing::Values (BigCase{"DistinctNames", false}, BigCase{"OneNameRepeated", true}),
                          [] (const ::testing::TestParamInfo<BigCase> &info) { return std::string (info.param.name); });

}  // namespace
