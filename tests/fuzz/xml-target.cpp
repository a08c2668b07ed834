// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzz target body for the XML node component's in-memory loader.

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "targets.h"
#include "xmlnode-private.h"

namespace {

[[noreturn]] void broken (const char *what) {
  g_printerr ("xmlnode invariant broken: %s\n", what);
  std::abort ();
}

// Walks the whole tree without recursion and checks what the component
// promises of every element: a name, readable attributes, and children
// whose parent link points back. Returns the last element visited.
xmlnode *check_tree (xmlnode *root) {
  if (root->parent)
    broken ("root has a parent");
  std::vector<xmlnode *> stack{root};
  xmlnode *last = root;
  while (!stack.empty ()) {
    xmlnode *node = stack.back ();
    stack.pop_back ();
    last = node;
    if (!node->name || !node->name[0])
      broken ("element without a name");
    if ((node->n_attributes == 0) != (node->attributes == nullptr))
      broken ("attribute count and packed entries disagree");
    const char *cursor = node->attributes;
    for (guint i = 0; i < node->n_attributes; i++) {
      const char *value;
      const char *name = xmlnode_attribute_next (&cursor, &value);
      if (!name || !name[0] || !value)
        broken ("attribute without name or value");
      // The first attribute of a name is the one the lookup returns.
      const char *found = xmlnode_get_attribute_value (node, name);
      if (!found)
        broken ("attribute lookup misses an attribute");
    }
    for (GList *l = node->children; l; l = l->next) {
      auto *child = static_cast<xmlnode *> (l->data);
      if (child->parent != node)
        broken ("child's parent link is wrong");
      stack.push_back (child);
    }
  }
  return last;
}

// The index the walk gives a shared attribute name or tag, from plain
// string compares, or -1.
int index_in (const char *s, const char *const *table, std::size_t n) {
  for (std::size_t i = 0; i < n; i++)
    if (std::strcmp (s, table[i]) == 0)
      return static_cast<int> (i);
  return -1;
}
int shared_index (const char *name) {
  static const char *const names[] = {"name", "user", "major", "minor", "emitspropertieschanged"};
  return index_in (name, names, std::size (names));
}
int shared_tag_index (const char *tag) {
  static const char *const tags[] = {"service", "objects", "object", "interfaces", "interface"};
  return index_in (tag, tags, std::size (tags));
}

// One element as the light walk gave it, written out: depth, tag and
// every attribute with its value.
void note_element (const xml::VisitedElement *e, void *user_data) {
  auto *out = static_cast<std::string *> (user_data);
  *out += std::to_string (e->depth) + ' ' + std::string (e->tag, e->tag_size);
  for (unsigned i = 0; i < e->n; i++) {
    const xml::VisitedAttribute &a = e->attributes[i];
    // The sizes and the shared indices must tell what the strings do.
    if (std::strlen (a.name) != a.name_size || std::strlen (a.value) != a.value_size)
      broken ("the walk measured a name or value wrongly");
    if (a.shared != shared_index (a.name))
      broken ("the walk named a shared attribute wrongly");
    *out += std::string (" ") + a.name + "=" + a.value + '\0';
  }
  if (std::strlen (e->tag) != e->tag_size || e->shared_tag != shared_tag_index (e->tag))
    broken ("the walk measured or named a tag wrongly");
  *out += '\n';
}

// The elements of @root written out as note_element () writes them, in
// the order the walk promises: pre-order, children last to first.
std::string tree_text (const xmlnode *root) {
  std::string out;
  std::vector<std::pair<const xmlnode *, unsigned>> stack{{root, 1}};
  while (!stack.empty ()) {
    auto [node, depth] = stack.back ();
    stack.pop_back ();
    out += std::to_string (depth) + ' ' + node->name;
    const char *cursor = node->attributes;
    for (guint i = 0; i < node->n_attributes; i++) {
      const char *value;
      const char *name = xmlnode_attribute_next (&cursor, &value);
      out += std::string (" ") + name + "=" + value + '\0';
    }
    out += '\n';
    for (GList *l = node->children; l; l = l->next)
      stack.push_back ({static_cast<const xmlnode *> (l->data), depth + 1});
  }
  return out;
}

}  // namespace

bool fuzz::xml_one_input (const std::uint8_t *data, std::size_t size) {
  // The loader parses a copy of exactly the input's size (and its own end
  // mark), so that a read past the end is caught.
  xmlnode *root = xml::load_buffer (reinterpret_cast<const char *> (data), size);

  // The walk that builds no tree must judge every input as the loader
  // does and see the very elements and values that the tree holds.
  std::string walked;
  bool walk_taken = xml::visit_buffer (reinterpret_cast<const char *> (data), size, note_element, &walked);
  if (walk_taken != (root != nullptr))
    broken (root ? "the walk refuses what the loader takes" : "the walk takes what the loader refuses");
  // The same text made large with white space after it, which XML
  // ignores: read through the count that large texts get first, and
  // built in place, it must be judged alike and give the very same tree.
  // Only UTF-8 text without a declared encoding takes the padding as it
  // is; one input in four pays for the second load.
  if (size % 4 == 0 && !std::memchr (data, '\0', size) &&
      !g_strstr_len (reinterpret_cast<const char *> (data), static_cast<gssize> (size), "encoding")) {
    std::string padded (reinterpret_cast<const char *> (data), size);
    padded.append (64 * 1024, ' ');
    xmlnode *large = xml::load_buffer (padded.data (), padded.size ());
    if (!large != !root)
      broken (root ? "a large text is refused where the small one is taken"
                   : "a large text is taken where the small one is refused");
    if (large && tree_text (large) != tree_text (root))
      broken ("a large text reads differently from the small one");
    xmlnode_free_tree (large);
  }
  if (!root)
    return false;
  if (walked != tree_text (root))
    broken ("the walk's elements differ from the tree's");

  xmlnode *last = check_tree (root);

  // Searches of the kinds the registry makes, with a present and an
  // absent value.
  const char *value = nullptr;
  const char *attr = "name";
  if (root->n_attributes) {
    const char *cursor = root->attributes;
    attr = xmlnode_attribute_next (&cursor, &value);
  }
  xmlnode_find_tag_with_attribute (root, last->name, attr, value);
  xmlnode_find_tag_with_attribute (root, "object", "name", nullptr);
  xmlnode *found = xmlnode_find_tag_with_attribute (root, "interface", "name", "x");
  if (found && std::strcmp (found->name, "interface") != 0)
    broken ("search returned another tag");

  // Edits: move the first child subtree under the last child, remove the
  // element found last, and free the rest; each must leave a tree whose
  // links hold.
  if (root->children && root->children->next) {
    auto *first = static_cast<xmlnode *> (root->children->data);
    auto *tail = static_cast<xmlnode *> (g_list_last (root->children)->data);
    xmlnode_unlink_node (first);
    if (first->parent)
      broken ("unlinked element keeps its parent");
    xmlnode_add_child (tail, first);
    check_tree (root);
  }
  if (last != root) {
    xmlnode_remove_node (last);
    check_tree (root);
  }
  xmlnode_free_tree (root);
  return true;
}
