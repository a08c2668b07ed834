// SPDX-License-Identifier: LGPL-2.1-or-later
// Making and releasing the description records.
//
// A record made here is one piece of a slab (see xml/slab.h):
//
//   TarvelObject    | GList [| name\0]
//   TarvelInterface | GList [| name\0 major\0 minor\0]
//
// The GList is the link that holds the record in its list (an item's
// objects, an object's interfaces); its data is the record, and it moves
// with the record from list to list, so a record in a list costs no block
// of its own for its link. The records read from a file are carved from
// the slab of the file's elements, and their strings are the attribute
// values of those elements, which live as long as the slab: the record
// holds the slab. A record made alone is a slab of its own, its strings
// copied behind it.
//
// Clients may still build records by hand, with every string a g_strdup()
// of its own and links from g_list_append(), or put a string of their own
// in place of one of the slab's. A hand-built record is told from one of
// ours by its link, which then never lies right behind the record; the
// release functions free every string of a record that does not lie in
// its slab, and a hand-built record, its strings and link apart.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "descriptions.h"
#include "xml/slab.h"
#include "xml/xmlnode-private.h"

namespace {

std::size_t size_of (const char *s) {
  return s ? std::strlen (s) + 1 : 0;
}

// The link inside @record's piece, right behind the record, detached.
template <typename Record> GList *init_link (Record *record) {
  GList *link = reinterpret_cast<GList *> (record + 1);
  link->data = record;
  link->next = link->prev = nullptr;
  return link;
}

// True when @link is the one inside @record's piece: the record is ours.
template <typename Record> bool is_own_link (const Record *record, const GList *link) {
  return reinterpret_cast<const GList *> (record + 1) == link;
}

// The bytes of the slab that holds a record: its strings lie there unless
// a client put strings of its own in their place.
struct SlabRange {
  explicit SlabRange (const void *record) {
    const slab::Header *h = slab::of (record);
    start = reinterpret_cast<std::uintptr_t> (h);
    size = h->size;
  }
  void free_unless_inside (char *s) const {
    if (s && reinterpret_cast<std::uintptr_t> (s) - start >= size)
      g_free (s);
  }
  std::uintptr_t start;
  std::size_t size;
};

// Copies @s (of @size bytes with its NUL, 0 for NULL) to *@at and moves
// *@at past it; returns the copy, or NULL.
char *put (char **at, const char *s, std::size_t size) {
  if (!s)
    return nullptr;
  char *copy = *at;
  std::memcpy (copy, s, size);
  *at += size;
  return copy;
}

using descriptions::interface_strings;

void interface_release (TarvelInterface *interface, slab::Releaser &release) {
  SlabRange slab (interface);
  descriptions::each_interface_string ([&] (auto i) { slab.free_unless_inside (interface->*interface_strings[i].field); });
  interface->file = nullptr;  // borrowed from the item's files
  release.add (interface);
}

void hand_built_interface_free (TarvelInterface *interface) {
  descriptions::each_interface_string ([&] (auto i) { g_free (interface->*interface_strings[i].field); });
  g_free (interface);
}

void interfaces_release (GList *interfaces, slab::Releaser &release) {
  while (interfaces) {
    GList *link = interfaces;
    interfaces = interfaces->next;  // before the link may go with its record
    auto *interface = static_cast<TarvelInterface *> (link->data);
    if (interface && is_own_link (interface, link)) {
      interface_release (interface, release);
      continue;
    }
    if (interface)
      hand_built_interface_free (interface);
    g_list_free_1 (link);
  }
}

void object_release (TarvelObject *object, slab::Releaser &release) {
  SlabRange (object).free_unless_inside (object->name);
  interfaces_release (object->interfaces, release);
  release.add (object);
}

void objects_release (GList *objects, slab::Releaser &release) {
  while (objects) {
    GList *link = objects;
    objects = objects->next;
    auto *object = static_cast<TarvelObject *> (link->data);
    if (object && is_own_link (object, link)) {
      object_release (object, release);
      continue;
    }
    if (object) {
      interfaces_release (object->interfaces, release);
      g_free (object->name);
      g_free (object);
    }
    g_list_free_1 (link);
  }
}

}  // namespace

