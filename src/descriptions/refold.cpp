// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading an item again from its files, in place. The result is what a
// fresh fold of the files gives, records, their order and tree, but the
// item keeps every piece that it already held in an equal form: a client
// that holds a record or an element of a file that stays (a cache of
// interfaces, a binding's copy of a pointer) still reads it afterwards,
// at its address. What the fresh fold brings that the item lacked (the
// declarations a file taken out of the list hid, the content of a file
// edited in place) takes its place among them, and only what is left of
// the item's old pieces is released. The root element is the item's for
// its whole life, whichever file it was read from: only its attributes
// change, to those of the fold's root.
//
// Pieces are matched by what a client reads of them: a record by its
// object's name and all its fields (the file by the very string of the
// list), an element by its tag and attributes, an "interface" element
// with everything below it. Among equal pieces those of a file no longer
// in the list come last, so that the memory of such a file goes when
// another file holds the same declaration.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "descriptions.h"
#include "descriptions/fold.h"
#include "xml/slab.h"
#include "xml/xmlnode-private.h"

namespace {

using descriptions::CNames;
using descriptions::ItemPtr;
using Slabs = std::unordered_set<const slab::Header *>;

std::size_t mix (std::size_t h, std::size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15u + (h << 6) + (h >> 2));
}

// Appends detached links to a chain kept with its tail.
struct Chain {
  GList *head = nullptr, *tail = nullptr;
  void append (GList *link) {
    link->next = nullptr;
    link->prev = tail;
    (tail ? tail->next : head) = link;
    tail = link;
  }
};

// Detaches every link of *@list into a vector, in order.
std::vector<GList *> take_all (GList **list) {
  std::vector<GList *> links;
  for (GList *l = std::exchange (*list, nullptr); l;) {
    GList *link = l;
    l = l->next;
    link->prev = link->next = nullptr;
    links.push_back (link);
  }
  return links;
}

// The slabs of the records of files no longer in @item's list: the
// records of a file are carved from the slab of its elements.
Slabs slabs_left (const TarvelItem *item) {
  std::unordered_set<const char *> files;
  for (GList *f = item->files; f; f = f->next)
    files.insert (static_cast<const char *> (f->data));
  Slabs out;
  for (GList *o = item->objects; o; o = o->next)
    for (GList *i = static_cast<TarvelObject *> (o->data)->interfaces; i; i = i->next) {
      auto *interface = static_cast<TarvelInterface *> (i->data);
      if (i == interface_link (interface) && !files.count (interface->file))
        out.insert (slab::of (interface));
    }
  return out;
}

// The file each slab of an item was read from, known by the interface
// records that lie in it (every slab of a read, or of a copy out of one,
// holds pieces of one file); a slab that holds no interface record of
// the library's is not listed. Old and fresh pieces are matched only
// within one file, so that the item ends with the pieces of the very
// files a fresh fold takes them from, and a file whose declarations
// another file took over keeps nothing of its block for them.
class SlabFiles {
 public:
  void add (const TarvelItem *item) {
    for (GList *o = item->objects; o; o = o->next)
      for (GList *i = static_cast<TarvelObject *> (o->data)->interfaces; i; i = i->next) {
        auto *interface = static_cast<TarvelInterface *> (i->data);
        if (i == interface_link (interface))
          files_.try_emplace (slab::of (interface), interface->file);
      }
  }
  // Whether @a and @b may stand for each other: read from one file, or
  // either of unknown origin.
  bool same_file (const void *a, const void *b) const {
    auto x = files_.find (slab::of (a)), y = files_.find (slab::of (b));
    return x == files_.end () || y == files_.end () || x->second == y->second;
  }

 private:
  std::unordered_map<const slab::Header *, const char *> files_;
};

// Old pieces by what a client reads of them, each key's pieces in the
// order they are wanted.
template <typename Key, typename Hash, typename Equal> using Pool =
    std::unordered_map<Key, std::deque<GList *>, Hash, Equal>;

struct InterfaceKey {
  const char *object;
  const TarvelInterface *interface;
};
struct InterfaceHash {
  std::size_t operator() (const InterfaceKey &k) const noexcept {
    return mix (CNames::hash (k.object), descriptions::interface_hash (k.interface));
  }
};
struct InterfaceEqual {
  bool operator() (const InterfaceKey &a, const InterfaceKey &b) const noexcept {
    return g_strcmp0 (a.object, b.object) == 0 && descriptions::same_interface (a.interface, b.interface);
  }
};
struct NameHash {
  std::size_t operator() (const char *name) const noexcept { return CNames::hash (name); }
};
struct NameEqual {
  bool operator() (const char *a, const char *b) const noexcept { return CNames::equal (a, b); }
};

