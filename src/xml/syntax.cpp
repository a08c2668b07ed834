// SPDX-License-Identifier: LGPL-2.1-or-later
// Characters, names and references: what pugixml lets through and the
// walk checks. pugixml decodes a reference to any number at all, cuts a
// value short at a decoded NUL, takes a raw "<" in a value, takes every
// byte beyond ASCII as a name character, and skips comments and
// processing instructions unread; so it only splits the text, and these
// checks read what stands between its markup.
#include <string>
#include <string_view>

#include <algorithm>

#include "internal.h"
#include "walk.h"

namespace xml::impl {

namespace {

// The code point of the UTF-8 sequence at @p (valid, as every text is by
// now) and its length in @size.
char32_t decode_utf8 (const char *p, const char *end, std::size_t &size) {
  // Goes through unsigned char because plain char may be signed, and a lead byte such as 0xC3
  // would then compare as a negative number below 0x80.
  auto c = static_cast<unsigned char> (p[0]);
  auto cont = [&] (std::size_t i) {
    // A byte at or past @end counts as zero bits, so a sequence cut off by the end of the range is
    // not read beyond it.
    return p + i < end ? static_cast<char32_t> (static_cast<unsigned char> (p[i]) & 0x3F) : 0;
  };
  if (c < 0x80) {
    size = 1;
    return c;
  }
  // The lead byte alone decides the length. For C3 A9 it gives 3, and (3 << 6) | 0x29 is U+00E9.
  if (c < 0xE0) {
    size = 2;
    return (static_cast<char32_t> (c & 0x1F) << 6) | cont (1);
  }
  if (c < 0xF0) {
    size = 3;
    return (static_cast<char32_t> (c & 0x0F) << 12) | (cont (1) << 6) | cont (2);
  }
  size = 4;
  return (static_cast<char32_t> (c & 0x07) << 18) | (cont (1) << 12) | (cont (2) << 6) | cont (3);
}

// Only code points that may open a name. The small gaps are deliberate: 0xD7 and 0xF7 are the
// multiplication and division signs, and 0x37E is the Greek question mark.
bool is_name_start (char32_t c) {
  if (c < 0x80)
    return is_ascii_name_start (static_cast<unsigned char> (c));
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// Widens is_name_start () by the characters that may follow but not lead, such as combining marks,
// so name_end () must pick between the two by position.
bool is_name_char (char32_t c) {
  if (c < 0x80)
    return is_ascii_name_char (static_cast<unsigned char> (c));
  return is_name_start (c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

}  // namespace

// Expects @p on the "&". On success @out holds the position behind the ";", the character and the
// entity name. A code of 0 means a name that is not predefined, which the caller has to resolve; a
// character reference leaves the name empty. Faults are placed at the "&".
bool read_reference (const char *p, const char *end, Walk &walk, Reference &out) {
  const char *start = p++;
  if (p < end && *p == '#') {
    p++;
    unsigned base = 10;
    // Only a lower-case "x" switches to hexadecimal: "&#X41;" stays decimal, finds no digit at the
    // "X" and is refused as malformed.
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
      // The last step taken starts from 0x10FFFF at most, so the result is at most 0x10FFFF * 16 +
      // 15 = 0x10FFFFF, far within 32 bits. "&#x41;" goes 4, then 4 * 16 + 1 = 65.
      if (code <= 0x10FFFF)
        code = code * base + d;
    }
    // Covers no digits ("&#;"), text that ends early and a stray character before the ";". The
    // test against @end has to precede the read of *p.
    if (p == digits || p == end || *p != ';')
      return walk.refuse (Fault::malformed_reference, start);
    if (!is_xml_char (code))
      return walk.refuse (Fault::forbidden_reference, start);
    out = {p + 1, code, {}};
    return true;
  }

  const char *name = p;
  p = name_end (p, end);
  if (p == name || p == end || *p != ';')
    return walk.refuse (Fault::malformed_reference, start);
  std::string_view entity (name, static_cast<std::size_t> (p - name));
  // The five predefined names are settled here and never reach the entity lookup. Any other name
  // is no fault yet: it leaves code 0 for the caller.
  char32_t code = entity == "lt" ? U'<' : entity == "gt" ? U'>' : entity == "amp" ? U'&'
                  : entity == "apos" ? U'\'' : entity == "quot" ? U'"' : 0;
  out = {p + 1, code, entity};
  return true;
}

// Writes one to four bytes without a NUL and returns the position behind them; the caller provides
// the room. U+00E9 becomes C3 A9.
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

// Returns the end of the longest name at @p, or @p itself when the first character cannot start
// one. @nmtoken lifts that rule for the first character: "1a" has length 0 as a name and 2 as a
// name token.
const char *name_end (const char *p, const char *end, bool nmtoken) {
  const char *start = p;
  while (p < end) {
    std::size_t size;
    char32_t c = decode_utf8 (p, end, size);
    if (!(p == start && !nmtoken ? is_name_start (c) : is_name_char (c)))
      break;
    p += size;
  }
  return p;
}

// The test for emptiness is needed because name_end () on an empty range returns @end, which would
// pass as a full match.
bool is_name (std::string_view name) {
  const char *end = name.data () + name.size ();
  return !name.empty () && name_end (name.data (), end) == end;
}

// @out needs room for the raw size plus a NUL. That suffices because no step writes more than it
// reads: "&lt;" turns four bytes into one, and a character of four bytes takes at least eight as a
// reference. Returns the position behind the NUL, so callers get the length by subtracting one
// more, or NULL after a refusal.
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
      // The lookup runs for the fault it reports; its text is dropped, and the value fails
      // whatever it answers.
      if (!r.code) {
        // Values with entities to expand take expand_value () instead.
        std::string none;
        entity_in_value (r.name, p, none, walk);
        return nullptr;
      }
      // A character given by reference is stored as it is: "&#10;" stays a newline, while a
      // newline typed in the value becomes a space below.
      out = put_utf8 (out, r.code);
      p = r.end;
    } else if (c == '<') {
      walk.refuse (Fault::lt_in_attribute, p);
      return nullptr;
    } else if (c == '\t' || c == '\n' || c == '\r') {
      *out++ = ' ';
      // CR LF is one line end and gives one space, so "a\r\nb" becomes "a b".
      p += c == '\r' && p + 1 < end && p[1] == '\n' ? 2 : 1;
    } else {
      walk.refuse (Fault::forbidden_character, p);
      return nullptr;
    }
  }
  *out++ = '\0';
  return out;
}

