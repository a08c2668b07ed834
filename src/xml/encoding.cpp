// SPDX-License-Identifier: LGPL-2.1-or-later
// Encodings: which one a document is in, its conversion to UTF-8, and
// the check that the text parsed is valid UTF-8 of characters XML allows.
//
// The encoding follows from the byte order mark, else from the first
// bytes (UTF-16 and UTF-32 without a mark, or ASCII-compatible text),
// and then from the XML declaration, which must agree with them. Every
// encoding that iconv knows is converted, in one go, so that pugixml
// only ever parses UTF-8, in a buffer of ours.
#include <glib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "internal.h"

namespace xml::impl {

namespace {

enum class Family { utf8, utf16le, utf16be, utf32le, utf32be };

struct Detected {
  Family family;
  std::size_t bom;  // bytes of the byte order mark
};

Detected detect (const unsigned char *p, std::size_t len) {
  auto starts = [&] (std::initializer_list<unsigned char> bytes) {
    if (len < bytes.size ())
      return false;
    std::size_t i = 0;
    for (unsigned char b : bytes)
      if (p[i++] != b)
        return false;
    return true;
  };
  if (starts ({0xEF, 0xBB, 0xBF}))
    return {Family::utf8, 3};
  if (starts ({0x00, 0x00, 0xFE, 0xFF}))
    return {Family::utf32be, 4};
  if (starts ({0xFF, 0xFE, 0x00, 0x00}))
    return {Family::utf32le, 4};
  if (starts ({0xFE, 0xFF}))
    return {Family::utf16be, 2};
  if (starts ({0xFF, 0xFE}))
    return {Family::utf16le, 2};
  if (starts ({0x00, 0x00, 0x00, 0x3C}))
    return {Family::utf32be, 0};
  if (starts ({0x3C, 0x00, 0x00, 0x00}))
    return {Family::utf32le, 0};
  if (starts ({0x00, 0x3C}))
    return {Family::utf16be, 0};
  if (starts ({0x3C, 0x00}))
    return {Family::utf16le, 0};
  return {Family::utf8, 0};
}

const char *family_name (Family f) {
  switch (f) {
    case Family::utf8: return "UTF-8";
    case Family::utf16le: return "UTF-16LE";
    case Family::utf16be: return "UTF-16BE";
    case Family::utf32le: return "UTF-32LE";
    case Family::utf32be: return "UTF-32BE";
  }
  return "UTF-8";
}

bool same_name (std::string_view a, std::string_view b) {
  return a.size () == b.size () && g_ascii_strncasecmp (a.data (), b.data (), a.size ()) == 0;
}

// Whether the declared @name may stand in a document whose bytes are of
// @family: UTF-16 text names UTF-16 (or its byte order, matching), UTF-32
// text UTF-32, and ASCII-compatible text no encoding of wider units.
bool agrees (std::string_view name, Family family) {
  bool wide16 = g_ascii_strncasecmp (name.data (), "UTF-16", 6) == 0 || g_ascii_strncasecmp (name.data (), "UCS-2", 5) == 0 ||
                g_ascii_strncasecmp (name.data (), "ISO-10646-UCS-2", 15) == 0 ||
                g_ascii_strncasecmp (name.data (), "UNICODE", 7) == 0;
  bool wide32 = g_ascii_strncasecmp (name.data (), "UTF-32", 6) == 0 || g_ascii_strncasecmp (name.data (), "UCS-4", 5) == 0 ||
                g_ascii_strncasecmp (name.data (), "ISO-10646-UCS-4", 15) == 0;
  switch (family) {
    case Family::utf8:
      return !wide16 && !wide32;
    case Family::utf16le:
      return same_name (name, "UTF-16") || same_name (name, "UTF-16LE") || same_name (name, "ISO-10646-UCS-2");
    case Family::utf16be:
      return same_name (name, "UTF-16") || same_name (name, "UTF-16BE") || same_name (name, "ISO-10646-UCS-2");
    case Family::utf32le:
      return same_name (name, "UTF-32") || same_name (name, "UTF-32LE") || same_name (name, "ISO-10646-UCS-4");
    case Family::utf32be:
      return same_name (name, "UTF-32") || same_name (name, "UTF-32BE") || same_name (name, "ISO-10646-UCS-4");
  }
  return false;
}

typedef signed char Lanes __attribute__ ((vector_size (16)));

// Lanes of all ones where the byte of @p + @i is from 0x01 to 0x7F: read
// as signed bytes, the positive ones, so that one compare finds both a
// NUL and the high bit.
inline Lanes plain_lanes (const char *p, std::size_t i) {
  Lanes v;
  std::memcpy (&v, p + i, 16);
  return v > 0;
}

// Whether every lane of @lanes is all ones.
inline bool all_set (Lanes lanes) {
  std::uint64_t halves[2];
  std::memcpy (halves, &lanes, 16);
  return (halves[0] & halves[1]) == ~std::uint64_t{0};
}

// Whether each of the @len bytes at @p (at least 16) is from 0x01 to
// 0x7F: the whole text is folded into one vector, 64 bytes a round with
// no branch but the loop's, and tested once at the end. The last
// sixteen bytes are read as one block that may overlap the one before.
bool all_plain_ascii (const char *p, std::size_t len) {
  Lanes plain = plain_lanes (p, len - 16);
  std::size_t i = 0;
  for (; len - i >= 64; i += 64)
    plain &= plain_lanes (p, i) & plain_lanes (p, i + 16) & plain_lanes (p, i + 32) & plain_lanes (p, i + 48);
  for (; len - i >= 16; i += 16)
    plain &= plain_lanes (p, i);
  return all_set (plain);
}

// The first byte of @p that breaks UTF-8 or stands for a character that
// the walk's checks would not see: NUL (where pugixml would end the
// text), U+FFFE and U+FFFF. Other forbidden characters (the C0 controls)
// are left to the checks of text, values and the DTD. @ascii says whether
// all bytes were ASCII. Every file is scanned, and nearly every
// description is plain ASCII without a NUL: one quick pass says so, and
// only a text that fails it is walked character by character, with
// sixteen bytes of plain ASCII passed over at once.
const char *first_bad (const char *p, std::size_t len, bool &ascii, Fault &fault) {
  const char *end = p + len;
  ascii = true;
  if (len >= 16 && all_plain_ascii (p, len))
    return nullptr;
  while (p < end) {
    if (end - p >= 16 && all_set (plain_lanes (p, 0))) {
      p += 16;
      continue;
    }
    auto c = static_cast<unsigned char> (*p);
    if (c < 0x80) {
      if (c == 0) {
        fault = Fault::forbidden_character;
        return p;
      }
      p++;
      continue;
    }
    ascii = false;
    auto at = [&] (std::ptrdiff_t i) { return p + i < end ? static_cast<unsigned char> (p[i]) : 0; };
    int more;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0)
        lo = 0xA0;
      else if (c == 0xED)
        hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0)
        lo = 0x90;
      else if (c == 0xF4)
        hi = 0x8F;  // nothing beyond U+10FFFF
    } else {
      fault = Fault::invalid_utf8;
      return p;
    }
    if (at (1) < lo || at (1) > hi) {
      fault = Fault::invalid_utf8;
      return p;
    }
    for (int i = 2; i <= more; i++)
      if (at (i) < 0x80 || at (i) > 0xBF) {
        fault = Fault::invalid_utf8;
        return p;
      }
    if (c == 0xEF && at (1) == 0xBF && (at (2) == 0xBE || at (2) == 0xBF)) {
      fault = Fault::forbidden_character;
      return p;
    }
    p += more + 1;
  }
  return nullptr;
}

