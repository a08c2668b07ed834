// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal entry points of the XML node component, shared by the file
// loader, the tool, the tests and the fuzz targets.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "slab.h"
#include "xmlnode.h"

// The attribute names stored as one byte, their position here plus one
// (see xmlnode_attribute_next ()): the names every element of a
// description repeats. The list is part of the layout and never changes.
#define XMLNODE_SHARED_ATTRIBUTE_NAMES "name", "user", "major", "minor", "emitspropertieschanged"

namespace xml {

// Files larger than this are refused before they are read: no service
// description comes near it, and it bounds what one hostile file costs.
inline constexpr std::size_t max_file_size = 16u * 1024u * 1024u;

// Deeper element nesting is refused; real descriptions are four deep.
inline constexpr unsigned max_depth = 256;

// Why an input was refused. Every fault from `syntax` to `too_deep` says
// that the text is not well-formed XML (or, for `too_deep`, not within
// the loader's limit).
enum class Fault {
  none,
  unreadable,             // the file as a whole: not a regular file, too
                          // large, or a failed read
  syntax,                 // pugixml could not parse the markup
  unknown_encoding,       // a declared encoding that iconv cannot convert
  unsafe_encoding,        // a declared encoding in which the bytes of
                          // markup do not stand for themselves (UTF-7)
  encoding_mismatch,      // a declared encoding that contradicts the byte
                          // order mark or the first bytes
  invalid_encoded_bytes,  // bytes that are not valid in the declared
                          // encoding (US-ASCII with 8-bit bytes, ...)
  invalid_utf8,           // bytes that are not valid UTF-8 (after any
                          // conversion): overlong forms, surrogates,
                          // beyond U+10FFFF, stray bytes
  forbidden_character,    // a character XML does not allow (NUL, a C0
                          // control but tab, newline and carriage return,
                          // U+FFFE, U+FFFF), written as such
  forbidden_reference,    // a character reference to such a character,
                          // to a surrogate or to one beyond U+10FFFF
  malformed_reference,    // an "&" that starts no well-formed reference
  bad_name,               // a name with a character beyond ASCII that
                          // XML does not allow in names (or to start one)
  undeclared_entity,      // "&name;" with no declaration of "name"
  entity_in_external_subset,  // "&name;" in a value, undeclared where XML
                              // lets it pass: the external subset or a
                              // parameter entity, which are never read,
                              // could declare it, or the internal subset
                              // refers to parameter entities
  external_entity,        // a reference to an external entity
  unparsed_entity,        // a reference to an unparsed (NDATA) entity
  malformed_entity_text,  // an entity referenced in content whose text is
                          // not well-formed content (an element left
                          // open, markup cut off)
  recursive_entity,       // an entity whose expansion refers to itself
  entity_amplification,   // expansion beyond max_entity_expansion bytes
  malformed_doctype,      // the document type declaration breaks its
                          // grammar
  duplicate_attribute,    // one attribute name twice on one element
  lt_in_attribute,        // a raw "<" in an attribute value
  cdata_end_in_text,      // "]]>" in character data
  malformed_comment,      // "--" inside a comment, or "-" at its end
  reserved_pi_target,     // a processing instruction named "xml" (any case)
  misplaced_declaration,  // an XML declaration not at the very start
  malformed_declaration,  // an XML declaration that breaks its grammar
  misplaced_doctype,      // a document type declaration after the root
  no_root,                // no element at all
  several_roots,          // more than one top-level element
  text_outside_root,      // character data before or after the root
  too_deep,               // nesting beyond max_depth
  out_of_memory,
};

// Entity expansion beyond this many bytes in one document is refused: it
// bounds what a document of nested references ("billion laughs") costs,
// far above anything a description needs.
inline constexpr std::size_t max_entity_expansion = 8u * 1024u * 1024u;

// What the refusal message says for @fault, a static string; the message
// of a `syntax` or `unreadable` refusal comes from pugixml or the system.
const char *describe (Fault fault) noexcept;

// What a load saw besides its result, for tools that point at places in a
// file. Offsets count bytes of the text the parser read: the file as it is,
// or its conversion to UTF-8 when `converted_from` names another encoding.
struct LoadReport {
  // The bytes read from the file, before the parser decoded them in place.
  std::string text;
  // Every element of the tree returned, with the offset of its "<".
  std::vector<std::pair<const xmlnode *, std::size_t>> elements;
  const char *converted_from = nullptr;  // e.g. "UTF-16LE"; NULL for UTF-8
  // Why the input was refused: `none` and empty when it was taken. The
  // offset is that of the construct at fault (for `syntax`, where pugixml
  // stopped); refusals of the file as a whole have none, and neither has a
  // forbidden character that the loader finds in the raw text of a file in
  // UTF-16 or UTF-32. Of several faults one is reported, not necessarily
  // the first in the text.
  Fault fault = Fault::none;
  std::string refusal;
  bool refusal_has_offset = false;
  std::size_t refusal_offset = 0;
};

// Parses a copy of the @len bytes at @text into a new tree, as the file
// loader parses a file's contents. Returns NULL for input that the file
// loader would refuse, and fills @report when it is not NULL.
xmlnode *load_buffer (const char *text, std::size_t len, LoadReport *report = nullptr) noexcept;

// xmlnode_load_file(), the same code, filling @report when it is not NULL.
xmlnode *load_file (const char *path, LoadReport *report) noexcept;

// The tags that the loader shares instead of copying, in this order: the
// index of a tag here is the index of its entry in a reserve (below).
inline constexpr std::size_t n_shared_tags = 5;  // "service", "objects", "object", "interfaces", "interface"
enum SharedTag : std::size_t { tag_service, tag_objects, tag_object, tag_interfaces, tag_interface };

// The values of the shared attribute names (XMLNODE_SHARED_ATTRIBUTE_NAMES)
// on @node, in one walk over its attributes: @out[i] is the value of the
// name with code i + 1, NULL when the node lacks it. A loaded node stores
// every shared name as its code, so this finds what
// xmlnode_get_attribute_value () finds for each.
inline constexpr std::size_t n_shared_attributes = 5;
enum SharedAttribute : std::size_t { attr_name, attr_user, attr_major, attr_minor, attr_emits };
inline void shared_values (const xmlnode *node, const char *(&out)[n_shared_attributes]) noexcept {
  for (const char *&v : out)
    v = nullptr;
  const char *p = node->attributes;
  for (guint i = 0; i < node->n_attributes; i++) {
    auto first = static_cast<unsigned char> (*p);
    if (first < 0x20) {
      p++;
      if (first - 1u < n_shared_attributes)
        out[first - 1] = p;
    } else {
      p += std::strlen (p) + 1;
    }
    p += std::strlen (p) + 1;
  }
}

}  // namespace xml

