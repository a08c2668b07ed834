// SPDX-License-Identifier: LGPL-2.1-or-later
// Copying out what a fold kept of a file (copy_out.h). The copies are
// made in the order of the moves, each piece once: a piece that moved into
// one that moved before it is copied with it.

#include "descriptions/copy_out.h"

#include "descriptions/links.h"

#include <algorithm>
#include <vector>

#include "xml/xmlnode-private.h"

unsigned descriptions::copy_out_percent = 50;

namespace {

using descriptions::Relocation;

using descriptions::element_of;
using descriptions::interface_of;
using descriptions::object_of;

// Whether the record of @link is one of the library's, and in @slab: a
// record a client built by hand lies in no slab.
template <typename Record> bool in_slab (Record *record, GList *link, GList *own, const slab::Header *slab) {
  return record && link == own && slab::of (record) == slab;
}

bool own_interface_in (GList *link, const slab::Header *slab) {
  TarvelInterface *interface = interface_of (link);
  return interface && in_slab (interface, link, interface_link (interface), slab);
}

// Puts @now in the place of @old in the list *@list.
void replace_link (GList **list, GList *old, GList *now) {
  now->prev = old->prev;
  now->next = old->next;
  (now->prev ? now->prev->next : *list) = now;
  if (now->next)
    now->next->prev = now;
  old->prev = old->next = nullptr;
}

// The element pieces begin with the node, followed by its link (see
// tree.cpp); records the same way (records.cpp). Released originals keep
// their tails readable, as a released element's are: records of the
// file may still point at their strings until the file goes.
void note_element (const xmlnode *original, xmlnode *copy, void *data) {
  auto *out = static_cast<Relocation *> (data);
  auto *old = const_cast<xmlnode *> (original);
  out->add (old, copy);
  out->add (reinterpret_cast<GList *> (old + 1), reinterpret_cast<GList *> (copy + 1));
  out->add_piece (old, sizeof (xmlnode) + sizeof (GList));
}

template <typename Record> void note_record (Record *old, Record *copy, Relocation *out) {
  out->add (old, copy);
  out->add (reinterpret_cast<GList *> (old + 1), reinterpret_cast<GList *> (copy + 1));
  out->add_piece (old, SIZE_MAX);
}

// Walks the moves to copy, each piece once: @element (link) for each
// element that moved with everything below it, @object (link) for each
// object record that moved whole, @interface (link, owner) for each
// interface record that joined an object of the item's own.
template <typename Element, typename Object, typename Interface>
void each_move (const slab::Header *from, const descriptions::Moves &moves, Element &&element, Object &&object,
                Interface &&interface) {
  // Objects that moved whole take along the interfaces that joined them
  // later. Those of the file lie in its slab; those made apart (when the
  // slab lacked room) are listed, which they almost never are.
  std::vector<const TarvelObject *> whole_apart;
  for (GList *link : moves.elements) {
    xmlnode *e = element_of (link);
    if (slab::of (e) == from && !(e->parent && slab::of (e->parent) == from))
      element (link);  // else not the file's, or copied with the element it went into
  }
  for (const auto &[link, owner] : moves.records) {
    if (!owner) {
      TarvelObject *o = object_of (link);
      if (o && !in_slab (o, link, object_link (o), from))
        whole_apart.push_back (o);
      object (link);
      continue;
    }
    if (!own_interface_in (link, from) || in_slab (owner, object_link (owner), object_link (owner), from) ||
        std::find (whole_apart.begin (), whole_apart.end (), owner) != whole_apart.end ())
      continue;
    interface (link, owner);
  }
}

// The bytes that the copies of the moves take.
std::size_t bytes_to_copy (const slab::Header *from, const descriptions::Moves &moves, std::size_t *pieces) {
  std::size_t bytes = 0, n = 0;
  each_move (
      from, moves,
      [&] (GList *link) {
        bytes += xml::tree_footprint (element_of (link));
        n++;
      },
      [&] (GList *link) {
        TarvelObject *object = object_of (link);
        if (!object)
          return;
        if (in_slab (object, link, object_link (object), from))
          bytes += descriptions::copy_footprint (object);
        for (GList *i = object->interfaces; i; i = i->next)
          if (own_interface_in (i, from))
            bytes += descriptions::copy_footprint (interface_of (i));
        n++;
      },
      [&] (GList *link, TarvelObject *) {
        bytes += descriptions::copy_footprint (interface_of (link));
        n++;
      });
  *pieces = n;
  return bytes;
}

// Copies the interfaces of @list that lie in @from, in place.
void copy_interfaces (GList **list, const slab::Header *from, slab::Header *to, Relocation *out) {
  for (GList *i = *list; i;) {
    GList *link = i;
    i = i->next;
    if (!own_interface_in (link, from))
      continue;  // a record made apart stays where it is
    TarvelInterface *copy = descriptions::copy_into (interface_of (link), to);
    note_record (interface_of (link), copy, out);
    replace_link (list, link, interface_link (copy));
  }
}

}  // namespace

void Relocation::release_originals () noexcept {
  slab::Releaser release;
  for (auto [piece, poison_bytes] : originals_)
    release.add (piece, poison_bytes);
  originals_.clear ();
}

bool descriptions::copy_out (TarvelItem *dst, const slab::Header *from, const Moves &moves, Relocation *out) noexcept {
  std::size_t moved = 0;
  std::size_t bytes = bytes_to_copy (from, moves, &moved);
  if (bytes == 0 || static_cast<double> (bytes) * 100 >= static_cast<double> (from->size) * copy_out_percent)
    return false;
  slab::Header *to = slab::make (bytes);
  // A description's pieces take about 100 bytes.
  out->reserve (std::max (moved, bytes / 96));
  each_move (
      from, moves,
      [&] (GList *link) {
        xmlnode *element = element_of (link);
        xmlnode *parent = element->parent;
        g_assert (parent != nullptr);  // a moved element went under one of @dst's
        xmlnode *copy = _xmlnode_copy_tree (element, to, note_element, out);
        xml::touch (parent);
        replace_link (&parent->children, link, reinterpret_cast<GList *> (copy + 1));
      },
      [&] (GList *link) {
        TarvelObject *object = object_of (link);
        if (!object)
          return;
        if (!in_slab (object, link, object_link (object), from)) {
          copy_interfaces (&object->interfaces, from, to, out);
          return;
        }
        TarvelObject *copy = copy_into (object, to);
        copy->interfaces = std::exchange (object->interfaces, nullptr);
        copy_interfaces (&copy->interfaces, from, to, out);
        note_record (object, copy, out);
        replace_link (&dst->objects, link, object_link (copy));
      },
      [&] (GList *link, TarvelObject *owner) {
        TarvelInterface *copy = copy_into (interface_of (link), to);
        note_record (interface_of (link), copy, out);
        replace_link (&owner->interfaces, link, interface_link (copy));
      });
  g_assert (to->next == to->end);
  out->done ();
  return true;
}