// For text that is not UTF-8: the encoding declaration that would make it
// valid, when its bytes read as one of the two common 8-bit encodings.
const char *suggested_encoding (const char *p, std::size_t len) {
  bool c1 = false;
  for (std::size_t i = 0; i < len; i++) {
    auto c = static_cast<unsigned char> (p[i]);
    if (c >= 0x80 && c <= 0x9F) {
      // Bytes that windows-1252 leaves undefined.
      if (c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D)
        return nullptr;
      c1 = true;
    }
  }
  return c1 ? "windows-1252" : "ISO-8859-1";
}

bool is_utf8_name (std::string_view name) {
  return name == "UTF-8" || same_name (name, "UTF-8");
}

// Whether @name is an encoding in which the ASCII bytes of markup need not
// stand for themselves: UTF-7 spells any character in letters ("+ADw-" is
// a "<"), and the stateful ISO-2022 and HZ encodings switch the same bytes
// to other characters after an escape. A reviewer or a scanner reading
// the raw bytes would see other markup than the parser; such documents
// are refused. (UTF-16 and UTF-32 are told from their first bytes, and an
// encoding such as EBCDIC fails the reading of the declaration again.)
bool is_unsafe_encoding (std::string_view name) {
  std::string folded;
  for (char c : name)
    if (c != '-' && c != '_' && c != ' ')
      folded += g_ascii_toupper (c);
  std::string_view f = folded;
  return f.starts_with ("UTF7") || f == "UNICODE11UTF7" || f == "CSUNICODE11UTF7" || f.starts_with ("ISO2022") ||
         f.starts_with ("CSISO2022") || f == "HZ" || f.starts_with ("HZGB");
}