TarvelObject *object_new (const char *name) noexcept {
  std::size_t name_size = size_of (name);
  auto *object = static_cast<TarvelObject *> (slab::single (sizeof (TarvelObject) + sizeof (GList) + name_size));
  char *at = reinterpret_cast<char *> (init_link (object) + 1);
  object->name = put (&at, name, name_size);
  object->interfaces = nullptr;
  return object;
}

namespace {

// The bytes of an interface record's piece with copies of @values (one
// per entry of interface_strings) behind it.
std::size_t interface_piece_size (const char *const (&values)[std::size (interface_strings)]) {
  std::size_t size = sizeof (TarvelInterface) + sizeof (GList);
  for (const char *v : values)
    size += size_of (v);
  return size;
}

// Fills the piece @interface with copies of @values behind its link.
TarvelInterface *fill_interface (TarvelInterface *interface,
                                 const char *const (&values)[std::size (interface_strings)]) {
  char *at = reinterpret_cast<char *> (init_link (interface) + 1);
  for (std::size_t i = 0; i < std::size (interface_strings); i++)
    interface->*interface_strings[i].field = put (&at, values[i], size_of (values[i]));
  interface->file = nullptr;
  interface->emits_properties_changed = FALSE;
  return interface;
}

// An interface's strings, in the order of interface_strings.
void strings_of (const TarvelInterface *interface, const char *(&out)[std::size (interface_strings)]) {
  for (std::size_t i = 0; i < std::size (interface_strings); i++)
    out[i] = interface->*interface_strings[i].field;
}

// The strings of @values read by interface_strings, in its order.
void strings_from (const char *const (&values)[xml::n_shared_attributes],
                   const char *(&out)[std::size (interface_strings)]) {
  for (std::size_t i = 0; i < std::size (interface_strings); i++)
    out[i] = values[interface_strings[i].from];
}

// An interface record of its own slab with copies of the strings of
// @values, for an element whose slab lacks room: out of line, so that
// the carving road of interface_from () stays as light as it is.
G_GNUC_NO_INLINE TarvelInterface *interface_alone (const char *const (&values)[xml::n_shared_attributes]) {
  const char *strings[std::size (interface_strings)];
  strings_from (values, strings);
  return fill_interface (static_cast<TarvelInterface *> (slab::single (interface_piece_size (strings))), strings);
}

}  // namespace

TarvelInterface *interface_new (const char *name, const char *major, const char *minor) noexcept {
  const char *values[xml::n_shared_attributes] = {};
  values[xml::attr_name] = name;
  values[xml::attr_major] = major;
  values[xml::attr_minor] = minor;
  return interface_alone (values);
}

std::size_t descriptions::copy_footprint (const TarvelObject *object) noexcept {
  return slab::footprint (sizeof (TarvelObject) + sizeof (GList) + size_of (object->name));
}

std::size_t descriptions::copy_footprint (const TarvelInterface *interface) noexcept {
  const char *strings[std::size (interface_strings)];
  strings_of (interface, strings);
  return slab::footprint (interface_piece_size (strings));
}

TarvelObject *descriptions::copy_into (const TarvelObject *object, slab::Header *to) noexcept {
  std::size_t name_size = size_of (object->name);
  auto *copy = static_cast<TarvelObject *> (slab::carve (to, sizeof (TarvelObject) + sizeof (GList) + name_size));
  g_assert (copy != nullptr);  // the caller measured the copies
  char *at = reinterpret_cast<char *> (init_link (copy) + 1);
  copy->name = put (&at, object->name, name_size);
  copy->interfaces = nullptr;
  return copy;
}

TarvelInterface *descriptions::copy_into (const TarvelInterface *interface, slab::Header *to) noexcept {
  const char *strings[std::size (interface_strings)];
  strings_of (interface, strings);
  auto *copy = static_cast<TarvelInterface *> (slab::carve (to, interface_piece_size (strings)));
  g_assert (copy != nullptr);
  fill_interface (copy, strings);
  copy->file = interface->file;
  copy->emits_properties_changed = interface->emits_properties_changed;
  return copy;
}

const std::size_t *descriptions::record_reserve () noexcept {
  static constexpr auto reserve = [] {
    std::array<std::size_t, xml::n_shared_tags> r{};
    r[xml::tag_object] = slab::footprint (sizeof (TarvelObject) + sizeof (GList));
    r[xml::tag_interface] = slab::footprint (sizeof (TarvelInterface) + sizeof (GList));
    return r;
  }();
  return reserve.data ();
}

