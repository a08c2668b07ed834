// SPDX-License-Identifier: LGPL-2.1-or-later
// The three sides of the fold (fold.h): trees, records and outlines (the
// first two share LinkSide, their tables and tails), and
// the functions that fold items. Nothing is copied; elements, records and
// the path string move by relinking.
//
// Elements are looked for only where the format puts them: an "object"
// among the children of an "objects" element, an "interface" among the
// children of an "interfaces" element. Whatever an "interface" element
// holds is ignored content, so nothing found in it can be taken for a
// description's own element (and freed or searched as one).
//
// A fold costs time linear in the sizes of the item and of the files
// involved, whatever they hold: long lists are indexed (NameIndex), and
// lists are edited through links already at hand, never by searching
// them.

#include "descriptions/fold.h"

#include "descriptions/copy_out.h"
#include "descriptions/links.h"

#include <atomic>
#include <deque>
#include <memory>
#include <utility>

#include "descriptions.h"
#include "xml/xmlnode-private.h"

unsigned descriptions::merge_walk_limit = 12;

namespace {

using descriptions::NameIndex;
using descriptions::Tails;

using descriptions::element_of;
using descriptions::first_child;
using descriptions::interface_of;
using descriptions::name_of;
using descriptions::object_of;
using descriptions::take_link;

// Moves the element of @link from the children of @from to the end of the
// children of @to, as xmlnode_unlink_node() and xmlnode_add_child() would,
// without a search of either list.
void move_element (xmlnode *from, GList *link, xmlnode *to, Tails<xmlnode> &tails) {
  xml::touch (from);
  xml::touch (to);
  take_link (&from->children, link);
  tails.append (to, &to->children, link);
  element_of (link)->parent = to;
}

// Calls @fn (name, link) for the children of @parent that bear @tag, in
// order, until it returns true.
template <typename Fn> void each_child (const xmlnode *parent, xml::SharedTag tag, Fn &&fn) {
  for (GList *l = parent->children; l; l = l->next)
    if (xml::is_tag (element_of (l), tag) && fn (name_of (element_of (l)), l))
      return;
}

// What the tree side and the record side keep for a run of folds into one
// destination: the names of its objects and of each interface list met
// so far, the tails of the lists they append to (each held by an Owner),
// and where the record of what each fold moves goes.
template <typename Owner> class LinkSide {
 public:
  explicit LinkSide (descriptions::Moves &moves) : moves_ (moves) {}

  // Takes over the memory of @other's tables, which the fold into the
  // item before no longer needs.
  void recycle (LinkSide &other) {
    objects.recycle (other.objects);
    interfaces_.recycle (other.interfaces_);
    tails_.recycle (other.tails_);
  }

  NameIndex<GList *> objects;

 protected:
  // Before each fold: the keys it adds are the ones relocate () looks at.
  void start_journal () {
    objects.start_journal ();
    interfaces_.start_journal ();
    tails_.start_journal ();
  }
  // The pieces the latest fold moved were copied: see NameIndex::relocate ().
  template <typename ObjectName, typename InterfaceName>
  void relocate (const descriptions::Relocation &moved, ObjectName &&object_name, InterfaceName &&interface_name) {
    objects.relocate (moved, object_name);
    interfaces_.relocate (moved, interface_name);
    tails_.relocate (moved);
  }

  descriptions::Moves &moves_;
  NameIndex<GList *> interfaces_;
  Tails<Owner> tails_;
};

// Trees, by the links of their elements: the source's "object" elements
// against the children of the destination's first "objects" element, and
// their "interface" elements against the children of the matched
// object's first child. The destination must have the shape that
// merge () checks.
// The interface names kept are those of the "interface" children of
// each destination "interfaces" element met so far.
class TreeSide : public LinkSide<xmlnode> {
 public:
  TreeSide (xmlnode *dst, descriptions::Moves &moves) : LinkSide (moves), dst_ (dst) {}

  void merge (xmlnode *src);
  void relocate (const descriptions::Relocation &moved) {
    auto name = [] (GList *link) { return name_of (element_of (link)); };
    LinkSide::relocate (moved, name, name);
  }

