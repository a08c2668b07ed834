// SPDX-License-Identifier: LGPL-2.1-or-later
// The XML declaration: read from the raw bytes before anything else looks
// at them (the encoding it names decides how the rest is read), and
// checked once more on what pugixml made of it.
#include <cstring>
#include <pugixml.hpp>
#include <string_view>

#include "internal.h"

namespace xml::impl {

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
    return walk.refuse (Fault::malformed_declaration, a ? a.name () : target.data ());
  // The characters of the versions that XML 1.0 has named over time. An
  // empty version passes, as expat, the reference here, lets it pass.
  std::string_view version = a.value ();
  if (!all_of (version, [&] (unsigned char c) { return alnum (c) || c == '_' || c == '.' || c == '-'; }))
    return walk.refuse (Fault::malformed_declaration, version.data ());
  a = a.next_attribute ();
  if (a && std::string_view (a.name ()) == "encoding") {
    std::string_view encoding = a.value ();
    if (encoding.empty () || !((encoding[0] | 0x20) >= 'a' && (encoding[0] | 0x20) <= 'z') ||
        !all_of (encoding, [&] (unsigned char c) { return alnum (c) || c == '_' || c == '.' || c == '-'; }))
      return walk.refuse (Fault::malformed_declaration, encoding.data ());
    a = a.next_attribute ();
  }
  if (a && std::string_view (a.name ()) == "standalone") {
    std::string_view standalone = a.value ();
    if (standalone != "yes" && standalone != "no")
      return walk.refuse (Fault::malformed_declaration, standalone.data ());
    a = a.next_attribute ();
  }
  if (a)
    return walk.refuse (Fault::malformed_declaration, a.name ());
  return true;
}

namespace {

// The declarations that nearly every description starts with, and where
// the name of the encoding stands in each (0: none given). The grammar
// below reads each of them as it is read here.
struct UsualDeclaration {
  std::string_view text;
  std::size_t encoding;
};
constexpr UsualDeclaration usual_declarations[] = {
    {R"(<?xml version="1.0" encoding="UTF-8"?>)", 30},
    {R"(<?xml version="1.0" encoding="utf-8"?>)", 30},
    {R"(<?xml version="1.0"?>)", 0},
};
static_assert (usual_declarations[0].text.substr (30, 5) == "UTF-8" &&
               usual_declarations[1].text.substr (30, 5) == "utf-8");

// Whether the text at @p starts with a usual declaration; then @out says
// what it holds.
bool read_usual (const char *p, const char *end, Declaration &out) {
  for (const UsualDeclaration &u : usual_declarations) {
    if (starts_with (p, end, u.text)) {
      out.present = true;
      out.usual = true;
      out.end = p + u.text.size ();
      if (u.encoding)
        out.encoding = std::string_view (p + u.encoding, 5);
      return true;
    }
  }
  return false;
}

// The raw text of a declaration, read from @p on: its white space and its
// pseudo-attributes.
struct DeclarationText {
  const char *p, *end;

  bool at (std::string_view word) const { return starts_with (p, end, word); }
  bool skip_space () { return impl::skip_space (p, end); }
  // One pseudo-attribute: its @name, "=", a quoted value of @allowed
  // characters; @first must hold for the value's first character. The
  // value goes to @out_value.
  template <typename First, typename Allowed>
  bool attribute (std::string_view name, First first, Allowed allowed, std::string_view &out_value) {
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
  }
};

}  // namespace

const char *read_declaration (const char *p, const char *end, Declaration &out) {
  if (read_usual (p, end, out))
    return nullptr;
  DeclarationText t{p, end};
  if (!t.at ("<?xml"))
    return nullptr;
  t.p += 5;
  if (t.p < end && (is_ascii_name_char (static_cast<unsigned char> (*t.p)) || static_cast<unsigned char> (*t.p) >= 0x80))
    return nullptr;  // a processing instruction such as "xml-stylesheet"

  auto alnum = [] (unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  auto pseudo_char = [&] (unsigned char c) { return alnum (c) || c == '.' || c == '_' || c == '-'; };
  auto any = [] (unsigned char) { return true; };
  auto letter = [] (unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };

  std::string_view value;
  if (!t.skip_space () || !t.attribute ("version", any, pseudo_char, value))
    return t.p;
  bool encoding = false, standalone = false;
  for (;;) {
    bool space = t.skip_space ();
    if (t.at ("?>")) {
      out.present = true;
      out.end = t.p + 2;
      return nullptr;
    }
    if (!space)
      return t.p;
    if (!encoding && !standalone && t.at ("encoding")) {
      if (!t.attribute ("encoding", letter, pseudo_char, value))
        return t.p;
      out.encoding = value;
      encoding = true;
    } else if (!standalone && t.at ("standalone")) {
      if (!t.attribute ("standalone", any, alnum, value))
        return t.p;
      if (value != "yes" && value != "no")
        return value.data ();
      out.standalone = value == "yes";
      standalone = true;
    } else {
      return t.p;
    }
  }
}

}  // namespace xml::impl
