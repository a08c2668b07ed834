// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of adding items to a services table and of merging a later file
// of a service into the item registered for it, checking the records and
// the merged tree together.

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "description-helpers.h"
#include "test-support.h"

namespace {

using dtest::ItemPtr;

struct TableUnref {
  void operator() (GHashTable *table) const noexcept { g_hash_table_unref (table); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

// The services table as the registry makes it.
TablePtr new_services () {
  GDestroyNotify unref = [] (gpointer item) { tarvel_item_unref (static_cast<TarvelItem *> (item)); };
  return TablePtr (g_hash_table_new_full (g_str_hash, g_str_equal, nullptr, unref));
}

class MergeTest : public ::testing::Test {
 protected:
  // Parses @name in the temporary directory, written with @text first
  // unless @text is empty.
  TarvelItem *parse (const std::string &name, const std::string &text = "") {
    if (!text.empty ())
      dir_.write (name, text);
    TarvelItem *item = service_conf_load (dir_.path ().c_str (), name.c_str ());
    EXPECT_NE (item, nullptr) << name;
    return item;
  }
  TarvelItem *parse_data (const char *name) {
    TarvelItem *item = service_conf_load (test::data_dir ().c_str (), name);
    EXPECT_NE (item, nullptr) << name;
    return item;
  }
  TarvelItem *add (TarvelItem *item) { return tarvel_item_add (services_.get (), item->name, item); }

  void expect_merged_item_sound (const TarvelItem *item) {
    EXPECT_EQ (item->ref_count, 1);
    EXPECT_EQ (g_hash_table_size (services_.get ()), 1u);
    EXPECT_EQ (g_hash_table_lookup (services_.get (), item->name), item);
    EXPECT_EQ (item->xml->parent, nullptr);
    dtest::expect_parents_consistent (item->xml);
    dtest::expect_files_borrowed (item);
  }

  test::LogCapture log_;
  test::TempDir dir_;
  TablePtr services_ = new_services ();
};

// Catches a copied key, a reference taken or dropped on insertion, or an
// item changed on its way into an empty table.
TEST_F (MergeTest, AddToEmptyTableStoresItemUnderItsNamePointer) {
  TarvelItem *item = parse_data ("valid-orders.conf");
  ASSERT_NE (item, nullptr);
  EXPECT_EQ (tarvel_item_add (services_.get (), item->name, item), item);
  gpointer key = nullptr, value = nullptr;
  ASSERT_TRUE (g_hash_table_lookup_extended (services_.get (), "org.example.Orders", &key, &value));
  EXPECT_EQ (key, item->name);
  EXPECT_EQ (value, item);
  EXPECT_EQ (item->ref_count, 1);
  EXPECT_EQ (dtest::records (item), "D{} C{I4} B{} A{I3,I2,I1}");
  EXPECT_EQ (dtest::files (item).size (), 1u);
  EXPECT_TRUE (log_.records ().empty ());
}

// The two-file example: catches copies instead of moves, a merge that
// lets the later file win, records and elements out of place, and
// interface records that point at a string the registered item lacks.
TEST_F (MergeTest, WorkedExample) {
  TarvelItem *one = parse_data ("valid-merge-one.conf");
  ASSERT_NE (one, nullptr);
  ASSERT_EQ (add (one), one);
  EXPECT_EQ (dtest::records (one), "A{I2,I1}");
  EXPECT_EQ (dtest::tree (one), "[A{I1,I2}]");
  EXPECT_EQ (dtest::files (one), std::vector<std::string>{test::data_dir () + "/valid-merge-one.conf"});
  const char *path_one = static_cast<const char *> (one->files->data);
  xmlnode *root_one = one->xml;

  TarvelItem *two = parse_data ("valid-merge-two.conf");
  ASSERT_NE (two, nullptr);
  EXPECT_EQ (dtest::records (two), "B{I4} A{I3,I2}");
  const char *path_two = static_cast<const char *> (two->files->data);
  TarvelObject *b_record = dtest::find_object (two, "B");
  TarvelInterface *i3_record = dtest::find_interface (dtest::find_object (two, "A"), "I3");
  xmlnode *b_element = xmlnode_find_tag_with_attribute (two->xml, "object", "name", "B");
  xmlnode *i3_element = xmlnode_find_tag_with_attribute (two->xml, "interface", "name", "I3");

  EXPECT_EQ (add (two), one);
  expect_merged_item_sound (one);

  EXPECT_EQ (dtest::records (one), "B{I4} A{I2,I1,I3}");
  EXPECT_EQ (dtest::tree (one), "[A{I1,I2,I3} B{I4}]");
  ASSERT_EQ (g_list_length (one->files), 2u);
  EXPECT_EQ (one->files->data, path_one);
  EXPECT_EQ (one->files->next->data, path_two);  // the very string, moved
  EXPECT_EQ (dtest::files (one), (std::vector<std::string>{test::data_dir () + "/valid-merge-one.conf",
                                                           test::data_dir () + "/valid-merge-two.conf"}));

  TarvelObject *a = dtest::find_object (one, "A");
  TarvelObject *b = dtest::find_object (one, "B");
  ASSERT_NE (a, nullptr);
  ASSERT_NE (b, nullptr);
  EXPECT_EQ (b, b_record);
  EXPECT_EQ (dtest::find_interface (a, "I3"), i3_record);
  EXPECT_EQ (dtest::find_interface (a, "I1")->file, path_one);
  EXPECT_EQ (dtest::find_interface (a, "I2")->file, path_one);
  EXPECT_EQ (dtest::find_interface (a, "I3")->file, path_two);
  EXPECT_EQ (dtest::find_interface (b, "I4")->file, path_two);

  // The registered item keeps its own I2, record and element.
  TarvelInterface *i2 = dtest::find_interface (a, "I2");
  EXPECT_STREQ (i2->major, "1");
  EXPECT_FALSE (i2->emits_properties_changed);
  xmlnode *i2_element = xmlnode_find_tag_with_attribute (one->xml, "interface", "name", "I2");
  ASSERT_NE (i2_element, nullptr);
  EXPECT_STREQ (xmlnode_get_attribute_value (i2_element, "major"), "1");
  EXPECT_EQ (xmlnode_get_attribute_value (i2_element, "emitspropertieschanged"), nullptr);

  EXPECT_STREQ (one->name, "S");
  EXPECT_STREQ (one->user, "u1");
  EXPECT_EQ (one->xml, root_one);
  EXPECT_STREQ (xmlnode_get_attribute_value (one->xml, "user"), "u1");
  EXPECT_EQ (xmlnode_find_tag_with_attribute (one->xml, "object", "name", "B"), b_element);
  EXPECT_EQ (xmlnode_find_tag_with_attribute (one->xml, "interface", "name", "I3"), i3_element);
  EXPECT_EQ (b_element->parent, static_cast<xmlnode *> (one->xml->children->data));
  EXPECT_TRUE (log_.records ().empty ());
}

struct MergeCase {
  const char *name;
  std::vector<std::string> registered;  // files added first, in order
  std::string added;                    // the file merged last
  std::string records;
  std::string tree;
};

class MergeTableTest : public MergeTest, public ::testing::WithParamInterface<MergeCase> {
 protected:
  void check (const MergeCase &c);
};

// The same tables with every list looked up through the merge's index,
// however short: the walk over short lists and the index must agree.
class IndexedMergeTableTest : public MergeTableTest {
 protected:
  void SetUp () override { descriptions::merge_walk_limit = 0; }
  void TearDown () override { descriptions::merge_walk_limit = saved_; }
  unsigned saved_ = descriptions::merge_walk_limit;
};

// Catches each way in which a merge can add a name twice, lose a record
// or an element, put them in the wrong place or in the wrong list, or
// break the file invariant.
TEST_P (MergeTableTest, RecordsAndTree) {
  check (GetParam ());
}

TEST_P (IndexedMergeTableTest, RecordsAndTree) {
  check (GetParam ());
}

void MergeTableTest::check (const MergeCase &c) {
  TarvelItem *registered = nullptr;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < c.registered.size (); i++) {
    std::string name = "reg" + std::to_string (i) + ".conf";
    TarvelItem *item = parse (name, test::conf ("S", c.registered[i]));
    ASSERT_NE (item, nullptr);
    TarvelItem *held = add (item);
    if (!registered)
      registered = held;
    ASSERT_EQ (held, registered);
    paths.push_back (dir_.file (name));
  }
  TarvelItem *added = parse ("new.conf", test::conf ("S", c.added));
  ASSERT_NE (added, nullptr);
  const char *added_path = static_cast<const char *> (added->files->data);
  paths.push_back (dir_.file ("new.conf"));

  ASSERT_EQ (add (added), registered);
  expect_merged_item_sound (registered);
  EXPECT_EQ (dtest::records (registered), c.records);
  EXPECT_EQ (dtest::tree (registered), c.tree);
  EXPECT_EQ (dtest::files (registered), paths);
  EXPECT_EQ (g_list_last (registered->files)->data, added_path);
  EXPECT_TRUE (log_.records ().empty ());
}

const MergeCase merge_cases[] = {
        MergeCase{"NothingNewAddsOnlyThePath", {"A{I1,I2@1}"}, "A{I2@9,I1}", "A{I2,I1}", "[A{I1,I2}]"},
        MergeCase{"NewObjectsElementEmpty", {"A{I1}"}, "", "A{I1}", "[A{I1}]"},
        MergeCase{"RegisteredObjectsElementEmpty", {""}, "A{I1}", "A{I1}", "[A{I1}]"},
        MergeCase{"NewEmptyInterfacesUnmatched", {"A{I1}"}, "B{}", "B{} A{I1}", "[A{I1} B{}]"},
        MergeCase{"NewEmptyInterfacesMatched", {"A{I1}"}, "A{}", "A{I1}", "[A{I1}]"},
        MergeCase{"RegisteredEmptyInterfacesGainAll", {"A{}"}, "A{I5,I6,I7}", "A{I7,I6,I5}", "[A{I5,I6,I7}]"},
        MergeCase{"NamelessMatchesNameless", {"~{I1} A{I2}"}, "~{I3}", "A{I2} ~{I1,I3}", "[~{I1,I3} A{I2}]"},
        MergeCase{"NamelessMovesWhenUnmatched", {"A{I1}"}, "~{I2}", "~{I2} A{I1}", "[A{I1} ~{I2}]"},
        MergeCase{"NamelessIsNotEmptyName", {"\"\"{I1}"}, "~{I2}", "~{I2} \"\"{I1}", "[\"\"{I1} ~{I2}]"},
        MergeCase{"NamelessInterfaceMatchesNameless", {"A{~,I1}"}, "A{~,I2}", "A{I1,~,I2}", "[A{~,I1,I2}]"},
        MergeCase{"TwoUnmatchedComeToHeadInDocumentOrder", {"A{I1} B{I2}"}, "C{I3} D{I4}",
                  "C{I3} D{I4} B{I2} A{I1}", "[A{I1} B{I2} C{I3} D{I4}]"},
        MergeCase{"SecondObjectsElementInNewStaysOutOfTree", {"A{I1}"}, "A{I2} | B{I3} A{I4}",
                  "B{I3} A{I1,I4,I2}", "[A{I1,I2}]"},
        MergeCase{"SecondObjectsElementInRegisteredIsNotSearched", {"A{I1} | B{I2}"}, "B{I3}",
                  "B{I2,I3} A{I1}", "[A{I1} B{I3}] [B{I2}]"},
        MergeCase{"ObjectDeclaredTwiceInNew", {"A{I0}"}, "X{I1} X{I1,I2}", "X{I2,I1} A{I0}", "[A{I0} X{I1,I2}]"},
        MergeCase{"InterfaceDeclaredTwiceInNew", {"A{I1}"}, "A{I2,I2}", "A{I1,I2}", "[A{I1,I2}]"},
        MergeCase{"NameTwiceInRegisteredStaysTwice", {"A{I1} A{I2}"}, "A{I3} A{I4}", "A{I2,I4,I3} A{I1}",
                  "[A{I1,I3,I4} A{I2}]"},
        MergeCase{"ThirdFileMergesIntoTheFirst", {"A{I1}", "B{I2}"}, "B{I3,I2} C{}", "C{} B{I2,I3} A{I1}",
                  "[A{I1} B{I2,I3} C{}]"}};

std::string merge_case_name (const ::testing::TestParamInfo<MergeCase> &info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P (Cases, MergeTableTest, ::testing::ValuesIn (merge_cases), merge_case_name);
INSTANTIATE_TEST_SUITE_P (Cases, IndexedMergeTableTest, ::testing::ValuesIn (merge_cases), merge_case_name);

// Names that repeat within one file or across files: what the merge keeps
// of them, in records and in the tree. Catches an index over the names
// that finds another record or element than a search in list and document
// order would, or misses one that this same merge has moved in.
const MergeCase repeated_name_cases[] = {
        MergeCase{"ObjectTwiceInNewMatched", {"A{I1}"}, "A{I2} A{I2,I3}", "A{I1,I3,I2}",
                  "[A{I1,I2,I3}]"},
        MergeCase{"InterfacesRepeatedInNewForMatched", {"A{I1}"}, "A{I2,I3,I2,I1,I3}", "A{I1,I3,I2}",
                  "[A{I1,I2,I3}]"},
        MergeCase{"InterfaceTwiceInRegistered", {"A{I1,I1}"}, "A{I1,I2,I2}", "A{I1,I1,I2}",
                  "[A{I1,I1,I2}]"},
        MergeCase{"NamelessObjectsRepeated", {"~{I1} ~{I2}"}, "~{I3} ~{~,~} ~{I2}", "~{I2,~,I3} ~{I1}",
                  "[~{I1,I3,~,I2} ~{I2}]"},
        MergeCase{"NamelessInterfacesRepeated", {"A{~}"}, "A{~,I1,~} B{~,~}", "B{~,~} A{~,I1}",
                  "[A{~,I1} B{~,~}]"},
        MergeCase{"UnmatchedObjectThrice", {"B{I0}"}, "X{I1} X{I2} X{I1,I3}", "X{I3,I1,I2} B{I0}",
                  "[B{I0} X{I1,I2,I3}]"},
        MergeCase{"RepeatedAcrossObjectsElementsOfNew", {"A{I1}"}, "X{I2} | X{I3} A{I4} X{I5}",
                  "X{I5,I3,I2} A{I1,I4}", "[A{I1} X{I2}]"},
        MergeCase{"RegisteredRepeatsInSecondObjectsElement", {"A{I1} | A{I2} B{I3}"}, "A{I4} B{I5} B{I6}",
                  "B{I3,I6,I5} A{I2,I4} A{I1}", "[A{I1,I4} B{I5,I6}] [A{I2} B{I3}]"},
        MergeCase{"ThreeFilesRepeating", {"A{I1} A{I2}", "A{I3} B{I4} B{I5}"}, "B{I6} A{I2,I7} B{I4,I8}",
                  "B{I5,I4,I8,I6} A{I2,I3,I7} A{I1}", "[A{I1,I3,I2,I7} A{I2} B{I4,I5,I6,I8}]"},
        MergeCase{"EmptyNameAndNamelessRepeated", {"\"\"{I1} ~{I2}"}, "~{I3} \"\"{I4} ~{I5} \"\"{I1}",
                  "~{I2,I5,I3} \"\"{I1,I4}", "[\"\"{I1,I4} ~{I2,I3,I5}]"},
        MergeCase{"EmptyInterfacesThenFilled", {"A{}"}, "A{} A{I1} A{I1,I2}", "A{I2,I1}",
                  "[A{I1,I2}]"}};

INSTANTIATE_TEST_SUITE_P (RepeatedNames, MergeTableTest, ::testing::ValuesIn (repeated_name_cases), merge_case_name);
INSTANTIATE_TEST_SUITE_P (RepeatedNames, IndexedMergeTableTest, ::testing::ValuesIn (repeated_name_cases),
                          merge_case_name);

// Catches the record half keeping the first declaration of a repeated new
// object, or the tree half keeping the second: they keep opposite ones,
// which shows where the two declarations of I1 differ in their versions.
TEST_F (MergeTest, ObjectDeclaredTwiceKeepsFirstElementAndLastRecord) {
  ASSERT_NE (add (parse ("reg.conf", test::conf ("S", "A{I0}"))), nullptr);
  TarvelItem *registered = static_cast<TarvelItem *> (g_hash_table_lookup (services_.get (), "S"));
  ASSERT_EQ (add (parse ("new.conf", test::conf ("S", "X{I1@1} X{I1@2,I2@3}"))), registered);
  expect_merged_item_sound (registered);
  EXPECT_EQ (dtest::tree (registered), "[A{I0} X{I1,I2}]");
  EXPECT_EQ (dtest::records (registered), "X{I2,I1} A{I0}");

  xmlnode *i1_element = xmlnode_find_tag_with_attribute (registered->xml, "interface", "name", "I1");
  ASSERT_NE (i1_element, nullptr);
  EXPECT_STREQ (xmlnode_get_attribute_value (i1_element, "major"), "1");
  TarvelInterface *i1 = dtest::find_interface (dtest::find_object (registered, "X"), "I1");
  ASSERT_NE (i1, nullptr);
  EXPECT_STREQ (i1->major, "2");
}

// Catches the same path merged twice being kept once, or a second entry
// that is not a string of its own.
TEST_F (MergeTest, SamePathTwiceIsListedTwice) {
  dir_.write ("s.conf", test::conf ("S", "A{I1}"));
  TarvelItem *first = parse ("s.conf");
  ASSERT_EQ (add (first), first);
  TarvelItem *again = parse ("s.conf");
  const char *again_path = static_cast<const char *> (again->files->data);
  ASSERT_EQ (add (again), first);
  expect_merged_item_sound (first);
  EXPECT_EQ (dtest::files (first), (std::vector<std::string>{dir_.file ("s.conf"), dir_.file ("s.conf")}));
  EXPECT_EQ (first->files->next->data, again_path);
  EXPECT_NE (first->files->data, first->files->next->data);
  EXPECT_EQ (dtest::records (first), "A{I1}");
  EXPECT_EQ (dtest::tree (first), "[A{I1}]");
}

struct AdoptCase {
  const char *name;
  std::string added;
  std::string records;
  std::string tree;
};

// The unsigned is the merge's walk limit: the default, or 0 (index all).
class AdoptTest : public MergeTest, public ::testing::WithParamInterface<std::tuple<AdoptCase, unsigned>> {
 protected:
  void SetUp () override { descriptions::merge_walk_limit = std::get<1> (GetParam ()); }
  void TearDown () override { descriptions::merge_walk_limit = saved_; }
  unsigned saved_ = descriptions::merge_walk_limit;
};

// A registered "object" element can lose its "interfaces" child while its
// record keeps interfaces of other files. Catches a merge that crashes on
// it, drops the source's interfaces, or moves a repeated name twice.
TEST_P (AdoptTest, ChildlessRegisteredObjectGetsInterfacesElement) {
  TarvelItem *registered = parse ("reg.conf", test::conf ("S", "A{I1} B{I9}"));
  ASSERT_EQ (add (registered), registered);
  xmlnode *a_element = xmlnode_find_tag_with_attribute (registered->xml, "object", "name", "A");
  ASSERT_NE (a_element, nullptr);
  xmlnode_remove_node (static_cast<xmlnode *> (a_element->children->data));
  ASSERT_EQ (dtest::tree (registered), "[A B{I9}]");

  const AdoptCase &c = std::get<0> (GetParam ());
  ASSERT_EQ (add (parse ("new.conf", test::conf ("S", c.added))), registered);
  expect_merged_item_sound (registered);
  EXPECT_EQ (dtest::records (registered), c.records);
  EXPECT_EQ (dtest::tree (registered), c.tree);
  ASSERT_EQ (g_list_length (a_element->children), 1u);
  xmlnode *interfaces = static_cast<xmlnode *> (a_element->children->data);
  EXPECT_STREQ (interfaces->name, "interfaces");
  // Where a name repeats, the first occurrence in document order is kept.
  xmlnode *i2 = xmlnode_find_tag_with_attribute (interfaces, "interface", "name", "I2");
  if (i2) {
    EXPECT_STREQ (xmlnode_get_attribute_value (i2, "major"), "1");
  }
}

INSTANTIATE_TEST_SUITE_P (
    Cases, AdoptTest,
    ::testing::Combine (::testing::Values (AdoptCase{"Interfaces", "A{I2@1,I3}", "B{I9} A{I1,I3,I2}", "[A{I2,I3} B{I9}]"},
                       AdoptCase{"RepeatedNameMovesOnce", "A{I2@1,I3,I2@2} C{I4}", "C{I4} B{I9} A{I1,I2,I3}",
                                 "[A{I2,I3} B{I9} C{I4}]"},
                       AdoptCase{"EmptyInterfaces", "A{}", "B{I9} A{I1}", "[A{} B{I9}]"},
                       AdoptCase{"RegisteredNameComesBack", "A{I1}", "B{I9} A{I1}", "[A{I1} B{I9}]"}),
                        ::testing::Values (descriptions::merge_walk_limit, 0u)),
    [] (const ::testing::TestParamInfo<std::tuple<AdoptCase, unsigned>> &info) {
      return std::string (std::get<0> (info.param).name) + (std::get<1> (info.param) ? "" : "Indexed");
    });

}  // namespace
