// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzz target body that holds the XML node component's verdict on
// well-formedness against expat's, for the inputs both judge alike.
//
// Left aside, because the component does not judge them on purpose:
// documents with a document type declaration (the component reads no DTD,
// so it neither expands entities nor applies what a DTD declares),
// entity references other than the predefined five (kept unexpanded,
// where expat, without a DTD, refuses them as undeclared), names with
// characters beyond ASCII (pugixml takes every such byte in a name; expat
// applies the Unicode name classes), nesting beyond the component's depth
// limit, and input that is not valid UTF-8 or that the component reads in
// another encoding (a matter of the encoding, not of well-formedness).

#include <expat.h>
#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <string_view>

#include "targets.h"
#include "xmlnode-private.h"

namespace {

// Valid UTF-8 in the strict sense: shortest forms only, no surrogates,
// nothing beyond U+10FFFF. NUL bytes are valid UTF-8 (and not XML).
bool is_valid_utf8 (const unsigned char *p, std::size_t size) {
  const unsigned char *end = p + size;
  while (p < end) {
    unsigned char c = *p++;
    if (c < 0x80)
      continue;
    int more;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0)
        lo = 0xA0;
      else if (c == 0xED)
        hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0)
        lo = 0x90;
      else if (c == 0xF4)
        hi = 0x8F;
    } else {
      return false;
    }
    if (end - p < more || p[0] < lo || p[0] > hi)
      return false;
    for (int i = 1; i < more; i++)
      if (p[i] < 0x80 || p[i] > 0xBF)
        return false;
    p += more;
  }
  return true;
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
  if (!is_valid_utf8 (data, size) || text.find ("<!DOCTYPE") != std::string_view::npos)
    return Judgement::left_aside;
  {
    // pugixml also reads valid UTF-8 otherwise: as Latin-1 when the
    // declaration says so, as UTF-16 when NUL bytes fall in its pattern.
    pugi::xml_document probe;
    if (probe.load_buffer (data, size, pugi::parse_minimal, pugi::encoding_auto).encoding != pugi::encoding_utf8)
      return Judgement::left_aside;
  }

  xml::LoadReport report;
  xmlnode *root = xml::load_buffer (text.data (), size, &report);
  bool component = root != nullptr;
  xmlnode_free_tree (root);
  if (!component && (report.fault == xml::Fault::too_deep || report.fault == xml::Fault::out_of_memory))
    return Judgement::left_aside;

  // Expat told the encoding, so that a declaration cannot switch it.
  XML_Parser parser = XML_ParserCreate ("UTF-8");
  if (!parser)
    std::abort ();
  bool expat = XML_Parse (parser, text.data (), static_cast<int> (size), XML_TRUE) == XML_STATUS_OK;
  XML_Error error = XML_GetErrorCode (parser);
  XML_Index at = XML_GetCurrentByteIndex (parser);
  XML_ParserFree (parser);

  if (component == expat)
    return component ? Judgement::well_formed : Judgement::not_well_formed;
  if (!component)
    disagree ("the component refuses a well-formed document", report, error, at);
  if (error == XML_ERROR_UNDEFINED_ENTITY)
    return Judgement::left_aside;
  if (error == XML_ERROR_INVALID_TOKEN && at >= 0 && static_cast<std::size_t> (at) < size && data[at] >= 0x80)
    return Judgement::left_aside;  // a name character beyond ASCII
  disagree ("the component accepts a document that is not well-formed", report, error, at);
}