  template <typename Fn> void each_object (xmlnode *src_objects, Fn &&fn) {
    for (GList *l = src_objects->children; l;) {
      GList *link = l;
      l = l->next;
      g_return_if_fail (xml::is_tag (element_of (link), xml::tag_object));
      src_objects_ = src_objects;
      fn (link);
    }
  }
  template <typename Fn> void each_registered (Fn &&fn) { each_child (first_child (dst_), xml::tag_object, fn); }
  static const char *name (GList *link) { return name_of (element_of (link)); }
  GList *adopt (GList *link) {
    move_element (src_objects_, link, first_child (dst_), tails_);
    moves_.elements.push_back (link);
    return link;
  }
  void merge_object (GList *held, GList *link);

 private:
  void merge_interfaces (xmlnode *dst_interfaces, xmlnode *src_interfaces);
  void adopt_interfaces (xmlnode *dst_object, xmlnode *src_object);

  xmlnode *dst_;
  xmlnode *src_objects_ = nullptr;  // of the source being folded
};

void TreeSide::merge_object (GList *held, GList *link) {
  xmlnode *dst_object = element_of (held), *src_object = element_of (link);
  if (!src_object->children)
    return;  // not a description's object: nothing to bring
  if (!dst_object->children)
    adopt_interfaces (dst_object, src_object);
  else
    merge_interfaces (first_child (dst_object), first_child (src_object));
}

// Moves the children of @src_interfaces whose names @dst_interfaces lacks.
void TreeSide::merge_interfaces (xmlnode *dst_interfaces, xmlnode *src_interfaces) {
  descriptions::fold_interfaces (
      interfaces_, dst_interfaces,
      [&] (auto &&fn) {
        for (GList *l = src_interfaces->children; l;) {
          GList *link = l;
          l = l->next;
          fn (link, name_of (element_of (link)));
        }
      },
      [&] (auto &&fn) { each_child (dst_interfaces, xml::tag_interface, fn); },
      [&] (GList *link) {
        move_element (src_interfaces, link, dst_interfaces, tails_);
        moves_.elements.push_back (link);
        return link;
      },
      [] (GList *) {});
}

// Pruning a deleted file removes an "interfaces" element once it is empty
// but keeps its "object" while the object's record has interfaces from
// elsewhere. Matching such a childless object, adopt the source's
// "interfaces" element, emptied and refilled by the usual rule so that a
// name repeated in the source moves once; the repeats go back to the
// source object and are released with it.
void TreeSide::adopt_interfaces (xmlnode *dst_object, xmlnode *src_object) {
  xml::touch (src_object);
  xml::touch (dst_object);
  GList *interfaces_link = src_object->children;
  xmlnode *interfaces = element_of (interfaces_link);
  GList *elements = std::exchange (interfaces->children, nullptr);
  move_element (src_object, interfaces_link, dst_object, tails_);
  moves_.elements.push_back (interfaces_link);
  // The source object goes with its item, and its address may come back
  // in the next source: its own tail stays out of the fold's.
  Tails<xmlnode> back;
  descriptions::fold_interfaces (
      interfaces_, interfaces,
      [&] (auto &&fn) {
        for (GList *l = elements; l;) {
          GList *link = l;
          l = l->next;
          fn (link, name_of (element_of (link)));
        }
      },
      [&] (auto &&fn) { each_child (interfaces, xml::tag_interface, fn); },
      [&] (GList *link) {
        tails_.append (interfaces, &interfaces->children, link);
        element_of (link)->parent = interfaces;
        return link;
      },
      [&] (GList *link) {
        back.append (src_object, &src_object->children, link);
        element_of (link)->parent = src_object;
      });
}

void TreeSide::merge (xmlnode *src) {
  xmlnode *dst = dst_;
  g_return_if_fail (dst != nullptr);
  g_return_if_fail (src != nullptr);
  g_return_if_fail (xml::is_tag (src, xml::tag_service));
  g_return_if_fail (xml::is_tag (dst, xml::tag_service));
  g_return_if_fail (g_strcmp0 (name_of (src), name_of (dst)) == 0);
  g_return_if_fail (src->children != nullptr);
  g_return_if_fail (dst->children != nullptr);
  g_return_if_fail (xml::is_tag (first_child (src), xml::tag_objects));
  g_return_if_fail (xml::is_tag (first_child (dst), xml::tag_objects));
  start_journal ();
  descriptions::fold (*this, first_child (src));
}

// Records, by their links: source objects move to the head of the list
// *@dst when their name is new; matched objects hand over the interfaces
// the registered object lacks, appended at its end, and go with the
// duplicates still in them.
class RecordSide : public LinkSide<TarvelObject> {
 public:
  RecordSide (GList **dst, descriptions::Moves &moves) : LinkSide (moves), dst_ (dst) {}