// Puts @link at the front of the queue, or at its back when the piece
// belongs to a file that left (@left).
void enqueue (std::deque<GList *> &queue, GList *link, bool left) {
  if (left)
    queue.push_back (link);
  else
    queue.push_front (link);
}

GList *take (std::deque<GList *> *queue) {
  if (!queue || queue->empty ())
    return nullptr;
  GList *link = queue->front ();
  queue->pop_front ();
  return link;
}

// Gives @item the records of @fresh, in @fresh's order, each replaced by
// an equal record of @item's where there is one.
void graft_records (TarvelItem *item, TarvelItem *fresh, const Slabs &left, const SlabFiles &files) {
  Pool<InterfaceKey, InterfaceHash, InterfaceEqual> interfaces;
  Pool<const char *, NameHash, NameEqual> objects;
  // Walked backwards, so that pushing to the front keeps list order.
  std::vector<GList *> old_objects = take_all (&item->objects);
  for (auto o = old_objects.rbegin (); o != old_objects.rend (); ++o) {
    auto *object = static_cast<TarvelObject *> ((*o)->data);
    bool own = *o == object_link (object);
    enqueue (objects[object->name], *o, own && left.count (slab::of (object)));
    std::vector<GList *> old_interfaces = take_all (&object->interfaces);
    for (auto i = old_interfaces.rbegin (); i != old_interfaces.rend (); ++i) {
      auto *interface = static_cast<const TarvelInterface *> ((*i)->data);
      bool mine = *i == interface_link (const_cast<TarvelInterface *> (interface));
      enqueue (interfaces[{object->name, interface}], *i, mine && left.count (slab::of (interface)));
    }
  }

  Chain result;
  for (GList *f : take_all (&fresh->objects)) {
    auto *fresh_object = static_cast<TarvelObject *> (f->data);
    auto found = objects.find (fresh_object->name);
    GList *kept = nullptr;
    if (found != objects.end ())
      for (auto it = found->second.begin (); it != found->second.end (); ++it)
        if (files.same_file ((*it)->data, fresh_object)) {
          kept = *it;
          found->second.erase (it);
          break;
        }
    Chain list;
    for (GList *fi : take_all (&fresh_object->interfaces)) {
      auto match = interfaces.find ({fresh_object->name, static_cast<const TarvelInterface *> (fi->data)});
      if (GList *old = take (match == interfaces.end () ? nullptr : &match->second)) {
        list.append (old);
        interface_link_free (fi);
      } else {
        list.append (fi);
      }
    }
    GList *link = kept ? kept : f;
    static_cast<TarvelObject *> (link->data)->interfaces = list.head;
    if (kept)
      object_link_free (f);  // its interfaces all taken
    result.append (link);
  }
  item->objects = result.head;
  for (auto &[key, queue] : interfaces)
    for (GList *link : queue)
      interface_link_free (link);
  for (auto &[key, queue] : objects)
    for (GList *link : queue)
      object_link_free (link);  // their interfaces all taken
}

// The bytes of @node's attribute entries.
std::string_view attribute_bytes (const xmlnode *node) {
  const char *p = node->attributes;
  for (guint i = 0; i < node->n_attributes; i++) {
    p += static_cast<unsigned char> (*p) < 0x20 ? 1 : std::strlen (p) + 1;
    p += std::strlen (p) + 1;
  }
  return {node->attributes, static_cast<std::size_t> (p - node->attributes)};
}

bool same_element (const xmlnode *a, const xmlnode *b) {
  return std::strcmp (a->name, b->name) == 0 && a->n_attributes == b->n_attributes &&
         attribute_bytes (a) == attribute_bytes (b);
}

// Equal with everything below.
bool same_tree (const xmlnode *a, const xmlnode *b) {
  if (!same_element (a, b) || g_list_length (a->children) != g_list_length (b->children))
    return false;
  for (GList *x = a->children, *y = b->children; x; x = x->next, y = y->next)
    if (!same_tree (static_cast<const xmlnode *> (x->data), static_cast<const xmlnode *> (y->data)))
      return false;
  return true;
}

struct ElementHash {
  std::size_t operator() (const xmlnode *node) const noexcept {
    return mix (std::hash<std::string_view> {}(node->name), std::hash<std::string_view> {}(attribute_bytes (node)));
  }
};
struct ElementEqual {
  bool operator() (const xmlnode *a, const xmlnode *b) const noexcept { return same_element (a, b); }
};

void free_element (GList *link) {
  auto *node = static_cast<xmlnode *> (link->data);
  node->parent = nullptr;
  xmlnode_free_tree (node);  // the link is the node's own, and goes with it
}

