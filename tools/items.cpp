// SPDX-License-Identifier: LGPL-2.1-or-later
// One service as list and show print it: as lines, as JSON, as XML.
#include "items.h"

#include <algorithm>
#include <string>
#include <vector>

#include "descriptions/descriptions.h"
#include "output.h"

namespace cli {

using output::field;
using output::shown_path;

namespace {

// Renders one service in three forms: indented text, a JSON value appended to the caller's
// builder, and an XML tree written by recursion. The text and JSON forms both descend from service
// to objects to interfaces through vectors sorted by name, which leave the library's lists in
// their own order. Those vectors hold borrowed pointers, so the service must outlive them. Text
// and XML go out through g_print as they are built, while the JSON form prints nothing and leaves
// that to the caller.
std::vector<const TarvelObject *> sorted_objects (const TarvelItem *item) {
  std::vector<const TarvelObject *> out;
  for (GList *o = item->objects; o; o = o->next)
    if (o->data)
      out.push_back (static_cast<const TarvelObject *> (o->data));
  // g_strcmp0 accepts NULL and sorts it first, so unnamed objects lead. The stable sort keeps
  // objects of equal name in list order.
  std::stable_sort (out.begin (), out.end (), [] (auto *a, auto *b) { return g_strcmp0 (a->name, b->name) < 0; });
  return out;
}

std::vector<const TarvelInterface *> sorted_interfaces (const TarvelObject *object) {
  std::vector<const TarvelInterface *> out;
  for (GList *i = object->interfaces; i; i = i->next)
    if (i->data)
      out.push_back (static_cast<const TarvelInterface *> (i->data));
  std::stable_sort (out.begin (), out.end (), [] (auto *a, auto *b) { return g_strcmp0 (a->name, b->name) < 0; });
  return out;
}

std::string named (const char *name) {
  // A NULL name becomes (unnamed), where field alone would say (none); an empty name still prints
  // as "".
  return name ? field (name) : "(unnamed)";
}

// A string of an interface record as the format's row says `show` writes
// it (descriptions::format::Shown); an attribute added to the row without
// a word of how is written as ", NAME VALUE" when present.
std::string shown (const descriptions::InterfaceString &string, const char *value) {
  const descriptions::format::Shown &how = string.shown;
  if (!how.before) {
    if (!value)
      return "";
    return std::string (", ") + descriptions::attribute_name (string) + " " + field (value);
  }
  if (!value)
    return how.absent ? std::string (how.before) + how.absent : "";
  return how.before + (how.as_field ? field (value) : output::escaped (value));
}

}  // namespace

void print_item (const TarvelItem *item) {
  g_print ("%s\n", field (item->name).c_str ());
  g_print ("  user: %s\n", field (item->user).c_str ());
  for (GList *f = item->files; f; f = f->next)
    g_print ("  file: %s\n", shown_path (static_cast<const char *> (f->data)).c_str ());
  bool several_files = item->files && item->files->next;
  for (const TarvelObject *object : sorted_objects (item)) {
    g_print ("  object %s\n", named (object->name).c_str ());
    for (const TarvelInterface *interface : sorted_interfaces (object)) {
      std::string line = "    ";
      for (const auto &string : descriptions::interface_strings)
        line += shown (string, interface->*string.field);
      if (interface->emits_properties_changed)
        line += ", emits property changes";
      if (several_files)
        line += " (from " + shown_path (interface->file) + ")";
      g_print ("%s\n", line.c_str ());
    }
  }
}

// One service as JSON, with full paths: scripts want them unambiguous.
void build_item (JsonBuilder *builder, const TarvelItem *item) {
  // The builder must be ready for a value, either as the document root or inside an array.
  json_builder_begin_object (builder);
  output::json_member (builder, "name", item->name);
  output::json_member (builder, "user", item->user);
  json_builder_set_member_name (builder, "files");
  json_builder_begin_array (builder);
  // A path that is not valid UTF-8 becomes an array of byte numbers instead of a string, so
  // readers must accept both.
  for (GList *f = item->files; f; f = f->next)
    output::json_text (builder, static_cast<const char *> (f->data));
  json_builder_end_array (builder);
  json_builder_set_member_name (builder, "objects");
  json_builder_begin_array (builder);
  for (const TarvelObject *object : sorted_objects (item)) {
    json_builder_begin_object (builder);
    output::json_member (builder, "name", object->name);
    json_builder_set_member_name (builder, "interfaces");
    json_builder_begin_array (builder);
    for (const TarvelInterface *interface : sorted_interfaces (object)) {
      json_builder_begin_object (builder);
      // The string members come from the shared table, so an entry added there appears here too. A
      // NULL field is written as null, which keeps its key present.
      for (const auto &string : descriptions::interface_strings)
        output::json_member (builder, descriptions::attribute_name (string), interface->*string.field);
      json_builder_set_member_name (builder, "emits_properties_changed");
      json_builder_add_boolean_value (builder, interface->emits_properties_changed);
      output::json_member (builder, "file", interface->file);
      json_builder_end_object (builder);
    }
    json_builder_end_array (builder);
    json_builder_end_object (builder);
  }
  json_builder_end_array (builder);
  json_builder_end_object (builder);
}

namespace {

// Attribute values escaped so that the output reads back as the same
// values: markup characters as entities, and the rest in the tool's
// notation, which also keeps white space that XML would fold.
std::string escape_attribute (const char *value) {
  std::string out;
  // Each character is replaced once, so a value that already reads &lt; comes out as &amp;lt; and
  // is not mistaken for markup.
  for (char c : output::escaped (value)) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    default: out += c;
    }
  }
  return out;
}

}  // namespace

void print_xml (const xmlnode *node, int depth) {
  // Two spaces a level; depth must not be negative, since the cast would turn it into a huge
  // length.
  std::string line (static_cast<std::size_t> (depth) * 2, ' ');
  std::string tag = output::escaped (node->name);
  line += "<" + tag;
  const char *cursor = node->attributes;
  for (guint i = 0; i < node->n_attributes; i++) {
    const char *value;
    line += " ";
    // This call also sets value and moves the cursor on, so it must stay a statement of its own
    // before value is read below.
    line += output::escaped (xmlnode_attribute_next (&cursor, &value));
    line += "=\"" + escape_attribute (value) + "\"";
  }
  if (!node->children) {
    g_print ("%s/>\n", line.c_str ());
    return;
  }
  g_print ("%s>\n", line.c_str ());
  for (GList *c = node->children; c; c = c->next)
    print_xml (static_cast<const xmlnode *> (c->data), depth + 1);
  // The empty string padded to the width depth * 2 gives the same indent as the opening tag; at
  // depth 0 nothing is added.
  g_print ("%*s</%s>\n", depth * 2, "", tag.c_str ());
}

}  // namespace cli
