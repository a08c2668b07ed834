// SPDX-License-Identifier: LGPL-2.1-or-later
// The XML node component, on top of pugixml.
//
// pugixml parses the file's buffer in place; the element tree is then
// copied out of its document in one walk and the document dropped. Each
// element becomes one piece of a slab (see slab.h) laid out as
//
//   xmlnode | GList | packed attributes (see xmlnode.h) | name\0
//
// the GList being the link that holds it in its parent's children, so an
// element can be moved between trees freely and released alone. All the
// elements of one file share one slab, made once the walk knows their
// total size. The tags and attribute names of
// descriptions are not copied at all: a registry holds tens of thousands
// of elements that all say "interface", "name", "major" and "minor", and
// the copies used to cost more than the values.
//
// pugixml checks the markup but not what stands between it: it decodes a
// reference to any number at all, cuts a value short at a decoded NUL,
// takes a raw "<" in a value, keeps the first of two attributes of one
// name and skips comments and processing instructions unread. So pugixml
// only splits the text here, decoding nothing, and the copy walk, which
// visits every value and every other node once anyway, checks what
// pugixml lets through and decodes attribute values into their blocks as
// it copies them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <new>
#include <pugixml.hpp>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "slab.h"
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
static_assert (std::size (shared_tags) == xml::n_shared_tags && shared_tags[xml::tag_object] == "object" &&
               shared_tags[xml::tag_interface] == "interface");
// Attribute names stored as one byte, their index here plus one.
constexpr std::string_view shared_attribute_names[] = {XMLNODE_SHARED_ATTRIBUTE_NAMES};
static_assert (std::size (shared_attribute_names) < 0x20, "a code must stay below every name's first byte");
static_assert (std::size (shared_attribute_names) == xml::n_shared_attributes &&
               shared_attribute_names[xml::attr_name] == "name" && shared_attribute_names[xml::attr_user] == "user" &&
               shared_attribute_names[xml::attr_major] == "major" &&
               shared_attribute_names[xml::attr_minor] == "minor" &&
               shared_attribute_names[xml::attr_emits] == "emitspropertieschanged");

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

