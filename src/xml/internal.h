// SPDX-License-Identifier: LGPL-2.1-or-later
// What the parts of the XML component share among themselves and with
// nobody else: the state of one load, the format's shared names, and the
// checks of characters, references, declarations and encodings that the
// walk calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "scan.h"
#include "xmlnode-private.h"

namespace xml::impl {

// Tags that point at these constants instead of a copy in the block.
inline constexpr std::string_view shared_tags[] = {"service", "objects", "object", "interfaces", "interface"};
static_assert (std::size (shared_tags) == n_shared_tags && shared_tags[tag_object] == "object" &&
               shared_tags[tag_interface] == "interface");
// Attribute names stored as one byte, their index here plus one.
inline constexpr std::string_view shared_attribute_names[] = {XMLNODE_SHARED_ATTRIBUTE_NAMES};
static_assert (std::size (shared_attribute_names) < 0x20, "a code must stay below every name's first byte");
static_assert (std::size (shared_attribute_names) == n_shared_attributes &&
               shared_attribute_names[attr_name] == "name" && shared_attribute_names[attr_user] == "user" &&
               shared_attribute_names[attr_major] == "major" && shared_attribute_names[attr_minor] == "minor" &&
               shared_attribute_names[attr_emits] == "emitspropertieschanged");

// Whether @s spells the literal @lit; with the length known at compile
// time the compare is a few inline instructions: a memcmp () of a
// constant size becomes word loads, where a loop would go byte by byte.
template <std::size_t N> constexpr bool spells (std::string_view s, const char (&lit)[N]) {
  if (s.size () != N - 1)
    return false;
  if (std::is_constant_evaluated ()) {
    for (std::size_t i = 0; i < N - 1; i++)
      if (s[i] != lit[i])
        return false;
    return true;
  }
  return std::memcmp (s.data (), lit, N - 1) == 0;
}

// The index of @tag in shared_tags, or -1; the length picks the
// candidates. Every element of every file passes here.
constexpr int find_shared_tag (std::string_view tag) {
  switch (tag.size ()) {
    case 6: return spells (tag, "object") ? 2 : -1;
    case 7: return spells (tag, "service") ? 0 : spells (tag, "objects") ? 1 : -1;
    case 9: return spells (tag, "interface") ? 4 : -1;
    case 10: return spells (tag, "interfaces") ? 3 : -1;
    default: return -1;
  }
}

// The index of @name in shared_attribute_names, or -1, likewise.
constexpr int find_shared_attribute (std::string_view name) {
  switch (name.size ()) {
    case 4: return spells (name, "name") ? 0 : spells (name, "user") ? 1 : -1;
    case 5: return spells (name, "major") ? 2 : spells (name, "minor") ? 3 : -1;
    case 22: return spells (name, "emitspropertieschanged") ? 4 : -1;
    default: return -1;
  }
}

template <std::size_t N, typename Find> constexpr bool finds_each (const std::string_view (&table)[N], Find find) {
  for (std::size_t i = 0; i < N; i++)
    if (find (table[i]) != static_cast<int> (i))
      return false;
  return true;
}
static_assert (finds_each (shared_tags, find_shared_tag) && finds_each (shared_attribute_names, find_shared_attribute),
               "the matchers spell the tables");

// True for the first byte of a packed entry that is a shared name's code.
inline bool is_code (char c) {
  return static_cast<unsigned char> (c) < 0x20;
}

// The code of @name when it is a shared attribute name, else 0. The first
// letter rules out all but one or two candidates before any strcmp().
inline char shared_code (const char *name) {
  for (std::size_t i = 0; i < std::size (shared_attribute_names); i++)
    if (shared_attribute_names[i][0] == name[0] && std::strcmp (shared_attribute_names[i].data (), name) == 0)
      return static_cast<char> (i + 1);
  return 0;
}

// shared_code () of a name already measured, as the walk has it.
inline char shared_code (std::string_view name) {
  return static_cast<char> (find_shared_attribute (name) + 1);
}

// Every element's block holds, right behind the node, the link that holds
// it in its parent's children: its data is the node, and it is detached
// (next and prev NULL) while the node has no parent. A node keeps that one
// link all its life, from tree to tree, and it goes with the node's block.
inline GList *link_of (xmlnode *node) {
  return reinterpret_cast<GList *> (node + 1);
}

// Where @node stands in the parsed text: for an element its "<", which
// precedes the name that pugixml points at; for text, its first byte.
inline std::size_t start_of (const pugi::xml_node &node) {
  std::ptrdiff_t at = node.offset_debug ();
  if (at < 0)
    return 0;
  return node.type () == pugi::node_element && at > 0 ? static_cast<std::size_t> (at - 1)
                                                       : static_cast<std::size_t> (at);
}

struct Dtd;

// What take_census () counts of a text's elements (see walk.h): complete
// only when it read the text to its end.
struct Census {
  bool complete = false;
  std::size_t elements = 0;   // start tags and empty-element tags
  std::size_t tag_bytes = 0;  // of those tags, from "<" to ">"
};

// The state of one load: the UTF-8 text that pugixml parses (the file's
// bytes, or their conversion), so that a refusal can say where in it the
// fault stands, and the report to fill.
struct Walk {
  Walk (const char *text, std::size_t size, LoadReport *r, const std::size_t *res = nullptr)
      : base (text), len (size), report (r), reserve (res) {}