// The @len bytes at @buffer, in the encoding @from, converted to UTF-8 in
// a buffer of ours with room for the NUL after them, whose length goes to
// @written; NULL when g_convert () fails or stops short of the end (with
// a count of bytes read, it takes a character cut short at the end for
// success), with @read saying how far it came.
std::unique_ptr<char[]> convert (const char *buffer, std::size_t len, const char *from, std::size_t &written,
                                 gsize &read, GError **error) {
  gsize n = 0;
  read = 0;
  g_autofree char *utf8 = g_convert (buffer, static_cast<gssize> (len), "UTF-8", from, &read, &n, error);
  if (!utf8 || read != len)
    return nullptr;
  std::unique_ptr<char[]> owned (new char[n + 1]);
  std::memcpy (owned.get (), utf8, n);
  written = n;
  return owned;
}

// The last step of every road: the text to parse is valid UTF-8 without
// the characters that the walk's checks would not see. @converted says
// the text is a conversion, for which no declaration is suggested.
bool check_utf8 (const Decoded &out, bool converted, Walk &walk) {
  Fault fault = Fault::none;
  const char *bad = first_bad (out.text, out.len, walk.ascii, fault);
  if (!bad)
    return true;
  auto at = static_cast<std::size_t> (bad - out.text);
  if (fault == Fault::invalid_utf8 && !converted) {
    if (const char *suggested = suggested_encoding (out.text, out.len)) {
      std::string why = std::string (describe (fault)) + "; if the file is " + suggested +
                        ", declare it: <?xml version=\"1.0\" encoding=\"" + suggested + "\"?>";
      return walk.refuse_at_offset (fault, at, why.c_str ());
    }
  }
  return walk.refuse_at_offset (fault, at);
}

