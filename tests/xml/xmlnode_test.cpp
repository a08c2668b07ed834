// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the XML node component: what the loader puts into a tree, the
// lookups, the edits that move elements between trees, and how the loader
// copes with files that are not descriptions at all.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test-support.h"
#include "xmlnode-private.h"
#include "xmlnode.h"

namespace {

struct TreeFree {
  void operator() (xmlnode *node) const noexcept { xmlnode_free_tree (node); }
};
using TreePtr = std::unique_ptr<xmlnode, TreeFree>;

constexpr std::size_t mib = 1024u * 1024u;

xmlnode *child (const xmlnode *node, guint index) {
  return static_cast<xmlnode *> (g_list_nth_data (node->children, index));
}

std::vector<std::string> child_names (const xmlnode *node) {
  std::vector<std::string> names;
  for (GList *l = node->children; l; l = l->next)
    names.push_back (static_cast<xmlnode *> (l->data)->name);
  return names;
}

// Every child points back at the node whose list holds it.
void expect_parents_consistent (const xmlnode *node) {
  for (GList *l = node->children; l; l = l->next) {
    auto *c = static_cast<xmlnode *> (l->data);
    EXPECT_EQ (c->parent, node) << "child <" << c->name << "> of <" << node->name << ">";
    expect_parents_consistent (c);
  }
}

// Every string the tree holds: tag names, attribute names and values.
void collect_strings (const xmlnode *node, std::string &out) {
  out += node->name;
  out += '\n';
  const char *cursor = node->attributes;
  for (guint i = 0; i < node->n_attributes; i++) {
    const char *value;
    out += xmlnode_attribute_next (&cursor, &value);
    out += '=';
    out += value;
    out += '\n';
  }
  for (GList *l = node->children; l; l = l->next)
    collect_strings (static_cast<xmlnode *> (l->data), out);
}

std::string nested (unsigned depth) {
  std::string s;
  for (unsigned i = 0; i < depth; i++)
    s += "<e>";
  for (unsigned i = 0; i < depth; i++)
    s += "</e>";
  return s;
}

class XmlnodeTest : public ::testing::Test {
 protected:
  TreePtr load (const std::string &text, const std::string &name = "doc.conf") {
    return TreePtr (xmlnode_load_file (dir_.write (name, text).c_str ()));
  }

  test::TempDir dir_;
};

constexpr const char *small_document = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- before the root -->
<?before-root data?>
<root kind="top">
  leading text
  <first amp="&amp;" dec="&#38;" hex="&#x26;" mixed="a&lt;b&gt;c&quot;d&apos;e" empty=""/>
  <!-- between -->
  <?pi between?>
  <second><![CDATA[<notanelement/>]]>text<inner/>more text</second>
  trailing text
  <third/>
</root>
<!-- after the root -->
)";

// Catches text, comments, CDATA or processing instructions leaking into
// children, children out of document order, and wrong parent pointers.
TEST_F (XmlnodeTest, LoadKeepsElementsOnlyInDocumentOrder) {
  TreePtr root = load (small_document);
  ASSERT_NE (root, nullptr);
  EXPECT_STREQ (root->name, "root");
  EXPECT_EQ (root->parent, nullptr);
  EXPECT_EQ (child_names (root.get ()), (std::vector<std::string>{"first", "second", "third"}));
  xmlnode *second = child (root.get (), 1);
  EXPECT_EQ (child_names (second), std::vector<std::string>{"inner"});
  EXPECT_EQ (child (root.get (), 0)->children, nullptr);
  expect_parents_consistent (root.get ());
}

// Catches undecoded entities or character references in attribute values.
TEST_F (XmlnodeTest, AttributeValuesAreDecoded) {
  TreePtr root = load (small_document);
  ASSERT_NE (root, nullptr);
  xmlnode *first = child (root.get (), 0);
  EXPECT_STREQ (xmlnode_get_attribute_value (first, "amp"), "&");
  EXPECT_STREQ (xmlnode_get_attribute_value (first, "dec"), "&");
  EXPECT_STREQ (xmlnode_get_attribute_value (first, "hex"), "&");
  EXPECT_STREQ (xmlnode_get_attribute_value (first, "mixed"), "a<b>c\"d'e");
  EXPECT_STREQ (xmlnode_get_attribute_value (first, "empty"), "");
  EXPECT_EQ (xmlnode_get_attribute_value (first, "absent"), nullptr);
  EXPECT_EQ (xmlnode_get_attribute_value (first, "AMP"), nullptr);
  EXPECT_STREQ (xmlnode_get_attribute_value (root.get (), "kind"), "top");
  EXPECT_EQ (xmlnode_get_attribute_value (nullptr, "kind"), nullptr);
  EXPECT_EQ (xmlnode_get_attribute_value (root.get (), nullptr), nullptr);
}

// Catches a packed attribute block that loses document order, mistakes a
// name that merely resembles a shared one ("names", "Name") for it,
// misplaces the value after a one-byte name, or drops attributes past the
// few an element usually has.
TEST_F (XmlnodeTest, AttributesReadBackInDocumentOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"names", "1"}, {"name", ""},   {"Name", "2"},  {"nam", "3"},     {"major", "4"},
      {"emitspropertieschanged", "TRUE"},             {"minor", ""},    {"user2", "5"},
      {"user", "6"},  {"a1", "&"},    {"a2", "x y"},  {"a3", "\xc3\xa9"}, {"a4", "z"}};
  std::string text = "<interface";
  for (const auto &[name, value] : expected)
    text += " " + name + "=\"" + (value == "&" ? "&amp;" : value) + "\"";
  text += "><interfaces/></interface>";
  TreePtr root = load (text);
  ASSERT_NE (root, nullptr);
  EXPECT_STREQ (root->name, "interface");
  EXPECT_STREQ (child (root.get (), 0)->name, "interfaces");

  ASSERT_EQ (root->n_attributes, expected.size ());
  std::vector<std::pair<std::string, std::string>> read;
  const char *cursor = root->attributes;
  for (guint i = 0; i < root->n_attributes; i++) {
    const char *value;
    const char *name = xmlnode_attribute_next (&cursor, &value);
    read.emplace_back (name, value);
  }
  EXPECT_EQ (read, expected);
  for (const auto &[name, value] : expected)
    EXPECT_STREQ (xmlnode_get_attribute_value (root.get (), name.c_str ()), value.c_str ()) << name;
  EXPECT_EQ (xmlnode_get_attribute_value (root.get (), "emits"), nullptr);
  EXPECT_EQ (child (root.get (), 0)->attributes, nullptr);
}