// One attribute of the element being copied, measured once: the lengths
// size the block and then drive the copy, so no string is scanned twice.
// The value is still raw text, as it stands between its quotes.
struct Attribute {
  std::string_view name, value;
  char code;           // its code when it is a shared name, else 0
  bool plain = false;  // the value is known to need no decoding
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

// shared_code () of a name already measured, as the copy walk has it.
char shared_code (std::string_view name) {
  return static_cast<char> (find_shared_attribute (name) + 1);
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

// The state of one load: where the text that pugixml parsed lies, so that
// a refusal can say where in it the fault stands, and the report to fill.
class Scratch;

struct Walk {
  const char *buffer;  // the input
  std::size_t len;
  xml::LoadReport *report;  // NULL when nobody asks
  // Bytes to set aside at the end of the slab for each element of a
  // shared tag (indexed as shared_tags), or NULL: room for what the
  // caller will carve from the slab later.
  const std::size_t *reserve = nullptr;
  Scratch *scratch = nullptr;           // where the copy walk puts pieces
  std::size_t tag_counts[std::size (shared_tags)] = {};  // elements of each shared tag
  bool in_place = false;    // UTF-8: pugixml parsed the input itself
  const char *base = nullptr;  // the start of the text pugixml parsed

  // Records a refusal with no place, or at the byte @offset of the parsed
  // text; returns false for the caller to pass on.
  bool refuse_whole (xml::Fault fault, const char *why = nullptr) {
    if (report) {
      report->fault = fault;
      report->refusal = why ? why : xml::describe (fault);
      report->refusal_has_offset = false;
    }
    return false;
  }
  bool refuse_at_offset (xml::Fault fault, std::size_t offset, const char *why = nullptr) {
    refuse_whole (fault, why);
    if (report) {
      report->refusal_has_offset = true;
      report->refusal_offset = offset;
    }
    return false;
  }
  // At @where, a pointer into the parsed text.
  bool refuse (xml::Fault fault, const char *where) {
    if (!base || where < base || (in_place && where > buffer + len))
      return refuse_whole (fault);
    return refuse_at_offset (fault, static_cast<std::size_t> (where - base));
  }
  // At the start of @node.
  bool refuse (xml::Fault fault, const pugi::xml_node &node) {
    return refuse_at_offset (fault, start_of (node));
  }
};

// Characters the XML 1.0 Char production allows.
bool is_xml_char (char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_ascii_name_start (unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

bool is_ascii_name_char (unsigned char c) {
  return is_ascii_name_start (c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Bytes that end a plain run: in an attribute value or character data
// the start of a reference, characters that are refused or normalised,
// and the "]" that may begin "]]>"; in CDATA, comments and processing
// instructions the characters that are refused.
constexpr auto special_bytes = [] {
  struct Table {
    bool attribute[256] = {};
    bool text[256] = {};
    bool forbidden[256] = {};
  } t;
  for (int c = 0; c < 0x20; c++)
    t.attribute[c] = t.text[c] = t.forbidden[c] = true;
  t.forbidden['\t'] = t.forbidden['\n'] = t.forbidden['\r'] = false;
  t.attribute['&'] = t.text['&'] = true;
  t.attribute['<'] = true;
  t.text[']'] = true;
  // Plain whitespace in text needs no treatment.
  t.text['\t'] = t.text['\n'] = t.text['\r'] = false;
  return t;
}();

// Word-at-a-time tests of eight bytes: whether any is below 0x20, or
// equal to @c. Exact as yes-or-no answers (borrows only ever run on from
// a byte that is itself a hit), which is all the scans below ask of them.
constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
bool any_below_space (std::uint64_t w) {
  return ((w - ones * 0x20) & ~w & highs) != 0;
}
bool any_equal (std::uint64_t w, unsigned char c) {
  std::uint64_t x = w ^ (ones * c);
  return ((x - ones) & ~x & highs) != 0;
}

// The first byte of [@p, @end) in @table, or @end. Eight bytes at a time
// while @word_hit rules them out: attribute values, text and comments are
// scanned once more after pugixml, so the scan must cost next to nothing.
template <typename WordHit>
const char *scan (const char *p, const char *end, const bool (&table)[256], WordHit word_hit) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy (&w, p, 8);
    if (word_hit (w))
      for (int i = 0; i < 8; i++)
        if (table[static_cast<unsigned char> (p[i])])
          return p + i;
    p += 8;
  }
  for (; p < end; p++)
    if (table[static_cast<unsigned char> (*p)])
      return p;
  return end;
}

const char *scan_attribute (const char *p, const char *end) {
  return scan (p, end, special_bytes.attribute,
               [] (std::uint64_t w) { return any_below_space (w) || any_equal (w, '&') || any_equal (w, '<'); });
}
const char *scan_text (const char *p, const char *end) {
  return scan (p, end, special_bytes.text,
               [] (std::uint64_t w) { return any_below_space (w) || any_equal (w, '&') || any_equal (w, ']'); });
}
const char *scan_chars (const char *p, const char *end) {
  return scan (p, end, special_bytes.forbidden, any_below_space);
}

struct Reference {
  const char *end;  // just past the ";"
  char32_t code;    // the character it stands for; 0 for another entity
};

// Reads the reference at @p, which points at an "&", in the text that
// ends at @end. A character reference must name a character XML allows;
// a predefined entity stands for its character; any other well-formed
// entity reference is kept as written, since no entity is ever expanded.
bool read_reference (const char *p, const char *end, Walk &walk, Reference &out) {
  const char *start = p++;
  if (p < end && *p == '#') {
    p++;
    unsigned base = 10;
    if (p < end && *p == 'x') {
      base = 16;
      p++;
    }
    const char *digits = p;
    // Once past U+10FFFF the value stops growing: it is refused anyway,
    // and a reference of any length cannot overflow.
    char32_t code = 0;
    for (; p < end; p++) {
      unsigned char c = static_cast<unsigned char> (*p);
      unsigned d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        break;
      if (code <= 0x10FFFF)
        code = code * base + d;
    }
    if (p == digits || p == end || *p != ';')
      return walk.refuse (xml::Fault::malformed_reference, start);
    if (!is_xml_char (code))
      return walk.refuse (xml::Fault::forbidden_reference, start);
    out = {p + 1, code};
    return true;
  }

  // An entity reference: a name and ";". Bytes beyond ASCII pass as name
  // characters, as pugixml lets them pass in tags.
  const char *name = p;
  if (p == end || !(is_ascii_name_start (static_cast<unsigned char> (*p)) || static_cast<unsigned char> (*p) >= 0x80))
    return walk.refuse (xml::Fault::malformed_reference, start);
  while (p < end && (is_ascii_name_char (static_cast<unsigned char> (*p)) || static_cast<unsigned char> (*p) >= 0x80))
    p++;
  if (p == end || *p != ';')
    return walk.refuse (xml::Fault::malformed_reference, start);
  std::string_view entity (name, static_cast<std::size_t> (p - name));
  char32_t code = entity == "lt" ? U'<' : entity == "gt" ? U'>' : entity == "amp" ? U'&'
                  : entity == "apos" ? U'\'' : entity == "quot" ? U'"' : 0;
  out = {p + 1, code};
  return true;
}

char *put_utf8 (char *out, char32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char> (c);
  } else if (c < 0x800) {
    *out++ = static_cast<char> (0xC0 | (c >> 6));
    *out++ = static_cast<char> (0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char> (0xE0 | (c >> 12));
    *out++ = static_cast<char> (0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char> (0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char> (0xF0 | (c >> 18));
    *out++ = static_cast<char> (0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char> (0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char> (0x80 | (c & 0x3F));
  }
  return out;
}

// The slow path of put_value(), for values that hold a reference or a
// character that is normalised or refused.
// Copies the raw attribute value @raw to @out as XML reads it: references
// decoded, each tab, newline, carriage return and newline after a carriage
// return turned into one space, and a NUL at the end. The result is never
// longer than the raw text (the longest expansion, four bytes, comes from
// a reference of at least eight). Returns the end of the copy, or NULL on
// a refusal.
[[gnu::noinline, gnu::cold]] char *put_value_slow (std::string_view raw, char *out, Walk &walk) {
  const char *p = raw.data (), *end = p + raw.size ();
  for (;;) {
    const char *run = p;
    p = scan_attribute (p, end);
    std::memcpy (out, run, static_cast<std::size_t> (p - run));
    out += p - run;
    if (p == end)
      break;
    char c = *p;
    if (c == '&') {
      Reference r;
      if (!read_reference (p, end, walk, r))
        return nullptr;
      if (r.code) {
        out = put_utf8 (out, r.code);
      } else {
        std::memcpy (out, p, static_cast<std::size_t> (r.end - p));
        out += r.end - p;
      }
      p = r.end;
    } else if (c == '<') {
      walk.refuse (xml::Fault::lt_in_attribute, p);
      return nullptr;
    } else if (c == '\t' || c == '\n' || c == '\r') {
      *out++ = ' ';
      p += c == '\r' && p + 1 < end && p[1] == '\n' ? 2 : 1;
    } else {
      walk.refuse (xml::Fault::forbidden_character, p);
      return nullptr;
    }
  }
  *out++ = '\0';
  return out;
}

// Whether the value [@p, @end) is plain text, to be copied as it stands:
// a conservative answer, from eight bytes at a time, reading up to seven
// bytes past @end but never past @limit. The bytes past @end are masked
// to a harmless "@" before the test (little-endian: the first byte in
// memory is the lowest of the word).
bool is_plain_value (const char *p, const char *end, const char *limit) {
  static_assert (std::endian::native == std::endian::little);
  constexpr std::uint64_t at_signs = ones * '@';
  for (; p < end; p += 8) {
    std::uint64_t w;
    auto n = static_cast<std::size_t> (end - p);
    if (n < 8 && limit - p < 8)
      return scan_attribute (p, end) == end;
    std::memcpy (&w, p, 8);
    if (n < 8) {
      std::uint64_t mask = (std::uint64_t{1} << (8 * n)) - 1;
      w = (w & mask) | (at_signs & ~mask);
    }
    if (any_below_space (w) || any_equal (w, '&') || any_equal (w, '<'))
      return false;
  }
  return true;
}

// The NUL-terminated string at @p measured eight bytes at a time, never
// reading at or past @limit, which lies beyond its NUL: one pass instead
// of strlen()'s call for the short names and values of a description.
// With @plain, also whether the value is plain text (see
// is_plain_value()): the scan stops at the first byte that is a NUL or
// special, and only a value that holds a special one is measured on.
std::size_t measure (const char *p, const char *limit, bool *plain = nullptr) {
  const char *start = p;
  while (limit - p >= 8) {
    std::uint64_t w;
    std::memcpy (&w, p, 8);
    // The lowest set bit of each test is exact (borrows only run on to
    // higher bytes), so the lowest of them all marks the first hit.
    std::uint64_t hits = (w - ones) & ~w & highs;
    if (plain) {
      std::uint64_t amp = w ^ (ones * '&'), lt = w ^ (ones * '<');
      hits = ((w - ones * 0x20) & ~w & highs) | ((amp - ones) & ~amp & highs) | ((lt - ones) & ~lt & highs);
    }
    if (hits) {
      p += std::countr_zero (hits) / 8;
      if (plain)
        *plain = !*p;
      return static_cast<std::size_t> (p - start) + (*p ? std::strlen (p) : 0);
    }
    p += 8;
  }
  for (; p < limit; p++) {
    if (!*p) {
      if (plain)
        *plain = true;
      return static_cast<std::size_t> (p - start);
    }
    if (plain && special_bytes.attribute[static_cast<unsigned char> (*p)]) {
      *plain = false;
      return static_cast<std::size_t> (p - start) + std::strlen (p);
    }
  }
  return std::strlen (start);  // never reached for text within its buffer
}

// Copies the raw attribute value @raw to @out as XML reads it (see
// put_value_slow()). Nearly every value is plain text, told apart by a
// word-wise test (or known plain from its measuring) and copied with its
// NUL in one go.
bool is_plain (std::string_view raw, const Walk &walk) {
  const char *end = raw.data () + raw.size ();
  return is_plain_value (raw.data (), end, walk.in_place ? walk.base + walk.len + 1 : end);
}

char *put_value (std::string_view raw, bool known_plain, char *out, Walk &walk) {
  if (!known_plain && !is_plain (raw, walk))
    return put_value_slow (raw, out, walk);
  std::memcpy (out, raw.data (), raw.size () + 1);
  return out + raw.size () + 1;
}

// Character data, which the tree drops: only checked.
bool check_text (std::string_view text, Walk &walk) {
  const char *p = text.data (), *end = p + text.size ();
  while (p < end) {
    p = scan_text (p, end);
    if (p == end)
      break;
    if (*p == '&') {
      Reference r;
      if (!read_reference (p, end, walk, r))
        return false;
      p = r.end;
    } else if (*p == ']') {
      if (end - p >= 3 && p[1] == ']' && p[2] == '>')
        return walk.refuse (xml::Fault::cdata_end_in_text, p);
      p++;
    } else {
      return walk.refuse (xml::Fault::forbidden_character, p);
    }
  }
  return true;
}

// Text that holds no references: CDATA, comments, processing instructions.
bool check_chars (std::string_view text, Walk &walk) {
  const char *end = text.data () + text.size ();
  const char *p = scan_chars (text.data (), end);
  return p == end || walk.refuse (xml::Fault::forbidden_character, p);
}

bool check_comment (std::string_view text, Walk &walk) {
  std::size_t dashes = text.find ("--");
  if (dashes != std::string_view::npos)
    return walk.refuse (xml::Fault::malformed_comment, text.data () + dashes);
  if (!text.empty () && text.back () == '-')
    return walk.refuse (xml::Fault::malformed_comment, text.data () + text.size () - 1);
  return check_chars (text, walk);
}

bool check_pi (const pugi::xml_node &pi, Walk &walk) {
  std::string_view target = pi.name ();
  if (target.size () == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l')
    return walk.refuse (xml::Fault::reserved_pi_target, target.data ());
  return check_chars (pi.value (), walk);
}

// The XML declaration: version, then optionally encoding and standalone,
// in that order and nothing else, with values of their own grammar.
bool check_declaration (const pugi::xml_node &decl, Walk &walk) {
  std::string_view target = decl.name ();
  auto all_of = [] (std::string_view v, auto pred) {
    for (char c : v)
      if (!pred (static_cast<unsigned char> (c)))
        return false;
    return true;
  };
  auto alnum = [] (unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  pugi::xml_attribute a = decl.first_attribute ();
  if (!a || std::string_view (a.name ()) != "version")
    return walk.refuse (xml::Fault::malformed_declaration, a ? a.name () : target.data ());
  // The characters of the versions that XML 1.0 has named over time. An
  // empty version passes, as expat, the reference here, lets it pass.
  std::string_view version = a.value ();
  if (!all_of (version, [&] (unsigned char c) { return alnum (c) || c == '_' || c == '.' || c == '-'; }))
    return walk.refuse (xml::Fault::malformed_declaration, version.data ());
  a = a.next_attribute ();
  if (a && std::string_view (a.name ()) == "encoding") {
    std::string_view encoding = a.value ();
    if (encoding.empty () || !((encoding[0] | 0x20) >= 'a' && (encoding[0] | 0x20) <= 'z') ||
        !all_of (encoding, [&] (unsigned char c) { return alnum (c) || c == '_' || c == '.' || c == '-'; }))
      return walk.refuse (xml::Fault::malformed_declaration, encoding.data ());
    a = a.next_attribute ();
  }
  if (a && std::string_view (a.name ()) == "standalone") {
    std::string_view standalone = a.value ();
    if (standalone != "yes" && standalone != "no")
      return walk.refuse (xml::Fault::malformed_declaration, standalone.data ());
    a = a.next_attribute ();
  }
  if (a)
    return walk.refuse (xml::Fault::malformed_declaration, a.name ());
  return true;
}

// The later name of two equal ones among @attributes, or NULL. Elements of
// descriptions have a handful of attributes, compared pairwise; a long
// list is sorted instead, so that no element costs more than n log n.
// Shared names are told apart by their codes, one bit each, so the
// pairwise compares only meet the other names, which descriptions rarely
// have.
std::string_view name_of (const Attribute &a) {
  return a.name;
}
char code_of (const Attribute &a) {
  return a.code;
}
std::string_view name_of (const xml::VisitedAttribute &a) {
  return {a.name, a.name_size};
}
char code_of (const xml::VisitedAttribute &a) {
  return static_cast<char> (a.shared + 1);
}

template <typename A> const char *find_duplicate (const A *attributes, std::size_t n) {
  constexpr std::size_t pairwise_limit = 16;
  if (n <= pairwise_limit) {
    unsigned codes = 0;
    bool plain = false;
    for (std::size_t j = 0; j < n; j++) {
      if (char code = code_of (attributes[j])) {
        if (codes & 1u << code)
          return name_of (attributes[j]).data ();
        codes |= 1u << code;
        continue;
      }
      plain = true;
    }
    if (!plain)
      return nullptr;
    for (std::size_t j = 1; j < n; j++)
      for (std::size_t i = 0; i < j; i++)
        if (!code_of (attributes[j]) && !code_of (attributes[i]) && name_of (attributes[i]) == name_of (attributes[j]))
          return name_of (attributes[j]).data ();
    return nullptr;
  }
  std::vector<std::string_view> names;
  names.reserve (n);
  for (std::size_t i = 0; i < n; i++)
    names.push_back (name_of (attributes[i]));
  std::sort (names.begin (), names.end ());
  for (std::size_t i = 1; i < n; i++)
    if (names[i] == names[i - 1])
      return std::max (names[i].data (), names[i - 1].data ());
  return nullptr;
}

// Every element's block holds, right behind the node, the link that holds
// it in its parent's children: its data is the node, and it is detached
// (next and prev NULL) while the node has no parent. A node keeps that one
// link all its life, from tree to tree, and it goes with the node's block.
GList *link_of (xmlnode *node) {
  return reinterpret_cast<GList *> (node + 1);
}

// Where the copy walk puts the elements before their total size is known:
// a buffer in the caller's frame, then heap chunks. Pieces are laid out as
// they will lie in the slab, prefixes included, each chunk's bytes
// following the last's, so that the slab is the chunks copied end to end
// and every pointer into a chunk moves by that chunk's distance.
class Scratch {
public:
  Scratch (char *local, std::size_t size) { chunks_.push_back ({local, 0, size, 0}); }

  // A piece of @size bytes; throws std::bad_alloc.
  void *piece (std::size_t size) {
    std::size_t need = slab::footprint (size);
    if (total_ + need > slab::max_size / 2)
      throw std::bad_alloc ();
    Chunk *c = &chunks_.back ();
    if (c->cap - c->used < need) {
      std::size_t cap = std::max<std::size_t> (need, std::max<std::size_t> (64 * 1024, c->cap * 2));
      owned_.emplace_back (new char[cap]);
      chunks_.push_back ({owned_.back ().get (), 0, cap, total_});
      c = &chunks_.back ();
    }
    char *at = c->base + c->used;
    std::uint64_t prefix = slab::make_prefix (sizeof (slab::Header) + total_ + slab::prefix_size, size);
    std::memcpy (at, &prefix, sizeof prefix);
    c->used += need;
    total_ += need;
    n_++;
    return at + slab::prefix_size;
  }

  std::size_t total () const { return total_; }
  std::size_t count () const { return n_; }

  // Copies the pieces to @to, the first byte behind a slab's header.
  void copy_to (char *to) const {
    for (const Chunk &c : chunks_)
      std::memcpy (to + c.offset, c.base, c.used);
  }

  // Where @p, a pointer into a chunk, lands in a slab whose pieces start
  // at @to; any other pointer (NULL, a constant) stays as it is.
  template <typename T> T *moved (T *p, char *to) const {
    auto *at = reinterpret_cast<char *> (const_cast<std::remove_const_t<T> *> (p));
    for (const Chunk &c : chunks_)
      if (at >= c.base && at < c.base + c.used)
        return reinterpret_cast<T *> (to + c.offset + (at - c.base));
    return p;
  }

private:
  struct Chunk {
    char *base;
    std::size_t used, cap;
    std::size_t offset;  // of its first byte behind the slab's header
  };
  std::vector<Chunk> chunks_;
  std::vector<std::unique_ptr<char[]>> owned_;
  std::size_t total_ = 0, n_ = 0;
};

xmlnode *new_node (const pugi::xml_node &element, Walk &walk) {
  // The names and values of UTF-8 text lie in the input, whose end bounds
  // a word-wise measure; pugixml's own conversion of other text has no
  // bound known here, so those are measured with strlen().
  // A string pugixml keeps outside the input (an empty one) is measured
  // with strlen() too.
  const char *base = walk.base, *limit = walk.in_place ? walk.base + walk.len + 1 : nullptr;
  auto view = [base, limit] (const char *p, bool *plain = nullptr) {
    if (limit && p >= base && p < limit)
      return std::string_view (p, measure (p, limit, plain));
    return std::string_view (p);
  };
  std::string_view tag = view (element.name ());
  int shared_tag = find_shared_tag (tag);

  // One walk over pugixml's attributes. Elements of descriptions have at
  // most four; only an odd document moves on to the heap here. A decoded
  // value is never longer than its raw text, so the raw lengths bound the
  // block; the few bytes a reference saves stay unused at its end.
  Attribute local[8];
  std::vector<Attribute> spill;
  std::size_t n = 0;
  std::size_t size = sizeof (xmlnode) + sizeof (GList) + (shared_tag < 0 ? tag.size () + 1 : 0);
  // An attribute always has a name: the empty one that ends the list
  // stands for none, which spares a call into pugixml per attribute.
  for (pugi::xml_attribute a = element.first_attribute ();; a = a.next_attribute (), n++) {
    const char *raw_name = a.name ();
    if (!*raw_name)
      break;
    std::string_view name = view (raw_name);
    bool plain = false;
    std::string_view value = view (a.value (), &plain);
    Attribute at{name, value, shared_code (name), plain};
    size += (at.code ? 1 : at.name.size () + 1) + at.value.size () + 1;
    if (n == std::size (local))
      spill.assign (local, local + n);
    if (n < std::size (local))
      local[n] = at;
    else
      spill.push_back (at);
  }
  const Attribute *attributes = n > std::size (local) ? spill.data () : local;
  if (const char *dup = find_duplicate (attributes, n)) {
    walk.refuse (xml::Fault::duplicate_attribute, dup);
    return nullptr;
  }

  if (shared_tag >= 0)
    walk.tag_counts[shared_tag]++;
  auto *node = static_cast<xmlnode *> (walk.scratch->piece (size));
  GList *link = link_of (node);
  link->data = node;
  link->next = link->prev = nullptr;
  char *out = reinterpret_cast<char *> (link + 1);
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
    out = put_value (attributes[i].value, attributes[i].plain, out, walk);
    if (!out)
      return nullptr;  // the scratch goes with the walk
  }
  // The shared tags are never written through `name`; the member stays
  // non-const only because users of the header have always read it so.
  node->name = shared_tag < 0 ? put (tag) : const_cast<char *> (shared_tags[shared_tag].data ());
  return node;
}

// Checks a node that is not an element, wherever it stands.
bool check_other (const pugi::xml_node &n, Walk &walk) {
  switch (n.type ()) {
    case pugi::node_pcdata:
      return check_text (n.value (), walk);
    case pugi::node_cdata:
      return check_chars (n.value (), walk);
    case pugi::node_comment:
      return check_comment (n.value (), walk);
    case pugi::node_pi:
      return check_pi (n, walk);
    case pugi::node_declaration:
      return walk.refuse (xml::Fault::misplaced_declaration, n.name ());
    case pugi::node_doctype:
      return walk.refuse (xml::Fault::misplaced_doctype, n.value ());
    default:
      return true;
  }
}

// Moves the elements that @scratch holds, @top their root, into one slab
// of their exact size plus the reserve that @walk asks for, and returns
// the root there.
xmlnode *to_slab (const Scratch &scratch, xmlnode *top, Walk &walk) {
  std::size_t reserve = 0;
  if (walk.reserve)
    for (std::size_t i = 0; i < std::size (walk.tag_counts); i++)
      reserve += walk.tag_counts[i] * walk.reserve[i];
  std::size_t used = sizeof (slab::Header) + scratch.total ();
  if (reserve > slab::max_size - used)
    throw std::bad_alloc ();
  std::size_t size = used + reserve;
  auto *h = static_cast<slab::Header *> (g_malloc (size));
  new (&h->live) std::atomic<std::size_t> (scratch.count ());
  h->size = size;
  h->next = used;
  h->end = size;
  h->tree_pieces = scratch.count ();
  char *to = reinterpret_cast<char *> (h + 1);
  scratch.copy_to (to);

  // Every pointer of a piece that points into the scratch now points
  // into the slab: the node's, and its link's.
  char *base = reinterpret_cast<char *> (h);
  for (std::size_t at = sizeof (slab::Header); at < used;) {
    auto *node = reinterpret_cast<xmlnode *> (base + at + slab::prefix_size);
    node->parent = scratch.moved (node->parent, to);
    node->name = scratch.moved (node->name, to);
    node->attributes = scratch.moved (node->attributes, to);
    node->children = scratch.moved (node->children, to);
    GList *link = link_of (node);
    link->data = node;
    link->next = scratch.moved (link->next, to);
    link->prev = scratch.moved (link->prev, to);
    at += slab::prefix_size + slab::size_of (node);
  }
  TARVEL_SLAB_POISON (base + used, reserve);
  if (walk.report)
    for (auto &[element, offset] : walk.report->elements)
      element = scratch.moved (element, to);
  xmlnode *root = scratch.moved (top, to);
  new (&h->whole_tree) std::atomic<const void *> (root);
  return root;
}

// Copies the element tree of @root out of the pugixml document, checking
// every node on the way. The walk keeps its own stack, so no depth of
// input reaches the call stack. Children are visited last to first and
// prepended, which leaves every children list in document order without a
// reversal. The elements are built in a scratch area and moved into their
// slab at the end, so a refusal halfway leaves nothing to free.
xmlnode *copy_tree (const pugi::xml_node &root, Walk &walk) {
  struct Pending {
    pugi::xml_node element;
    xmlnode *parent;
    unsigned depth;
  };
  // A description leaves a few dozen elements pending at most, and its
  // elements take a few KiB: both live in this frame, and only a large
  // document spills over to the heap.
  constexpr std::size_t typical = 64;
  alignas (Pending) std::byte space[typical * sizeof (Pending)];
  std::pmr::monotonic_buffer_resource arena (space, sizeof space);
  std::pmr::vector<Pending> stack (&arena);
  stack.reserve (typical);
  stack.push_back ({root, nullptr, 1});
  alignas (8) char local[12 * 1024];
  Scratch scratch (local, sizeof local);
  walk.scratch = &scratch;
  xmlnode *top = nullptr;

  while (!stack.empty ()) {
    Pending p = stack.back ();
    stack.pop_back ();
    if (p.depth > xml::max_depth) {
      walk.refuse (xml::Fault::too_deep, p.element);
      return nullptr;
    }
    xmlnode *node = new_node (p.element, walk);
    if (!node)
      return nullptr;
    if (walk.report)
      walk.report->elements.emplace_back (node, start_of (p.element));
    if (p.parent) {
      node->parent = p.parent;
      GList *link = link_of (node);
      link->next = p.parent->children;
      if (link->next)
        link->next->prev = link;
      p.parent->children = link;
    } else {
      top = node;
    }
    // The type of an empty node, node_null, ends the list as its test
    // would, with one call into pugixml less per child.
    for (pugi::xml_node c = p.element.first_child ();; c = c.next_sibling ()) {
      pugi::xml_node_type type = c.type ();
      if (type == pugi::node_null)
        break;
      if (type == pugi::node_element) {
        stack.push_back ({c, node, p.depth + 1});
      } else if (!check_other (c, walk)) {
        return nullptr;
      }
    }
  }
  return to_slab (scratch, top, walk);
}

// What the light walk hands each element to: the caller's function.
struct Visitor {
  xml::ElementFunc func;
  void *user_data;
};

// Walks the element tree of @root as copy_tree() does, in the same order
// and with the same checks of every node, and hands every element to
// @visitor instead of copying it:
// nothing is allocated for a description's elements. Each name and value
// is measured once, and a shared one looked up from its length, in the
// one pass over pugixml's attributes; the view handed over is built in
// that pass. A plain value is handed over where pugixml left it,
// NUL-terminated; any other is decoded into a scratch buffer first, as
// the copy would decode it.
bool visit_tree (const pugi::xml_node &root, Walk &walk, const Visitor &visitor) {
  struct Pending {
    pugi::xml_node element;
    unsigned depth;
  };
  constexpr std::size_t typical = 64;
  alignas (Pending) std::byte space[typical * sizeof (Pending)];
  std::pmr::monotonic_buffer_resource arena (space, sizeof space);
  std::pmr::vector<Pending> stack (&arena);
  stack.reserve (typical);
  stack.push_back ({root, 1});
  // Measured as new_node () measures them (see there).
  const char *base = walk.base, *limit = walk.in_place ? walk.base + walk.len + 1 : nullptr;
  auto view = [base, limit] (const char *p, bool *plain = nullptr) {
    if (limit && p >= base && p < limit)
      return std::string_view (p, measure (p, limit, plain));
    return std::string_view (p);
  };
  // Elements of descriptions have at most four attributes; only an odd
  // document moves on to the heap. The local array is left uninitialised:
  // every entry handed over is written first.
  xml::VisitedAttribute local[8];
  std::vector<xml::VisitedAttribute> spill;
  std::unique_ptr<char[]> decoded;
  std::size_t decoded_cap = 0;
  while (!stack.empty ()) {
    Pending p = stack.back ();
    stack.pop_back ();
    if (p.depth > xml::max_depth)
      return walk.refuse (xml::Fault::too_deep, p.element);
    const pugi::xml_node &element = p.element;
    xml::VisitedAttribute *attrs = local;
    std::size_t n = 0;
    // What the raw values take with a NUL each: a decoded value is never
    // longer than its raw text, so this bounds their decoded copies.
    std::size_t raw_size = 0;
    bool all_plain = true;
    // An attribute always has a name; the empty one that ends the list
    // stands for none: every accessor of pugixml is a call into its
    // library, and this spares one per attribute.
    for (pugi::xml_attribute a = element.first_attribute ();; a = a.next_attribute (), n++) {
      const char *raw_name = a.name ();
      if (!*raw_name)
        break;
      std::string_view name = view (raw_name);
      bool plain = false;
      std::string_view value = view (a.value (), &plain);
      if (!plain)
        plain = is_plain (value, walk);
      all_plain = all_plain && plain;
      raw_size += value.size () + 1;
      xml::VisitedAttribute at{name.data (), value.data (), name.size (), value.size (),
                               find_shared_attribute (name), plain};
      if (n == std::size (local))
        spill.assign (local, local + n);
      if (n < std::size (local)) {
        local[n] = at;
      } else {
        spill.push_back (at);
        attrs = spill.data ();
      }
    }
    if (const char *dup = find_duplicate (attrs, n))
      return walk.refuse (xml::Fault::duplicate_attribute, dup);
    if (!all_plain) {
      if (decoded_cap < raw_size) {
        decoded = std::make_unique<char[]> (raw_size);
        decoded_cap = raw_size;
      }
      char *out = decoded.get ();
      for (std::size_t i = 0; i < n; i++) {
        xml::VisitedAttribute &a = attrs[i];
        if (a.plain)
          continue;
        char *start = out;
        out = put_value_slow ({a.value, a.value_size}, out, walk);
        if (!out)
          return false;
        a.value = start;
        a.value_size = static_cast<std::size_t> (out - start - 1);
      }
    }
    std::string_view tag = view (element.name ());
    xml::VisitedElement e{p.depth, tag.data (), tag.size (), find_shared_tag (tag), static_cast<unsigned> (n), attrs};
    visitor.func (&e, visitor.user_data);
    // Every accessor of pugixml is a call into its library: the type of
    // an empty node, node_null, ends the list as well as its test would.
    for (pugi::xml_node c = element.first_child ();; c = c.next_sibling ()) {
      pugi::xml_node_type type = c.type ();
      if (type == pugi::node_null)
        break;
      if (type == pugi::node_element)
        stack.push_back ({c, p.depth + 1});
      else if (!check_other (c, walk))
        return false;
    }
  }
  return true;
}

// The first code unit of UTF-16 or UTF-32 text that stands for U+0000,
// U+FFFE or U+FFFF, or NULL (also for every other encoding). pugixml
// converts such text into a buffer of its own, where a NUL would end the
// text early, and leaves the input as it was: so the input is scanned.
const char *find_forbidden_unit (const char *p, std::size_t len, pugi::xml_encoding encoding) {
  std::size_t width;
  bool big_endian;
  switch (encoding) {
    case pugi::encoding_utf16_le: width = 2, big_endian = false; break;
    case pugi::encoding_utf16_be: width = 2, big_endian = true; break;
    case pugi::encoding_utf32_le: width = 4, big_endian = false; break;
    case pugi::encoding_utf32_be: width = 4, big_endian = true; break;
    default: return nullptr;
  }
  for (std::size_t i = 0; i + width <= len; i += width) {
    std::uint32_t unit = 0;
    for (std::size_t k = 0; k < width; k++)
      unit = unit << 8 | static_cast<unsigned char> (p[i + (big_endian ? k : width - 1 - k)]);
    if (unit == 0 || unit == 0xFFFE || unit == 0xFFFF)
      return p + i;
  }
  return nullptr;
}

// Checks an XML declaration at @p (the start of the text, after a byte
// order mark) against its grammar, on the raw text: pugixml reads it as
// the attributes of an element and lets through what stands between them
// and "?>". Values are held to the characters expat takes. Returns the
// byte at fault, or NULL when the text is fine or has no declaration.
const char *bad_declaration (const char *p, const char *end) {
  auto at = [&] (std::string_view word) {
    return static_cast<std::size_t> (end - p) >= word.size () && std::memcmp (p, word.data (), word.size ()) == 0;
  };
  auto is_space = [] (char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto skip_space = [&] {
    const char *start = p;
    while (p < end && is_space (*p))
      p++;
    return p != start;
  };
  if (!at ("<?xml"))
    return nullptr;
  p += 5;
  if (p < end && (is_ascii_name_char (static_cast<unsigned char> (*p)) || static_cast<unsigned char> (*p) >= 0x80))
    return nullptr;  // a processing instruction such as "xml-stylesheet"

  // One pseudo-attribute: its name, "=", a quoted value of @allowed
  // characters; @first must hold for the value's first character. The
  // value goes to @out_value.
  std::string_view out_value;
  auto attribute = [&] (std::string_view name, auto first, auto allowed) -> bool {
    if (!at (name))
      return false;
    p += name.size ();
    skip_space ();
    if (p == end || *p != '=')
      return false;
    p++;
    skip_space ();
    if (p == end || (*p != '"' && *p != '\''))
      return false;
    char quote = *p++;
    const char *value = p;
    while (p < end && *p != quote) {
      auto c = static_cast<unsigned char> (*p);
      if (!allowed (c) || (p == value && !first (c)))
        return false;
      p++;
    }
    if (p == end)
      return false;
    out_value = std::string_view (value, static_cast<std::size_t> (p - value));
    p++;
    return true;
  };
  auto alnum = [] (unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  auto pseudo_char = [&] (unsigned char c) { return alnum (c) || c == '.' || c == '_' || c == '-'; };
  auto any = [] (unsigned char) { return true; };
  auto letter = [] (unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };

  if (!skip_space () || !attribute ("version", any, pseudo_char))
    return p;
  bool encoding = false, standalone = false;
  for (;;) {
    bool space = skip_space ();
    if (at ("?>"))
      return nullptr;
    if (!space)
      return p;
    if (!encoding && !standalone && at ("encoding")) {
      if (!attribute ("encoding", letter, pseudo_char))
        return p;
      encoding = true;
    } else if (!standalone && at ("standalone")) {
      if (!attribute ("standalone", any, alnum))
        return p;
      if (out_value != "yes" && out_value != "no")
        return out_value.data ();
      standalone = true;
    } else {
      return p;
    }
  }
}

// The first U+FFFE or U+FFFF in UTF-8 text, or NULL. Their lead byte 0xEF
// is rare outside a byte order mark, so memchr() does nearly all the work.
const char *find_noncharacter (const char *p, std::size_t len) {
  const char *end = p + len;
  while ((p = static_cast<const char *> (std::memchr (p, '\xEF', static_cast<std::size_t> (end - p))))) {
    if (end - p >= 3 && p[1] == '\xBF' && (p[2] == '\xBE' || p[2] == '\xBF'))
      return p;
    p++;
  }
  return nullptr;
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

// The start of the text pugixml parsed, found from a node it placed there:
// a document in another encoding than UTF-8 is parsed in a conversion of
// pugixml's own. NULL when no node tells.
const char *parsed_base (const pugi::xml_document &doc) {
  for (pugi::xml_node n = doc.first_child (); n; n = n.next_sibling ()) {
    std::ptrdiff_t at = n.offset_debug ();
    const char *p = n.name ()[0] ? n.name () : n.value ();
    if (at >= 0 && p[0])
      return p - at;
  }
  return nullptr;
}

// Parses the @len bytes of text at @buffer, which has room for one byte
// more: pugixml takes the last byte of what it parses in place for its
// end mark and never looks at it again, so a stray character after the
// last markup would go unseen. A NUL of our own takes that place. (A
// document in another encoding is converted first and is not affected;
// the one odd byte is dropped from its code units.)
//
// @finish (root, walk) walks the root element once the document around it
// has passed every check; its result is returned, and a value-initialised
// one (NULL, false) for a refused document.
template <typename Finish> auto load (char *buffer, std::size_t len, Walk &walk, Finish &&finish) {
  using Result = decltype (finish (pugi::xml_node (), walk));
  // pugixml ends the text at a NUL, reads everything past it as absent
  // and also writes NULs of its own into the buffer: find the first one
  // before it parses. In UTF-8 and Latin-1 a NUL byte is a NUL character.
  const char *nul = static_cast<const char *> (std::memchr (buffer, 0, len));
  const char *nonchar = find_noncharacter (buffer, len);
  // An ASCII prefix reads the same in UTF-8 and Latin-1, so the offset
  // holds in either.
  std::size_t bom = len >= 3 && std::memcmp (buffer, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  if (const char *bad = bad_declaration (buffer + bom, buffer + len)) {
    walk.refuse_at_offset (xml::Fault::malformed_declaration, static_cast<std::size_t> (bad - buffer));
    return Result{};
  }

  // pugixml only splits the text: no decoding of references, no
  // normalisation of values and line ends (the copy walk does those), and
  // every kind of node kept, so that the walk can check it. It never
  // fetches external entities and never expands declared ones. Fragment
  // mode only makes pugixml keep text that stands outside every element,
  // which it otherwise drops unseen, so that the check below can refuse it.
  constexpr unsigned options = pugi::parse_fragment | pugi::parse_cdata | pugi::parse_comments | pugi::parse_pi |
                               pugi::parse_declaration | pugi::parse_doctype;
  pugi::xml_document doc;
  buffer[len] = '\0';
  pugi::xml_parse_result result = doc.load_buffer_inplace (buffer, len + 1, options, pugi::encoding_auto);
  if (walk.report)
    walk.report->converted_from = encoding_name (result.encoding);
  walk.in_place = result.encoding == pugi::encoding_utf8;
  walk.base = walk.in_place ? buffer : parsed_base (doc);

  // A forbidden character in the raw text, also the likely cause of a
  // syntax error that pugixml saw.
  if (walk.in_place || result.encoding == pugi::encoding_latin1) {
    const char *forbidden = nul;
    if (walk.in_place && nonchar && (!forbidden || nonchar < forbidden))
      forbidden = nonchar;
    if (forbidden) {
      // In Latin-1 each byte from 0x80 on becomes two in the conversion.
      auto offset = static_cast<std::size_t> (forbidden - buffer);
      if (!walk.in_place)
        for (const char *p = buffer; p < forbidden; p++)
          offset += static_cast<unsigned char> (*p) >= 0x80;
      walk.refuse_at_offset (xml::Fault::forbidden_character, offset);
      return Result{};
    }
  } else if (find_forbidden_unit (buffer, len, result.encoding)) {
    walk.refuse_whole (xml::Fault::forbidden_character);
    return Result{};
  }
  if (!result) {
    walk.refuse_at_offset (xml::Fault::syntax, static_cast<std::size_t> (result.offset), result.description ());
    return Result{};
  }

  // Exactly one top-level element: pugixml accepts fragments, XML does
  // not. Only markup may stand outside the root: the declaration first,
  // a document type before the root, comments and processing instructions
  // anywhere.
  pugi::xml_node root;
  bool doctype = false;
  for (pugi::xml_node n = doc.first_child (); n; n = n.next_sibling ()) {
    switch (n.type ()) {
      case pugi::node_element:
        if (root) {
          walk.refuse (xml::Fault::several_roots, n);
          return Result{};
        }
        root = n;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        walk.refuse (xml::Fault::text_outside_root, n);
        return Result{};
      case pugi::node_declaration: {
        if (std::string_view (n.name ()) != "xml") {
          walk.refuse (xml::Fault::reserved_pi_target, n.name ());
          return Result{};
        }
        // The very first thing in the text, after a byte order mark.
        bool at_start = n == doc.first_child () &&
                        (!walk.in_place || (len - bom >= 5 && std::memcmp (buffer + bom, "<?xml", 5) == 0));
        if (!at_start) {
          walk.refuse (xml::Fault::misplaced_declaration, n.name ());
          return Result{};
        }
        if (!check_declaration (n, walk))
          return Result{};
        break;
      }
      case pugi::node_doctype:
        if (root || doctype) {
          walk.refuse (xml::Fault::misplaced_doctype, n.value ());
          return Result{};
        }
        doctype = true;
        break;
      default:
        if (!check_other (n, walk))
          return Result{};
    }
  }
  if (!root) {
    walk.refuse_at_offset (xml::Fault::no_root, 0);
    return Result{};
  }
  return finish (root, walk);
}

// Parses the @len bytes at @buffer, which has room for one byte more (see
// load()), filling @report when it is not NULL.
// @reserve is as Walk's.
xmlnode *load_in_place (char *buffer, std::size_t len, xml::LoadReport *report,
                        const std::size_t *reserve = nullptr) noexcept {
  Walk walk{buffer, len, report, reserve};
  xmlnode *root = nullptr;
  try {
    root = load (buffer, len, walk, copy_tree);
  } catch (...) {
    walk.refuse_whole (xml::Fault::out_of_memory);
  }
  // A refused tree never left its scratch area.
  if (!root && report)
    report->elements.clear ();
  return root;
}

// Walks the @len bytes at @buffer as load_in_place() parses them, handing
// each element to @visitor; true when load_in_place() would give a tree.
bool visit_in_place (char *buffer, std::size_t len, const Visitor &visitor, xml::LoadReport *report) noexcept {
  Walk walk{buffer, len, report};
  try {
    return load (buffer, len, walk,
                 [&visitor] (const pugi::xml_node &root, Walk &w) { return visit_tree (root, w, visitor); });
  } catch (...) {
    walk.refuse_whole (xml::Fault::out_of_memory);
    return false;
  }
}

}  // namespace

const char *xml::describe (Fault fault) noexcept {
  switch (fault) {
    case Fault::none: return "no fault";
    case Fault::unreadable: return "the file cannot be read";
    case Fault::syntax: return "syntax error";
    case Fault::forbidden_character: return "a character that XML does not allow";
    case Fault::forbidden_reference: return "a reference to a character that XML does not allow";
    case Fault::malformed_reference: return "\"&\" starts no character or entity reference";
    case Fault::duplicate_attribute: return "an attribute given twice on one element";
    case Fault::lt_in_attribute: return "\"<\" inside an attribute value";
    case Fault::cdata_end_in_text: return "\"]]>\" in text";
    case Fault::malformed_comment: return "\"--\" inside a comment";
    case Fault::reserved_pi_target: return "a processing instruction named \"xml\"";
    case Fault::misplaced_declaration: return "an XML declaration after the start of the file";
    case Fault::malformed_declaration: return "a malformed XML declaration";
    case Fault::misplaced_doctype: return "a document type declaration after the root element";
    case Fault::no_root: return "the document holds no element";
    case Fault::several_roots: return "a second top-level element; a document has exactly one";
    case Fault::text_outside_root: return "text outside the root element";
    case Fault::too_deep: return "elements are nested more than 256 deep";
    case Fault::out_of_memory: return "out of memory";
  }
  return "unknown fault";
}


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

// Reads the file @path, opened with openat (@dir_fd, @path, ...), and
// returns what @parse (buffer, length, @report) makes of its text, in a
// buffer with room for the byte beyond it that the parser needs; a file
// refused as a whole gives a value-initialised result (NULL, false). See
// xml::load_file_at() for @out_stat.
// Records a refusal for want of memory in @report, when there is one.
void refuse_out_of_memory (xml::LoadReport *report) {
  if (report) {
    report->fault = xml::Fault::out_of_memory;
    report->refusal = xml::describe (xml::Fault::out_of_memory);
  }
}

// What @parse (buffer, length, @report) makes of a copy of the @len bytes
// at @text, in a buffer with the byte beyond them that the parser needs;
// a value-initialised result (NULL, false) when there is no memory for it.
template <typename Parse> auto parse_copy (const char *text, std::size_t len, xml::LoadReport *report, Parse &&parse) {
  using Result = decltype (parse (static_cast<char *> (nullptr), std::size_t{0}, report));
  std::unique_ptr<char[]> buffer (new (std::nothrow) char[len + 1]);
  if (!buffer) {
    refuse_out_of_memory (report);
    return Result{};
  }
  if (len)
    std::memcpy (buffer.get (), text, len);
  return parse (buffer.get (), len, report);
}

template <typename Parse>
auto read_file_at (int dir_fd, const char *path, xml::LoadReport *report, struct stat *out_stat, Parse &&parse) {
  using Result = decltype (parse (static_cast<char *> (nullptr), std::size_t{0}, report));
  // A refusal of the file as a whole.
  auto unreadable = [report] (const char *why) {
    if (report) {
      report->fault = xml::Fault::unreadable;
      report->refusal = why;
    }
    return Result{};
  };
  auto out_of_memory = [report] {
    refuse_out_of_memory (report);
    return Result{};
  };
  if (out_stat)
    out_stat->st_mode = 0;
  if (!path)
    return Result{};

  // O_NONBLOCK: opening a FIFO named *.conf must not wait for a writer.
  FdCloser file{openat (dir_fd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0)
    return unreadable (g_strerror (errno));
  struct stat st;
  if (fstat (file.fd, &st) != 0)
    return unreadable (g_strerror (errno));
  if (out_stat)
    *out_stat = st;
  if (!S_ISREG (st.st_mode))
    return unreadable ("not a regular file");
  if (st.st_size < 0 || static_cast<std::size_t> (st.st_size) > xml::max_file_size)
    return unreadable ("larger than 16 MiB");

  std::size_t size = static_cast<std::size_t> (st.st_size);
  // Descriptions are a few KiB: those are read on the stack, which spares
  // the allocator a large block per file. The parser decodes in place and
  // the tree copies out what it keeps, so the buffer dies here either way.
  char local[8192];
  std::unique_ptr<char[]> heap;
  char *buffer = local;
  if (size + 1 > sizeof local) {  // the parser needs a byte beyond the text
    heap.reset (new (std::nothrow) char[size + 1]);
    if (!heap)
      return out_of_memory ();
    buffer = heap.get ();
  }
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = read (file.fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return unreadable (g_strerror (errno));
    if (n == 0)
      break;  // the file shrank while we read it: parse what is there
    done += static_cast<std::size_t> (n);
  }
  if (report) {
    try {
      report->text.assign (buffer, done);
    } catch (...) {
      return out_of_memory ();
    }
  }
  return parse (buffer, done, report);
}

}  // namespace

xmlnode *xml::load_file (const char *path, LoadReport *report) noexcept {
  return load_file_at (AT_FDCWD, path, report, nullptr);
}

xmlnode *xml::load_file_at (int dir_fd, const char *path, LoadReport *report, struct stat *out_stat,
                            const std::size_t *reserve) noexcept {
  return read_file_at (dir_fd, path, report, out_stat, [reserve] (char *buffer, std::size_t len, LoadReport *r) {
    return load_in_place (buffer, len, r, reserve);
  });
}

bool xml::visit_file_at (int dir_fd, const char *path, ElementFunc func, void *user_data, LoadReport *report,
                         struct stat *out_stat) noexcept {
  Visitor visitor{func, user_data};
  return read_file_at (dir_fd, path, report, out_stat,
                       [&visitor] (char *buffer, std::size_t len, LoadReport *r) {
                         return visit_in_place (buffer, len, visitor, r);
                       });
}

bool xml::visit_buffer (const char *text, std::size_t len, ElementFunc func, void *user_data,
                        LoadReport *report) noexcept {
  Visitor visitor{func, user_data};
  return parse_copy (text, len, report, [&visitor] (char *buffer, std::size_t n, LoadReport *r) {
    return visit_in_place (buffer, n, visitor, r);
  });
}

xmlnode *xml::load_buffer (const char *text, std::size_t len, LoadReport *report) noexcept {
  return parse_copy (text, len, report, [] (char *buffer, std::size_t n, LoadReport *r) {
    return load_in_place (buffer, n, r);
  });
}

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
