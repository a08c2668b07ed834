// SPDX-License-Identifier: LGPL-2.1-or-later
// Merging a newly read description into the item registered for its
// service, and pruning a deleted file's contributions out of it. The
// registered item always wins: a later file contributes only the objects
// and interfaces whose names are new to the item, as records and as
// elements, and its path. Nothing is copied; elements, records and the
// path string move by relinking.
//
// Elements are looked for only where the format puts them: an "object"
// among the children of an "objects" element, an "interface" among the
// children of an "interfaces" element. Whatever an "interface" element
// holds is ignored content, so nothing found in it can be taken for a
// description's own element (and freed or searched as one).
//
// Every operation costs time linear in the sizes of the item and of the
// files involved, whatever they hold: names are looked up in hash tables
// built for the operation (g_strcmp0() semantics: NULL is a key of its
// own), and lists are edited through links already at hand, never by
// searching them. What is found is always what a search in list or
// document order would find first.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "descriptions.h"
#include "xml/xmlnode-private.h"

unsigned descriptions::merge_walk_limit = 12;

namespace {

xmlnode *first_child (const xmlnode *node) {
  return node->children ? static_cast<xmlnode *> (node->children->data) : nullptr;
}

const char *name_of (const xmlnode *node) {
  return xmlnode_get_attribute_value (node, "name");
}

std::size_t hash_name (const char *name) {
  // Any fixed value will do for NULL, which only equals itself.
  return name ? std::hash<std::string_view> {}(name) : 0x51ed270b27cd5c19u;
}

struct NameHash {
  std::size_t operator() (const char *name) const noexcept { return hash_name (name); }
};
struct NameEqual {
  bool operator() (const char *a, const char *b) const noexcept { return g_strcmp0 (a, b) == 0; }
};
// Keys borrow the names of live records and elements.
template <typename V> using ByName = std::unordered_map<const char *, V, NameHash, NameEqual>;

// A name within one scope: the interfaces of one object record or of one
// "interfaces" element.
struct Scoped {
  const void *scope;
  const char *name;
};
struct ScopedHash {
  std::size_t operator() (const Scoped &k) const noexcept {
    return hash_name (k.name) ^ (std::hash<const void *> {}(k.scope) * 0x9e3779b97f4a7c15u);
  }
};
struct ScopedEqual {
  bool operator() (const Scoped &a, const Scoped &b) const noexcept {
    return a.scope == b.scope && g_strcmp0 (a.name, b.name) == 0;
  }
};
using ScopedSet = std::unordered_set<Scoped, ScopedHash, ScopedEqual>;

// Lists of up to merge_walk_limit links are searched link by link rather than indexed: a
// description's objects and interfaces number a handful, and a walk over
// them costs less than building a table. What a walk finds is what the
// table would: the first match in list order.
bool is_short (const GList *list) {
  unsigned n = 0;
  for (; list; list = list->next)
    if (++n > descriptions::merge_walk_limit)
      return false;
  return true;
}

// Takes @link out of @list in constant time; the link is kept.
void take_link (GList **list, GList *link) {
  *list = g_list_remove_link (*list, link);
}

// Appends the detached @link to lists whose last links it remembers, so
// that each append takes constant time. Only the operation that owns it
// may append to those lists meanwhile.
template <typename Owner> class Tails {
 public:
  void append (Owner *owner, GList **list, GList *link) {
    auto [at, added] = tails_.try_emplace (owner, nullptr);
    if (added)
      at->second = g_list_last (*list);
    link->next = nullptr;
    link->prev = at->second;
    if (at->second)
      at->second->next = link;
    else
      *list = link;
    at->second = link;
  }

 private:
  std::unordered_map<Owner *, GList *> tails_;
};

// Moves the element of @link from the children of @from to the end of the
// children of @to, as xmlnode_unlink_node() and xmlnode_add_child() would,
// without a search of either list.
void move_element (xmlnode *from, GList *link, xmlnode *to, Tails<xmlnode> &tails) {
  xml::touch (from);
  xml::touch (to);
  take_link (&from->children, link);
  tails.append (to, &to->children, link);
  static_cast<xmlnode *> (link->data)->parent = to;
}

// The tree half of a merge into the tree @dst, for one or several sources
// in turn. Each source's "object" elements are matched against the
// children of the destination's first "objects" element, and their
// "interface" elements against the children of the matched object's
// first child.
class TreeMerge {
 public:
  // @dst must have the shape that merge() checks.
  explicit TreeMerge (xmlnode *dst) : dst_ (dst) {}

