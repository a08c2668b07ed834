// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of pruning a file's contributions out of the item of its service
// and of reading an item again from its files, over descriptions that
// repeat names within one file and across files.

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "description-helpers.h"
#include "test-support.h"

namespace {

class PruneFixture : public ::testing::Test {
 protected:
  // Writes and adds @notations as f0.conf, f1.conf, ... in order; returns
  // the item registered for their service.
  TarvelItem *add_files (const std::vector<std::string> &notations) {
    TarvelItem *registered = nullptr;
    for (std::size_t i = 0; i < notations.size (); i++) {
      std::string name = "f" + std::to_string (i) + ".conf";
      dir_.write (name, test::conf ("S", notations[i]));
      TarvelItem *item = service_conf_load (dir_.path ().c_str (), name.c_str ());
      EXPECT_NE (item, nullptr) << name;
      if (!item)
        return nullptr;
      TarvelItem *held = tarvel_item_add (services_, item->name, item);
      if (!registered)
        registered = held;
      EXPECT_EQ (held, registered);
    }
    return registered;
  }
  void TearDown () override { g_hash_table_destroy (services_); }

  test::LogCapture log_;
  test::TempDir dir_;
  GHashTable *services_ = g_hash_table_new_full (g_str_hash, g_str_equal, nullptr, [] (gpointer item) {
    tarvel_item_unref (static_cast<TarvelItem *> (item));
  });
};

struct PruneCase {
  const char *name;
  std::vector<std::string> files;  // f0.conf, f1.conf, ... in the notation, added in order
  std::size_t pruned;              // the file whose contributions go; past the end: a path of no file
  std::string records;
  std::string tree;
};

void PrintTo (const PruneCase &c, std::ostream *os) {
  *os << c.name;
}

// Each case with a small item's walk of the tree and with the tables a
// large item is pruned through (the walk limit 0).
class PruneTableTest : public PruneFixture, public ::testing::WithParamInterface<std::tuple<PruneCase, bool>> {
 protected:
  void SetUp () override {
    if (std::get<1> (GetParam ()))
      descriptions::merge_walk_limit = 0;
  }
  void TearDown () override {
    descriptions::merge_walk_limit = walk_limit_;
    PruneFixture::TearDown ();
  }
  unsigned walk_limit_ = descriptions::merge_walk_limit;
};

// Where names repeat, pruning drops the records and elements that a search
// in list and document order finds first. Catches an index, or a walk,
// that finds another record or element, or still finds one already
// dropped.
TEST_P (PruneTableTest, RecordsAndTree) {
  const PruneCase &c = std::get<0> (GetParam ());
  TarvelItem *owner = add_files (c.files);
  ASSERT_NE (owner, nullptr);
  std::string path = dir_.file ("f" + std::to_string (c.pruned) + ".conf");
  descriptions::prune (owner, path.c_str ());
  EXPECT_EQ (dtest::records (owner), c.records);
  EXPECT_EQ (dtest::tree (owner), c.tree);
  dtest::expect_parents_consistent (owner->xml);
  for (GList *o = owner->objects; o; o = o->next) {
    auto *object = static_cast<TarvelObject *> (o->data);
    EXPECT_NE (object->interfaces, nullptr) << "object " << dtest::shown (object->name) << " kept without interfaces";
    for (GList *i = object->interfaces; i; i = i->next)
      EXPECT_STRNE (static_cast<TarvelInterface *> (i->data)->file, path.c_str ());
  }
  EXPECT_TRUE (log_.records ().empty ());
}

INSTANTIATE_TEST_SUITE_P (
    Cases, PruneTableTest,
    ::testing::Combine (::testing::Values (
        PruneCase{"OnlyFile", {"A{I1,I2} B{I3}"}, 0, "", "[]"},
        PruneCase{"ObjectTwiceInOneFile", {"A{I1} A{I2}"}, 0, "", "[A{I2}]"},
        PruneCase{"InterfaceTwiceInOneObject", {"A{I1,I1,I2}"}, 0, "", "[]"},
        PruneCase{"ObjectTwiceAcrossFilesFirstGoes", {"A{I1} A{I2}", "A{I3} A{I4} B{I5}"}, 0,
                  "B{I5} A{I4,I3}", "[A{I3,I4} A{I2} B{I5}]"},
        PruneCase{"ObjectTwiceAcrossFilesSecondGoes", {"A{I1} A{I2}", "A{I3} A{I4} B{I5}"}, 1,
                  "A{I2} A{I1}", "[A{I1} A{I2}]"},
        PruneCase{"SecondObjectsElementFirstGoes", {"A{I1} | A{I2} B{I3}", "B{I4}"}, 0,
                  "B{I4}", "[B{I4}] [A{I2} B{I3}]"},
        PruneCase{"SecondObjectsElementSecondGoes", {"A{I1} | A{I2} B{I3}", "B{I4}"}, 1,
                  "B{I3} A{I2} A{I1}", "[A{I1} B] [A{I2} B{I3}]"},
        PruneCase{"EmptyInterfacesObjectGoesElementStays", {"A{} B{I1}", "C{I2}"}, 1, "B{I1}", "[A{} B{I1}]"},
        PruneCase{"NamelessFirstGoes", {"~{I1} ~{~,I2}", "~{~} A{~}"}, 0, "A{~}", "[~{~,I2} A{~}]"},
        PruneCase{"NamelessSecondGoes", {"~{I1} ~{~,I2}", "~{~} A{~}"}, 1, "~{I2,~} ~{I1}", "[~{I1,~} ~{~,I2}]"},
        PruneCase{"EmptyNameIsNotNameless", {"\"\"{I1} ~{I2}", "~{I3} \"\"{I4}"}, 1,
                  "~{I2} \"\"{I1}", "[\"\"{I1} ~{I2}]"},
        PruneCase{"PathOfNoFile", {"A{} B{I1}"}, 1, "B{I1}", "[A{} B{I1}]"},
        PruneCase{"InterfaceTwiceAcrossFilesFirstGoes", {"A{I1,I2}", "A{I2,I3} A{I3,I4}"}, 0, "A{I4,I3}", "[A{I3,I4}]"},
        PruneCase{"InterfaceTwiceAcrossFilesSecondGoes", {"A{I1,I2}", "A{I2,I3} A{I3,I4}"}, 1, "A{I2,I1}",
                  "[A{I1,I2}]"},
        PruneCase{"MiddleOfThree", {"A{I1} B{I2}", "B{I3} C{I4} C{I5}", "C{I6} A{I7,I3}"}, 1,
                  "C{I6} B{I2} A{I1,I3,I7}", "[A{I1,I7,I3} B{I2} C{I6}]"},
        PruneCase{"SameInterfaceInTwoObjectsOfOneName", {"A{I1} A{I1,I2}"}, 0, "", "[A{I2}]"}),
    ::testing::Bool ()),
    [] (const ::testing::TestParamInfo<std::tuple<PruneCase, bool>> &info) {
      return std::string (std::get<0> (info.param).name) + (std::get<1> (info.param) ? "Indexed" : "Walked");
    });

// Merges into one item keep their name index from one addition to the
// next. Catches an index that outlives a prune or a rebuild of the item
// and finds records or elements these have freed or replaced.
TEST_F (PruneFixture, MergeAfterPruneSeesThePrunedItem) {
  TarvelItem *item = add_files ({"A{I1}", "B{I2} A{I3}"});
  ASSERT_NE (item, nullptr);
  descriptions::prune (item, dir_.file ("f1.conf").c_str ());
  ASSERT_EQ (dtest::tree (item), "[A{I1}]");
  dir_.write ("f2.conf", test::conf ("S", "B{I4} A{I3,I5}"));
  ASSERT_EQ (tarvel_item_add (services_, "S", service_conf_load (dir_.path ().c_str (), "f2.conf")), item);
  EXPECT_EQ (dtest::records (item), "B{I4} A{I1,I5,I3}");
  EXPECT_EQ (dtest::tree (item), "[A{I1,I3,I5} B{I4}]");
  dtest::expect_parents_consistent (item->xml);
}

TEST_F (PruneFixture, MergeAfterRebuildSeesTheNewTree) {
  TarvelItem *item = add_files ({"A{I1}", "B{I2} A{I3}"});
  ASSERT_NE (item, nullptr);
  ASSERT_TRUE (descriptions::rebuild (item));
  dir_.write ("f2.conf", test::conf ("S", "B{I4} A{I3,I5} C{I6}"));
  ASSERT_EQ (tarvel_item_add (services_, "S", service_conf_load (dir_.path ().c_str (), "f2.conf")), item);
  EXPECT_EQ (dtest::records (item), "C{I6} B{I2,I4} A{I1,I3,I5}");
  EXPECT_EQ (dtest::tree (item), "[A{I1,I3,I5} B{I2,I4} C{I6}]");
  dtest::expect_parents_consistent (item->xml);
}

struct RebuildCase {
  const char *name;
  std::vector<std::string> files;
};

class RebuildTableTest : public PruneFixture, public ::testing::WithParamInterface<RebuildCase> {};

// Reading an item again from all its files gives what adding them one by
// one gave. Catches a merge over several files that loses track of what
// the files before have moved in.
TEST_P (RebuildTableTest, SameAsAddingTheFilesInOrder) {
  TarvelItem *item = add_files (GetParam ().files);
  ASSERT_NE (item, nullptr);
  std::string records = dtest::records (item), tree = dtest::tree (item);
  std::vector<std::string> files = dtest::files (item);
  GList *files_list = item->files;
  ASSERT_TRUE (descriptions::rebuild (item));
  EXPECT_EQ (dtest::records (item), records);
  EXPECT_EQ (dtest::tree (item), tree);
  EXPECT_EQ (item->files, files_list);
  EXPECT_EQ (dtest::files (item), files);
  dtest::expect_parents_consistent (item->xml);
  dtest::expect_files_borrowed (item);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, RebuildTableTest,
    ::testing::Values (
        RebuildCase{"Distinct", {"A{I1}", "B{I2}", "C{I3}"}},
        RebuildCase{"ObjectRepeatedWithinAndAcross", {"A{I1} A{I2}", "A{I3} B{I4} B{I5}", "B{I6} A{I2,I7} B{I4,I8}"}},
        RebuildCase{"InterfacesRepeated", {"A{I1,I1}", "A{I2,I1,I2}", "A{I3,I2,I3}"}},
        RebuildCase{"NamelessRepeated", {"~{~} ~{I1}", "~{~,I2,~}", "A{~} ~{I3}"}},
        RebuildCase{"SecondObjectsElements", {"A{I1} | B{I2}", "B{I3} | A{I4}", "B{I5} C{I6}"}},
        RebuildCase{"NewInEveryFile", {"A{}", "B{I1} A{I2}", "C{I3} B{I4} A{I5} D{}"}}),
    [] (const ::testing::TestParamInfo<RebuildCase> &info) { return std::string (info.param.name); });

// A description whose "interface" elements hold elements of their own:
// ignored content, whatever it looks like.
constexpr const char *object_in_interface =
    "<service name=\"S\"><objects><object name=\"/x\"><interfaces><interface name=\"z\"><object name=\"/a\">"
    "<interface name=\"ia\"/></object></interface></interfaces></object><object name=\"/a\"><interfaces>"
    "<interface name=\"ib\"/><interface name=\"ia\"/></interfaces></object></objects></service>";
constexpr const char *interface_in_interface =
    "<service name=\"S\"><objects><object name=\"A\"><interfaces><interface name=\"I1\"><interface name=\"I2\"/>"
    "<interfaces><interface name=\"I3\"/></interfaces></interface></interfaces></object></objects></service>";
constexpr const char *interface_in_interface_and_after =
    "<service name=\"S\"><objects><object name=\"A\"><interfaces><interface name=\"I1\"><interface name=\"I2\"/>"
    "</interface><interface name=\"I2\"/></interfaces></object></objects></service>";

constexpr std::size_t no_prune = SIZE_MAX;

struct DecoyCase {
  const char *name;
  std::vector<std::string> files;  // f0.conf, f1.conf, ... as text, added in order
  std::size_t pruned;              // the file whose contributions go, or no_prune
  std::string records;
  std::string tree;
};

class DecoyTest : public PruneFixture, public ::testing::WithParamInterface<DecoyCase> {
 protected:
  TarvelItem *add_texts (const std::vector<std::string> &texts) {
    TarvelItem *registered = nullptr;
    for (std::size_t i = 0; i < texts.size (); i++) {
      std::string name = "f" + std::to_string (i) + ".conf";
      dir_.write (name, texts[i]);
      TarvelItem *item = service_conf_load (dir_.path ().c_str (), name.c_str ());
      EXPECT_NE (item, nullptr) << name;
      if (!item)
        return nullptr;
      TarvelItem *held = tarvel_item_add (services_, item->name, item);
      registered = registered ? registered : held;
    }
    return registered;
  }
};

// Elements inside an "interface" element are no objects or interfaces of
// the description. Catches a merge or a prune that takes one for the
// element of a record: it merges into it, removes it, or frees it and
// then searches inside it.
TEST_P (DecoyTest, IgnoredContentIsNeverMatched) {
  const DecoyCase &c = GetParam ();
  TarvelItem *owner = add_texts (c.files);
  ASSERT_NE (owner, nullptr);
  if (c.pruned != no_prune)
    descriptions::prune (owner, dir_.file ("f" + std::to_string (c.pruned) + ".conf").c_str ());
  EXPECT_EQ (dtest::records (owner), c.records);
  EXPECT_EQ (dtest::tree (owner), c.tree);
  dtest::expect_parents_consistent (owner->xml);
  EXPECT_TRUE (log_.records ().empty ());
}

INSTANTIATE_TEST_SUITE_P (
    Cases, DecoyTest,
    ::testing::Values (
        DecoyCase{"ObjectInInterfacePrunedAlone", {object_in_interface}, 0, "", "[]"},
        DecoyCase{"ObjectInInterfaceMergedInto", {object_in_interface, test::conf ("S", "/a{ic}")}, no_prune,
                  "/a{ia,ib,ic} /x{z}", "[/x{z} /a{ib,ia,ic}]"},
        DecoyCase{"ObjectInInterfacePrunedAfterMerge", {object_in_interface, test::conf ("S", "/a{ic} /y{iy}")}, 0,
                  "/y{iy} /a{ic}", "[/a{ic} /y{iy}]"},
        DecoyCase{"ObjectInInterfaceKeptWhenOtherFilePruned", {object_in_interface, test::conf ("S", "/a{ic} /y{iy}")},
                  1, "/a{ia,ib} /x{z}", "[/x{z} /a{ib,ia}]"},
        DecoyCase{"ObjectInInterfaceRegisteredLater", {test::conf ("S", "/a{ic}"), object_in_interface}, no_prune,
                  "/x{z} /a{ic,ia,ib}", "[/a{ic,ib,ia} /x{z}]"},
        DecoyCase{"InterfaceInInterfaceMergedInto", {interface_in_interface, test::conf ("S", "A{I2,I3}")}, no_prune,
                  "A{I1,I3,I2}", "[A{I1,I2,I3}]"},
        DecoyCase{"InterfaceInInterfacePrunedAfterMerge", {interface_in_interface, test::conf ("S", "A{I2,I3}")}, 0,
                  "A{I3,I2}", "[A{I2,I3}]"},
        DecoyCase{"InterfaceInInterfaceAndAfterPruned", {interface_in_interface_and_after}, 0, "", "[]"}),
    [] (const ::testing::TestParamInfo<DecoyCase> &info) { return std::string (info.param.name); });

}  // namespace
