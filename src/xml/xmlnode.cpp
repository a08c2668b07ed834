// The XML node component, on top of pugixml.
//
// pugixml parses the file's buffer in place; the element tree is then
// copied out of its document in one walk and the document dropped. Each
// element becomes a single g_malloc() block laid out as
//
//   xmlnode | xmlnode_attribute[n] | name\0 | attr name\0 value\0 ...
//
// so an element costs one allocation plus the GList link in its parent,
// and can be moved between trees freely.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <pugixml.hpp>
#include <utility>
#include <vector>

#include "xmlnode-private.h"

namespace {

struct FdCloser {
  int fd;
  ~FdCloser () {
    if (fd >= 0)
      close (fd);
  }
};

xmlnode *new_node (const pugi::xml_node &element) {
  std::size_t name_len = std::strlen (element.name ()) + 1;
  std::size_t n_attributes = 0;
  std::size_t text_len = name_len;
  for (pugi::xml_attribute a = element.first_attribute (); a; a = a.next_attribute ()) {
    n_attributes++;
    text_len += std::strlen (a.name ()) + 1 + std::strlen (a.value ()) + 1;
  }

  std::size_t head = sizeof (xmlnode) + n_attributes * sizeof (xmlnode_attribute);
  auto *block = static_cast<char *> (g_malloc (head + text_len));
  auto *node = reinterpret_cast<xmlnode *> (block);
  auto *attributes = reinterpret_cast<xmlnode_attribute *> (block + sizeof (xmlnode));
  char *text = block + head;

  auto put = [&text] (const char *s) {
    std::size_t len = std::strlen (s) + 1;
    std::memcpy (text, s, len);
    char *start = text;
    text += len;
    return start;
  };

  node->parent = nullptr;
  node->children = nullptr;
  node->name = put (element.name ());
  node->attributes = n_attributes ? attributes : nullptr;
  node->n_attributes = static_cast<guint> (n_attributes);
  std::size_t i = 0;
  for (pugi::xml_attribute a = element.first_attribute (); a; a = a.next_attribute (), i++) {
    attributes[i].name = put (a.name ());
    attributes[i].value = put (a.value ());
  }
  return node;
}

// Copies the element tree of @root out of the pugixml document. The walk
// keeps its own stack, so no depth of input reaches the call stack.
// Children are visited last to first and prepended, which leaves every
// children list in document order without a reversal.
xmlnode *copy_tree (const pugi::xml_node &root) {
  struct Pending {
    pugi::xml_node element;
    xmlnode *parent;
    unsigned depth;
  };
  std::vector<Pending> stack;
  stack.reserve (64);  // what a description leaves pending: one allocation
  stack.push_back ({root, nullptr, 1});
  xmlnode *top = nullptr;

  while (!stack.empty ()) {
    Pending p = stack.back ();
    stack.pop_back ();
    if (p.depth > xml::max_depth) {
      xmlnode_free_tree (top);
      return nullptr;
    }
    xmlnode *node = new_node (p.element);
    if (p.parent) {
      node->parent = p.parent;
      p.parent->children = g_list_prepend (p.parent->children, node);
    } else {
      top = node;
    }
    for (pugi::xml_node c = p.element.first_child (); c; c = c.next_sibling ())
      if (c.type () == pugi::node_element)
        stack.push_back ({c, node, p.depth + 1});
  }
  return top;
}

}  // namespace

xmlnode *xml::load_buffer (char *buffer, std::size_t len) noexcept {
  try {
    // No DOCTYPE node, no text nodes kept beyond what pugixml needs, and
    // attribute values decoded and normalised as XML asks. pugixml never
    // fetches external entities and never expands declared ones. Fragment
    // mode only makes pugixml keep text that stands outside every element,
    // which it otherwise drops unseen, so that the check below can refuse it.
    constexpr unsigned options =
        pugi::parse_escapes | pugi::parse_wconv_attribute | pugi::parse_eol | pugi::parse_fragment;
    pugi::xml_document doc;
    pugi::xml_parse_result result = doc.load_buffer_inplace (buffer, len, options, pugi::encoding_auto);
    if (!result)
      return nullptr;

    // Exactly one top-level element: pugixml accepts fragments, XML does not.
    pugi::xml_node root;
    for (pugi::xml_node n = doc.first_child (); n; n = n.next_sibling ()) {
      if (n.type () == pugi::node_element) {
        if (root)
          return nullptr;
        root = n;
      } else if (n.type () == pugi::node_pcdata || n.type () == pugi::node_cdata) {
        // Only markup may stand outside the root; pugixml keeps stray text.
        return nullptr;
      }
    }
    if (!root)
      return nullptr;
    return copy_tree (root);
  } catch (...) {
    return nullptr;
  }
}

extern "C" {

xmlnode *xmlnode_load_file (const char *path) noexcept {
  if (!path)
    return nullptr;

  // O_NONBLOCK: opening a FIFO named *.conf must not wait for a writer.
  FdCloser file{open (path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0)
    return nullptr;
  struct stat st;
  if (fstat (file.fd, &st) != 0 || !S_ISREG (st.st_mode))
    return nullptr;
  if (st.st_size < 0 || static_cast<std::size_t> (st.st_size) > xml::max_file_size)
    return nullptr;

  std::size_t size = static_cast<std::size_t> (st.st_size);
  // Descriptions are a few KiB: those are read on the stack, which spares
  // the allocator a large block per file. The parser decodes in place and
  // the tree copies out what it keeps, so the buffer dies here either way.
  char local[8192];
  std::unique_ptr<char[]> heap;
  char *buffer = local;
  if (size > sizeof local) {
    heap.reset (new (std::nothrow) char[size]);
    if (!heap)
      return nullptr;
    buffer = heap.get ();
  }
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = read (file.fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return nullptr;
    if (n == 0)
      break;  // the file shrank while we read it: parse what is there
    done += static_cast<std::size_t> (n);
  }
  return xml::load_buffer (buffer, done);
}

const char *xmlnode_get_attribute_value (const xmlnode *node, const char *name) noexcept {
  if (!node || !name)
    return nullptr;
  for (guint i = 0; i < node->n_attributes; i++)
    if (std::strcmp (node->attributes[i].name, name) == 0)
      return node->attributes[i].value;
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
  node->parent->children = g_list_remove (node->parent->children, node);
  node->parent = nullptr;
}

void xmlnode_add_child (xmlnode *parent, xmlnode *child) noexcept {
  g_return_if_fail (parent != nullptr);
  g_return_if_fail (child != nullptr);
  g_return_if_fail (child != parent);
  xmlnode_unlink_node (child);
  parent->children = g_list_append (parent->children, child);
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
  xmlnode_unlink_node (node);
  // The children lists themselves serve as the work list: each freed
  // node's children are spliced in front of the nodes still to free, so
  // the release needs neither recursion nor an allocation.
  GList *pending = g_list_prepend (nullptr, node);
  while (pending) {
    GList *head = pending;
    pending = g_list_remove_link (pending, head);
    auto *n = static_cast<xmlnode *> (head->data);
    g_list_free_1 (head);
    if (n->children)
      pending = g_list_concat (n->children, pending);
    g_free (n);
  }
}

}  // extern "C"
