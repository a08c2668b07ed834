// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzz target body that holds the XML node component's reading of a
// document against expat's: both must agree on well-formedness and,
// where both accept, on every element name and attribute value, in
// document order. Internal DTD subsets and declared encodings are judged
// like everything else: expat reads the declaration itself (its
// parameter entities too, as the component does: attribute defaults,
// normalised values and entities whose text holds elements must come out
// alike), and learns the 8-bit encodings it lacks from iconv, as the
// component converts them.
//
// Where the two may differ on purpose, the refusals that the component's
// README names:
//   - a reference to an external entity, which is never read, and one in
//     an attribute value to an entity that only the external subset or a
//     parameter entity that is not read could declare (expat reads on
//     without it); expansion beyond its bound;
//   - a declared encoding that contradicts the byte order mark (expat lets
//     the mark win), and encodings in which the bytes of markup do not
//     stand for themselves (UTF-7);
// and besides:
//   - expat applies older name classes than XML 1.0's fifth edition: it
//     refuses some names beyond ASCII that the component takes, and takes
//     U+00AA, U+00B5 and U+00BA in names, which the component refuses;
//   - expat knows no UTF-32 nor multibyte encodings beyond UTF-8 and
//     UTF-16 (Shift_JIS, EUC-JP), which the component converts;
//   - expat takes a UTF-16 high surrogate with any unit after it, where
//     the component refuses text that is not valid UTF-16;
//   - nesting beyond the component's depth limit, and want of memory.

#include <expat.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "targets.h"
#include "xmlnode-private.h"

