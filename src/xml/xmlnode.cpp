// SPDX-License-Identifier: LGPL-2.1-or-later
// The XML node component, on top of pugixml.
//
// pugixml parses the file's buffer in place; the element tree is then
// copied out of its document in one walk and the document dropped. Each
// element becomes a single g_malloc() block laid out as
//
//   xmlnode | packed attributes (see xmlnode.h) | name\0
//
// so an element costs one allocation plus the GList link in its parent,
// and can be moved between trees freely. The tags and attribute names of
// descriptions are not copied at all: a registry holds tens of thousands
// of elements that all say "interface", "name", "major" and "minor", and
// the copies used to cost more than the values.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <new>
#include <pugixml.hpp>
#include <string_view>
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

// Tags that point at these constants instead of a copy in the block.
constexpr std::string_view shared_tags[] = {"service", "objects", "object", "interfaces", "interface"};
// Attribute names stored as one byte, their index here plus one.
constexpr std::string_view shared_attribute_names[] = {XMLNODE_SHARED_ATTRIBUTE_NAMES};
static_assert (std::size (shared_attribute_names) < 0x20, "a code must stay below every name's first byte");

// The index of @s in @table, or -1. The tables are short and their
// entries differ in length or first letters, so this is a few compares.
template <std::size_t N>
int find_shared (const std::string_view (&table)[N], std::string_view s) {
  for (std::size_t i = 0; i < N; i++)
    if (table[i] == s)
      return static_cast<int> (i);
  return -1;
}

// One attribute of the element being copied, measured once: the lengths
// size the block and then drive the copy, so no string is scanned twice.
struct Attribute {
  std::string_view name, value;
  char code;  // its code when it is a shared name, else 0
};

// True for the first byte of a packed entry that is a shared name's code.
bool is_code (char c) {
  return static_cast<unsigned char> (c) < 0x20;
}

// The code of @name when it is a shared attribute name, else 0. The first
// letter rules out all but one or two candidates before any strcmp().
char shared_code (const char *name) {
  for (std::size_t i = 0; i < std::size (shared_attribute_names); i++)
    if (shared_attribute_names[i][0] == name[0] && std::strcmp (shared_attribute_names[i].data (), name) == 0)
      return static_cast<char> (i + 1);
  return 0;
}

xmlnode *new_node (const pugi::xml_node &element) {
  std::string_view tag = element.name ();
  int shared_tag = find_shared (shared_tags, tag);

  // One walk over pugixml's attributes. Elements of descriptions have at
  // most four; only an odd document moves on to the heap here.
  Attribute local[8];
  std::vector<Attribute> spill;
  std::size_t n = 0;
  std::size_t size = sizeof (xmlnode) + (shared_tag < 0 ? tag.size () + 1 : 0);
  for (pugi::xml_attribute a = element.first_attribute (); a; a = a.next_attribute (), n++) {
    Attribute at{a.name (), a.value (), shared_code (a.name ())};
    size += (at.code ? 1 : at.name.size () + 1) + at.value.size () + 1;
    if (n == std::size (local))
      spill.assign (local, local + n);
    if (n < std::size (local))
      local[n] = at;
    else
      spill.push_back (at);
  }
  const Attribute *attributes = n > std::size (local) ? spill.data () : local;

  auto *block = static_cast<char *> (g_malloc (size));
  auto *node = reinterpret_cast<xmlnode *> (block);
  char *out = block + sizeof (xmlnode);
  auto put = [&out] (std::string_view s) {
    // The views come from NUL-terminated strings: copy the NUL too.
    std::memcpy (out, s.data (), s.size () + 1);
    char *start = out;
    out += s.size () + 1;
    return start;
  };

  node->parent = nullptr;
  node->children = nullptr;
  node->attributes = n ? out : nullptr;
  node->n_attributes = static_cast<guint> (n);
  for (std::size_t i = 0; i < n; i++) {
    if (attributes[i].code)
      *out++ = attributes[i].code;
    else
      put (attributes[i].name);
    put (attributes[i].value);
  }
  // The shared tags are never written through `name`; the member stays
  // non-const only because users of the header have always read it so.
  node->name = shared_tag < 0 ? put (tag) : const_cast<char *> (shared_tags[shared_tag].data ());
  return node;
}

// Where @node stands in the parsed text: for an element its "<", which
// precedes the name that pugixml points at; for text, its first byte.
std::size_t start_of (const pugi::xml_node &node) {
  std::ptrdiff_t at = node.offset_debug ();
  if (at < 0)
    return 0;
  return node.type () == pugi::node_element && at > 0 ? static_cast<std::size_t> (at - 1)
                                                       : static_cast<std::size_t> (at);
}

void refuse_at (xml::LoadReport *report, const pugi::xml_node &node, const char *why) {
  report->refusal = why;
  report->refusal_has_offset = true;
  report->refusal_offset = start_of (node);
}

void refuse (xml::LoadReport *report, const char *why) {
  if (report)
    report->refusal = why;
}

const char *encoding_name (pugi::xml_encoding encoding) {
  switch (encoding) {
  case pugi::encoding_utf16_le: return "UTF-16LE";
  case pugi::encoding_utf16_be: return "UTF-16BE";
  case pugi::encoding_utf32_le: return "UTF-32LE";
  case pugi::encoding_utf32_be: return "UTF-32BE";
  case pugi::encoding_latin1: return "ISO-8859-1";
  default: return nullptr;
  }
}

