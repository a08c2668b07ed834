// SPDX-License-Identifier: LGPL-2.1-or-later
// What the document type declaration declared, as the declaration reader
// (dtd.cpp) fills it and the expansion of references (entities.cpp) and
// the application of declarations to the body (dtd_body.cpp) consult it;
// nobody else looks inside.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace xml::impl {

// Nested expansion deeper than this is refused: each level is a frame of
// the readers, and no real document nests entities more than a few deep.
inline constexpr unsigned max_entity_depth = 64;

// Normalises a decoded attribute value of a type other than CDATA in
// place: leading and trailing spaces dropped, each run of spaces within
// made one. Only U+0020 counts: a tab or newline written as a character
// reference stays.
inline void normalise_tokens (std::string &value) {
  std::size_t out = 0;
  bool pending = false;
  for (char c : value) {
    if (c == ' ') {
      pending = out > 0;
      continue;
    }
    if (pending)
      value[out++] = ' ';
    pending = false;
    value[out++] = c;
  }
  value.resize (out);
}

struct Entity {
  std::string text;       // the replacement text of an internal entity
  bool external = false;  // declared with SYSTEM or PUBLIC
  bool unparsed = false;  // external with NDATA
  bool markup = false;    // the text holds "<"
  bool open = false;      // being expanded now: a reference to it recurses
};

// One attribute of an attribute-list declaration, as the first
// declaration of its name gave it.
struct AttributeDecl {
  std::string name;
  bool cdata = true;          // CDATA; any other type has its values normalised
  bool has_default = false;   // a default or #FIXED value, in `value`
  std::string value;          // the default, decoded (and normalised) once
  // The start tag that last gave the attribute, numbered by the body's
  // pass (dtd_body.cpp), so that finding the defaults a tag lacks costs
  // one look-up per attribute it has and one test per default.
  std::size_t given_in = 0;
};

// Every attribute declared for one element type. Lists of thousands of
// attributes are looked up by name, never scanned.
struct ElementAttributes {
  std::vector<AttributeDecl> attributes;                  // in declaration order
  std::map<std::string, std::size_t, std::less<>> index;  // name to place in `attributes`
  std::vector<std::size_t> defaults;                      // places of those with a default, in order
  bool applies = false;  // some attribute has a default or a type other than CDATA

  AttributeDecl *find (std::string_view name) {
    auto it = index.find (name);
    return it == index.end () ? nullptr : &attributes[it->second];
  }
};

struct Dtd {
  std::map<std::string, Entity, std::less<>> general;
  std::map<std::string, Entity, std::less<>> parameter;
  std::map<std::string, ElementAttributes, std::less<>> attlists;
  bool external_subset = false;  // an external identifier was given
  bool standalone = false;       // the XML declaration says standalone="yes"
  // A reference to a parameter entity that is not read (external, or
  // declared nowhere) stood in the internal subset: the entity and
  // attribute-list declarations after it were not processed, and an
  // undeclared entity may be one it would have declared.
  bool unread_parameter_entity = false;
  // Some parameter-entity reference stood in the internal subset, read or
  // not: with it, as with an external subset, XML makes a reference to an
  // undeclared entity no fault of form, unless the document is standalone.
  bool parameter_references = false;
  // Some attribute-list declaration changes what an element holds: the
  // body must pass through apply_declarations ().
  bool attributes_apply = false;
  unsigned depth = 0;  // entities being expanded, nested
};

}  // namespace xml::impl
