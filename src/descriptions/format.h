// SPDX-License-Identifier: LGPL-2.1-or-later
// The description format, in one table, and the one validator that every
// reader of a description runs over its elements:
//
//   <service name="..." user="...">          root, one or more "objects"
//     <objects>                              any number of "object"
//       <object name="...">                  exactly one child, "interfaces"
//         <interfaces>                       any number of "interface"
//           <interface name="..." major="..." minor="..."
//                      emitspropertieschanged="true"/>
//
// The tree reader (read_tree ()), the outline reader of the add-on query
// and `tarvel check` all judge a file through Validator, and check takes
// its lists of known attributes and its messages from the table; so a
// rule, or an attribute, is added here once.
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "tarvel.h"
#include "xml/xmlnode-private.h"

namespace descriptions {

// The rule of the format that an element breaks.
enum class Rule {
  root_not_service,                // the root element is not "service"
  service_without_name,            // "service" lacks "name"
  service_without_child,           // "service" has no child
  service_child_not_objects,       // a child of "service" is not "objects"
  objects_child_not_object,        // a child of "objects" is not "object"
  object_without_child,            // an "object" has no child
  object_second_child,             // the element is an "object"'s second child
  object_child_not_interfaces,     // the one child of "object" is not "interfaces"
  interfaces_child_not_interface,  // a child of "interfaces" is not "interface"
};

namespace format {

// The stable identifier of @rule, which `tarvel check --json` gives with
// each diagnostic so that editors and CI can filter and link them; never
// changed once released (a rule that goes keeps its name unused).
constexpr const char *rule_id (Rule rule) noexcept {
  switch (rule) {
    case Rule::root_not_service: return "root-not-service";
    case Rule::service_without_name: return "service-without-name";
    case Rule::service_without_child: return "service-without-child";
    case Rule::service_child_not_objects: return "service-child-not-objects";
    case Rule::objects_child_not_object: return "objects-child-not-object";
    case Rule::object_without_child: return "object-without-child";
    case Rule::object_second_child: return "object-second-child";
    case Rule::object_child_not_interfaces: return "object-child-not-interfaces";
    case Rule::interfaces_child_not_interface: return "interfaces-child-not-interface";
  }
  return "format";
}

constexpr int none = -1;
constexpr unsigned unbounded = ~0u;

// How `tarvel show` writes a string of an interface record on the
// interface's line: @before, then the value (as a field of the line,
// quoted when it must be, with @as_field; else escaped as it stands), or
// @absent when the record has none; with @absent NULL, nothing at all.
struct Shown {
  const char *before;
  const char *absent;
  bool as_field;
};

// An attribute the library reads, by its shared index and its name, and
// for an attribute of "interface" that the interface record holds as a
// string, that field of the record (NULL for any other) and how `tarvel
// show` writes it: by default as ", NAME VALUE" after what comes before,
// left out when absent.
struct Attribute {
  xml::SharedAttribute shared;
  const char *name;
  char *TarvelInterface::*field = nullptr;
  Shown shown{nullptr, nullptr, true};
};

// The names of the shared attributes, by index.
inline constexpr const char *shared_attribute_names[] = {XMLNODE_SHARED_ATTRIBUTE_NAMES};
static_assert (std::size (shared_attribute_names) == xml::n_shared_attributes);

// The Attribute of @shared, named as the XML component names it.
constexpr Attribute attribute (xml::SharedAttribute shared, char *TarvelInterface::*field = nullptr,
                               Shown shown = {nullptr, nullptr, true}) {
  return {shared, shared_attribute_names[shared], field, shown};
}

// One element of the format. Its children, when examined, must all bear
// @child, and number from @min_children to @max_children; an element of
// another tag breaks @wrong_child, too few break @too_few (told at the
// element itself), one too many breaks @too_many (told at that child).
struct Element {
  xml::SharedTag tag;
  int parent;    // the SharedTag of the parent, none for the root
  int required;  // a SharedAttribute without which the element breaks @unnamed, or none
  Rule unnamed;
  const Attribute *known;  // the attributes read, @n_known of them
  std::size_t n_known;
  int child;  // the SharedTag of every child, none: children are not examined
  unsigned min_children, max_children;
  Rule wrong_child, too_few, too_many;
};

namespace table_rows {
inline constexpr Attribute service_attributes[] = {attribute (xml::attr_name), attribute (xml::attr_user)};
inline constexpr Attribute object_attributes[] = {attribute (xml::attr_name)};
// The flag "emitspropertieschanged" is read apart (interface_from ()).
inline constexpr Attribute interface_attributes[] = {
    // "org.example.Foo 1.2": the name, then the version.
    attribute (xml::attr_name, &TarvelInterface::name, {"", "(unnamed)", true}),
    attribute (xml::attr_major, &TarvelInterface::major, {" ", "?", false}),
    attribute (xml::attr_minor, &TarvelInterface::minor, {".", "?", false}),
    attribute (xml::attr_emits),
};

template <std::size_t N> constexpr std::size_t count (const Attribute (&)[N]) {
  return N;
}

// In SharedTag order. A rule an element cannot break repeats one it can;
// no reader ever meets it.
inline constexpr Element table[xml::n_shared_tags] = {
    {xml::tag_service, none, xml::attr_name, Rule::service_without_name, service_attributes,
     count (service_attributes), xml::tag_objects, 1, unbounded, Rule::service_child_not_objects,
     Rule::service_without_child, Rule::service_child_not_objects},
    {xml::tag_objects, xml::tag_service, none, Rule::objects_child_not_object, nullptr, 0, xml::tag_object, 0,
     unbounded, Rule::objects_child_not_object, Rule::objects_child_not_object, Rule::objects_child_not_object},
    {xml::tag_object, xml::tag_objects, none, Rule::object_without_child, object_attributes, count (object_attributes),
     xml::tag_interfaces, 1, 1, Rule::object_child_not_interfaces, Rule::object_without_child,
     Rule::object_second_child},
    {xml::tag_interfaces, xml::tag_object, none, Rule::interfaces_child_not_interface, nullptr, 0, xml::tag_interface,
     0, unbounded, Rule::interfaces_child_not_interface, Rule::interfaces_child_not_interface,
     Rule::interfaces_child_not_interface},
    {xml::tag_interface, xml::tag_interfaces, none, Rule::interfaces_child_not_interface, interface_attributes,
     count (interface_attributes), none, 0, unbounded, Rule::interfaces_child_not_interface,
     Rule::interfaces_child_not_interface, Rule::interfaces_child_not_interface},
};

constexpr bool in_order () {
  for (std::size_t t = 0; t < xml::n_shared_tags; t++)
    if (table[t].tag != static_cast<xml::SharedTag> (t))
      return false;
  return true;
}
static_assert (in_order (), "the table is indexed by SharedTag");

}  // namespace table_rows

// The element of @tag, a SharedTag.
constexpr const Element &element (xml::SharedTag tag) noexcept {
  return table_rows::table[tag];
}

// The rule the root breaks when it is not the root element of the format.
constexpr Rule wrong_root = Rule::root_not_service;

// What the message of @rule says, with @tag (the broken element's tag as
// the caller quotes it) where the message names it.
std::string message (Rule rule, std::string_view tag);

// The SharedTag of @node's tag, none for any other. A loaded element of
// a shared tag points at the shared string; only another string is
// compared in full (see xml::is_tag ()).
inline int tag_of (const xmlnode *node) noexcept {
  static const char *const *const names = _xmlnode_shared_tag_names ();
  for (std::size_t t = 0; t < xml::n_shared_tags; t++)
    if (node->name == names[t])
      return static_cast<int> (t);
  for (std::size_t t = 0; t < xml::n_shared_tags; t++)
    if (std::strcmp (node->name, names[t]) == 0)
      return static_cast<int> (t);
  return none;
}

}  // namespace format

// The first element of a tree that does not fit the format, and why.
struct Misfit {
  const xmlnode *element = nullptr;
  Rule rule = Rule::root_not_service;
};

// Judges a description from its elements, given one by one by depth (1
// for the root) in pre-order. Siblings may come in document order or last
// to first (the light walk's order): the verdict is the same. In document
// order, the misfit kept is the one a reader examining the file top down
// meets first, with one twist that the format asks: an element's count of
// children is judged before what those children hold, so a fault inside
// an "object" is told only once that object is known to have one child.
// @Handle names an element in the misfit (a node, or nothing at all).
template <typename Handle> class Validator {
 public:
  // The element @handle, of SharedTag @tag (format::none for another),
  // at @depth; @present has bit i set when it bears SharedAttribute i.
  // Returns its row of the format when the format reads it, nullptr when
  // it is content the format ignores or the description broke a rule
  // (see failed ()).
  const format::Element *open (unsigned depth, int tag, unsigned present, Handle handle) {
    if (failed_)
      return nullptr;
    close_to (depth);
    if (failed_ || depth > levels)
      return nullptr;
    Level &level = level_[depth - 1];
    level = {};
    if (depth == 1) {
      if (tag != xml::tag_service)
        return fail (format::wrong_root, handle);
      const format::Element &root = format::element (xml::tag_service);
      if (root.required != format::none && !(present & (1u << root.required)))
        return fail (root.unnamed, handle);
      level = {&root, 0, handle};
      return level.row;
    }
    Level &parent = level_[depth - 2];
    if (!parent.row || parent.row->child == format::none)
      return nullptr;  // below content the format ignores
    if (++parent.children > parent.row->max_children)
      return fail (parent.row->too_many, handle);
    if (tag != parent.row->child) {
      deferred (parent.row->wrong_child, handle, depth - 1);
      return nullptr;
    }
    level = {&format::element (static_cast<xml::SharedTag> (tag)), 0, handle};
    return level.row;
  }

  // After the last element: true when the description fits.
  bool finish () {
    if (!failed_)
      close_to (1);
    return !failed_;
  }

  bool failed () const { return failed_; }
  Rule rule () const { return rule_; }
  Handle where () const { return where_; }

 private:
  // The format reads five levels; below is content it ignores.
  static constexpr unsigned levels = 5;
  struct Level {
    const format::Element *row = nullptr;
    unsigned children = 0;
    Handle handle{};
  };

  std::nullptr_t fail (Rule rule, Handle handle) {
    failed_ = true;
    rule_ = rule;
    where_ = handle;
    return nullptr;
  }

  // A fault below the level at @depth (1-based): final at once, unless an
  // element above bounds its children, whose count is judged first.
  void deferred (Rule rule, Handle handle, unsigned depth) {
    for (unsigned d = depth; d > 0; d--) {
      Level &l = level_[d - 1];
      if (l.row && l.row->max_children != format::unbounded) {
        if (!pending_) {
          pending_ = true;
          pending_depth_ = d;
          pending_rule_ = rule;
          pending_where_ = handle;
        }
        return;
      }
    }
    fail (rule, handle);
  }

  // Closes the levels at @depth and deeper: their counts of children are
  // complete.
  void close_to (unsigned depth) {
    for (unsigned d = levels; d >= depth && !failed_; d--) {
      Level &l = level_[d - 1];
      if (l.row && l.children < l.row->min_children)
        fail (l.row->too_few, l.handle);
      else if (pending_ && pending_depth_ == d)
        fail (pending_rule_, pending_where_);
      l.row = nullptr;
    }
  }

  Level level_[levels];
  bool failed_ = false;
  Rule rule_ = Rule::root_not_service;
  Handle where_{};
  bool pending_ = false;
  unsigned pending_depth_ = 0;
  Rule pending_rule_ = Rule::root_not_service;
  Handle pending_where_{};
};

}  // namespace descriptions