  void merge (TarvelItem *src) {
    start_journal ();
    descriptions::fold (*this, src);
  }
  void relocate (const descriptions::Relocation &moved) {
    LinkSide::relocate (
        moved, [] (GList *link) { return object_of (link)->name; },
        [] (GList *link) { return interface_of (link)->name; });
  }

  template <typename Fn> void each_object (TarvelItem *src, Fn &&fn) {
    while (GList *link = src->objects) {
      take_link (&src->objects, link);
      fn (link);
    }
  }
  template <typename Fn> void each_registered (Fn &&fn) {
    for (GList *l = *dst_; l; l = l->next)
      if (fn (object_of (l)->name, l))
        return;
  }
  static const char *name (GList *link) { return object_of (link)->name; }
  GList *adopt (GList *link) {
    *dst_ = g_list_concat (link, *dst_);  // prepended: the first of its name
    moves_.records.emplace_back (link, nullptr);
    return link;
  }
  void merge_object (GList *held, GList *link);

 private:
  GList **dst_;
};

void RecordSide::merge_object (GList *held, GList *link) {
  TarvelObject *registered = object_of (held), *object = object_of (link);
  auto interface_name = [] (GList *l) { return static_cast<const TarvelInterface *> (l->data)->name; };
  descriptions::fold_interfaces (
      interfaces_, registered,
      [&] (auto &&fn) {
        for (GList *i = object->interfaces; i;) {
          GList *ilink = i;
          i = i->next;
          fn (ilink, interface_name (ilink));
        }
      },
      [&] (auto &&fn) {
        for (GList *l = registered->interfaces; l; l = l->next)
          if (fn (interface_name (l), l))
            return;
      },
      [&] (GList *ilink) {
        take_link (&object->interfaces, ilink);
        tails_.append (registered, &registered->interfaces, ilink);
        moves_.records.emplace_back (ilink, registered);
        return ilink;
      },
      [] (GList *) {});
  object_link_free (link);  // with the duplicates still in it
}

// Both halves of the fold into @dst, kept for a run of sources, and the
// copy-out of what they kept of each source (copy_out.h).
struct ContentMerge {
  explicit ContentMerge (TarvelItem *dst) : dst (dst), tree (dst->xml, moves), records (&dst->objects, moves) {}
  void merge (TarvelItem *src) {
    moves.clear ();
    tree.merge (src->xml);
    records.merge (src);
    if (moves.empty () || !src->xml)
      return;
    descriptions::Relocation moved;
    if (!descriptions::copy_out (dst, slab::of (src->xml), moves, &moved))
      return;
    tree.relocate (moved);
    records.relocate (moved);
    moved.release_originals ();
  }
  // Takes over the memory of the lists that @other, the merge into the
  // item before, no longer needs.
  void recycle (ContentMerge &other) {
    moves = std::move (other.moves);
    moves.clear ();
    tree.recycle (other.tree);
    records.recycle (other.records);
  }
  TarvelItem *dst;
  descriptions::Moves moves;  // declared before the sides, which hold it
  TreeSide tree;
  RecordSide records;
};

// The merge index of the item merged into last, kept from one addition to
// the next so that a service read from many files in a row (a start-up)
// costs time linear in its files, not in their number times the item's
// size. Its tables and tails describe the item only as long as nothing
// but these merges changes it: pruning and rebuilding forget it, and so
// does the item's release, on whichever thread it comes. The cache itself
// is per thread; @indexed_item and @index_epoch, shared by all threads,
// say whether it still holds: valid only while the item it names is
// @indexed_item and no release or edit of that item has moved the epoch.
std::atomic<const TarvelItem *> indexed_item{nullptr};
std::atomic<unsigned> index_epoch{0};

struct CachedMerge {
  const TarvelItem *item = nullptr;
  unsigned epoch = 0;
  std::unique_ptr<ContentMerge> merge;
};
thread_local CachedMerge cached_merge;

ContentMerge &merge_into (TarvelItem *dst) {
  CachedMerge &c = cached_merge;
  if (c.merge && c.item == dst && indexed_item.load () == dst && c.epoch == index_epoch.load ())
    return *c.merge;
  // Only this thread changes @dst while it is merged into, so no release
  // or edit of it can come between the store and the epoch read.
  indexed_item.store (dst);
  c.item = dst;
  c.epoch = index_epoch.load ();
  auto merge = std::make_unique<ContentMerge> (dst);
  if (c.merge)
    merge->recycle (*c.merge);
  c.merge = std::move (merge);
  return *c.merge;
}

using descriptions::Outline;

// Outlines: the object records of the item that the files outlined would
// make, each with the outline object whose interface of the name sought a
// search of that record meets first. Ranks count from the tail of the
// item's list: each record that goes to the head outranks all before it.
class OutlineSide {
 public:
  struct Record {
    std::size_t rank;
    const Outline::Object *match;
    std::optional<std::string_view> name;
  };