// Decodes @raw onto @out. The text of an entity (@replacement) has had
// its line ends normalised and its character references replaced when it
// was declared, so each of its white space characters is one space.
bool decode_value (std::string_view raw, bool replacement, std::string &out, Walk &walk) {
  // Text is appended as it is decoded, so after a refusal @out may hold part of the value and
  // counts only when this returns true.
  const char *p = raw.data (), *end = p + raw.size ();
  for (;;) {
    const char *run = p;
    p = scan_attribute (p, end);
    out.append (run, static_cast<std::size_t> (p - run));
    if (p == end)
      return true;
    char c = *p;
    if (c == '&') {
      Reference r;
      if (!read_reference (p, end, walk, r))
        return false;
      if (r.code) {
        // Four bytes are the most that put_utf8 () writes; the pointer it returns gives the number
        // used.
        char utf8[4];
        out.append (utf8, static_cast<std::size_t> (put_utf8 (utf8, r.code) - utf8));
      } else if (!entity_in_value (r.name, p, out, walk)) {
        return false;
      }
      p = r.end;
    } else if (c == '<') {
      return walk.refuse (Fault::lt_in_attribute, p);
    } else if (c == '\t' || c == '\n' || c == '\r') {
      out += ' ';
      // In an entity's text CR and LF are separate characters and give two spaces; in a raw value
      // the pair gives one.
      p += !replacement && c == '\r' && p + 1 < end && p[1] == '\n' ? 2 : 1;
    } else {
      return walk.refuse (Fault::forbidden_character, p);
    }
  }
}

bool expand_value (std::string_view raw, std::string &out, Walk &walk) {
  return decode_value (raw, false, out, walk);
}

// Only checks and stores nothing. Entities that are not predefined are left to entity_in_text ().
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
      if (!r.code && !entity_in_text (r.name, p, walk))
        return false;
      p = r.end;
    } else if (*p == ']') {
      // The length is tested before p[1] and p[2] are read. A "]" that does not match advances by
      // one byte only, so that "]]]>" is still caught at its second bracket.
      if (end - p >= 3 && p[1] == ']' && p[2] == '>')
        return walk.refuse (Fault::cdata_end_in_text, p);
      p++;
    } else {
      return walk.refuse (Fault::forbidden_character, p);
    }
  }
  return true;
}

// Reads no references, so "&" has no special meaning here, as suits CDATA sections, comments and
// processing instructions.
bool check_chars (std::string_view text, Walk &walk) {
  const char *end = text.data () + text.size ();
  const char *p = scan_chars (text.data (), end);
  return p == end || walk.refuse (Fault::forbidden_character, p);
}

