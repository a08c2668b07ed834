// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the format's validator through its two readers: the tree
// reader names the misfit a top-down reading meets first, and the
// outline reader, whose walk gives siblings last to first, reaches the
// same verdict.

#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "description-helpers.h"
#include "test-support.h"

namespace {

using descriptions::Rule;

struct MisfitCase {
  const char *name;
  const char *objects;  // the text inside <service name="s">
  Rule rule;            // the rule broken; ignored when @fits
  const char *at;       // the tag of the element named, with its "name" if any
  bool fits = false;
};

void PrintTo (const MisfitCase &c, std::ostream *os) {
  *os << c.name;
}

class MisfitTest : public ::testing::TestWithParam<MisfitCase> {
 protected:
  test::LogCapture log_;
  test::TempDir dir_;
};

std::string label (const xmlnode *e) {
  const char *name = xmlnode_get_attribute_value (e, "name");
  return std::string (e->name) + (name ? std::string (" ") + name : "");
}

// Catches a validator that judges an element's content before its count
// of children, lets a later fault take the place of an earlier one, or
// gives the walk's order another verdict than the tree's.
TEST_P (MisfitTest, TreeNamesTheFirstAndWalkAgrees) {
  const MisfitCase &c = GetParam ();
  std::string path = dir_.write ("s.conf", std::string ("<service name=\"s\">") + c.objects + "</service>\n");
  xmlnode *root = xmlnode_load_file (path.c_str ());
  ASSERT_NE (root, nullptr);
  descriptions::Misfit misfit;
  char *owned = g_strdup (path.c_str ());
  descriptions::ItemPtr item (descriptions::read_tree (root, owned, &misfit));
  EXPECT_EQ (item != nullptr, c.fits);
  if (!item) {
    EXPECT_EQ (misfit.rule, c.rule);
    EXPECT_EQ (label (misfit.element), c.at);
    g_free (owned);
    xmlnode_free_tree (root);
  }
  descriptions::Outline outline;
  EXPECT_EQ (descriptions::read_outline (AT_FDCWD, dir_.path ().c_str (), "s.conf", "i", &outline), c.fits);
}

const MisfitCase misfit_cases[] = {
    {"SecondChildBeforeContent", "<objects><object name=\"o\"><interfaces><x/></interfaces><interfaces/></object></objects>",
     Rule::object_second_child, "interfaces"},
    {"SecondChildBeforeFirstChildTag", "<objects><object name=\"o\"><x/><interfaces/></object></objects>",
     Rule::object_second_child, "interfaces"},
    {"ContentOfTheOnlyChild", "<objects><object name=\"o\"><interfaces><x name=\"1\"/><y/></interfaces></object></objects>",
     Rule::interfaces_child_not_interface, "x 1"},
    {"EarlierObjectFirst",
     "<objects><object name=\"o\"><interfaces><x/></interfaces></object><z/></objects>",
     Rule::interfaces_child_not_interface, "x"},
    {"ChildlessObjectAfterAFaultyOne",
     "<objects><object name=\"a\"><y/></object><object name=\"b\"/></objects>", Rule::object_child_not_interfaces,
     "y"},
    {"LaterObjectsElement", "<objects/><objects><object name=\"b\"/></objects>", Rule::object_without_child,
     "object b"},
    {"ContentOfInterfaceIgnored",
     "<objects><object name=\"o\"><interfaces><interface name=\"i\"><a><b/></a></interface></interfaces></object>"
     "</objects>",
     Rule::root_not_service, "", true},
};

INSTANTIATE_TEST_SUITE_P (Cases, MisfitTest, ::testing::ValuesIn (misfit_cases),
                          [] (const ::testing::TestParamInfo<MisfitCase> &info) { return std::string (info.param.name); });

// check takes its lists of attributes from the table: the names there
// must be the ones the loader stores by their shared index, or a reader
// would look an attribute up under one name and check under another.
TEST (FormatTable, AttributeNamesAreTheLoadersSharedNames) {
  test::TempDir dir;
  std::string path = dir.write ("s.conf", "<service name=\"n\" user=\"u\"><objects><object name=\"o\"><interfaces>"
                                          "<interface name=\"i\" major=\"1\" minor=\"2\" emitspropertieschanged=\"e\"/>"
                                          "</interfaces></object></objects></service>\n");
  xmlnode *root = xmlnode_load_file (path.c_str ());
  ASSERT_NE (root, nullptr);
  const xmlnode *element = root;
  for (int depth = 0; element; depth++) {
    const descriptions::format::Element &row = descriptions::format::element (static_cast<xml::SharedTag> (depth));
    const char *values[xml::n_shared_attributes];
    xml::shared_values (element, values);
    for (std::size_t i = 0; i < row.n_known; i++) {
      EXPECT_STREQ (values[row.known[i].shared], xmlnode_get_attribute_value (element, row.known[i].name))
          << row.known[i].name;
      EXPECT_NE (values[row.known[i].shared], nullptr) << row.known[i].name;
    }
    element = element->children ? static_cast<const xmlnode *> (element->children->data) : nullptr;
  }
  xmlnode_free_tree (root);
}

}  // namespace
