// SPDX-License-Identifier: LGPL-2.1-or-later
// The exported functions of the XML node component: loading, lookups and
// the edits of a tree. They check their arguments and call into the
// reader (read.cpp) or edit the slab-held elements (slab.h) directly.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal.h"
#include "slab.h"

using xml::impl::is_code;
using xml::impl::link_of;
using xml::impl::shared_code;
using xml::impl::shared_tags;

extern "C" {

const char *const *_xmlnode_shared_tag_names (void) noexcept {
  static const char *const names[] = {shared_tags[0].data (), shared_tags[1].data (), shared_tags[2].data (),
                                      shared_tags[3].data (), shared_tags[4].data ()};
  return names;
}

xmlnode *xmlnode_load_file (const char *path) noexcept {
  return xml::load_file (path, nullptr);
}

xmlnode *_xmlnode_load_file_at (int dir_fd, const char *path, struct stat *out_stat,
                                const std::size_t *reserve) noexcept {
  return xml::load_file_at (dir_fd, path, nullptr, out_stat, reserve);
}

xmlnode *_xmlnode_load_file_reported (const char *path, xml::LoadReport *report) noexcept {
  return xml::load_file (path, report);
}

bool _xmlnode_visit_file_at (int dir_fd, const char *path, xml::ElementFunc func, void *user_data,
                             struct stat *out_stat) noexcept {
  return xml::visit_file_at (dir_fd, path, func, user_data, nullptr, out_stat);
}

char *_xmlnode_explain_refusal_at (int dir_fd, const char *path) noexcept {
  xml::LoadReport report;
  xmlnode *root = xml::load_file_at (dir_fd, path, &report, nullptr, nullptr);
  if (root) {
    xmlnode_free_tree (root);
    return nullptr;
  }
  if (!report.refusal_has_offset)
    return g_strdup (report.refusal.c_str ());
  if (report.converted_from)
    return g_strdup_printf ("byte %zu of its conversion from %s: %s", report.refusal_offset, report.converted_from,
                            report.refusal.c_str ());
  // Columns count characters: UTF-8 continuation bytes take none.
  unsigned line = 1, column = 1;
  const std::size_t end = std::min (report.refusal_offset, report.text.size ());
  for (std::size_t i = 0; i < end; i++) {
    const auto c = static_cast<unsigned char> (report.text[i]);
    if (c == '\n') {
      line++;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      column++;
    }
  }
  return g_strdup_printf ("line %u, column %u: %s", line, column, report.refusal.c_str ());
}

}  // extern "C"

namespace {

#ifndef NDEBUG
// What a whole tree's release takes on trust, checked in builds for
// testing: the tree is exactly the slab's element pieces. An edit that
// moved an element without xml::touch () would otherwise free a live
// element with the slab, or leak one. Released pieces are poisoned as the
// walk of an edited tree poisons them.
void check_whole (xmlnode *root, slab::Header *h) {
  std::size_t n = 0;
  std::vector<xmlnode *> stack{root};
  while (!stack.empty ()) {
    xmlnode *node = stack.back ();
    stack.pop_back ();
    if (slab::of (node) != h)
      g_error ("xmlnode: a whole tree holds an element of another slab");
    n++;
    for (GList *l = node->children; l; l = l->next)
      stack.push_back (static_cast<xmlnode *> (l->data));
    slab::poison (node, sizeof (xmlnode) + sizeof (GList));
  }
  if (n != h->tree_pieces)
    g_error ("xmlnode: a whole tree holds %zu of its slab's %zu elements", n, h->tree_pieces);
}
#endif

}  // namespace