// Builds the item's tree from the fresh one: each fresh element is
// matched with the first equal child of its old counterpart, and the old
// element is kept when it is equal (with all below, for an "interface"
// element) and not of a file that left. The children of a counterpart
// are searched whether it is kept or not: a file that left may hold in
// its elements what other files brought.
class TreeGraft {
 public:
  TreeGraft (const Slabs &left, const SlabFiles &files) : left_ (left), files_ (files) {}

  // The element to hold in place of @fresh, @old or @fresh; the other
  // one is left without children, or whole, for the caller to free.
  xmlnode *graft (xmlnode *fresh, xmlnode *old) {
    bool whole = xml::is_tag (fresh, xml::tag_interface);
    bool keep = old && !left_.count (slab::of (old)) && files_.same_file (old, fresh) &&
                (whole ? same_tree (fresh, old) : same_element (fresh, old));
    xmlnode *used = keep ? old : fresh;
    if (!whole)
      graft_children (fresh, old, used);
    return used;
  }

  // The root: @old stays, whatever its slab and its attributes, and
  // takes the children a graft gives; @fresh is left without children.
  void graft_root (xmlnode *fresh, xmlnode *old) { graft_children (fresh, old, old); }

 private:
  // Gives @used, which is @fresh or @old, the grafts of @fresh's children
  // against @old's; the other one of the two is left without children.
  void graft_children (xmlnode *fresh, xmlnode *old, xmlnode *used) {
    xml::touch (fresh);
    std::vector<GList *> fresh_children = take_all (&fresh->children);
    Pool<const xmlnode *, ElementHash, ElementEqual> pool;
    std::vector<GList *> old_children;
    if (old) {
      xml::touch (old);
      old_children = take_all (&old->children);
      for (auto l = old_children.rbegin (); l != old_children.rend (); ++l) {
        auto *node = static_cast<const xmlnode *> ((*l)->data);
        enqueue (pool[node], *l, left_.count (slab::of (node)) != 0);
      }
    }
    Chain children;
    // Freed only after the loop: the pool's keys may be these very
    // elements.
    std::vector<GList *> unused;
    for (GList *f : fresh_children) {
      auto *child = static_cast<xmlnode *> (f->data);
      auto found = pool.find (child);
      GList *o = take (found == pool.end () ? nullptr : &found->second);
      xmlnode *counterpart = o ? static_cast<xmlnode *> (o->data) : nullptr;
      xmlnode *chosen = graft (child, counterpart);
      GList *link = chosen == child ? f : o;
      if (o && link != o)
        unused.push_back (o);
      if (link != f)
        unused.push_back (f);
      static_cast<xmlnode *> (link->data)->parent = used;
      children.append (link);
    }
    for (auto &[key, queue] : pool)
      for (GList *link : queue)
        unused.push_back (link);
    pool.clear ();
    for (GList *link : unused)
      free_element (link);
    used->children = children.head;
  }

  const Slabs &left_;
  const SlabFiles &files_;
};

// Whether @p points into @node's own piece (its attributes as the
// loader laid them out), not into a block given to it apart.
bool in_own_piece (const xmlnode *node, const char *p) {
  auto *start = reinterpret_cast<const char *> (node);
  return p >= start && p < start + slab::size_of (node);
}

// Gives @root the @n attribute entries @bytes in place: the node keeps
// its address, and new entries go into a block of their own (a slab of
// one piece), which free_item_tree () releases with the tree. Nothing
// points into a root's attribute values but the node itself: the item's
// name and user are strings of its own.
void set_attributes (xmlnode *root, std::string_view bytes, guint n) {
  if (root->n_attributes == n && attribute_bytes (root) == bytes)
    return;
  const char *previous = root->attributes;
  bool apart = previous && !in_own_piece (root, previous);
  char *copy = nullptr;
  if (n > 0) {
    copy = static_cast<char *> (slab::single (bytes.size ()));
    std::memcpy (copy, bytes.data (), bytes.size ());
  }
  root->attributes = copy;
  root->n_attributes = n;
  if (apart)
    slab::release (const_cast<char *> (previous));
}

// Gives @item the user @user (taken over), keeping in @old_users, when
// given, the string it replaces, and taking back from there one with the
// new value.
void set_user (TarvelItem *item, char *user, std::vector<descriptions::StringPtr> *old_users) {
  descriptions::StringPtr now (user);
  if (g_strcmp0 (item->user, user) == 0)
    return;  // the item's string stays, and @user goes
  descriptions::StringPtr before (item->user);
  if (old_users) {
    for (auto it = old_users->begin (); user && it != old_users->end (); ++it)
      if (std::strcmp (it->get (), user) == 0) {
        now = std::move (*it);
        old_users->erase (it);
        break;
      }
    if (before)
      old_users->push_back (std::move (before));
  }
  item->user = now.release ();
}