// The strings are attribute values of @element, which lie in its piece,
// and so in the slab the records are carved from.
TarvelObject *descriptions::object_from (const xmlnode *element,
                                         const char *const (&values)[xml::n_shared_attributes]) noexcept {
  const char *name = values[xml::attr_name];
  auto *object = static_cast<TarvelObject *> (slab::carve (slab::of (element), sizeof (TarvelObject) + sizeof (GList)));
  if (!object)
    return object_new (name);
  init_link (object);
  object->name = const_cast<char *> (name);
  object->interfaces = nullptr;
  return object;
}

TarvelInterface *descriptions::interface_from (const xmlnode *element,
                                               const char *const (&values)[xml::n_shared_attributes]) noexcept {
  const char *emits = values[xml::attr_emits];
  TarvelInterface *interface;
  if (void *piece = slab::carve (slab::of (element), sizeof (TarvelInterface) + sizeof (GList))) {
    interface = static_cast<TarvelInterface *> (piece);
    init_link (interface);
    descriptions::each_interface_string ([&] (auto i) {
      constexpr descriptions::InterfaceString s = interface_strings[i];
      interface->*s.field = const_cast<char *> (values[s.from]);
    });
    interface->file = nullptr;
  } else {
    interface = interface_alone (values);
  }
  interface->emits_properties_changed = emits && g_ascii_strcasecmp (emits, "true") == 0;
  return interface;
}

std::size_t descriptions::interface_hash (const TarvelInterface *i) noexcept {
  auto hash = [] (const char *s) { return s ? std::hash<std::string_view> {}(s) : 0x51ed270b27cd5c19u; };
  auto mix = [] (std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15u + (h << 6) + (h >> 2)); };
  std::size_t h = mix (std::hash<const void *> {}(i->file), i->emits_properties_changed ? 1 : 0);
  descriptions::each_interface_string ([&] (auto s) { h = mix (h, hash (i->*interface_strings[s].field)); });
  return h;
}

bool descriptions::same_interface (const TarvelInterface *a, const TarvelInterface *b) noexcept {
  bool same = true;
  descriptions::each_interface_string ([&] (auto i) {
    constexpr auto field = interface_strings[i].field;
    same = same && g_strcmp0 (a->*field, b->*field) == 0;
  });
  return same && a->file == b->file && !a->emits_properties_changed == !b->emits_properties_changed;
}

void interface_free (gpointer data) noexcept {
  if (!data)
    return;
  slab::Releaser release;
  interface_release (static_cast<TarvelInterface *> (data), release);
}

void object_free (gpointer data) noexcept {
  if (!data)
    return;
  slab::Releaser release;
  object_release (static_cast<TarvelObject *> (data), release);
}

GList *object_link (TarvelObject *object) noexcept {
  return reinterpret_cast<GList *> (object + 1);
}

GList *interface_link (TarvelInterface *interface) noexcept {
  return reinterpret_cast<GList *> (interface + 1);
}

void link_prepend (GList **list, GList *link) noexcept {
  link->prev = nullptr;
  link->next = *list;
  if (*list)
    (*list)->prev = link;
  *list = link;
}

void object_link_free (GList *link) noexcept {
  link->next = nullptr;
  slab::Releaser release;
  objects_release (link, release);
}

void interface_link_free (GList *link) noexcept {
  link->next = nullptr;
  slab::Releaser release;
  interfaces_release (link, release);
}

void objects_free (GList *objects) noexcept {
  slab::Releaser release;
  objects_release (objects, release);
}

void interfaces_free (GList *interfaces) noexcept {
  slab::Releaser release;
  interfaces_release (interfaces, release);
}

void descriptions::prefetch_records (const TarvelItem *item) noexcept {
  if (!item->xml)
    return;
  // The records of a description take a line of 64 bytes or so each; a
  // file's few dozen lie in its slab's last 2 KiB or less.
  constexpr std::size_t window = 2048;
  const slab::Header *h = slab::of (item->xml);
  const char *start = reinterpret_cast<const char *> (h);
  const char *end = start + h->next;
  const char *from = h->next > window ? end - window : start;
  for (const char *p = from; p < end; p += 64)
    __builtin_prefetch (p);
}
