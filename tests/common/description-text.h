// SPDX-License-Identifier: LGPL-2.1-or-later
// The text of a description, written in one short notation that every
// suite uses, and that the descriptions' tests also read items back in:
//
//   "A{I1,I2@3} B{I4}|C{I5@2.7}"
//
// objects apart by spaces, "|" between two "objects" elements; an object
// NAME{INTERFACES}, "~" for an object without a "name" and "" (two
// quotes) for an empty one; an interface NAME (major 1, minor 0),
// NAME@MAJOR (minor 0) or NAME@MAJOR.MINOR. An empty @objects gives one
// empty "objects" element.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace test {

inline std::vector<std::string> split_notation (const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in (s);
  while (std::getline (in, part, sep))
    if (!part.empty ())
      out.push_back (part);
  return out;
}

// The " name=..." of a name token, nothing for "~".
inline std::string name_attribute (const std::string &token) {
  if (token == "~")
    return "";
  if (token == "\"\"")
    return " name=\"\"";
  return " name=\"" + token + "\"";
}

// The description of @service (with a "user" when @user is not empty)
// holding @objects in the notation above.
inline std::string conf (const std::string &service, const std::string &objects = {},
                         const std::string &user = {}) {
  std::string text = "<?xml version=\"1.0\"?>\n<service name=\"" + service + "\"";
  if (!user.empty ())
    text += " user=\"" + user + "\"";
  text += ">\n";
  std::vector<std::string> groups;
  std::string rest = objects;
  for (std::size_t bar; (bar = rest.find ('|')) != std::string::npos; rest = rest.substr (bar + 1))
    groups.push_back (rest.substr (0, bar));
  groups.push_back (rest);
  for (const auto &group : groups) {
    text += "  <objects>\n";
    for (const auto &object : split_notation (group, ' ')) {
      std::size_t brace = object.find ('{');
      text += "    <object" + name_attribute (object.substr (0, brace)) + ">\n      <interfaces>\n";
      std::string inner = brace == std::string::npos ? "" : object.substr (brace + 1, object.size () - brace - 2);
      for (const auto &interface : split_notation (inner, ',')) {
        std::size_t at = interface.find ('@');
        std::string version = at == std::string::npos ? "1" : interface.substr (at + 1);
        std::size_t dot = version.find ('.');
        std::string major = version.substr (0, dot), minor = dot == std::string::npos ? "0" : version.substr (dot + 1);
        text += "        <interface" + name_attribute (interface.substr (0, at)) + " major=\"" + major +
                "\" minor=\"" + minor + "\"/>\n";
      }
      text += "      </interfaces>\n    </object>\n";
    }
    text += "  </objects>\n";
  }
  return text + "</service>\n";
}

}  // namespace test