  void merge (xmlnode *src);

 private:
  xmlnode *find_object (const char *name);
  bool has_interface (xmlnode *interfaces, const char *name);
  void note_interface (xmlnode *interfaces, const xmlnode *element);
  void merge_interfaces (xmlnode *dst_interfaces, xmlnode *src_interfaces);
  void adopt_interfaces (xmlnode *dst_object, xmlnode *src_object);

  xmlnode *dst_;
  // The first "object" child of the destination's "objects" element by
  // name, made on first use; elements that move in are added, and none
  // leaves during a merge.
  bool objects_indexed_ = false;
  ByName<xmlnode *> objects_;
  // The names of the "interface" children of each destination
  // "interfaces" element met so far.
  std::unordered_set<const xmlnode *> indexed_;
  ScopedSet interfaces_;
  Tails<xmlnode> tails_;
};

xmlnode *TreeMerge::find_object (const char *name) {
  if (!objects_indexed_ && is_short (first_child (dst_)->children)) {
    for (GList *l = first_child (dst_)->children; l; l = l->next) {
      auto *element = static_cast<xmlnode *> (l->data);
      if (xml::is_tag (element, xml::tag_object) && g_strcmp0 (name_of (element), name) == 0)
        return element;
    }
    return nullptr;
  }
  if (!objects_indexed_) {
    objects_indexed_ = true;
    for (GList *l = first_child (dst_)->children; l; l = l->next) {
      auto *element = static_cast<xmlnode *> (l->data);
      if (xml::is_tag (element, xml::tag_object))
        objects_.try_emplace (name_of (element), element);  // the first of a name stays
    }
  }
  auto found = objects_.find (name);
  return found == objects_.end () ? nullptr : found->second;
}

void TreeMerge::note_interface (xmlnode *interfaces, const xmlnode *element) {
  if (xml::is_tag (element, xml::tag_interface) && indexed_.count (interfaces))
    interfaces_.insert ({interfaces, name_of (element)});
}

bool TreeMerge::has_interface (xmlnode *interfaces, const char *name) {
  if (!indexed_.count (interfaces) && is_short (interfaces->children)) {
    for (GList *l = interfaces->children; l; l = l->next) {
      auto *element = static_cast<const xmlnode *> (l->data);
      if (xml::is_tag (element, xml::tag_interface) && g_strcmp0 (name_of (element), name) == 0)
        return true;
    }
    return false;
  }
  if (indexed_.insert (interfaces).second)
    for (GList *l = interfaces->children; l; l = l->next)
      note_interface (interfaces, static_cast<const xmlnode *> (l->data));
  return interfaces_.count ({interfaces, name}) != 0;
}

// Moves the children of @src_interfaces whose names @dst_interfaces lacks.
// The walk takes the next link before a move.
void TreeMerge::merge_interfaces (xmlnode *dst_interfaces, xmlnode *src_interfaces) {
  for (GList *l = src_interfaces->children; l;) {
    GList *link = l;
    l = l->next;
    auto *element = static_cast<xmlnode *> (link->data);
    if (has_interface (dst_interfaces, name_of (element)))
      continue;
    move_element (src_interfaces, link, dst_interfaces, tails_);
    note_interface (dst_interfaces, element);
  }
}

// Pruning a deleted file removes an "interfaces" element once it is empty
// but keeps its "object" while the object's record has interfaces from
// elsewhere. Matching such a childless object, adopt the source's
// "interfaces" element, emptied and refilled by the usual rule so that a
// name repeated in the source moves once; the repeats go back to the
// source object and are released with it.
void TreeMerge::adopt_interfaces (xmlnode *dst_object, xmlnode *src_object) {
  xml::touch (src_object);
  xml::touch (dst_object);
  GList *interfaces_link = src_object->children;
  auto *interfaces = static_cast<xmlnode *> (interfaces_link->data);
  GList *elements = std::exchange (interfaces->children, nullptr);
  move_element (src_object, interfaces_link, dst_object, tails_);
  indexed_.insert (interfaces);
  // The source object goes with its item, and its address may come back
  // in the next source: its own tail stays out of the operation's.
  Tails<xmlnode> back;
  for (GList *l = elements; l;) {
    GList *link = l;
    l = l->next;
    auto *element = static_cast<xmlnode *> (link->data);
    if (has_interface (interfaces, name_of (element))) {
      back.append (src_object, &src_object->children, link);
      element->parent = src_object;
    } else {
      tails_.append (interfaces, &interfaces->children, link);
      element->parent = interfaces;
      note_interface (interfaces, element);
    }
  }
}

void TreeMerge::merge (xmlnode *src) {
  xmlnode *dst = dst_;
  g_return_if_fail (dst != nullptr);
  g_return_if_fail (src != nullptr);
  g_return_if_fail (xml::is_tag (src, xml::tag_service));
  g_return_if_fail (xml::is_tag (dst, xml::tag_service));
  g_return_if_fail (g_strcmp0 (name_of (src), name_of (dst)) == 0);
  g_return_if_fail (src->children != nullptr);
  g_return_if_fail (dst->children != nullptr);
  xmlnode *src_objects = first_child (src);
  xmlnode *dst_objects = first_child (dst);
  g_return_if_fail (xml::is_tag (src_objects, xml::tag_objects));
  g_return_if_fail (xml::is_tag (dst_objects, xml::tag_objects));

  for (GList *l = src_objects->children; l;) {
    GList *link = l;
    l = l->next;
    auto *src_object = static_cast<xmlnode *> (link->data);
    g_return_if_fail (xml::is_tag (src_object, xml::tag_object));
    const char *name = name_of (src_object);
    xmlnode *dst_object = find_object (name);
    if (!dst_object) {
      move_element (src_objects, link, dst_objects, tails_);
      if (objects_indexed_)
        objects_.emplace (name, src_object);
    } else if (!src_object->children) {
      continue;  // not a description's object: nothing to bring
    } else if (!dst_object->children) {
      adopt_interfaces (dst_object, src_object);
    } else {
      merge_interfaces (first_child (dst_object), first_child (src_object));
    }
  }
}

// The record half of a merge into the object list *@dst, for one or
// several sources in turn. Source objects move to the head of the list
// when their name is new; matched objects hand over the interfaces the
// registered object lacks, appended at its end.
class RecordMerge {
 public:
  explicit RecordMerge (GList **dst) : dst_ (dst) {}

