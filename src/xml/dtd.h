// SPDX-License-Identifier: LGPL-2.1-or-later
// What the document type declaration declared, as the declaration reader
// (dtd.cpp) fills it and the expansion of references (entities.cpp)
// consults it; nobody else looks inside.
#pragma once

#include <map>
#include <string>

namespace xml::impl {

struct Entity {
  std::string text;       // the replacement text of an internal entity
  bool external = false;  // declared with SYSTEM or PUBLIC
  bool unparsed = false;  // external with NDATA
  bool markup = false;    // the text holds "<"
  bool open = false;      // being expanded now: a reference to it recurses
};

struct Dtd {
  std::map<std::string, Entity, std::less<>> general;
  std::map<std::string, bool, std::less<>> parameter;
  bool external_subset = false;  // an external identifier was given
  bool standalone = false;       // the XML declaration says standalone="yes"
  unsigned depth = 0;            // entities being expanded, nested
};

}  // namespace xml::impl