// Copies the element tree of @root out of the pugixml document. The walk
// keeps its own stack, so no depth of input reaches the call stack.
// Children are visited last to first and prepended, which leaves every
// children list in document order without a reversal.
xmlnode *copy_tree (const pugi::xml_node &root, xml::LoadReport *report) {
  struct Pending {
    pugi::xml_node element;
    xmlnode *parent;
    unsigned depth;
  };
  // A description leaves a few dozen elements pending at most: their
  // stack lives in this frame, and only a wide document spills over to
  // the heap.
  constexpr std::size_t typical = 64;
  alignas (Pending) std::byte space[typical * sizeof (Pending)];
  std::pmr::monotonic_buffer_resource arena (space, sizeof space);
  std::pmr::vector<Pending> stack (&arena);
  stack.reserve (typical);
  stack.push_back ({root, nullptr, 1});
  xmlnode *top = nullptr;

  // Only a failed allocation of the work stacks throws; every node made
  // so far is already in the tree, which goes with it.
  try {
    while (!stack.empty ()) {
      Pending p = stack.back ();
      stack.pop_back ();
      if (p.depth > xml::max_depth) {
        xmlnode_free_tree (top);
        if (report)
          refuse_at (report, p.element, "elements are nested more than 256 deep");
        return nullptr;
      }
      xmlnode *node = new_node (p.element);
      if (report)
        report->elements.emplace_back (node, start_of (p.element));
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
  } catch (...) {
    xmlnode_free_tree (top);
    throw;
  }
  return top;
}

}  // namespace

xmlnode *xml::load_buffer (char *buffer, std::size_t len) noexcept {
  return load_buffer (buffer, len, nullptr);
}

xmlnode *xml::load_buffer (char *buffer, std::size_t len, LoadReport *report) noexcept {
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
    if (report)
      report->converted_from = encoding_name (result.encoding);
    if (!result) {
      if (report) {
        report->refusal = result.description ();
        report->refusal_has_offset = true;
        report->refusal_offset = static_cast<std::size_t> (result.offset);
      }
      return nullptr;
    }

    // Exactly one top-level element: pugixml accepts fragments, XML does not.
    pugi::xml_node root;
    for (pugi::xml_node n = doc.first_child (); n; n = n.next_sibling ()) {
      if (n.type () == pugi::node_element) {
        if (root) {
          if (report)
            refuse_at (report, n, "a second top-level element; a document has exactly one");
          return nullptr;
        }
        root = n;
      } else if (n.type () == pugi::node_pcdata || n.type () == pugi::node_cdata) {
        // Only markup may stand outside the root; pugixml keeps stray text.
        if (report)
          refuse_at (report, n, "text outside the root element");
        return nullptr;
      }
    }
    if (!root) {
      if (report) {
        report->refusal = "the document holds no element";
        report->refusal_has_offset = true;
      }
      return nullptr;
    }
    return copy_tree (root, report);
  } catch (...) {
    refuse (report, "out of memory");
    return nullptr;
  }
}

extern "C" {

xmlnode *xmlnode_load_file (const char *path) noexcept {
  return xml::load_file (path, nullptr);
}

}  // extern "C"

xmlnode *xml::load_file (const char *path, LoadReport *report) noexcept {
  if (!path)
    return nullptr;

  // O_NONBLOCK: opening a FIFO named *.conf must not wait for a writer.
  FdCloser file{open (path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    refuse (report, g_strerror (errno));
    return nullptr;
  }
  struct stat st;
  if (fstat (file.fd, &st) != 0) {
    refuse (report, g_strerror (errno));
    return nullptr;
  }
  if (!S_ISREG (st.st_mode)) {
    refuse (report, "not a regular file");
    return nullptr;
  }
  if (st.st_size < 0 || static_cast<std::size_t> (st.st_size) > xml::max_file_size) {
    refuse (report, "larger than 16 MiB");
    return nullptr;
  }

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
    if (n < 0) {
      refuse (report, g_strerror (errno));
      return nullptr;
    }
    if (n == 0)
      break;  // the file shrank while we read it: parse what is there
    done += static_cast<std::size_t> (n);
  }
  if (report) {
    try {
      report->text.assign (buffer, done);
    } catch (...) {
      refuse (report, "out of memory");
      return nullptr;
    }
  }
  return xml::load_buffer (buffer, done, report);
}

extern "C" {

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
  // The children lists themselves serve as the work list: before a node
  // is freed, the links of its children are pushed one by one onto the
  // links still to visit, so the release needs neither recursion nor an
  // allocation, and touches every link once. The work list is used
  // singly linked; the prev pointers of moved links are left stale.
  GList *pending = nullptr;
  for (;;) {
    for (GList *l = node->children; l;) {
      GList *next = l->next;
      l->next = pending;
      pending = l;
      l = next;
    }
    g_free (node);
    if (!pending)
      break;
    GList *link = pending;
    pending = link->next;
    node = static_cast<xmlnode *> (link->data);
    g_list_free_1 (link);
  }
}

}  // extern "C"