// The tag strings that loaded elements of the shared tags point at, in
// SharedTag order, exported for libtarvel alone. A function rather than
// the array itself, so that a program that links the component twice
// (statically and through libtarvel) has no global defined twice.
extern "C" XMLNODE_API const char *const *_xmlnode_shared_tag_names (void) noexcept;

namespace xml {

// Whether @node's tag is the shared tag @tag. Every loaded element of
// that tag points at the shared string, so a match is one compare; any
// other name (or the strings of another copy of the component) is
// compared in full.
inline bool is_tag (const xmlnode *node, SharedTag tag) noexcept {
  static const char *const *const names = _xmlnode_shared_tag_names ();
  return node->name == names[tag] || std::strcmp (node->name, names[tag]) == 0;
}

// Marks the slab of @node as no longer holding one whole tree (slab.h):
// every edit that moves an element between lists, or releases one,
// touches the elements it moves and the ones it moves them under.
inline void touch (const xmlnode *node) noexcept {
  slab::Header *h = slab::of (node);
  if (h->whole_tree.load (std::memory_order_relaxed))
    h->whole_tree.store (nullptr, std::memory_order_relaxed);
}

// The bytes that the pieces of @node and of every element below it take
// of their slab, prefixes included.
inline std::size_t tree_footprint (const xmlnode *node) noexcept {
  std::size_t bytes = slab::footprint (slab::size_of (node));
  for (const GList *c = node->children; c; c = c->next)
    bytes += tree_footprint (static_cast<const xmlnode *> (c->data));
  return bytes;
}

// Told of each element that copy_tree () copied: the original and its copy.
typedef void (*CopiedFunc) (const xmlnode *original, xmlnode *copy, void *user_data);

// load_file() of @path opened with openat (@dir_fd, @path, ...), which
// spares the kernel the walk to a directory held open (AT_FDCWD for a
// path of its own). When @out_stat is not NULL it receives the fstat() of
// the file opened, the very file read, whatever the outcome; its st_mode
// is 0 when nothing could be opened or stat'ed.
// A tree's elements live in one slab (slab.h). With @reserve, an array of
// n_shared_tags byte counts, the slab also sets aside @reserve[i] bytes
// for every element of shared tag i, for the caller to carve pieces of
// its own from (slab::carve () on slab::of (root)).
xmlnode *load_file_at (int dir_fd, const char *path, LoadReport *report, struct stat *out_stat,
                       const std::size_t *reserve = nullptr) noexcept;

// What the light walk tells of each element, a view that lives only
// during the call. Names and values are NUL-terminated and measured; a
// value is as a loaded tree would hold it (references decoded, white
// space in it normalised). A shared name or tag comes with its index, so
// that a reader tells the names of the format apart without comparing
// strings.
struct VisitedAttribute {
  const char *name;
  const char *value;
  std::size_t name_size, value_size;
  int shared;  // a SharedAttribute, or -1 for any other name
  bool plain;  // the value is the raw text itself, needing no decoding
};
struct VisitedElement {
  unsigned depth;  // 1 for the root
  const char *tag;
  std::size_t tag_size;
  int shared_tag;  // a SharedTag, or -1 for any other tag
  unsigned n;      // attributes, in document order
  const VisitedAttribute *attributes;
};

// Elements come in pre-order, the children of each element last to
// first: the order in which the loader builds a tree.
typedef void (*ElementFunc) (const VisitedElement *element, void *user_data);

// Walks the file as load_file_at() reads it, with every check of the
// loader, but builds no tree: each element goes to @func instead. True
// exactly when load_file_at() would give a tree; @func may have seen
// elements of a file refused later. @report and @out_stat as for
// load_file_at().
bool visit_file_at (int dir_fd, const char *path, ElementFunc func, void *user_data, LoadReport *report,
                    struct stat *out_stat) noexcept;

// The same walk over a copy of the @len bytes at @text, judged as
// load_buffer() judges them.
bool visit_buffer (const char *text, std::size_t len, ElementFunc func, void *user_data,
                   LoadReport *report = nullptr) noexcept;

}  // namespace xml