  explicit OutlineSide (const Outline &first) : first_ (first.objects.size ()) {
    for (std::size_t i = 0; i < first_; i++) {
      const Outline::Object &o = first.objects[i];
      records_.push_back ({first_ - 1 - i, o.found ? &o : nullptr, first.name_of (o)});
    }
  }

  // The match of the record that the search meets first, or NULL.
  const Outline::Object *best () const {
    const Record *best = nullptr;
    for (const Record &r : records_)
      if (r.match && (!best || r.rank > best->rank))
        best = &r;
    return best ? best->match : nullptr;
  }

  NameIndex<Record *, descriptions::ViewNames> objects;

  template <typename Fn> void each_object (const Outline &file, Fn &&fn) {
    file_ = &file;
    for (const Outline::Object &o : file.objects)
      fn (&o);
  }
  // A name stands either among the records added, once, or among the
  // first file's, where the first in their order is the head-most: so
  // this order finds what a walk in list order finds.
  template <typename Fn> void each_registered (Fn &&fn) {
    for (std::size_t i = first_; i < records_.size (); i++)
      if (fn (records_[i].name, &records_[i]))
        return;
    for (std::size_t i = 0; i < first_; i++)
      if (fn (records_[i].name, &records_[i]))
        return;
  }
  std::optional<std::string_view> name (const Outline::Object *o) const { return file_->name_of (*o); }
  Record *adopt (const Outline::Object *o) {
    return &records_.emplace_back (Record{records_.size (), o->found ? o : nullptr, file_->name_of (*o)});
  }
  static void merge_object (Record *held, const Outline::Object *o) {
    if (!held->match && o->found)
      held->match = o;
  }

 private:
  std::size_t first_;
  const Outline *file_ = nullptr;
  std::deque<Record> records_;  // the first file's, then those added; they stay where they are
};

}  // namespace

const descriptions::Outline::Object *descriptions::first_match (const Outline &first,
                                                               const std::vector<Outline> &more) {
  if (more.empty ()) {
    for (const Outline::Object &o : first.objects)
      if (o.found)
        return &o;
    return nullptr;
  }
  OutlineSide side (first);
  for (const Outline &file : more)
    fold (side, file);
  return side.best ();
}

void descriptions::merge_content (TarvelItem *dst, TarvelItem *src) noexcept {
  merge_into (dst).merge (src);
}

void descriptions::forget_index (const TarvelItem *item) noexcept {
  if (indexed_item.load () == item)
    index_epoch.fetch_add (1);
}