namespace {

// One element as a line: its name, then name=value for each attribute.
using Element = std::vector<std::string>;

void collect (const xmlnode *node, std::vector<Element> &out) {
  Element e{node->name};
  const char *cursor = node->attributes;
  for (guint i = 0; i < node->n_attributes; i++) {
    const char *value;
    const char *name = xmlnode_attribute_next (&cursor, &value);
    e.push_back (std::string (name) + "=" + value);
  }
  out.push_back (std::move (e));
  for (GList *l = node->children; l; l = l->next)
    collect (static_cast<const xmlnode *> (l->data), out);
}

// What expat read: the elements, and where its document type declaration
// ended (-1 without one).
struct ExpatReading {
  XML_Parser parser;
  std::vector<Element> elements;
  long doctype_end = -1;
};

void XMLCALL start_element (void *user_data, const XML_Char *name, const XML_Char **atts) {
  auto *out = static_cast<ExpatReading *> (user_data);
  Element e{name};
  for (const XML_Char **a = atts; *a; a += 2)
    e.push_back (std::string (a[0]) + "=" + a[1]);
  out->elements.push_back (std::move (e));
}

void XMLCALL end_doctype (void *user_data) {
  auto *out = static_cast<ExpatReading *> (user_data);
  out->doctype_end = static_cast<long> (XML_GetCurrentByteIndex (out->parser));
}

// Teaches expat an 8-bit encoding it lacks, byte by byte through iconv.
// Multibyte encodings stay unknown to it.
int XMLCALL unknown_encoding (void *, const XML_Char *name, XML_Encoding *info) {
  GIConv cd = g_iconv_open ("UTF-32LE", name);
  if (cd == reinterpret_cast<GIConv> (-1))
    return XML_STATUS_ERROR;
  bool single = true;
  for (int b = 0; b < 256 && single; b++) {
    char in = static_cast<char> (b);
    char out[8];
    gchar *ip = &in, *op = out;
    gsize il = 1, ol = sizeof out;
    g_iconv (cd, nullptr, nullptr, nullptr, nullptr);
    gsize r = g_iconv (cd, &ip, &il, &op, &ol);
    if (r == static_cast<gsize> (-1)) {
      if (errno == EINVAL)
        single = false;  // a lead byte: the encoding is multibyte
      info->map[b] = -1;
      continue;
    }
    if (sizeof out - ol != 4) {
      single = false;
      continue;
    }
    std::uint32_t c;
    std::memcpy (&c, out, 4);
    info->map[b] = static_cast<int> (c);
  }
  g_iconv_close (cd);
  if (!single)
    return XML_STATUS_ERROR;
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

bool expat_native (const char *encoding) {
  return !encoding || !g_ascii_strcasecmp (encoding, "UTF-16LE") || !g_ascii_strcasecmp (encoding, "UTF-16BE") ||
         !g_ascii_strcasecmp (encoding, "ISO-8859-1") || !g_ascii_strcasecmp (encoding, "US-ASCII");
}

// Refusals the component makes of documents that expat reads on.
bool named_refusal (xml::Fault fault) {
  switch (fault) {
    case xml::Fault::external_entity:
    case xml::Fault::entity_in_external_subset:
    case xml::Fault::entity_amplification:
    case xml::Fault::unsafe_encoding:
    case xml::Fault::too_deep:
    case xml::Fault::out_of_memory:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void disagree (const char *what, const xml::LoadReport &report, XML_Error error, XML_Index at) {
  g_printerr ("the XML component and expat disagree: %s\n", what);
  g_printerr ("  component: %s at %zd\n", report.fault == xml::Fault::none ? "well-formed" : report.refusal.c_str (),
              report.refusal_has_offset ? static_cast<gssize> (report.refusal_offset) : -1);
  g_printerr ("  expat: %s at %ld\n", error == XML_ERROR_NONE ? "well-formed" : XML_ErrorString (error),
              static_cast<long> (at));
  std::abort ();
}

}  // namespace

fuzz::Judgement fuzz::xml_expat_one_input (const std::uint8_t *data, std::size_t size) {
  std::string_view text (reinterpret_cast<const char *> (data), size);
  xml::LoadReport report;
  xmlnode *root = xml::load_buffer (text.data (), size, &report);
  bool component = root != nullptr;
  std::vector<Element> ours;
  if (root)
    collect (root, ours);
  xmlnode_free_tree (root);
  if (!component && named_refusal (report.fault))
    return Judgement::left_aside;
  if (!component && report.fault == xml::Fault::encoding_mismatch && size >= 2 &&
      ((data[0] == 0xEF && size >= 3 && data[1] == 0xBB && data[2] == 0xBF) || (data[0] == 0xFF && data[1] == 0xFE) ||
       (data[0] == 0xFE && data[1] == 0xFF)))
    return Judgement::left_aside;  // a declaration against the byte order mark

  // Expat finds the encoding itself, from the same bytes.
  XML_Parser parser = XML_ParserCreate (nullptr);
  if (!parser)
    std::abort ();
  ExpatReading reading{parser, {}};
  XML_SetUserData (parser, &reading);
  XML_SetStartElementHandler (parser, start_element);
  XML_SetEndDoctypeDeclHandler (parser, end_doctype);
  XML_SetUnknownEncodingHandler (parser, unknown_encoding, nullptr);
  // Internal parameter entities are read; external ones, with no handler
  // to fetch them, are not, and end the processing of declarations.
  XML_SetParamEntityParsing (parser, XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE);
  bool expat = XML_Parse (parser, text.data (), static_cast<int> (size), XML_TRUE) == XML_STATUS_OK;
  XML_Error error = XML_GetErrorCode (parser);
  XML_Index at = XML_GetCurrentByteIndex (parser);
  XML_ParserFree (parser);

  const std::vector<Element> &theirs = reading.elements;
  if (component && expat) {
    if (ours != theirs)
      disagree ("both accept, but read other names or values", report, error, at);
    return Judgement::well_formed;
  }
  if (!component && !expat)
    return Judgement::not_well_formed;
  if (!component && report.fault == xml::Fault::invalid_encoded_bytes && size >= 2 &&
      ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF) || !data[0] || !data[1]))
    return Judgement::left_aside;  // expat reads a lone UTF-16 surrogate on
  // Expat takes U+00AA, U+00B5 and U+00BA for name characters; XML 1.0
  // (fifth edition) does not. Their byte shows in every encoding.
  if (!component && report.fault == xml::Fault::bad_name &&
      (std::memchr (data, 0xAA, size) || std::memchr (data, 0xB5, size) || std::memchr (data, 0xBA, size)))
    return Judgement::left_aside;
  // After a parameter entity it does not read, expat skips the checks of
  // the declarations that follow (a "<" in a default value); the
  // component, and libxml2, still hold them to their grammar.
  if (!component && report.refusal_has_offset && reading.doctype_end >= 0 &&
      report.refusal_offset < static_cast<std::size_t> (reading.doctype_end) &&
      text.substr (0, report.refusal_offset).find ('%') != std::string_view::npos)
    return Judgement::left_aside;
  if (!component)
    disagree ("the component refuses a well-formed document", report, error, at);
  // The component accepts what expat refuses.
  if (!expat_native (report.converted_from) &&
      (error == XML_ERROR_UNKNOWN_ENCODING || error == XML_ERROR_INCORRECT_ENCODING ||
       error == XML_ERROR_INVALID_TOKEN || error == XML_ERROR_SYNTAX))
    return Judgement::left_aside;  // an encoding expat does not know
  // Expat names the reference to an entity (general or parameter) in
  // whose text it stopped: a name beyond ASCII there, likely.
  if (error == XML_ERROR_INVALID_TOKEN && at >= 0 && static_cast<std::size_t> (at) < size &&
      (data[at] == '&' || data[at] == '%') &&
      std::any_of (data, data + size, [] (std::uint8_t b) { return b >= 0x80; }))
    return Judgement::left_aside;
  if (error == XML_ERROR_INVALID_TOKEN && at >= 0 && static_cast<std::size_t> (at) + 1 < size) {
    // A name character beyond ASCII, in the unit where expat stopped.
    unsigned unit = data[at];
    if (report.converted_from && !g_ascii_strcasecmp (report.converted_from, "UTF-16LE"))
      unit = data[at] | data[at + 1] << 8;
    else if (report.converted_from && !g_ascii_strcasecmp (report.converted_from, "UTF-16BE"))
      unit = data[at] << 8 | data[at + 1];
    if (unit >= 0x80)
      return Judgement::left_aside;
  } else if (error == XML_ERROR_INVALID_TOKEN && at >= 0 && static_cast<std::size_t> (at) < size && data[at] >= 0x80) {
    return Judgement::left_aside;
  }
  disagree ("the component accepts a document that is not well-formed", report, error, at);
}
