// SPDX-License-Identifier: LGPL-2.1-or-later
// The walk behind `tarvel check`'s warnings (see check_warnings.h).

#include "check_warnings.h"

#include <cstring>
#include <span>
#include <string_view>
#include <unordered_set>

#include "command.h"
#include "output.h"

namespace check {

using output::quoted;

namespace {

bool is_named (const xmlnode *node, const char *name) {
  return std::strcmp (node->name, name) == 0;
}

}  // namespace

// Where each attribute of @node is written, in document order (the order
// of the node's attributes): one scan of its start tag.
std::vector<std::size_t> Checker::attribute_offsets (const xmlnode *node) const {
  // May come back shorter than the node's attribute count, or empty: when the node has no recorded
  // offset, when no "<" stands there, or when the scan meets the end of the tag or text early.
  // Callers must check the index and fall back to the element's own offset.
  std::vector<std::size_t> out;
  std::size_t pos = offset_of (node);
  if (pos == no_offset || pos >= text_.size () || text_[pos] != '<')
    return out;
  // False at the end of the text as well, so the loops that skip space need no bounds check of
  // their own.
  auto space = [this] (std::size_t p) { return p < text_.size () && g_ascii_isspace (text_[p]); };
  pos++;
  while (pos < text_.size () && !space (pos) && text_[pos] != '/' && text_[pos] != '>')
    pos++;
  while (out.size () < node->n_attributes) {
    while (space (pos))
      pos++;
    if (pos >= text_.size () || text_[pos] == '/' || text_[pos] == '>')
      break;
    // For <object name="a" id='b'> at offset 0 this records 8 and 17, the first characters of the
    // two attribute names.
    out.push_back (pos);
    while (pos < text_.size () && text_[pos] != '=' && !space (pos))
      pos++;
    // Skips the equals sign together with any space around it, as XML allows name = "a".
    while (space (pos) || (pos < text_.size () && text_[pos] == '='))
      pos++;
    if (pos >= text_.size ())
      break;
    // The value ends at the next character equal to the one that opened it. A ">", a "/" or the
    // other kind of quote inside the value therefore does not end the scan.
    char quote = text_[pos];
    std::size_t close = text_.find (quote, pos + 1);
    if (close == std::string::npos)
      break;
    pos = close + 1;
  }
  return out;
}

// Warns of the attributes of @node that the format's element @tag does
// not read, and of a name given twice.
void Checker::attributes (const xmlnode *node, xml::SharedTag tag) {
  const descriptions::format::Element &row = descriptions::format::element (tag);
  const descriptions::format::Attribute *known = row.known, *known_end = row.known + row.n_known;
  std::vector<std::size_t> at;
  bool scanned = false;
  // The start tag is scanned at the first warning and the result kept for the later ones, so an
  // element without such warnings costs no scan.
  auto where = [&] (std::size_t i) {
    if (!scanned) {
      at = attribute_offsets (node);
      scanned = true;
    }
    return i < at.size () ? at[i] : offset_of (node);
  };
  // Holds views and no copies, so the names must stay in place until the loop is done.
  std::unordered_set<std::string_view> seen;
  const char *cursor = node->attributes;
  for (guint i = 0; i < node->n_attributes; i++) {
    const char *value;
    const char *name = xmlnode_attribute_next (&cursor, &value);
    // A repeated name is reported and goes no further: an unknown attribute given twice gets one
    // warning as unknown and one as repeated. The index still advances, which keeps it in step
    // with the offsets.
    if (!seen.insert (name).second) {
      add (where (i), rules::attribute_twice,
           "attribute " + quoted (name) + " is given twice; the library reads the first");
      continue;
    }
    if (std::any_of (known, known_end, [&] (const auto &k) { return std::strcmp (k.name, name) == 0; }))
      continue;
    std::string message =
        "attribute " + quoted (name) + " of " + quoted (node->name) + " is not read by the library";
    std::vector<const char *> names;
    for (const auto *k = known; k != known_end; k++)
      names.push_back (k->name);
    const char *nearest = cli::suggest (name, std::span<const char *const> (names), false);
    if (nearest)
      message += "; did you mean " + quoted (nearest) + "?";
    add (where (i), rules::unknown_attribute, std::move (message));
  }
}

// Speaks only of a name that is there but empty. For an absent one it stays silent, and object()
// and interface() give their own warnings.
void Checker::name_attribute (const xmlnode *node, const char *what) {
  const char *name = xmlnode_get_attribute_value (node, "name");
  if (name && !*name)
    add (offset_of (node), rules::empty_name,
         std::string ("the \"name\" of this ") + what + " is empty; the library takes it as the empty string");
}

void Checker::interface (const xmlnode *element, std::unordered_map<std::string, std::size_t> &names) {
  std::size_t at = offset_of (element);
  attributes (element, xml::tag_interface);
  name_attribute (element, "interface");
  const char *name = xmlnode_get_attribute_value (element, "name");
  if (!name) {
    add (at, rules::interface_without_name, "\"interface\" has no \"name\" attribute; no query can find it");
  } else {
    // A name already present keeps its entry, so every repeat points back to the first place: with
    // declarations at 40, 90 and 140, the warnings at 90 and 140 both refer to 40.
    auto [it, fresh] = names.emplace (name, at);
    if (!fresh)
      add (at, rules::interface_twice,
           "interface " + quoted (name) +
               " is declared twice in this object; the merged tree and the records keep different ones",
           it->second);
  }
  // Tests presence only: an attribute with an empty value counts as given.
  bool has_major = xmlnode_get_attribute_value (element, "major");
  bool has_minor = xmlnode_get_attribute_value (element, "minor");
  // One warning covers both attributes. With only "minor" given it says no "major"; with neither,
  // it says no "major" and no "minor".
  if (!has_major || !has_minor)
    add (at, rules::missing_version,
         "interface " + (name ? quoted (name) : std::string ("without a name")) + " has no " +
             (!has_major && !has_minor ? "\"major\" and no \"minor\"" : !has_major ? "\"major\"" : "\"minor\"") +
             " attribute; the add-on query reports missing versions for it");
  // An absent attribute is not warned of. Letter case does not matter, so "TRUE" passes, while
  // "1", "yes" and the empty string are reported.
  if (const char *emits = xmlnode_get_attribute_value (element, "emitspropertieschanged")) {
    if (g_ascii_strcasecmp (emits, "true") != 0 && g_ascii_strcasecmp (emits, "false") != 0) {
      std::vector<std::size_t> offsets = attribute_offsets (element);
      // Starts as the element's offset, which stays when the scan did not get as far as this
      // attribute.
      std::size_t where = at;
      const char *cursor = element->attributes;
      // Walks the attributes in step with their offsets, so index i means the same attribute in
      // both. It stops at the first of that name, the one the library reads when a name is given
      // twice.
      for (guint i = 0; i < element->n_attributes; i++) {
        const char *value;
        if (std::strcmp (xmlnode_attribute_next (&cursor, &value), "emitspropertieschanged") == 0) {
          if (i < offsets.size ())
            where = offsets[i];
          break;
        }
      }
      add (where, rules::emits_not_boolean,
           "\"emitspropertieschanged\" is " + quoted (emits) +
               ", neither \"true\" nor \"false\"; the library reads it as false");
    }
  }
  // One warning for each direct child; what is nested deeper is covered by its parent's warning
  // and not walked.
  for (GList *c = element->children; c; c = c->next) {
    auto *child = static_cast<const xmlnode *> (c->data);
    add (offset_of (child), rules::content_in_interface,
         quoted (child->name) + " inside \"interface\" is ignored by the library, with everything in it");
  }
}

// @objects is shared by all "objects" elements of the file, so a name repeated in a second such
// element is found too. The checks of the object's own attributes come first, and are made even
// when its content does not fit the format.
void Checker::object (const xmlnode *element, std::unordered_map<std::string, std::size_t> &objects) {
  std::size_t at = offset_of (element);
  attributes (element, xml::tag_object);
  name_attribute (element, "object");
  const char *name = xmlnode_get_attribute_value (element, "name");
  std::string label = name ? "object " + quoted (name) : std::string ("this object");
  if (!name)
    add (at, rules::object_without_name,
         "\"object\" has no \"name\" attribute; it is merged with every other object without a name");
  else if (auto [it, fresh] = objects.emplace (name, at); !fresh)
    add (at, rules::object_twice,
         label + " is declared twice in this file; the library keeps both, and lookups find only one", it->second);
  if (!element->children || element->children->next)
    return;  // the parser's misfit
  auto *interfaces = static_cast<const xmlnode *> (element->children->data);
  if (!is_named (interfaces, "interfaces"))
    return;
  attributes (interfaces, xml::tag_interfaces);
  if (!interfaces->children)
    add (offset_of (interfaces), rules::object_without_interfaces,
         label + " has no interfaces; the registry drops it at the next deletion of a file of its service");
  // New for each object: two objects may both declare the same interface without a warning, and
  // only a repeat within one object counts.
  std::unordered_map<std::string, std::size_t> names;
  for (GList *i = interfaces->children; i; i = i->next) {
    auto *child = static_cast<const xmlnode *> (i->data);
    if (is_named (child, "interface"))
      interface (child, names);
  }
}

// What the library reads otherwise than it looks; the parts of the tree
// that do not fit the format are the parser's errors and are not walked.
void Checker::warnings (const xmlnode *root) {
  if (!is_named (root, "service"))
    return;
  attributes (root, xml::tag_service);
  name_attribute (root, "service");
  std::unordered_map<std::string, std::size_t> objects;
  int nth = 0;
  for (GList *o = root->children; o; o = o->next) {
    auto *element = static_cast<const xmlnode *> (o->data);
    if (!is_named (element, "objects"))
      continue;
    attributes (element, xml::tag_objects);
    // Equal to 2, not above it, so a third "objects" element brings no second warning. The objects
    // in every such element are still checked.
    if (++nth == 2)
      add (offset_of (element), rules::second_objects,
           "a second \"objects\" element: merging with the other files of the service uses only the first, so "
           "the service's merged tree lacks the objects that stand here (its records have them)");
    for (GList *e = element->children; e; e = e->next) {
      auto *child = static_cast<const xmlnode *> (e->data);
      if (is_named (child, "object"))
        object (child, objects);
    }
  }
}

void Checker::misfit (const descriptions::Misfit &m) {
  g_autofree char *text = _tarvel_rule_message (m.rule, quoted (m.element->name).c_str ());
  // The kind is made here from the parser's rule: always an error, with the identifier that the
  // format gives that rule.
  add (offset_of (m.element), {Severity::error, descriptions::format::rule_id (m.rule)},
       std::string (text ? text : "") + "; the library rejects the file");
}

}  // namespace check
