// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the record release functions on records made every way a
// client can make them: by the parser, by hand with g_new0 () and
// g_strdup (), and parsed records with strings of the client's own put in.
// A string freed twice, freed from the middle of a block or never freed
// shows as a crash here and as a report under AddressSanitizer.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "description-helpers.h"
#include "test-support.h"

namespace {

using dtest::ItemPtr;

constexpr const char *two_objects = "A{I1@1,I2@2} B{I3@3}";

// Which string of a parsed record the client replaces, and with what.
struct Replacement {
  const char *label;
  enum Field { object_name, interface_name, major, minor, all } field;
  bool with_null;  // NULL instead of a g_strdup () of its own
};

std::string replacement_name (const ::testing::TestParamInfo<Replacement> &info) {
  return info.param.label;
}

class RecordsTest : public ::testing::TestWithParam<Replacement> {
 protected:
  ItemPtr parse (const std::string &objects) {
    dir_.write ("s.conf", test::conf ("S", objects));
    return ItemPtr (service_conf_load (dir_.path ().c_str (), "s.conf"));
  }
  static char *replace (char **field, bool with_null, const char *text) {
    *field = with_null ? nullptr : g_strdup (text);
    return *field;
  }
  test::TempDir dir_;
};

// Catches a release that frees a replaced string as if it were the
// block's (invalid free), skips it (leak), or frees the block's own
// strings apart (invalid free), whichever field the client touched.
TEST_P (RecordsTest, ClientStringsInParsedRecordsAreReleased) {
  const Replacement &r = GetParam ();
  ItemPtr item = parse (two_objects);
  ASSERT_NE (item, nullptr);
  TarvelObject *a = dtest::find_object (item.get (), "A");
  ASSERT_NE (a, nullptr);
  TarvelInterface *i1 = dtest::find_interface (a, "I1");
  ASSERT_NE (i1, nullptr);
  if (r.field == Replacement::object_name || r.field == Replacement::all)
    replace (&a->name, r.with_null, "A2");
  if (r.field == Replacement::interface_name || r.field == Replacement::all)
    replace (&i1->name, r.with_null, "I9");
  if (r.field == Replacement::major || r.field == Replacement::all)
    replace (&i1->major, r.with_null, "10");
  if (r.field == Replacement::minor || r.field == Replacement::all)
    replace (&i1->minor, r.with_null, "11");
  // The strings left alone still read as parsed.
  if (r.field == Replacement::major) {
    EXPECT_STREQ (i1->name, "I1");
  }
  if (r.field == Replacement::interface_name) {
    EXPECT_STREQ (i1->major, "1");
  }
  if (!r.with_null && r.field == Replacement::all) {
    EXPECT_EQ (std::string (a->name) + i1->name + i1->major + i1->minor, "A2I91011");
  }
  item.reset ();
}

INSTANTIATE_TEST_SUITE_P (
    Fields, RecordsTest,
    ::testing::Values (Replacement{"ObjectName", Replacement::object_name, false},
                       Replacement{"InterfaceName", Replacement::interface_name, false},
                       Replacement{"Major", Replacement::major, false},
                       Replacement{"Minor", Replacement::minor, false},
                       Replacement{"Every", Replacement::all, false},
                       Replacement{"ObjectNameNull", Replacement::object_name, true},
                       Replacement{"MajorNull", Replacement::major, true},
                       Replacement{"EveryNull", Replacement::all, true}),
    replacement_name);

TarvelInterface *hand_interface (const char *name, const char *major, const char *minor) {
  auto *interface = g_new0 (TarvelInterface, 1);
  interface->name = g_strdup (name);
  interface->major = g_strdup (major);
  interface->minor = g_strdup (minor);
  return interface;
}

// Catches a release that takes a hand-built record for one of its own
// blocks and leaves its strings behind, or reads past the record: the
// hand-built records sit among parsed ones, and a parsed interface under
// a hand-built object, as merging moves interfaces between objects.
TEST_F (RecordsTest, HandBuiltRecordsAmongParsedOnesAreReleased) {
  ItemPtr item = parse (two_objects);
  ASSERT_NE (item, nullptr);
  auto *object = g_new0 (TarvelObject, 1);
  object->name = g_strdup ("/hand");
  object->interfaces = g_list_prepend (object->interfaces, hand_interface ("H1", "1", nullptr));
  object->interfaces = g_list_prepend (object->interfaces, hand_interface (nullptr, nullptr, nullptr));
  TarvelObject *b = dtest::find_object (item.get (), "B");
  ASSERT_NE (b, nullptr);
  // B's parsed interface moves under the hand-built object.
  GList *moved = b->interfaces;
  b->interfaces = g_list_remove_link (b->interfaces, moved);
  object->interfaces = g_list_concat (object->interfaces, moved);
  b->interfaces = g_list_append (b->interfaces, hand_interface ("H2", "2", "0"));
  item->objects = g_list_append (item->objects, object);
  EXPECT_EQ (dtest::records (item.get ()), "B{H2} A{I2,I1} /hand{~,H1,I3}");
  item.reset ();
}

// Catches the release functions reading a hand-built record of the
// smallest size as a piece of a slab, with a prefix before it and strings
// behind it.
TEST_F (RecordsTest, HandBuiltRecordsAloneAreReleased) {
  auto *object = g_new0 (TarvelObject, 1);
  object->name = g_strdup ("");
  object->interfaces = g_list_prepend (nullptr, hand_interface ("", "", ""));
  objects_free (g_list_prepend (nullptr, object));
  interfaces_free (g_list_prepend (nullptr, hand_interface ("I", "1", "2")));
  object_link_free (g_list_prepend (nullptr, g_new0 (TarvelObject, 1)));
  interface_link_free (g_list_prepend (nullptr, hand_interface (nullptr, nullptr, nullptr)));
  object_free (nullptr);
  interface_free (nullptr);
}

// A file's elements and records share one slab, and the records borrow
// the elements' strings. Each case releases the parts of an item in
// another order, reading what is left after every step: a slab freed
// before its last piece, or strings freed with an element, shows as a
// use after free under AddressSanitizer (a released piece is poisoned),
// a slab never freed as a leak.
struct ReleaseOrder {
  const char *label;
  enum Step { tree_first, records_first, element_moves_out, record_moves_out } step;
};

class SlabLifetimeTest : public ::testing::TestWithParam<ReleaseOrder> {
 protected:
  ItemPtr parse (const char *name, const std::string &objects) {
    dir_.write (name, test::conf ("S", objects));
    return ItemPtr (service_conf_load (dir_.path ().c_str (), name));
  }
  test::TempDir dir_;
};

TEST_P (SlabLifetimeTest, PiecesOutliveTheirNeighbours) {
  ItemPtr item = parse ("s.conf", two_objects);
  ItemPtr other = parse ("t.conf", "Z{Z1@1}");
  ASSERT_NE (item, nullptr);
  ASSERT_NE (other, nullptr);
  switch (GetParam ().step) {
    case ReleaseOrder::tree_first:
      xmlnode_free_tree (std::exchange (item->xml, nullptr));
      EXPECT_EQ (dtest::records (item.get ()), "B{I3} A{I2,I1}");
      break;
    case ReleaseOrder::records_first:
      objects_free (std::exchange (item->objects, nullptr));
      EXPECT_EQ (dtest::tree (item.get ()), "[A{I1,I2} B{I3}]");
      break;
    case ReleaseOrder::element_moves_out: {
      // The "objects" element of item goes to other's tree, and item goes
      // whole: the element, in other's tree now, keeps item's slab.
      auto *objects = static_cast<xmlnode *> (item->xml->children->data);
      xmlnode_add_child (other->xml, objects);
      item.reset ();
      EXPECT_EQ (dtest::tree (other.get ()), "[Z{Z1}] [A{I1,I2} B{I3}]");
      break;
    }
    case ReleaseOrder::record_moves_out: {
      // Object B's record goes to other's objects; its strings are those
      // of item's elements, which go with item.
      TarvelObject *b = dtest::find_object (item.get (), "B");
      ASSERT_NE (b, nullptr);
      GList *link = object_link (b);
      item->objects = g_list_remove_link (item->objects, link);
      other->objects = g_list_concat (other->objects, link);
      item.reset ();
      EXPECT_EQ (dtest::records (other.get ()), "Z{Z1} B{I3}");
      break;
    }
  }
  item.reset ();
  other.reset ();
}

INSTANTIATE_TEST_SUITE_P (Orders, SlabLifetimeTest,
                          ::testing::Values (ReleaseOrder{"TreeFirst", ReleaseOrder::tree_first},
                                             ReleaseOrder{"RecordsFirst", ReleaseOrder::records_first},
                                             ReleaseOrder{"ElementMovesOut", ReleaseOrder::element_moves_out},
                                             ReleaseOrder{"RecordMovesOut", ReleaseOrder::record_moves_out}),
                          [] (const ::testing::TestParamInfo<ReleaseOrder> &info) { return info.param.label; });

// Catches a block whose strings overlap or are cut short: every string
// of a made record reads back as given, NULL as NULL.
TEST_F (RecordsTest, MadeRecordsHoldTheirStrings) {
  TarvelInterface *interface = interface_new ("org.example.I", nullptr, "");
  EXPECT_STREQ (interface->name, "org.example.I");
  EXPECT_EQ (interface->major, nullptr);
  EXPECT_STREQ (interface->minor, "");
  EXPECT_EQ (interface->file, nullptr);
  EXPECT_FALSE (interface->emits_properties_changed);
  interface_free (interface);
  TarvelObject *object = object_new (nullptr);
  EXPECT_EQ (object->name, nullptr);
  EXPECT_EQ (object->interfaces, nullptr);
  object_free (object);
  object = object_new ("/o");
  EXPECT_STREQ (object->name, "/o");
  object_free (object);
}

}  // namespace
