// SPDX-License-Identifier: LGPL-2.1-or-later
// The table of the description format and the messages of its rules.

#include "descriptions/format.h"

namespace descriptions::format {

namespace {

// "%s" stands for the broken element's tag.
const char *text_of (Rule rule) {
  // Every enumerator of Rule returns here and there is no default, so a compiler that warns about
  // unhandled enumerators points at this switch when a rule is added. A text may hold "%s" once at
  // most, since message () replaces only the first.
  switch (rule) {
    case Rule::root_not_service: return "the root element is %s; it must be \"service\"";
    case Rule::service_without_name: return "\"service\" has no \"name\" attribute";
    case Rule::service_without_child: return "\"service\" must have at least one child, \"objects\"";
    case Rule::service_child_not_objects:
      return "%s cannot be a child of \"service\": every child of \"service\" must be \"objects\"";
    case Rule::objects_child_not_object:
      return "%s cannot be a child of \"objects\": every child of \"objects\" must be \"object\"";
    case Rule::object_without_child: return "\"object\" must have exactly one child, \"interfaces\"; it has none";
    case Rule::object_second_child:
      return "\"object\" must have exactly one child, \"interfaces\"; this is a second child, %s";
    case Rule::object_child_not_interfaces:
      return "\"object\" must have exactly one child, \"interfaces\"; this child is %s";
    case Rule::interfaces_child_not_interface:
      return "%s cannot be a child of \"interfaces\": every child of \"interfaces\" must be \"interface\"";
  }
  // Reached only by a value that is no enumerator; message () then returns an empty string.
  return "";
}

}  // namespace

std::string message (Rule rule, std::string_view tag) {
  std::string_view text = text_of (rule);
  std::string out;
  std::size_t at = text.find ("%s");
  // Some texts name no element, such as that of service_without_name: @tag is then ignored.
  if (at == std::string_view::npos)
    return std::string (text);
  // The tag goes in as it stands, without printf formatting, so a "%" in it stays literal. For
  // root_not_service, at is 20 and the rest resumes at 22, just past "%s".
  out.append (text.substr (0, at)).append (tag).append (text.substr (at + 2));
  return out;
}

}  // namespace descriptions::format