  void merge (TarvelItem *src);

 private:
  TarvelObject *find_object (const char *name);
  bool has_interface (TarvelObject *object, const char *name);

  GList **dst_;
  // The first record of each name in the list, made on first use; records
  // that move in are added, and none leaves during a merge.
  bool objects_indexed_ = false;
  ByName<TarvelObject *> objects_;
  std::unordered_set<const TarvelObject *> indexed_;
  ScopedSet interfaces_;
  Tails<TarvelObject> tails_;
};

TarvelObject *RecordMerge::find_object (const char *name) {
  if (!objects_indexed_ && is_short (*dst_)) {
    for (GList *l = *dst_; l; l = l->next) {
      auto *object = static_cast<TarvelObject *> (l->data);
      if (g_strcmp0 (object->name, name) == 0)
        return object;
    }
    return nullptr;
  }
  if (!objects_indexed_) {
    objects_indexed_ = true;
    for (GList *l = *dst_; l; l = l->next) {
      auto *object = static_cast<TarvelObject *> (l->data);
      objects_.try_emplace (object->name, object);
    }
  }
  auto found = objects_.find (name);
  return found == objects_.end () ? nullptr : found->second;
}

bool RecordMerge::has_interface (TarvelObject *object, const char *name) {
  if (!indexed_.count (object) && is_short (object->interfaces)) {
    for (GList *l = object->interfaces; l; l = l->next)
      if (g_strcmp0 (static_cast<const TarvelInterface *> (l->data)->name, name) == 0)
        return true;
    return false;
  }
  if (indexed_.insert (object).second)
    for (GList *l = object->interfaces; l; l = l->next)
      interfaces_.insert ({object, static_cast<const TarvelInterface *> (l->data)->name});
  return interfaces_.count ({object, name}) != 0;
}

void RecordMerge::merge (TarvelItem *src) {
  while (GList *link = src->objects) {
    take_link (&src->objects, link);
    auto *object = static_cast<TarvelObject *> (link->data);
    TarvelObject *registered = find_object (object->name);
    if (!registered) {
      // Prepended, the record is the first of its name in the list.
      *dst_ = g_list_concat (link, *dst_);
      if (objects_indexed_)
        objects_.emplace (object->name, object);
      continue;
    }
    for (GList *i = object->interfaces; i;) {
      GList *ilink = i;
      i = i->next;
      auto *interface = static_cast<TarvelInterface *> (ilink->data);
      if (has_interface (registered, interface->name))
        continue;
      take_link (&object->interfaces, ilink);
      tails_.append (registered, &registered->interfaces, ilink);
      if (indexed_.count (registered))
        interfaces_.insert ({registered, interface->name});
    }
    object_link_free (link);  // with the duplicates still in it
  }
}

// Both halves of the merge into @dst, kept for a run of sources.
struct ContentMerge {
  explicit ContentMerge (TarvelItem *dst) : tree (dst->xml), records (&dst->objects) {}
  void merge (TarvelItem *src) {
    tree.merge (src->xml);
    records.merge (src);
  }
  TreeMerge tree;
  RecordMerge records;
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
  c.merge = std::make_unique<ContentMerge> (dst);
  return *c.merge;
}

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