constexpr const char *search_document = R"(<service name="S">
  <objects>
    <object name="X">
      <object name="A" where="deep"/>
      <interfaces><interface name="I1"/></interfaces>
    </object>
    <object name="A" where="shallow"/>
    <object name="B"/>
    <object where="nameless"/>
    <object name="" where="empty"/>
    <other name="C"/>
  </objects>
</service>)";

// Catches a search that is breadth-first, looks at the start node, stops at
// direct children, mixes up absent and empty values or ignores the tag.
TEST_F (XmlnodeTest, FindTagWithAttribute) {
  TreePtr root = load (search_document);
  ASSERT_NE (root, nullptr);
  xmlnode *objects = child (root.get (), 0);
  auto where = [] (const xmlnode *n) -> std::string {
    const char *w = n ? xmlnode_get_attribute_value (n, "where") : nullptr;
    return w ? w : n ? "(unnamed)" : "(none)";
  };

  // Document order: the A inside X comes before the A that follows X.
  EXPECT_EQ (where (xmlnode_find_tag_with_attribute (objects, "object", "name", "A")), "deep");
  // Two levels down from the root.
  xmlnode *i1 = xmlnode_find_tag_with_attribute (root.get (), "interface", "name", "I1");
  ASSERT_NE (i1, nullptr);
  EXPECT_STREQ (i1->parent->name, "interfaces");
  // The node itself is not a candidate.
  xmlnode *shallow = child (objects, 1);
  ASSERT_EQ (where (shallow), "shallow");
  EXPECT_EQ (xmlnode_find_tag_with_attribute (shallow, "object", "name", "A"), nullptr);
  EXPECT_EQ (where (xmlnode_find_tag_with_attribute (child (objects, 0), "object", "name", "A")), "deep");
  // NULL matches a missing attribute only; "" matches an empty one only.
  EXPECT_EQ (where (xmlnode_find_tag_with_attribute (objects, "object", "name", nullptr)), "nameless");
  EXPECT_EQ (where (xmlnode_find_tag_with_attribute (objects, "object", "name", "")), "empty");
  // The tag must match as well as the attribute.
  EXPECT_EQ (xmlnode_find_tag_with_attribute (objects, "object", "name", "C"), nullptr);
  EXPECT_EQ (xmlnode_find_tag_with_attribute (objects, "Object", "name", "B"), nullptr);
  EXPECT_EQ (xmlnode_find_tag_with_attribute (objects, "object", "name", "b"), nullptr);
}