  const char *base;  // the text parsed, followed by one NUL of ours
  std::size_t len;
  LoadReport *report;  // NULL when nobody asks
  // Bytes to set aside at the end of the slab for each element of a
  // shared tag (indexed as shared_tags), or NULL: room for what the
  // caller will carve from the slab later.
  const std::size_t *reserve;
  std::size_t tag_counts[std::size (shared_tags)] = {};  // elements of each shared tag
  // No byte from 0x80 on in the text: every name is ASCII, which pugixml
  // has checked already. Only text with such bytes has its names checked
  // against the Unicode classes.
  bool ascii = true;
  // What the document type declaration declared, or NULL without one: a
  // document without one pays nothing for entities.
  Dtd *dtd = nullptr;
  // While an entity's text is checked or expanded: where its outermost
  // reference stands in the document, which a refusal points at.
  const char *entity_origin = nullptr;
  // Bytes that entity expansion has produced so far (see entities.cpp).
  std::size_t expanded = 0;
  // Attribute values expanded from entities, for the element being
  // walked: they may be longer than their raw text, so they live here
  // until the element's sink has taken them.
  std::forward_list<std::string> expanded_values;
  // What take_census () counted of a large text before it was parsed.
  Census census;

  const char *limit () const { return base + len + 1; }

  // Records a refusal with no place, or at the byte @offset of the parsed
  // text; returns false for the caller to pass on. @why replaces the
  // fault's fixed description when it names what the fault is about.
  bool refuse_whole (Fault fault, const char *why = nullptr) {
    if (report) {
      report->fault = fault;
      report->refusal = why ? why : describe (fault);
      report->refusal_has_offset = false;
    }
    return false;
  }
  bool refuse_at_offset (Fault fault, std::size_t offset, const char *why = nullptr) {
    refuse_whole (fault, why);
    if (report) {
      report->refusal_has_offset = true;
      report->refusal_offset = offset;
    }
    return false;
  }
  bool refuse_named (Fault fault, const char *where, const std::string &why) {
    return refuse (fault, where, why.c_str ());
  }
  // At @where, a pointer into the parsed text (or, inside an entity's
  // text, at the reference that brought it in).
  bool refuse (Fault fault, const char *where, const char *why = nullptr) {
    if (entity_origin)
      where = entity_origin;
    if (!base || where < base || where > base + len)
      return refuse_whole (fault, why);
    return refuse_at_offset (fault, static_cast<std::size_t> (where - base), why);
  }
  // At the start of @node.
  bool refuse (Fault fault, const pugi::xml_node &node) { return refuse_at_offset (fault, start_of (node)); }
};

// A string that pugixml handed out, measured: within the parsed text
// word-wise, elsewhere (the empty strings pugixml keeps of its own) with
// strlen().
inline std::string_view view_of (const Walk &walk, const char *p, bool *plain = nullptr) {
  if (p >= walk.base && p < walk.limit ())
    return std::string_view (p, measure (p, walk.limit (), plain));
  if (plain)
    *plain = !*p;
  return std::string_view (p);
}

// --- characters and references (syntax.cpp) ---

// Characters the XML 1.0 Char production allows.
inline bool is_xml_char (char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

inline bool is_ascii_name_start (unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

inline bool is_ascii_name_char (unsigned char c) {
  return is_ascii_name_start (c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

inline bool is_space (char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether the text from @p to @end starts with @word.
inline bool starts_with (const char *p, const char *end, std::string_view word) {
  return static_cast<std::size_t> (end - p) >= word.size () && std::memcmp (p, word.data (), word.size ()) == 0;
}

// Moves @p past the white space before @end; true when there was some.
inline bool skip_space (const char *&p, const char *end) {
  const char *start = p;
  while (p < end && is_space (*p))
    p++;
  return p != start;
}

// The end of the Name that starts at @p (with NameStartChar and NameChar
// of XML 1.0, fifth edition, read from valid UTF-8), or @p when none
// starts there. With @nmtoken, any NameChar may come first.
const char *name_end (const char *p, const char *end, bool nmtoken = false);

// Whether @name, all of it, is a Name: the check of tags and attribute
// names beyond ASCII, which pugixml takes byte by byte.
bool is_name (std::string_view name);

// Checks a tag or attribute name from the parsed text; only a document
// with bytes beyond ASCII has anything to check.
inline bool check_name (std::string_view name, Walk &walk) {
  return walk.ascii || is_name (name) || walk.refuse (Fault::bad_name, name.data ());
}

// A character or entity reference, as read_reference () read it.
struct Reference {
  const char *end;        // just past the ";"
  char32_t code;          // the character it stands for; 0 for another entity
  std::string_view name;  // the entity's name when code is 0
};

// Reads the reference at @p, which points at an "&", in the text that
// ends at @end. A character reference must name a character XML allows;
// a predefined entity stands for its character; any other entity is
// named for the caller to look up. False, with the refusal recorded, for
// a reference that breaks its grammar or names a forbidden character.
bool read_reference (const char *p, const char *end, Walk &walk, Reference &out);

// Writes @c to @out in UTF-8; returns the end of what it wrote (at most
// four bytes).
char *put_utf8 (char *out, char32_t c);

// Copies the raw attribute value @raw to @out as XML reads it: references
// decoded, each tab, newline, carriage return and newline after a carriage
// return turned into one space, and a NUL at the end. Without entities
// declared, the result is never longer than the raw text (the longest
// expansion, four bytes, comes from a reference of at least eight).
// Returns the end of the copy, or NULL on a refusal.
char *put_value_slow (std::string_view raw, char *out, Walk &walk);

// Decodes @raw onto @out as an attribute value; @replacement says that
// it is an entity's text (see syntax.cpp).
bool decode_value (std::string_view raw, bool replacement, std::string &out, Walk &walk);

// Decodes the raw attribute value @raw into @out as put_value_slow ()
// does, expanding the entities that @walk's declaration declares.
bool expand_value (std::string_view raw, std::string &out, Walk &walk);

// Character data (with @dtd's entities expanded where it has some),
// CDATA sections, comments and processing instructions, which the tree
// drops: only checked.
bool check_text (std::string_view text, Walk &walk);
bool check_chars (std::string_view text, Walk &walk);
bool check_comment (std::string_view text, Walk &walk);
bool check_pi (const pugi::xml_node &pi, Walk &walk);

// Checks a node that is not an element, wherever it stands.
bool check_other_node (const pugi::xml_node &n, Walk &walk);

// check_other_node () with the common case inline: the white space
// between the elements of a file, which needs no more than one scan.
inline bool check_other (const pugi::xml_node &n, Walk &walk) {
  if (n.type () == pugi::node_pcdata) {
    std::string_view text = n.value ();
    const char *end = text.data () + text.size ();
    return scan_text (text.data (), end) == end || check_text (text, walk);
  }
  return check_other_node (n, walk);
}

// --- the XML declaration (declaration.cpp) ---

// What the XML declaration at the start of a text says, read from the
// raw bytes before anything else looks at them.
struct Declaration {
  bool present = false;
  std::string_view encoding;  // empty when not given
  bool standalone = false;    // standalone="yes"
  const char *end = nullptr;  // just past "?>"
  // Spelled as nearly every file spells it (see read_declaration ()), so
  // that pugixml's reading of it needs no check.
  bool usual = false;
};

// Checks an XML declaration at @p (the start of the text, after a byte
// order mark) against its grammar, on the raw text: pugixml reads it as
// the attributes of an element and lets through what stands between them
// and "?>". Values are held to the characters expat takes. Returns the
// byte at fault, or NULL when the text is fine (then @out says what the
// declaration held).
const char *read_declaration (const char *p, const char *end, Declaration &out);

// Checks the declaration pugixml parsed (its node) once more, on what
// pugixml made of it.
bool check_declaration (const pugi::xml_node &decl, Walk &walk);

// --- encodings (encoding.cpp) ---

// The text to parse: the input itself when it is UTF-8, else its
// conversion, with one byte more for the NUL that ends it.
struct Decoded {
  char *text;
  std::size_t len;
  std::unique_ptr<char[]> owned;  // the conversion, when there is one
  Declaration declaration;        // as read from the parsed text
};

// Decides the encoding of the @len bytes at @buffer (which has room for
// one byte more) from its byte order mark, first bytes and declaration,
// converts it to UTF-8 when it is in another, and checks that the text
// is valid UTF-8 and holds only characters XML allows. Fills @walk's
// text and its `ascii`; false, with the refusal recorded, otherwise.
bool decode (char *buffer, std::size_t len, Walk &walk, Decoded &out);

// --- the document type declaration (dtd.cpp) ---

// What a document type declaration declared, owned by one load.
void free_dtd (Dtd *dtd) noexcept;
struct DtdFree {
  void operator() (Dtd *dtd) const noexcept { free_dtd (dtd); }
};
using DtdPtr = std::unique_ptr<Dtd, DtdFree>;

// Reads the prolog of @walk's text up to the document type declaration
// and, when there is one, reads and checks it into @out. Returns false
// with the refusal recorded; true with @out empty (no declaration) or
// filled. @doctype_end receives the offset just past its ">".
bool read_doctype (Walk &walk, const Declaration &declaration, DtdPtr &out, std::size_t &doctype_end);

// --- entity references (entities.cpp) ---

// The entity reference @name (at @at in the text) in an attribute value
// or in content: refused unless the declaration declares it as an
// internal entity whose text may stand there; then its text is decoded
// onto @out, or checked as text. With no declaration at all, every such
// reference is refused.
bool entity_in_value (std::string_view name, const char *at, std::string &out, Walk &walk);
bool entity_in_text (std::string_view name, const char *at, Walk &walk);

}  // namespace xml::impl