  // The first "object" element named @name, or nullptr.
  Entry *first_object (xmlnode *root, const char *name);
  // The first "interface" element named @name of @object's "interfaces"
  // children, or nullptr.
  Entry *first_interface (xmlnode *object, const char *name);
  // Takes the entry that first_object() or first_interface() gave for
  // the same name and scope out of the index.
  void drop_object (const char *name) { pop ({nullptr, name}); }
  void drop_interface (xmlnode *object, const char *name) { pop ({object, name}); }
  // Forgets @object's interfaces (when it leaves the tree).
  void forget (xmlnode *object) { scopes_.erase (object); }

 private:
  static constexpr std::size_t none = SIZE_MAX;
  struct Queue {
    std::size_t head, tail;
  };
  void add (Scoped key, xmlnode *element, GList *link, xmlnode *parent, GList *parent_link);
  void pop (Scoped key);
  Entry *front (Scoped key);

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

ElementIndex::Entry *ElementIndex::first_object (xmlnode *root, const char *name) {
  if (!objects_indexed_) {
    objects_indexed_ = true;
    for (GList *o = root->children; o; o = o->next) {
      auto *objects = static_cast<xmlnode *> (o->data);
      if (!xml::is_tag (objects, xml::tag_objects))
        continue;
      for (GList *l = objects->children; l; l = l->next) {
        auto *element = static_cast<xmlnode *> (l->data);
        if (xml::is_tag (element, xml::tag_object))
          add ({nullptr, name_of (element)}, element, l, objects, o);
      }
    }
  }
  return front ({nullptr, name});
}

ElementIndex::Entry *ElementIndex::first_interface (xmlnode *object, const char *name) {
  if (scopes_.insert (object).second) {
    for (GList *c = object->children; c; c = c->next) {
      auto *interfaces = static_cast<xmlnode *> (c->data);
      if (!xml::is_tag (interfaces, xml::tag_interfaces))
        continue;
      for (GList *l = interfaces->children; l; l = l->next) {
        auto *element = static_cast<xmlnode *> (l->data);
        if (xml::is_tag (element, xml::tag_interface))
          add ({object, name_of (element)}, element, l, interfaces, c);
      }
    }
  }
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

void tarvel_merge_xml (xmlnode *dst, xmlnode *src) noexcept {
  TreeMerge (dst).merge (src);
}

extern "C" TarvelItem *tarvel_item_add (GHashTable *services, const char *key, TarvelItem *item) noexcept {
  g_return_val_if_fail (services != nullptr, nullptr);
  g_return_val_if_fail (item != nullptr, nullptr);

  auto *registered = static_cast<TarvelItem *> (g_hash_table_lookup (services, key));
  if (!registered) {
    g_hash_table_insert (services, const_cast<char *> (key), item);
    return item;
  }

  descriptions::merge_content (registered, item);
  // The path string itself moves, so the interface records that moved
  // with it keep pointing at a live string.
  registered->files = g_list_append (registered->files, item->files->data);
  item->files->data = nullptr;
  tarvel_item_unref (item);
  return registered;
}

void descriptions::merge_content (TarvelItem *dst, TarvelItem *src) noexcept {
  merge_into (dst).merge (src);
}

void descriptions::forget_index (const TarvelItem *item) noexcept {
  if (indexed_item.load () == item)
    index_epoch.fetch_add (1);
}

bool descriptions::rebuild (TarvelItem *item, const FileTest &replaced) noexcept {
  g_return_val_if_fail (item != nullptr, false);
  forget_index (item);

  ItemPtr fresh;
  // One merge for all the files, so that what each file brings is
  // looked up among what the files before it gave without a new index.
  std::unique_ptr<ContentMerge> merge;
  for (GList *f = item->files; f; f = f->next) {
    auto *path = static_cast<const char *> (f->data);
    // A file already gone has its deletion still to come: no message.
    if (access (path, F_OK) != 0 && errno == ENOENT)
      continue;
    // A file that is no longer the one read has a report of its own on
    // the way (or lost, and found by the registry's check), which judges
    // it: it is read, but what is wrong with it is left to that report.
    bool quiet = replaced && replaced (path);
    ItemPtr part (load_path (path, !quiet));
    if (!part)
      continue;  // with the loader's message, if any
    if (g_strcmp0 (part->name, item->name) != 0) {
      if (quiet)
        continue;
      g_log (nullptr, G_LOG_LEVEL_WARNING,
             "Tarvel conf file %s now describes service %s, not %s; it is ignored until it is replaced", path,
             part->name, item->name);
      continue;
    }
    // A fresh read holds records of its one file only.
    for (GList *o = part->objects; o; o = o->next)
      for (GList *i = static_cast<TarvelObject *> (o->data)->interfaces; i; i = i->next)
        static_cast<TarvelInterface *> (i->data)->file = path;
    if (!fresh) {
      fresh = std::move (part);
      merge = std::make_unique<ContentMerge> (fresh.get ());
    } else {
      merge->merge (part.get ());
    }
  }
  merge.reset ();
  if (!fresh)
    return false;

  objects_free (item->objects);
  xmlnode_free_tree (item->xml);
  g_free (item->user);
  item->objects = std::exchange (fresh->objects, nullptr);
  item->xml = std::exchange (fresh->xml, nullptr);
  item->user = std::exchange (fresh->user, nullptr);
  return true;
}

void descriptions::prune (TarvelItem *owner, const char *path) noexcept {
  forget_index (owner);
  ElementIndex index;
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