// Catches an unlink that disturbs the sibling links a caller iterates
// over, and an element that does not survive freeing its former tree.
TEST_F (XmlnodeTest, MovedElementOutlivesItsFormerTree) {
  TreePtr a = load ("<a><x/><m><deep k=\"v\"><leaf/></deep></m><y/></a>", "a.conf");
  TreePtr b = load ("<b><z/></b>", "b.conf");
  ASSERT_NE (a, nullptr);
  ASSERT_NE (b, nullptr);

  GList *m_link = a->children->next;
  GList *y_link = m_link->next;
  xmlnode *m = static_cast<xmlnode *> (m_link->data);
  xmlnode *y = static_cast<xmlnode *> (y_link->data);
  xmlnode *deep = child (m, 0);

  xmlnode_unlink_node (m);
  EXPECT_EQ (y_link->data, y);  // the link the caller took next is intact
  EXPECT_EQ (child_names (a.get ()), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ (m->parent, nullptr);
  EXPECT_EQ (deep->parent, m);
  xmlnode_unlink_node (m);  // already detached: nothing happens

  xmlnode_add_child (b.get (), m);
  EXPECT_EQ (child_names (b.get ()), (std::vector<std::string>{"z", "m"}));
  EXPECT_EQ (m->parent, b.get ());

  a.reset ();  // the former tree goes; m and its subtree must stay
  EXPECT_STREQ (m->name, "m");
  EXPECT_STREQ (xmlnode_get_attribute_value (deep, "k"), "v");
  EXPECT_EQ (xmlnode_find_tag_with_attribute (b.get (), "deep", "k", "v"), deep);
  EXPECT_EQ (child_names (deep), std::vector<std::string>{"leaf"});
  expect_parents_consistent (b.get ());
}

// Catches an element left in two children lists (a double free later).
TEST_F (XmlnodeTest, AddChildDetachesAnAttachedElement) {
  TreePtr a = load ("<a><x/><y/></a>", "a.conf");
  TreePtr b = load ("<b/>", "b.conf");
  ASSERT_NE (a, nullptr);
  ASSERT_NE (b, nullptr);
  xmlnode *x = child (a.get (), 0);
  xmlnode_add_child (b.get (), x);
  EXPECT_EQ (child_names (a.get ()), std::vector<std::string>{"y"});
  EXPECT_EQ (child_names (b.get ()), std::vector<std::string>{"x"});
  EXPECT_EQ (x->parent, b.get ());
}

// Catches a removal that leaves a dangling link in the parent (read
// next by the caller) or leaks the removed subtree (under ASan).
TEST_F (XmlnodeTest, RemoveNodeReleasesSubtreeAndKeepsParent) {
  TreePtr a = load ("<a><x/><m><deep><leaf/></deep></m><y/></a>");
  ASSERT_NE (a, nullptr);
  xmlnode_remove_node (child (a.get (), 1));
  EXPECT_EQ (child_names (a.get ()), (std::vector<std::string>{"x", "y"}));
  expect_parents_consistent (a.get ());
  xmlnode_remove_node (child (a.get (), 0));
  xmlnode_remove_node (child (a.get (), 0));
  EXPECT_EQ (a->children, nullptr);
}

// Catches recursion in the release or the search of a tree: a chain a
// million elements deep overflows any recursive walk.
TEST_F (XmlnodeTest, MillionLevelTreeIsSearchedAndFreedWithoutRecursion) {
  constexpr std::size_t levels = 1000000;
  std::string text = "<r>";
  text.reserve (levels * 4 + 32);
  for (std::size_t i = 1; i < levels; i++)
    text += "<n/>";
  text += "<n id=\"last\"/></r>";
  xmlnode *root = xml::load_buffer (text.data (), text.size ());
  ASSERT_NE (root, nullptr);

  // Chain the siblings: each one becomes the only child of the one before.
  std::vector<xmlnode *> nodes;
  nodes.reserve (levels);
  for (GList *l = root->children; l; l = l->next)
    nodes.push_back (static_cast<xmlnode *> (l->data));
  ASSERT_EQ (nodes.size (), levels);
  xmlnode *tip = nodes[0];
  for (std::size_t i = 1; i < levels; i++) {
    xmlnode_unlink_node (nodes[i]);  // the second entry of root's list
    xmlnode_add_child (tip, nodes[i]);
    tip = nodes[i];
  }
  ASSERT_EQ (g_list_length (root->children), 1u);
  std::size_t depth = 0;
  for (const xmlnode *n = root; n; n = n->children ? static_cast<xmlnode *> (n->children->data) : nullptr)
    depth++;
  EXPECT_EQ (depth, levels + 1);

  EXPECT_EQ (xmlnode_find_tag_with_attribute (root, "n", "id", "last"), tip);
  EXPECT_EQ (xmlnode_find_tag_with_attribute (root, "absent", "id", nullptr), nullptr);
  xmlnode_free_tree (root);
}

// Catches an open that waits for a writer on a FIFO with a ".conf" name.
TEST_F (XmlnodeTest, FifoIsRefusedWithoutBlocking) {
  std::string path = dir_.file ("x.conf");
  ASSERT_EQ (mkfifo (path.c_str (), 0644), 0);
  auto result = std::async (std::launch::async, [path] { return xmlnode_load_file (path.c_str ()); });
  if (result.wait_for (std::chrono::seconds (20)) != std::future_status::ready) {
    // Give the blocked open a writer, then an end of file, so the thread ends.
    int fd = open (path.c_str (), O_RDWR | O_NONBLOCK);
    if (fd >= 0)
      close (fd);
    ADD_FAILURE () << "xmlnode_load_file blocked on a FIFO";
  }
  TreePtr tree (result.get ());
  EXPECT_EQ (tree, nullptr);
}

// Catches paths that name no regular file being opened and parsed.
TEST_F (XmlnodeTest, NonFilesAreRefused) {
  std::string sub = dir_.subdir ("d.conf");
  EXPECT_EQ (xmlnode_load_file (sub.c_str ()), nullptr);
  EXPECT_EQ (xmlnode_load_file (dir_.file ("missing.conf").c_str ()), nullptr);
  EXPECT_EQ (xmlnode_load_file (nullptr), nullptr);
}

// Catches a missing or misplaced size limit: a well-formed file one byte
// over 16 MiB is refused, one of exactly 16 MiB is read.
TEST_F (XmlnodeTest, FilesOver16MiBAreRefused) {
  auto padded = [] (std::size_t size) {
    std::string open = "<service name=\"big\">", close = "</service>";
    return open + std::string (size - open.size () - close.size (), ' ') + close;
  };
  TreePtr at_limit = load (padded (16 * mib), "limit.conf");
  ASSERT_NE (at_limit, nullptr);
  EXPECT_STREQ (xmlnode_get_attribute_value (at_limit.get (), "name"), "big");
  EXPECT_EQ (load (padded (16 * mib + 1), "over.conf"), nullptr);
}

// Catches an off-by-one in the depth limit: 256 levels load, 257 do not.
TEST_F (XmlnodeTest, NestingLimitIs256Levels) {
  TreePtr ok = load (nested (256), "ok.conf");
  ASSERT_NE (ok, nullptr);
  unsigned depth = 0;
  for (const xmlnode *n = ok.get (); n; n = n->children ? child (n, 0) : nullptr)
    depth++;
  EXPECT_EQ (depth, 256u);
  EXPECT_EQ (load (nested (257), "deep.conf"), nullptr);
  EXPECT_EQ (load ("<service name=\"S\">" + nested (300) + "</service>", "deeper.conf"), nullptr);
}

// Catches expansion of declared entities (the "billion laughs" bomb).
TEST_F (XmlnodeTest, DeclaredEntitiesAreNotExpanded) {
  std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; i++) {
    text += " <!ENTITY lol" + std::to_string (i) + " \"";
    std::string prev = i == 1 ? "&lol;" : "&lol" + std::to_string (i - 1) + ";";
    for (int j = 0; j < 10; j++)
      text += prev;
    text += "\">\n";
  }
  text += "]>\n<lolz a=\"&lol9;\">&lol9;</lolz>\n";
  TreePtr root = load (text, "bomb.conf");
  if (root) {
    EXPECT_STREQ (root->name, "lolz");
    EXPECT_STREQ (xmlnode_get_attribute_value (root.get (), "a"), "&lol9;");
    EXPECT_EQ (root->children, nullptr);
  }
}