bool check_comment (std::string_view text, Walk &walk) {
  std::size_t dashes = text.find ("--");
  if (dashes != std::string_view::npos)
    return walk.refuse (Fault::malformed_comment, text.data () + dashes);
  // The text excludes the delimiters, so "<!--a--->" arrives as "a-", whose last dash would form
  // "--" with the closing mark.
  if (!text.empty () && text.back () == '-')
    return walk.refuse (Fault::malformed_comment, text.data () + text.size () - 1);
  return check_chars (text, walk);
}

bool check_pi (const pugi::xml_node &pi, Walk &walk) {
  std::string_view target = pi.name ();
  // Setting bit 0x20 folds "X" (0x58) to "x" (0x78), so every mix of case is reserved. Longer
  // targets such as "xml-stylesheet" pass by their size.
  if (target.size () == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l')
    return walk.refuse (Fault::reserved_pi_target, target.data ());
  return check_name (target, walk) && check_chars (pi.value (), walk);
}

// walk_tree () stacks elements itself and passes on the other children, so a declaration or
// doctype met there lies inside an element and is always misplaced.
bool check_other_node (const pugi::xml_node &n, Walk &walk) {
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
      return walk.refuse (Fault::misplaced_declaration, n.name ());
    case pugi::node_doctype:
      return walk.refuse (Fault::misplaced_doctype, n.value ());
    default:
      return true;
  }
}

const char *find_duplicate_sorted (const Attribute *attributes, std::size_t n) {
  std::vector<std::string_view> names;
  names.reserve (n);
  for (std::size_t i = 0; i < n; i++)
    names.push_back (attributes[i].name);
  // Sorting brings equal names together, so comparing neighbours suffices. It works on a list of
  // views, and the attributes keep their order.
  std::sort (names.begin (), names.end ());
  for (std::size_t i = 1; i < n; i++)
    if (names[i] == names[i - 1])
      return std::max (names[i].data (), names[i - 1].data ());
  return nullptr;
}

// @a ends up as a view of a string that @walk owns, valid until walk_tree () clears the storage
// once the sink has taken the element. Adding further strings at the front does not move it.
bool expand_into_walk (Attribute &a, Walk &walk) {
  std::string &out = walk.expanded_values.emplace_front ();
  if (!expand_value (a.value, out, walk))
    return false;
  a.value = out;
  // The sinks now copy the value unchanged; decoding it again would misread a "&" or "<" that came
  // out of a reference.
  a.plain = true;
  return true;
}

}  // namespace xml::impl

// Returns string literals, which the caller must not free.
const char *xml::describe (Fault fault) noexcept {
  switch (fault) {
    case Fault::none: return "no fault";
    case Fault::unreadable: return "the file cannot be read";
    case Fault::syntax: return "syntax error";
    case Fault::unknown_encoding: return "an encoding that this system cannot convert";
    case Fault::unsafe_encoding: return "an encoding in which the bytes of markup do not stand for themselves";
    case Fault::encoding_mismatch:
      return "an encoding declaration that contradicts the byte order mark or the first bytes";
    case Fault::invalid_encoded_bytes: return "bytes that are not valid in the declared encoding";
    case Fault::invalid_utf8: return "bytes that are not valid UTF-8";
    case Fault::forbidden_character: return "a character that XML does not allow";
    case Fault::forbidden_reference: return "a reference to a character that XML does not allow";
    case Fault::malformed_reference: return "\"&\" starts no character or entity reference";
    case Fault::bad_name: return "a name with a character that XML does not allow in names";
    case Fault::undeclared_entity: return "a reference to an entity that is not declared";
    case Fault::entity_in_external_subset:
      return "a reference in a value to an undeclared entity that the external DTD subset or a parameter entity, "
             "never read, could declare";
    case Fault::external_entity: return "a reference to an external entity, which is never read";
    case Fault::unparsed_entity: return "a reference to an unparsed entity";
    case Fault::malformed_entity_text:
      return "a reference in content to an entity whose text is not well-formed content";
    case Fault::recursive_entity: return "an entity that refers to itself";
    // The limit is written out in words, so a change to the limit itself has to be repeated here.
    case Fault::entity_amplification: return "entity references that expand to more than 8 MiB";
    case Fault::malformed_doctype: return "a malformed document type declaration";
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
    // Likewise a literal, to be kept in step with max_depth, which walk_tree () enforces.
    case Fault::too_deep: return "elements are nested more than 256 deep";
    case Fault::out_of_memory: return "out of memory";
  }
  // Reached only by a value without a case above; with no default label, compilers can warn about
  // an enumerator left out.
  return "unknown fault";
}
