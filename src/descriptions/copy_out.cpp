// SPDX-License-Identifier: LGPL-2.1-or-later
// Copying out what a fold kept of a file (copy_out.h). The copies are
// made in the order of the moves, each piece once: a piece that moved into
// one that moved before it is copied with it.

#include "descriptions/copy_out.h"

#include <unordered_set>

#include "xml/xmlnode-private.h"

unsigned descriptions::copy_out_percent = 50;

namespace {

using descriptions::Relocation;

xmlnode *element_of (GList *link) {
  return static_cast<xmlnode *> (link->data);
}

TarvelObject *object_of (GList *link) {
  return static_cast<TarvelObject *> (link->data);
}

TarvelInterface *interface_of (GList *link) {
  return static_cast<TarvelInterface *> (link->data);
}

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

// The moves to copy, each once, and the bytes their copies take.
struct Plan {
  std::vector<GList *> elements;
  std::vector<std::pair<GList *, TarvelObject *>> records;
  std::size_t bytes = 0;
};

Plan plan_of (const slab::Header *from, const descriptions::Moves &moves) {
  Plan plan;
  for (GList *link : moves.elements) {
    xmlnode *element = element_of (link);
    if (slab::of (element) != from || (element->parent && slab::of (element->parent) == from))
      continue;  // not the file's, or copied with the element it went into
    plan.elements.push_back (link);
    plan.bytes += xml::tree_footprint (element);
  }
  // The objects that came whole: their interfaces are copied with them,
  // those that came with them and those that joined them later.
  std::unordered_set<const TarvelObject *> whole;
  for (const auto &[link, owner] : moves.records)
    if (!owner)
      whole.insert (object_of (link));
  for (const auto &[link, owner] : moves.records) {
    if (owner) {
      if (whole.count (owner) || !own_interface_in (link, from))
        continue;
      plan.bytes += descriptions::copy_footprint (interface_of (link));
    } else {
      TarvelObject *object = object_of (link);
      if (in_slab (object, link, object ? object_link (object) : nullptr, from))
        plan.bytes += descriptions::copy_footprint (object);
      for (GList *i = object ? object->interfaces : nullptr; i; i = i->next)
        if (own_interface_in (i, from))
          plan.bytes += descriptions::copy_footprint (interface_of (i));
    }
    plan.records.emplace_back (link, owner);
  }
  return plan;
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
  Plan plan = plan_of (from, moves);
  if (plan.bytes == 0 || static_cast<double> (plan.bytes) * 100 >= static_cast<double> (from->size) * copy_out_percent)
    return false;
  slab::Header *to = slab::make (plan.bytes);
  for (GList *link : plan.elements) {
    xmlnode *element = element_of (link);
    xmlnode *parent = element->parent;
    g_assert (parent != nullptr);  // a moved element went under one of @dst's
    xmlnode *copy = _xmlnode_copy_tree (element, to, note_element, out);
    xml::touch (parent);
    replace_link (&parent->children, link, reinterpret_cast<GList *> (copy + 1));
  }
  for (const auto &[link, owner] : plan.records) {
    if (owner) {
      TarvelInterface *copy = copy_into (interface_of (link), to);
      note_record (interface_of (link), copy, out);
      replace_link (&owner->interfaces, link, interface_link (copy));
      continue;
    }
    TarvelObject *object = object_of (link);
    if (!in_slab (object, link, object ? object_link (object) : nullptr, from)) {
      if (object)
        copy_interfaces (&object->interfaces, from, to, out);
      continue;
    }
    TarvelObject *copy = copy_into (object, to);
    copy->interfaces = std::exchange (object->interfaces, nullptr);
    copy_interfaces (&copy->interfaces, from, to, out);
    note_record (object, copy, out);
    replace_link (&dst->objects, link, object_link (copy));
  }
  g_assert (to->next == to->end);
  return true;
}