// Catches reading an external entity: the secret must not reach the tree.
TEST_F (XmlnodeTest, ExternalEntitiesAreNotRead) {
  constexpr const char *secret = "SECRET-7d41c0";
  std::string secret_path = dir_.write ("secret.txt", secret);
  std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE service [\n"
                     " <!ENTITY xxe SYSTEM \"" + secret_path + "\">\n"
                     " <!ENTITY xxu SYSTEM \"file://" + secret_path + "\">\n"
                     " <!ENTITY % pe SYSTEM \"file://" + secret_path + "\">\n"
                     " %pe;\n"
                     "]>\n"
                     "<service name=\"&xxe;\" user=\"&xxu;\"><objects a=\"&xxe;\">&xxe;&xxu;</objects></service>\n";
  TreePtr root = load (text, "xxe.conf");
  if (root) {
    std::string everything;
    collect_strings (root.get (), everything);
    EXPECT_EQ (everything.find (secret), std::string::npos) << everything;
  }
}

struct RefusedCase {
  const char *name;
  std::string text;
};

std::string garbage (std::size_t size, unsigned seed, bool with_markup) {
  std::mt19937 gen (seed);
  std::uniform_int_distribution<int> byte (0, 255);
  std::string s (size, '\0');
  for (auto &c : s)
    c = static_cast<char> (byte (gen));
  if (with_markup)
    for (std::size_t i = 0; i < size; i += 97)
      s.replace (i, 3, "<a ");
  return s;
}

class XmlnodeRefusedTest : public XmlnodeTest, public ::testing::WithParamInterface<RefusedCase> {};

// Catches contents that are not one well-formed element tree being
// turned into a tree anyway.
TEST_P (XmlnodeRefusedTest, LoadReturnsNull) {
  EXPECT_EQ (load (GetParam ().text), nullptr);
}

INSTANTIATE_TEST_SUITE_P (
    Hostile, XmlnodeRefusedTest,
    ::testing::Values (RefusedCase{"Empty", ""},
                       RefusedCase{"WhitespaceOnly", " \n\t\n"},
                       RefusedCase{"TextOnly", "just text"},
                       RefusedCase{"Unclosed", "<service name=\"S\"><objects>"},
                       RefusedCase{"Mismatched", "<service><objects></service></objects>"},
                       RefusedCase{"UnquotedAttribute", "<service name=S/>"},
                       RefusedCase{"TwoRoots", "<service name=\"S\"/><service name=\"T\"/>"},
                       RefusedCase{"TextAfterRoot", "<service name=\"S\"/>tail"},
                       RefusedCase{"TextBeforeRoot", "lead<service name=\"S\"/>"},
                       RefusedCase{"Nesting257", nested (257)},
                       RefusedCase{"BinaryGarbage", garbage (65536, 1, false)},
                       RefusedCase{"BinaryGarbageWithMarkup", garbage (65536, 2, true)}),
    [] (const ::testing::TestParamInfo<RefusedCase> &info) { return std::string (info.param.name); });

// @ascii as UTF-16LE after a byte order mark, with @unit (two bytes, low
// first) in place of each "#".
std::string utf16le (const std::string &ascii, const std::string &unit = "") {
  std::string out = "\xFF\xFE";
  for (char c : ascii)
    out += c == '#' ? unit : std::string{c, '\0'};
  return out;
}

constexpr std::size_t no_offset = static_cast<std::size_t> (-1);

struct WellFormednessCase {
  const char *name;
  std::string text;
  xml::Fault fault;
  std::size_t offset;  // of the construct at fault, in bytes; or no_offset
};

class XmlnodeNotWellFormedTest : public ::testing::TestWithParam<WellFormednessCase> {};

// Catches documents that are not well-formed XML being read as a tree
// (names cut short at a decoded NUL, a surrogate stored as UTF-8, the
// second of two attributes silently dropped), and a refusal that names
// the wrong fault or the wrong place.
TEST_P (XmlnodeNotWellFormedTest, RefusedWithFaultAndOffset) {
  const WellFormednessCase &c = GetParam ();
  xml::LoadReport report;
  xmlnode *root = xml::load_buffer (c.text.data (), c.text.size (), &report);
  EXPECT_EQ (root, nullptr);
  xmlnode_free_tree (root);
  EXPECT_EQ (report.fault, c.fault) << report.refusal;
  EXPECT_EQ (report.refusal_has_offset, c.offset != no_offset);
  if (c.offset != no_offset) {
    EXPECT_EQ (report.refusal_offset, c.offset);
  }
  if (c.fault != xml::Fault::syntax) {
    EXPECT_EQ (report.refusal, xml::describe (c.fault));
  }
}

using xml::Fault;
INSTANTIATE_TEST_SUITE_P (
    Cases, XmlnodeNotWellFormedTest,
    ::testing::Values (
        WellFormednessCase{"NulReference", R"(<service name="a&#0;b"/>)", Fault::forbidden_reference, 16},
        WellFormednessCase{"NulHexReference", R"(<s n="&#x0;"/>)", Fault::forbidden_reference, 6},
        WellFormednessCase{"ControlReference", R"(<s n="&#1;"/>)", Fault::forbidden_reference, 6},
        WellFormednessCase{"EscapeReference", R"(<s n="&#x1B;"/>)", Fault::forbidden_reference, 6},
        WellFormednessCase{"LoneSurrogate", R"(<s n="&#xD800;"/>)", Fault::forbidden_reference, 6},
        WellFormednessCase{"LastSurrogate", R"(<s n="&#57343;"/>)", Fault::forbidden_reference, 6},
        WellFormednessCase{"NonCharacterFFFE", R"(<s n="&#xFFFE;"/>)", Fault::forbidden_reference, 6},
        WellFormednessCase{"BeyondUnicode", R"(<s n="&#x110000;"/>)", Fault::forbidden_reference, 6},
        WellFormednessCase{"HugeReference", R"(<s n="&#xFFFFFFFFFFFFFFFFFFFF41;"/>)", Fault::forbidden_reference,
                           6},
        WellFormednessCase{"HugeDecimalReference", R"(<s n="&#99999999999999999999;"/>)",
                           Fault::forbidden_reference, 6},
        WellFormednessCase{"NulReferenceInText", "<s>a&#0;b</s>", Fault::forbidden_reference, 4},
        WellFormednessCase{"SurrogateInNestedText", "<s><o>\n  x&#xDFFF;</o></s>", Fault::forbidden_reference,
                           10},
        WellFormednessCase{"DuplicateSharedName", R"(<s name="a" user="u" name="b"/>)",
                           Fault::duplicate_attribute, 21},
        WellFormednessCase{"DuplicateOtherName", R"(<s><o k="1" x="2" k="1"/></s>)", Fault::duplicate_attribute,
                           18},
        WellFormednessCase{"LessThanInAttribute", R"(<s n="a<b"/>)", Fault::lt_in_attribute, 7},
        WellFormednessCase{"RawControlInAttribute", "<s n=\"a\x01\"/>", Fault::forbidden_character, 7},
        WellFormednessCase{"RawControlInText", "<s>\x1f</s>", Fault::forbidden_character, 3},
        WellFormednessCase{"RawNulAfterRoot", std::string ("<s/>\0<x", 7), Fault::forbidden_character, 4},
        // pugixml never looks at the last byte again: a stray one went unseen.
        WellFormednessCase{"StrayByteAfterRoot", "<s/>\n*", Fault::text_outside_root, 4},
        WellFormednessCase{"StrayGreaterThanAfterRoot", "<s/>>", Fault::text_outside_root, 4},
        WellFormednessCase{"RawNulInValue", std::string ("<s n=\"a\0b\"/>", 12), Fault::forbidden_character, 7},
        WellFormednessCase{"RawNonCharacter", "<s n=\"\xEF\xBF\xBF\"/>", Fault::forbidden_character, 6},
        WellFormednessCase{"BareAmpersand", R"(<s n="R&D"/>)", Fault::malformed_reference, 7},
        WellFormednessCase{"UnterminatedEntity", "<s>&lt</s>", Fault::malformed_reference, 3},
        WellFormednessCase{"EmptyCharReference", R"(<s n="&#;"/>)", Fault::malformed_reference, 6},
        WellFormednessCase{"UppercaseHexMark", R"(<s n="&#X41;"/>)", Fault::malformed_reference, 6},
        WellFormednessCase{"BadHexDigit", R"(<s n="&#x4G;"/>)", Fault::malformed_reference, 6},
        WellFormednessCase{"CdataEndInText", "<s>a]]>b</s>", Fault::cdata_end_in_text, 4},
        WellFormednessCase{"DoubleHyphenInComment", "<s><!-- a -- b --></s>", Fault::malformed_comment, 10},
        WellFormednessCase{"HyphenEndsComment", "<!-- a ---><s/>", Fault::malformed_comment, 7},
        WellFormednessCase{"ControlInComment", "<!--\x02--><s/>", Fault::forbidden_character, 4},
        WellFormednessCase{"ControlInCdata", "<s><![CDATA[\x03]]></s>", Fault::forbidden_character, 12},
        WellFormednessCase{"ReservedPiTarget", "<s><?XmL x?></s>", Fault::syntax, 8},
        WellFormednessCase{"ReservedPiTargetAfterRoot", R"(<s/><?XML version="1.0"?>)", Fault::reserved_pi_target,
                           6},
        WellFormednessCase{"ReservedPiTargetAtStart", R"(<?Xml version="1.0"?><s/>)", Fault::reserved_pi_target, 2},
        WellFormednessCase{"DeclarationAfterRoot", R"(<s/><?xml version="1.0"?>)", Fault::misplaced_declaration,
                           6},
        WellFormednessCase{"DeclarationAfterSpace", R"( <?xml version="1.0"?><s/>)",
                           Fault::misplaced_declaration, 3},
        WellFormednessCase{"DeclarationWithoutVersion", R"(<?xml encoding="UTF-8"?><s/>)",
                           Fault::malformed_declaration, 6},
        WellFormednessCase{"DeclarationOutOfOrder", R"(<?xml version="1.0" standalone="yes" encoding="UTF-8"?><s/>)",
                           Fault::malformed_declaration, 37},
        WellFormednessCase{"DeclarationBadStandalone", R"(<?xml version="1.0" standalone="maybe"?><s/>)",
                           Fault::malformed_declaration, 32},
        WellFormednessCase{"DeclarationWithJunk", R"(<?xml version="1.0"/><s?>)", Fault::malformed_declaration,
                           19},
        WellFormednessCase{"DeclarationWithoutSpace", R"(<?xml version="1.0"encoding="UTF-8"?><s/>)",
                           Fault::malformed_declaration, 19},
        WellFormednessCase{"DeclarationBadVersion", R"(<?xml version="1:0"?><s/>)", Fault::malformed_declaration,
                           16},
        WellFormednessCase{"DeclarationBadEncoding", R"(<?xml version="1.0" encoding="8bit"?><s/>)",
                           Fault::malformed_declaration, 30},
        // UTF-16: offsets count the text converted to UTF-8, whose byte
        // order mark takes three bytes.
        WellFormednessCase{"Utf16NonCharacter", utf16le ("<s n=\"#\"/>", "\xFF\xFF"), Fault::forbidden_character,
                           9},
        WellFormednessCase{"Utf16NulAfterRoot", utf16le ("<s/>#<x", std::string (2, '\0')),
                           Fault::forbidden_character, 7},
        // Latin-1: offsets count the text converted to UTF-8.
        WellFormednessCase{"Latin1NulAfterRoot",
                           std::string ("<?xml version=\"1.0\" encoding=\"latin1\"?><s n=\"\xE9\"/>\0", 50),
                           Fault::forbidden_character, 50},
        WellFormednessCase{"Latin1BareAmpersand", "<?xml version=\"1.0\" encoding=\"latin1\"?><s n=\"\xE9&\"/>",
                           Fault::malformed_reference, 47},
        WellFormednessCase{"DoctypeAfterRoot", "<s/><!DOCTYPE s>", Fault::misplaced_doctype, 14}),
    [] (const ::testing::TestParamInfo<WellFormednessCase> &info) { return std::string (info.param.name); });

struct DecodedCase {
  const char *name;
  std::string value;     // as written between the quotes
  std::string expected;  // as the tree holds it
};

class XmlnodeDecodedValueTest : public ::testing::TestWithParam<DecodedCase> {};

// Catches a decoder that refuses characters XML allows, normalises
// whitespace that a reference wrote, expands entities, or mis-encodes
// characters beyond the first plane.
TEST_P (XmlnodeDecodedValueTest, ValueReadsAsXmlSays) {
  std::string text = "<s n=\"" + GetParam ().value + "\"><t>" + GetParam ().value + "</t></s>";
  xml::LoadReport report;
  xmlnode *root = xml::load_buffer (text.data (), text.size (), &report);
  ASSERT_NE (root, nullptr) << report.refusal << " at " << report.refusal_offset;
  EXPECT_EQ (std::string (xmlnode_get_attribute_value (root, "n")), GetParam ().expected);
  xmlnode_free_tree (root);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, XmlnodeDecodedValueTest,
    ::testing::Values (DecodedCase{"WhitespaceReferences", "a&#9;b&#10;c&#13;d&#x20;e", "a\tb\nc\rd e"},
                       DecodedCase{"RawWhitespace", "a\tb\nc\r\nd\re", "a b c d e"},
                       DecodedCase{"LastBmpCharacter", "&#xFFFD;", "\xEF\xBF\xBD"},
                       DecodedCase{"FirstAfterSurrogates", "&#xE000;", "\xEE\x80\x80"},
                       DecodedCase{"LastCharacter", "&#1114111;", "\xF4\x8F\xBF\xBF"},
                       DecodedCase{"LeadingZeros", "&#x0000041;&#0000066;", "AB"},
                       DecodedCase{"Predefined", "&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
                       DecodedCase{"GreaterThan", "a>b]]", "a>b]]"},
                       DecodedCase{"Utf8", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"}),
    [] (const ::testing::TestParamInfo<DecodedCase> &info) { return std::string (info.param.name); });

// Catches the names of the report: a file whose service name holds a
// reference to NUL loads as a service named "a".
TEST_F (XmlnodeTest, FileWithNulReferenceIsRefused) {
  EXPECT_EQ (load (R"(<service name="a&#0;b"><objects/></service>)"), nullptr);
  TreePtr ok = load (R"(<service name="a&#x41;b"><objects/></service>)");
  ASSERT_NE (ok, nullptr);
  EXPECT_STREQ (xmlnode_get_attribute_value (ok.get (), "name"), "aAb");
}

// Catches markup that XML allows being refused by the new checks.
TEST_F (XmlnodeTest, WellFormedMarkupAroundTheRootIsAccepted) {
  TreePtr spaced = load ("<?xml\tversion = '1.0'\r\n encoding= \"utf-8\"?><s/>");
  EXPECT_NE (spaced, nullptr);
  TreePtr root = load ("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone='no' ?>\n"
                       "<!DOCTYPE s [<!ENTITY e \"x\">]>\n<!-- a - b --><?xml-stylesheet x?>\n"
                       "<s a=\"1\" b=\"1\" A=\"1\"><!----><![CDATA[]]]]><?pi?>]]&gt;&e;</s>\n<!-- after -->\n");
  ASSERT_NE (root, nullptr);
  EXPECT_EQ (root->n_attributes, 3u);
}

// Catches a duplicate check that is quadratic in the number of attributes
// (100,000 attributes take minutes then) or misses a duplicate that only
// the long path sees.
TEST_F (XmlnodeTest, ManyAttributesAreCheckedInNLogN) {
  constexpr int n = 100000;
  std::string text = "<s";
  for (int i = 0; i < n; i++)
    text += " a" + std::to_string (i) + "=\"v\"";
  std::string unique = text + "/>";
  std::string duplicated = text + " a77777=\"w\"/>";

  auto started = std::chrono::steady_clock::now ();
  xmlnode *root = xml::load_buffer (unique.data (), unique.size ());
  ASSERT_NE (root, nullptr);
  EXPECT_EQ (root->n_attributes, static_cast<guint> (n));
  xmlnode_free_tree (root);

  xml::LoadReport report;
  std::size_t at = duplicated.rfind (" a77777") + 1;
  EXPECT_EQ (xml::load_buffer (duplicated.data (), duplicated.size (), &report), nullptr);
  EXPECT_EQ (report.fault, Fault::duplicate_attribute);
  EXPECT_EQ (report.refusal_offset, at);
  // Linear work takes milliseconds; a pairwise check takes minutes.
  EXPECT_LT (std::chrono::steady_clock::now () - started, std::chrono::seconds (20));
}

// Catches declared attributes looked up by scanning their list: 30,000
// declarations, each given on each of 30 tags, are a billion compares
// then; and empty defaults that cost nothing against the expansion bound,
// which let a small file add gigabytes of attributes.
TEST_F (XmlnodeTest, LongAttributeListsAreLookedUp) {
  constexpr int n = 30000;
  std::string decls = "<!DOCTYPE s [<!ATTLIST t";
  std::string given = "<t";
  for (int i = 0; i < n; i++) {
    decls += " a" + std::to_string (i) + " NMTOKEN 'v'";
    given += " a" + std::to_string (i) + "=' w '";
  }
  decls += ">]>";
  given += "/>";
  std::string text = decls + "<s>";
  for (int i = 0; i < 30; i++)
    text += given;
  text += "</s>";

  auto started = std::chrono::steady_clock::now ();
  xmlnode *root = xml::load_buffer (text.data (), text.size ());
  ASSERT_NE (root, nullptr);
  const xmlnode *first = static_cast<const xmlnode *> (root->children->data);
  EXPECT_EQ (first->n_attributes, static_cast<guint> (n));
  EXPECT_STREQ (xmlnode_get_attribute_value (first, "a29999"), "w");
  xmlnode_free_tree (root);
  EXPECT_LT (std::chrono::steady_clock::now () - started, std::chrono::seconds (20));

  std::string empty = "<!DOCTYPE s [<!ATTLIST t";
  for (int i = 0; i < 1000; i++)
    empty += " a" + std::to_string (i) + " CDATA ''";
  empty += ">]><s>";
  for (int i = 0; i < 100000; i++)
    empty += "<t/>";
  empty += "</s>";
  xml::LoadReport report;
  EXPECT_EQ (xml::load_buffer (empty.data (), empty.size (), &report), nullptr);
  EXPECT_EQ (report.fault, Fault::entity_amplification);
}

}  // namespace

namespace {

// One element as the light walk handed it over, copied out of the view.
struct Walked {
  unsigned depth;
  std::string tag;
  int shared_tag;
  struct Attribute {
    std::string name, value;
    std::size_t name_size, value_size;
    int shared;
  };
  std::vector<Attribute> attributes;
};

void note (const xml::VisitedElement *e, void *user_data) {
  auto *out = static_cast<std::vector<Walked> *> (user_data);
  Walked w{e->depth, std::string (e->tag, e->tag_size), e->shared_tag, {}};
  for (unsigned i = 0; i < e->n; i++) {
    const xml::VisitedAttribute &a = e->attributes[i];
    w.attributes.push_back ({a.name, a.value, a.name_size, a.value_size, a.shared});
  }
  out->push_back (std::move (w));
}

std::vector<Walked> walk (const std::string &text, bool *taken = nullptr, xml::LoadReport *report = nullptr) {
  std::vector<Walked> out;
  bool ok = xml::visit_buffer (text.data (), text.size (), note, &out, report);
  if (taken)
    *taken = ok;
  return out;
}

// Catches a walk that hands over a decoded value with the raw value's size,
// or one decoded into a buffer that an earlier value of the element, or an
// earlier element, still uses.
TEST_P (XmlnodeDecodedValueTest, WalkHandsOverTheDecodedValueAndItsSize) {
  const std::string &v = GetParam ().value;
  std::string text = "<s n=\"" + v + "\" m=\"plain\" o=\"" + v + v + "\"><t n=\"" + v + "\"/></s>";
  bool taken = false;
  std::vector<Walked> w = walk (text, &taken);
  ASSERT_TRUE (taken);
  ASSERT_EQ (w.size (), 2u);
  const std::string &e = GetParam ().expected;
  ASSERT_EQ (w[0].attributes.size (), 3u);
  EXPECT_EQ (w[0].attributes[0].value, e);
  EXPECT_EQ (w[0].attributes[0].value_size, e.size ());
  EXPECT_EQ (w[0].attributes[1].value, "plain");
  EXPECT_EQ (w[0].attributes[2].value, e + e);
  EXPECT_EQ (w[0].attributes[2].value_size, 2 * e.size ());
  EXPECT_EQ (w[1].attributes[0].value, e);
}

// Catches a shared name or tag taken for another of the same length or a
// prefix of it, and a name measured short or long.
TEST_F (XmlnodeTest, WalkNamesSharedTagsAndAttributes) {
  std::vector<Walked> w = walk (
      "<service name=\"n\" user=\"u\" names=\"x\" nam=\"y\"><objects><object major=\"1\" minor=\"2\" mayor=\"3\">"
      "<interfaces><interface emitspropertieschanged=\"true\" Name=\"z\"/><interfaces2/></interfaces>"
      "</object><objectz/></objects></service>");
  ASSERT_EQ (w.size (), 7u);
  // Pre-order, the children of each element last to first.
  const std::pair<const char *, int> tags[] = {
      {"service", xml::tag_service},   {"objects", xml::tag_objects},        {"objectz", -1},
      {"object", xml::tag_object},     {"interfaces", xml::tag_interfaces}, {"interfaces2", -1},
      {"interface", xml::tag_interface}};
  for (std::size_t i = 0; i < w.size (); i++) {
    EXPECT_EQ (w[i].tag, tags[i].first);
    EXPECT_EQ (w[i].shared_tag, tags[i].second) << w[i].tag;
  }
  auto shared_of = [] (const Walked &e) {
    std::vector<std::pair<std::string, int>> out;
    for (const Walked::Attribute &a : e.attributes) {
      EXPECT_EQ (a.name.size (), a.name_size) << a.name;
      out.emplace_back (a.name, a.shared);
    }
    return out;
  };
  using Named = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ (shared_of (w[0]), (Named{{"name", xml::attr_name}, {"user", xml::attr_user}, {"names", -1}, {"nam", -1}}));
  EXPECT_EQ (shared_of (w[3]), (Named{{"major", xml::attr_major}, {"minor", xml::attr_minor}, {"mayor", -1}}));
  EXPECT_EQ (shared_of (w[6]), (Named{{"emitspropertieschanged", xml::attr_emits}, {"Name", -1}}));
}

// Catches a walk that loses attributes past its local room, or refuses
// another element than the loader does for a name given twice.
TEST_F (XmlnodeTest, WalkSeesEveryAttributeOfALongElement) {
  std::string text = "<s";
  for (int i = 0; i < 40; i++)
    text += " a" + std::to_string (i) + "=\"v&amp;" + std::to_string (i) + "\"";
  text += " name=\"n\"/>";
  std::vector<Walked> w = walk (text);
  ASSERT_EQ (w.size (), 1u);
  ASSERT_EQ (w[0].attributes.size (), 41u);
  EXPECT_EQ (w[0].attributes[39].name, "a39");
  EXPECT_EQ (w[0].attributes[39].value, "v&39");
  EXPECT_EQ (w[0].attributes[40].shared, xml::attr_name);
}

struct DuplicateCase {
  const char *name;
  std::string text;
};

class XmlnodeWalkDuplicateTest : public ::testing::TestWithParam<DuplicateCase> {};

// Catches a walk whose refusal of a name given twice differs from the
// loader's, in verdict or in the name it points at.
TEST_P (XmlnodeWalkDuplicateTest, WalkRefusesAsTheLoaderDoes) {
  const std::string &text = GetParam ().text;
  xml::LoadReport loaded, walked;
  xmlnode *root = xml::load_buffer (text.data (), text.size (), &loaded);
  EXPECT_EQ (root, nullptr);
  xmlnode_free_tree (root);
  bool taken = true;
  walk (text, &taken, &walked);
  EXPECT_FALSE (taken);
  EXPECT_EQ (walked.fault, Fault::duplicate_attribute);
  EXPECT_EQ (walked.fault, loaded.fault);
  EXPECT_EQ (walked.refusal_offset, loaded.refusal_offset);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, XmlnodeWalkDuplicateTest,
    ::testing::Values (DuplicateCase{"SharedName", "<s name=\"a\" user=\"b\" name=\"c\"/>"},
                       DuplicateCase{"OtherName", "<s x=\"a\" name=\"b\" x=\"c\"/>"},
                       DuplicateCase{"OtherBeforeShared", "<s x=\"1\" x=\"2\" name=\"a\" name=\"b\"/>"},
                       DuplicateCase{"SharedBeforeOther", "<s name=\"a\" name=\"b\" x=\"1\" x=\"2\"/>"},
                       DuplicateCase{"InAChild", "<s><t major=\"1\" minor=\"2\" major=\"3\"/></s>"},
                       DuplicateCase{"PastTheLocalRoom",
                                     "<s a=\"1\" b=\"1\" c=\"1\" d=\"1\" e=\"1\" f=\"1\" g=\"1\" h=\"1\" i=\"1\" "
                                     "j=\"1\" user=\"1\" user=\"2\"/>"}),
    [] (const ::testing::TestParamInfo<DuplicateCase> &info) { return std::string (info.param.name); });


// A large text is counted before it is parsed (census.cpp); the cases
// hold markup that such a count could misread.
struct LargeCase {
  const char *name;
  std::string prolog, content;  // around the padding, before and inside the root
};

class XmlnodeLargeTextTest : public ::testing::TestWithParam<LargeCase> {};

// @c padded with white space inside its root beyond the size from which
// texts are counted first, or not padded.
std::string large_case (const LargeCase &c, bool padded) {
  return c.prolog + "<r>" + c.content + (padded ? std::string (100 * 1024, ' ') : "") + "</r>";
}

// Catches a count that misreads markup (a "<" in a comment, a ">" in an
// attribute value) and so refuses a good document as too deep, or builds
// a tree that differs from the one a small text gives.
TEST_P (XmlnodeLargeTextTest, ReadAsTheSameSmallText) {
  std::string small = large_case (GetParam (), false), large = large_case (GetParam (), true);
  xml::LoadReport report;
  TreePtr small_tree (xml::load_buffer (small.data (), small.size ()));
  TreePtr large_tree (xml::load_buffer (large.data (), large.size (), &report));
  ASSERT_NE (small_tree, nullptr);
  ASSERT_NE (large_tree, nullptr) << report.refusal << " at " << report.refusal_offset;
  std::string a, b;
  collect_strings (small_tree.get (), a);
  collect_strings (large_tree.get (), b);
  EXPECT_EQ (a, b);
  expect_parents_consistent (large_tree.get ());
}

INSTANTIATE_TEST_SUITE_P (
    Cases, XmlnodeLargeTextTest,
    ::testing::Values (
        LargeCase{"Elements", "", "<a x=\"1\"><b/><c y='2'></c></a><d/>"},
        LargeCase{"MarkupInComment", "<!-- <a><a><a> -->", "<!--<e><e><e>--><f/>"},
        LargeCase{"MarkupInCdata", "", "<![CDATA[<e><e><e>]]><f/>"},
        LargeCase{"MarkupInPi", "<?pi <e><e>?>", "<?x <e>?><f/>"},
        LargeCase{"GreaterThanInValues", "", "<a v=\"/>\" w='>'><b v='&gt;/'/></a>"},
        LargeCase{"QuotesInValues", "", "<a v=\"it's\" w='say \"x\"'/>"},
        LargeCase{"SpacedEndTags", "", "<a ><b\n/></a\n>"},
        LargeCase{"Declaration", "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"<not/>\"><!-- <x> -->]>\n",
                  "<a/>"},
        LargeCase{"ManyElements", "", [] {
                    std::string s;
                    for (int i = 0; i < 5000; i++)
                      s += "<i n=\"" + std::to_string (i) + "\"><j/></i>";
                    return s;
                  }()}),
    [] (const ::testing::TestParamInfo<LargeCase> &info) { return std::string (info.param.name); });

// Catches a large document refused for its depth only once pugixml has
// made a node of every element: the count refuses it first, at the "<"
// of the first element too deep, and holds the limit at 256 as the walk
// does.
TEST_F (XmlnodeTest, LargeTextNestedTooDeepIsRefusedAtItsFirstDeepElement) {
  std::string pad (100 * 1024, ' ');
  std::string ok = nested (256) + pad, deep = nested (257) + pad;
  TreePtr taken (xml::load_buffer (ok.data (), ok.size ()));
  EXPECT_NE (taken, nullptr);
  xml::LoadReport report;
  EXPECT_EQ (xml::load_buffer (deep.data (), deep.size (), &report), nullptr);
  EXPECT_EQ (report.fault, Fault::too_deep);
  EXPECT_EQ (report.refusal_offset, 256u * 3u);
  // A million levels, refused long before their end.
  std::string million = nested (1000000);
  EXPECT_EQ (xml::load_buffer (million.data (), million.size (), &report), nullptr);
  EXPECT_EQ (report.fault, Fault::too_deep);
  EXPECT_EQ (report.refusal_offset, 256u * 3u);
}

}  // namespace
