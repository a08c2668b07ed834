// SPDX-License-Identifier: LGPL-2.1-or-later
// Making and releasing the description records.
//
// A record made here is one g_malloc() block that holds the record and,
// right behind it, copies of its strings:
//
//   TarvelObject    | GList | name\0
//   TarvelInterface | GList | name\0 major\0 minor\0
//
// The GList is the link that holds the record in its list (an item's
// objects, an object's interfaces); its data is the record, and it moves
// with the record from list to list, so a record in a list costs no block
// of its own for its link.
//
// Clients may still build records by hand, with every string a g_strdup()
// of its own and links from g_list_append(), or put a string of their own
// in place of one of the block's: the release functions free every string
// and link that does not lie inside the record's own block, and the block
// with the record.

#include <malloc.h>

#include <cstdint>
#include <cstring>

#include "descriptions.h"

namespace {

// True when @s points into the heap block that starts at @record. A block
// allocated apart never lies inside another live block, so this tells the
// block's own strings from separate ones whoever made the record. GLib's
// g_malloc() is the C library's malloc(), so the block's usable size is
// the allocator's.
bool in_block (const void *record, const void *s) {
  auto start = reinterpret_cast<std::uintptr_t> (record);
  auto at = reinterpret_cast<std::uintptr_t> (s);
  return at >= start && at - start < malloc_usable_size (const_cast<void *> (record));
}

void free_unless_in_block (const void *record, char *s) {
  if (s && !in_block (record, s))
    g_free (s);
}

std::size_t size_of (const char *s) {
  return s ? std::strlen (s) + 1 : 0;
}

// The link inside @record's block, right behind the record, detached.
template <typename Record> GList *init_link (Record *record) {
  GList *link = reinterpret_cast<GList *> (record + 1);
  link->data = record;
  link->next = link->prev = nullptr;
  return link;
}

// Releases the detached @link with its record: a link inside the record's
// block goes with it, any other link apart. A link without a record
// (a client's list may hold NULL) is freed alone.
void link_free (GList *link, void (*record_free) (gpointer)) {
  gpointer record = link->data;
  if (!record) {
    g_list_free_1 (link);
    return;
  }
  bool embedded = in_block (record, link);
  record_free (record);
  if (!embedded)
    g_list_free_1 (link);
}

void list_free (GList *list, void (*record_free) (gpointer)) {
  while (list) {
    GList *link = list;
    list = list->next;  // before the link may go with its record
    link_free (link, record_free);
  }
}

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

}  // namespace

TarvelObject *object_new (const char *name) noexcept {
  std::size_t name_size = size_of (name);
  auto *object = static_cast<TarvelObject *> (g_malloc (sizeof (TarvelObject) + sizeof (GList) + name_size));
  char *at = reinterpret_cast<char *> (init_link (object) + 1);
  object->name = put (&at, name, name_size);
  object->interfaces = nullptr;
  return object;
}

TarvelInterface *interface_new (const char *name, const char *major, const char *minor) noexcept {
  std::size_t name_size = size_of (name), major_size = size_of (major), minor_size = size_of (minor);
  auto *interface =
      static_cast<TarvelInterface *> (g_malloc (sizeof (TarvelInterface) + sizeof (GList) + name_size + major_size + minor_size));
  char *at = reinterpret_cast<char *> (init_link (interface) + 1);
  interface->name = put (&at, name, name_size);
  interface->major = put (&at, major, major_size);
  interface->minor = put (&at, minor, minor_size);
  interface->file = nullptr;
  interface->emits_properties_changed = FALSE;
  return interface;
}

void interface_free (gpointer data) noexcept {
  auto *interface = static_cast<TarvelInterface *> (data);
  if (!interface)
    return;
  free_unless_in_block (interface, interface->name);
  free_unless_in_block (interface, interface->major);
  free_unless_in_block (interface, interface->minor);
  interface->file = nullptr;  // borrowed from the item's files
  g_free (interface);
}

void object_free (gpointer data) noexcept {
  auto *object = static_cast<TarvelObject *> (data);
  if (!object)
    return;
  free_unless_in_block (object, object->name);
  interfaces_free (object->interfaces);
  g_free (object);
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
  link_free (link, object_free);
}

void interface_link_free (GList *link) noexcept {
  link_free (link, interface_free);
}

void objects_free (GList *objects) noexcept {
  list_free (objects, object_free);
}

void interfaces_free (GList *interfaces) noexcept {
  list_free (interfaces, interface_free);
}

gint object_name_cmp (gconstpointer object, gconstpointer name) noexcept {
  return g_strcmp0 (static_cast<const TarvelObject *> (object)->name, static_cast<const char *> (name));
}

gint interface_name_cmp (gconstpointer interface, gconstpointer name) noexcept {
  return g_strcmp0 (static_cast<const TarvelInterface *> (interface)->name, static_cast<const char *> (name));
}