// What @item shows when none of its files gives its service: no objects,
// no user, and a tree of its root, holding only its name, and its first
// "objects" element, emptied. Merges into the item find the shape they
// need.
void clear (TarvelItem *item, std::vector<descriptions::StringPtr> *old_users) {
  objects_free (std::exchange (item->objects, nullptr));
  set_user (item, nullptr, old_users);
  xmlnode *root = item->xml;
  xml::touch (root);
  std::vector<GList *> children = take_all (&root->children);
  for (std::size_t i = 0; i < children.size (); i++) {
    auto *child = static_cast<xmlnode *> (children[i]->data);
    if (i > 0 || !xml::is_tag (child, xml::tag_objects)) {
      free_element (children[i]);
      continue;
    }
    xml::touch (child);
    for (GList *g : take_all (&child->children))
      free_element (g);
    children[i]->prev = children[i]->next = nullptr;
    root->children = children[i];
  }
  // The name, under the code that a loaded element stores it by.
  std::string bytes (1, static_cast<char> (xml::attr_name + 1));
  bytes.append (item->name, std::strlen (item->name) + 1);
  set_attributes (root, bytes, 1);
}

// @item's files read again and folded, or NULL when none gives this
// service; see rebuild ().
ItemPtr read_again (TarvelItem *item, const descriptions::FileTest &replaced, const descriptions::ReadFunc &taken) {
  ItemPtr fresh;
  for (GList *f = item->files; f; f = f->next) {
    auto *path = static_cast<const char *> (f->data);
    // A file already gone has its deletion still to come: no message.
    if (access (path, F_OK) != 0 && errno == ENOENT)
      continue;
    // A file that is no longer the one read has a report of its own on
    // the way (or lost, and found by the registry's check), which judges
    // it: it is read, but what is wrong with it is left to that report.
    bool quiet = replaced && replaced (path);
    struct stat st;
    ItemPtr part (descriptions::load_path (path, !quiet, &st));
    if (!part)
      continue;  // with the loader's message, if any
    if (g_strcmp0 (part->name, item->name) != 0) {
      if (quiet)
        continue;
      if (descriptions::debugging ())
        g_log (nullptr, G_LOG_LEVEL_DEBUG, "Read %s again: it describes %s, no longer %s", path, part->name,
               item->name);
      g_log (nullptr, G_LOG_LEVEL_WARNING,
             "Tarvel conf file %s now describes service %s, not %s; it is ignored until it is replaced", path,
             part->name, item->name);
      continue;
    }
    if (taken)
      taken (path, st);
    // A fresh read holds records of its one file only.
    for (GList *o = part->objects; o; o = o->next)
      for (GList *i = static_cast<TarvelObject *> (o->data)->interfaces; i; i = i->next)
        static_cast<TarvelInterface *> (i->data)->file = path;
    // One merge index for all the files, kept from one to the next.
    if (!fresh)
      fresh = std::move (part);
    else
      descriptions::merge_content (fresh.get (), part.get ());
  }
  return fresh;
}

}  // namespace

bool descriptions::rebuild (TarvelItem *item, const FileTest &replaced, const ReadFunc &taken,
                            std::vector<StringPtr> *old_users) noexcept {
  g_return_val_if_fail (item != nullptr, false);
  forget_index (item);
  ItemPtr fresh = read_again (item, replaced, taken);
  if (!fresh) {
    clear (item, old_users);
    return false;
  }
  Slabs left = slabs_left (item);
  SlabFiles files;
  files.add (item);
  files.add (fresh.get ());
  graft_records (item, fresh.get (), left, files);
  TreeGraft (left, files).graft_root (fresh->xml, item->xml);
  set_attributes (item->xml, attribute_bytes (fresh->xml), fresh->xml->n_attributes);
  // A user that keeps its value keeps its address.
  set_user (item, std::exchange (fresh->user, nullptr), old_users);
  // What the item no longer uses of the blocks it keeps goes now, and
  // every other piece of those blocks is the item's.
  fresh.reset ();
  release_dead_pages (item);
  return true;
}

void descriptions::free_item_tree (xmlnode *root) noexcept {
  if (!root)
    return;
  const char *attributes = root->attributes;
  bool apart = attributes && !in_own_piece (root, attributes);
  xmlnode_free_tree (root);
  if (apart)
    slab::release (const_cast<char *> (attributes));
}