extern "C" {

const char *xmlnode_attribute_next (const char **cursor, const char **value) noexcept {
  static const char *const shared[] = {XMLNODE_SHARED_ATTRIBUTE_NAMES};
  const char *p = *cursor;
  const char *name;
  if (is_code (*p)) {
    name = shared[static_cast<unsigned char> (*p) - 1];
    p++;
  } else {
    name = p;
    p += std::strlen (p) + 1;
  }
  *value = p;
  *cursor = p + std::strlen (p) + 1;
  return name;
}

const char *xmlnode_get_attribute_value (const xmlnode *node, const char *name) noexcept {
  if (!node || !name)
    return nullptr;
  // A shared name is always stored as its code and every other name
  // spelled out, so the lookup compares codes or strings, never both.
  // The parser asks each element for every attribute it knows, so this
  // walk is hot: it skips over strings with strlen(), not byte by byte.
  char code = shared_code (name);
  const char *p = node->attributes;
  for (guint i = 0; i < node->n_attributes; i++) {
    bool match;
    if (is_code (*p)) {
      match = *p == code;
      p++;
    } else {
      match = !code && std::strcmp (p, name) == 0;
      p += std::strlen (p) + 1;
    }
    if (match)
      return p;
    p += std::strlen (p) + 1;
  }
  return nullptr;
}

xmlnode *xmlnode_find_tag_with_attribute (xmlnode *node, const char *tag, const char *attr,
                                          const char *value) noexcept {
  if (!node || !tag || !attr)
    return nullptr;
  try {
    // Pre-order walk over the descendants; the stack holds the next
    // sibling link to visit at each level.
    std::vector<GList *> stack;
    GList *link = node->children;
    for (;;) {
      if (!link) {
        if (stack.empty ())
          return nullptr;
        link = stack.back ();
        stack.pop_back ();
        continue;
      }
      auto *n = static_cast<xmlnode *> (link->data);
      if (std::strcmp (n->name, tag) == 0 && g_strcmp0 (xmlnode_get_attribute_value (n, attr), value) == 0)
        return n;
      if (n->children) {
        stack.push_back (link->next);
        link = n->children;
      } else {
        link = link->next;
      }
    }
  } catch (...) {
    return nullptr;
  }
}

void xmlnode_unlink_node (xmlnode *node) noexcept {
  if (!node || !node->parent)
    return;
  xml::touch (node);
  node->parent->children = g_list_remove_link (node->parent->children, link_of (node));
  node->parent = nullptr;
}

void xmlnode_add_child (xmlnode *parent, xmlnode *child) noexcept {
  g_return_if_fail (parent != nullptr);
  g_return_if_fail (child != nullptr);
  g_return_if_fail (child != parent);
  xml::touch (parent);
  xml::touch (child);
  xmlnode_unlink_node (child);
  parent->children = g_list_concat (parent->children, link_of (child));
  child->parent = parent;
}

void xmlnode_remove_node (xmlnode *node) noexcept {
  if (!node)
    return;
  xmlnode_unlink_node (node);
  xmlnode_free_tree (node);
}

void xmlnode_free_tree (xmlnode *node) noexcept {
  if (!node)
    return;
  slab::Header *h = slab::of (node);
  if (!node->parent && h->whole_tree.load (std::memory_order_relaxed) == node) {
    // The tree is its slab's elements, all of them: they go at once.
#ifndef NDEBUG
    check_whole (node, h);
#endif
    slab::release_n (h, h->tree_pieces);
    return;
  }
  xmlnode_unlink_node (node);
  // The children lists themselves serve as the work list: before a node
  // is freed, the links of its children are pushed one by one onto the
  // links still to visit, so the release needs neither recursion nor an
  // allocation, and touches every link once. The work list is used
  // singly linked; the prev pointers of moved links are left stale. Each
  // link lives in its child's block, so it is read before that child is
  // freed and goes with it.
  slab::Releaser release;
  GList *pending = nullptr;
  for (;;) {
    for (GList *l = node->children; l;) {
      GList *next = l->next;
      l->next = pending;
      pending = l;
      l = next;
    }
    // Records read from the element may still use its attribute values.
    xml::touch (node);
    release.add (node, sizeof (xmlnode) + sizeof (GList));
    if (!pending)
      break;
    GList *link = pending;
    pending = link->next;
    node = static_cast<xmlnode *> (link->data);  // the link goes with it
  }
}

}  // extern "C"