// decode () for text that has a byte order mark, is not ASCII-compatible
// or declares an encoding other than UTF-8.
bool decode_other (char *buffer, std::size_t len, Walk &walk, Decoded &out) {
  Detected d = detect (reinterpret_cast<const unsigned char *> (buffer), len);
  std::string name = family_name (d.family);
  bool converted = d.family != Family::utf8;
  if (converted) {
    // The declaration can only be read once the units are bytes.
    gsize read = 0;
    g_autoptr (GError) error = nullptr;
    out.owned = convert (buffer, len, name.c_str (), out.len, read, &error);
    if (!out.owned) {
      // A lone surrogate, or a unit cut short at the end.
      walk.base = nullptr;
      return walk.refuse_whole (Fault::invalid_encoded_bytes);
    }
    out.text = out.owned.get ();
  }

  // The declaration, read from ASCII-compatible bytes (after a UTF-8 byte
  // order mark, which a conversion keeps as U+FEFF).
  std::size_t bom = out.len >= 3 && std::memcmp (out.text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  walk.base = out.text;
  walk.len = out.len;
  if (const char *bad = read_declaration (out.text + bom, out.text + out.len, out.declaration))
    return walk.refuse_at_offset (Fault::malformed_declaration, static_cast<std::size_t> (bad - out.text));
  std::string_view declared = out.declaration.encoding;
  if (!declared.empty ()) {
    if (!agrees (declared, d.family) || (d.bom && d.family == Family::utf8 && !is_utf8_name (declared)))
      return walk.refuse_at_offset (Fault::encoding_mismatch,
                                    static_cast<std::size_t> (declared.data () - out.text));
    if (d.family == Family::utf8 && !is_utf8_name (declared)) {
      // An 8-bit or multibyte encoding: converted from the raw bytes.
      name.assign (declared);
      if (is_unsafe_encoding (declared)) {
        std::string why = "the encoding \"" + name + "\", in which the bytes of markup need not stand for themselves";
        return walk.refuse_at_offset (Fault::unsafe_encoding, static_cast<std::size_t> (declared.data () - out.text),
                                      why.c_str ());
      }
      gsize read = 0;
      std::size_t written = 0;
      g_autoptr (GError) error = nullptr;
      std::unique_ptr<char[]> utf8 = convert (buffer, len, name.c_str (), written, read, &error);
      if (!utf8) {
        if (g_error_matches (error, G_CONVERT_ERROR, G_CONVERT_ERROR_NO_CONVERSION)) {
          std::string why = "the encoding \"" + name + "\", which this system cannot convert";
          return walk.refuse_at_offset (Fault::unknown_encoding,
                                        static_cast<std::size_t> (declared.data () - out.text), why.c_str ());
        }
        // Offsets count the raw bytes here: there is no converted text.
        std::string why = std::string ("bytes that are not valid ") + name;
        return walk.refuse_at_offset (Fault::invalid_encoded_bytes, read, why.c_str ());
      }
      // The declaration must read as it did: an encoding that is not
      // ASCII-compatible (EBCDIC, UTF-7) reads other text from it.
      std::size_t head = static_cast<std::size_t> (out.declaration.end - out.text);
      if (written < head || std::memcmp (utf8.get (), out.text, head) != 0)
        return walk.refuse_at_offset (Fault::encoding_mismatch,
                                      static_cast<std::size_t> (declared.data () - out.text));
      out.owned = std::move (utf8);
      out.text = out.owned.get ();
      out.len = written;
      walk.base = out.text;
      walk.len = out.len;
      // Pointers into the declaration now point into the conversion.
      out.declaration.encoding = {};
      out.declaration.end = out.text + head;
      converted = true;
    }
  }
  if (walk.report)
    walk.report->converted_from = converted ? g_intern_string (name.c_str ()) : nullptr;
  return check_utf8 (out, converted, walk);
}

}  // namespace

bool decode (char *buffer, std::size_t len, Walk &walk, Decoded &out) {
  out.text = buffer;
  out.len = len;
  walk.base = buffer;
  walk.len = len;
  // Nearly every description: UTF-8 without a byte order mark, declared
  // as UTF-8 or not declared at all, which needs neither a conversion nor
  // the comparison of its declaration with the first bytes. A "<" and a
  // byte other than NUL rule out the byte order marks and the wider
  // encodings.
  if (len >= 2 && buffer[0] == '<' && buffer[1] != '\0') {
    if (const char *bad = read_declaration (buffer, buffer + len, out.declaration))
      return walk.refuse_at_offset (Fault::malformed_declaration, static_cast<std::size_t> (bad - buffer));
    std::string_view declared = out.declaration.encoding;
    if (declared.empty () || is_utf8_name (declared)) {
      if (walk.report)
        walk.report->converted_from = nullptr;
      return check_utf8 (out, false, walk);
    }
    out.declaration = Declaration{};
  }
  return decode_other (buffer, len, walk, out);
}

}  // namespace xml::impl