// xml::visit_file_at() without a report, exported from libxmlnode for
// libtarvel alone, as _xmlnode_load_file_at() is.
extern "C" XMLNODE_API bool _xmlnode_visit_file_at (int dir_fd, const char *path, xml::ElementFunc func,
                                                   void *user_data, struct stat *out_stat) noexcept;

// Why the file at @path (opened as openat (@dir_fd, @path)) is refused by
// the loader now, for a debug message: a new string, with the line and
// column of the fault when it has a place, or NULL when the file loads.
// Exported from libxmlnode for libtarvel alone, as _xmlnode_load_file_at()
// is; it reads the file again, so only a caller that will show the answer
// asks.
extern "C" XMLNODE_API char *_xmlnode_explain_refusal_at (int dir_fd, const char *path) noexcept;

// Copies @node and every element below it into pieces carved from @to,
// which must have tree_footprint (@node) bytes of reserve left, and
// returns the copy: the same tag, attributes and children in the same
// order, its parent @node's parent, its link (xml::link_of) detached.
// @copied, when not NULL, is told of every element copied. The original
// is left as it was, for the caller to release. Exported from libxmlnode
// for libtarvel alone, as _xmlnode_load_file_at() is.
extern "C" XMLNODE_API xmlnode *_xmlnode_copy_tree (const xmlnode *node, slab::Header *to, xml::CopiedFunc copied,
                                                   void *user_data) noexcept;

// xml::load_file(), the same load with its report, exported from
// libxmlnode for the tarvel tool alone, which judges files with the
// installed component rather than with a copy of its own.
extern "C" XMLNODE_API xmlnode *_xmlnode_load_file_reported (const char *path, xml::LoadReport *report) noexcept;

// xml::load_file_at() without a report, exported from libxmlnode for
// libtarvel alone (which links the shared component): it is in no
// installed header, and its name and signature may change with any
// release of the two.
extern "C" XMLNODE_API xmlnode *_xmlnode_load_file_at (int dir_fd, const char *path, struct stat *out_stat,
                                                      const std::size_t *reserve) noexcept;
