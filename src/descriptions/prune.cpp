// SPDX-License-Identifier: LGPL-2.1-or-later
// Pruning a deleted file's contributions out of an item: its interface
// records and their elements, then every object left without interfaces.
// Names are looked up in tables built for the operation, and lists are
// edited through links already at hand, so a pruning costs time linear
// in the item's size. What is removed is always what a search in list or
// document order would find first.

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "descriptions.h"
#include "descriptions/fold.h"
#include "descriptions/links.h"
#include "xml/xmlnode-private.h"

namespace {

using descriptions::name_of;
using descriptions::take_link;

// A name within one scope: the interfaces of one object element, or the
// objects of the tree (scope NULL).
struct Scoped {
  const void *scope;
  const char *name;
};
struct ScopedHash {
  std::size_t operator() (const Scoped &k) const noexcept {
    return descriptions::CNames::hash (k.name) ^ (std::hash<const void *> {}(k.scope) * 0x9e3779b97f4a7c15u);
  }
};
struct ScopedEqual {
  bool operator() (const Scoped &a, const Scoped &b) const noexcept {
    return a.scope == b.scope && g_strcmp0 (a.name, b.name) == 0;
  }
};

// Elements by name where the format puts them, in document order, for
// pruning: "object" children of the root's "objects" children, and
// "interface" children of each object element's "interfaces" children.
// Removal takes the first of a name, which is what pruning removes.
class ElementIndex {
 public:
  struct Entry {
    xmlnode *element;
    GList *link;     // in the children of @parent
    xmlnode *parent;
    GList *parent_link;  // of @parent in the children of its own parent
    std::size_t next;    // the next entry of the same name and scope
  };

  // With @walk, names are found by walking the tree, which for a small
  // item costs less than building the tables: the tree loses what is
  // removed, so a walk finds what the tables would.
  explicit ElementIndex (bool walk) : walk_ (walk) {}

  // The first "object" element named @name, or nullptr.
  Entry *first_object (xmlnode *root, const char *name);
  // The first "interface" element named @name of @object's "interfaces"
  // children, or nullptr.
  Entry *first_interface (xmlnode *object, const char *name);
  // Takes the entry that first_object() or first_interface() gave for
  // the same name and scope out of the index.
  void drop_object (const char *name) {
    if (!walk_)
      pop ({nullptr, name});
  }
  void drop_interface (xmlnode *object, const char *name) {
    if (!walk_)
      pop ({object, name});
  }
  // Forgets @object's interfaces (when it leaves the tree).
  void forget (xmlnode *object) {
    if (!walk_)
      scopes_.erase (object);
  }

 private:
  static constexpr std::size_t none = SIZE_MAX;
  struct Queue {
    std::size_t head, tail;
  };
  void index (xmlnode *parent, xml::SharedTag group, xml::SharedTag child, xmlnode *scope);
  void add (Scoped key, xmlnode *element, GList *link, xmlnode *parent, GList *parent_link);
  void pop (Scoped key);
  Entry *front (Scoped key);
  // The first @child element named @name of the @group children of
  // @parent, in document order, into *@out; nullptr when there is none.
  static Entry *walk (xmlnode *parent, xml::SharedTag group, xml::SharedTag child, const char *name, Entry *out);

  const bool walk_;
  Entry object_found_{}, interface_found_{};  // what walk () found last
  bool objects_indexed_ = false;
  std::unordered_set<const xmlnode *> scopes_;  // objects whose interfaces are indexed
  std::unordered_map<Scoped, Queue, ScopedHash, ScopedEqual> queues_;
  std::deque<Entry> entries_;  // entries stay where they are as more come
};

void ElementIndex::add (Scoped key, xmlnode *element, GList *link, xmlnode *parent, GList *parent_link) {
  std::size_t at = entries_.size ();
  entries_.push_back ({element, link, parent, parent_link, none});
  auto [queue, added] = queues_.try_emplace (key, Queue{at, at});
  if (!added) {
    entries_[queue->second.tail].next = at;
    queue->second.tail = at;
  }
}

ElementIndex::Entry *ElementIndex::front (Scoped key) {
  auto found = queues_.find (key);
  return found == queues_.end () ? nullptr : &entries_[found->second.head];
}

void ElementIndex::pop (Scoped key) {
  auto found = queues_.find (key);
  if (found == queues_.end ())
    return;
  std::size_t next = entries_[found->second.head].next;
  if (next == none) {
    queues_.erase (found);
    return;
  }
  // The key borrows the name of the element that is about to go: take
  // the next one's, which is equal.
  auto node = queues_.extract (found);
  node.key ().name = name_of (entries_[next].element);
  node.mapped ().head = next;
  queues_.insert (std::move (node));
}

// Indexes under @scope the @child elements of the @group children of
// @parent.
// Calls @each (element, its link, its holder, the holder's link) for each
// @child element of the @group children of @parent, in document order,
// until it returns true; whether one did.
template <typename Each>
bool each_grouped (xmlnode *parent, xml::SharedTag group, xml::SharedTag child, Each &&each) {
  for (GList *g = parent->children; g; g = g->next) {
    auto *holder = static_cast<xmlnode *> (g->data);
    if (!xml::is_tag (holder, group))
      continue;
    for (GList *l = holder->children; l; l = l->next) {
      auto *element = static_cast<xmlnode *> (l->data);
      if (xml::is_tag (element, child) && each (element, l, holder, g))
        return true;
    }
  }
  return false;
}

void ElementIndex::index (xmlnode *parent, xml::SharedTag group, xml::SharedTag child, xmlnode *scope) {
  each_grouped (parent, group, child, [&] (xmlnode *element, GList *l, xmlnode *holder, GList *g) {
    add ({scope, name_of (element)}, element, l, holder, g);
    return false;
  });
}

ElementIndex::Entry *ElementIndex::walk (xmlnode *parent, xml::SharedTag group, xml::SharedTag child,
                                         const char *name, Entry *out) {
  const bool found = each_grouped (parent, group, child, [&] (xmlnode *element, GList *l, xmlnode *holder, GList *g) {
    if (g_strcmp0 (name_of (element), name) != 0)
      return false;
    *out = {element, l, holder, g, none};
    return true;
  });
  return found ? out : nullptr;
}

ElementIndex::Entry *ElementIndex::first_object (xmlnode *root, const char *name) {
  if (walk_)
    return walk (root, xml::tag_objects, xml::tag_object, name, &object_found_);
  if (!objects_indexed_) {
    objects_indexed_ = true;
    index (root, xml::tag_objects, xml::tag_object, nullptr);
  }
  return front ({nullptr, name});
}

ElementIndex::Entry *ElementIndex::first_interface (xmlnode *object, const char *name) {
  if (walk_)
    return walk (object, xml::tag_interfaces, xml::tag_interface, name, &interface_found_);
  if (scopes_.insert (object).second)
    index (object, xml::tag_interfaces, xml::tag_interface, object);
  return front ({object, name});
}

// Takes the element of @link out of @parent's children and frees it with
// its subtree, as xmlnode_remove_node() would, without a search.
void remove_element (xmlnode *parent, GList *link) {
  auto *element = static_cast<xmlnode *> (link->data);
  xml::touch (parent);
  take_link (&parent->children, link);  // the element's own: it goes with it
  element->parent = nullptr;
  xmlnode_free_tree (element);
}

}  // namespace

void descriptions::prune (TarvelItem *owner, const char *path) noexcept {
  forget_index (owner);
  // A few objects are walked, as a fold walks short lists; more are
  // looked up in tables.
  std::size_t objects = 0;
  for (GList *o = owner->objects; o && objects <= merge_walk_limit; o = o->next)
    objects++;
  ElementIndex index (objects <= merge_walk_limit);
  for (GList *o = owner->objects; o;) {
    GList *olink = o;
    o = o->next;
    auto *object = static_cast<TarvelObject *> (olink->data);
    // Only the removal of a childless object element below changes which
    // element is the first of this name.
    ElementIndex::Entry *element = index.first_object (owner->xml, object->name);

    for (GList *i = object->interfaces; i;) {
      GList *ilink = i;
      i = i->next;
      auto *interface = static_cast<TarvelInterface *> (ilink->data);
      if (g_strcmp0 (interface->file, path) != 0)
        continue;
      take_link (&object->interfaces, ilink);
      if (element) {
        xmlnode *object_element = element->element;
        if (ElementIndex::Entry *ie = index.first_interface (object_element, interface->name)) {
          xmlnode *parent = ie->parent;
          GList *link = ie->link, *parent_link = ie->parent_link;
          index.drop_interface (object_element, interface->name);
          remove_element (parent, link);
          // An emptied "interfaces" element holds no entry any more.
          if (!parent->children)
            remove_element (object_element, parent_link);
        }
      }
      interface_link_free (ilink);
    }

    if (object->interfaces)
      continue;
    take_link (&owner->objects, olink);
    // Only a childless "object" element goes.
    if (element && !element->element->children) {
      xmlnode *parent = element->parent;
      GList *link = element->link;
      index.forget (element->element);
      index.drop_object (object->name);
      remove_element (parent, link);
    }
    object_link_free (olink);
  }
}
