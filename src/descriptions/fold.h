// SPDX-License-Identifier: LGPL-2.1-or-later
// The fold of the descriptions of one service: the first file wins. A
// later file contributes only the objects whose names the item lacks,
// whole, and to the first object of a name the item has, the interfaces
// whose names that object lacks; it keeps the rest, for its owner to
// release. One fold (fold () below) serves every form a description
// takes: trees, records and the add-on query's outlines (fold.cpp); each
// form is a Side that knows how to walk and move its own pieces.
//
// What is found is always what a search in list or document order would
// find first. Names are compared as g_strcmp0 () compares them (NULL is a
// name of its own), or as an outline holds them.
#pragma once

#include <glib.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "descriptions/descriptions.h"

namespace descriptions {

// Names of records and elements: NULL for none.
struct CNames {
  using Name = const char *;
  static std::size_t hash (Name name) {
    // Any fixed value will do for NULL, which only equals itself.
    return name ? std::hash<std::string_view> {}(name) : 0x51ed270b27cd5c19u;
  }
  static bool equal (Name a, Name b) { return g_strcmp0 (a, b) == 0; }
};

// Names of outlines: nullopt for none.
struct ViewNames {
  using Name = std::optional<std::string_view>;
  static std::size_t hash (const Name &name) { return std::hash<Name> {}(name); }
  static bool equal (const Name &a, const Name &b) { return a == b; }
};

// The first value of each name in the lists a fold searches, one list per
// scope (the destination's objects, the interfaces of one of its
// objects). A list of up to merge_walk_limit links is walked: a
// description's objects and interfaces number a handful, and a walk over
// them costs less than a table. A longer list is indexed at its first
// search, and from then on the fold notes each value it adds to it.
// Keys borrow the names of live values.
template <typename Value, typename Names = CNames> class NameIndex {
 public:
  using Name = typename Names::Name;

  // The first value named @name in @scope's list, or Value{} for none.
  // @each (fn) calls fn (name, value) for the list's values in list order
  // until fn returns true.
  template <typename Each> Value find (const void *scope, const Name &name, Each &&each) {
    if (!indexed_.count (scope)) {
      unsigned n = 0;
      each ([&] (const Name &, const Value &) { return ++n > merge_walk_limit; });
      if (n <= merge_walk_limit) {
        Value found{};
        each ([&] (const Name &key, const Value &value) {
          if (!Names::equal (key, name))
            return false;
          found = value;
          return true;
        });
        return found;
      }
      indexed_.insert (scope);
      journal_.push_back ({scope, name});  // the scope, for relocate ()
      each ([&] (const Name &key, const Value &value) {
        if (map_.try_emplace ({scope, key}, value).second)  // the first of a name stays
          journal_.push_back ({scope, key});
        return false;
      });
    }
    auto found = map_.find ({scope, name});
    return found == map_.end () ? Value{} : found->second;
  }

  // @value, named @name, joined @scope's list, where no value had its
  // name before.
  void note (const void *scope, const Name &name, const Value &value) {
    if (indexed_.count (scope) && map_.try_emplace ({scope, name}, value).second)
      journal_.push_back ({scope, name});
  }

  // Forgets which keys came since the last call: the next relocate ()
  // looks at those that come from now on.
  void start_journal () { journal_.clear (); }
  // Takes over the memory of @other's journal, which a new index for
  // another item would otherwise grow again from nothing.
  void recycle (NameIndex &other) {
    journal_ = std::move (other.journal_);
    journal_.clear ();
  }

  // Some pieces that keys and values added since start_journal () point
  // at were copied elsewhere: @moved (p) gives the copy of the scope or
  // value p, or NULL for one that stays; @name_of (value) the name of a
  // value, which a key borrows. Keys added before never point at such
  // pieces: the pieces came with the latest source.
  template <typename Moved, typename NameOf> void relocate (Moved &&moved, NameOf &&name_of) {
    for (const Key &key : journal_) {
      auto found = map_.find (key);
      if (found == map_.end ()) {
        if (const void *scope = moved (key.scope); scope && indexed_.erase (key.scope))
          indexed_.insert (scope);
        continue;
      }
      const void *scope = moved (key.scope);
      auto value = moved (found->second);
      if (!scope && !value)
        continue;
      if (scope && indexed_.erase (key.scope))
        indexed_.insert (scope);
      auto node = map_.extract (found);
      if (scope)
        node.key ().scope = scope;
      if (value) {
        node.mapped () = value;
        node.key ().name = name_of (value);
      }
      map_.insert (std::move (node));
    }
    journal_.clear ();
  }

 private:
  struct Key {
    const void *scope;
    Name name;
  };
  struct KeyHash {
    std::size_t operator() (const Key &k) const noexcept {
      return Names::hash (k.name) ^ (std::hash<const void *> {}(k.scope) * 0x9e3779b97f4a7c15u);
    }
  };
  struct KeyEqual {
    bool operator() (const Key &a, const Key &b) const noexcept {
      return a.scope == b.scope && Names::equal (a.name, b.name);
    }
  };
  std::unordered_set<const void *> indexed_;
  std::unordered_map<Key, Value, KeyHash, KeyEqual> map_;
  std::vector<Key> journal_;  // see start_journal ()
};

// Appends detached links to lists whose last links it remembers, so that
// each append takes constant time. Only the fold that owns it may append
// to those lists meanwhile.
template <typename Owner> class Tails {
 public:
  void append (Owner *owner, GList **list, GList *link) {
    journal_.push_back (owner);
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

  // As NameIndex's.
  void start_journal () { journal_.clear (); }
  void recycle (Tails &other) {
    journal_ = std::move (other.journal_);
    journal_.clear ();
  }
  template <typename Moved> void relocate (Moved &&moved) {
    for (Owner *owner : journal_) {
      auto found = tails_.find (owner);
      if (found == tails_.end ())
        continue;
      Owner *copy = moved (owner);
      if (GList *tail = moved (found->second))
        found->second = tail;
      if (copy) {
        auto node = tails_.extract (found);
        node.key () = copy;
        tails_.insert (std::move (node));
      }
    }
    journal_.clear ();
  }

 private:
  std::unordered_map<Owner *, GList *> tails_;
  std::vector<Owner *> journal_;  // the owners appended to
};

// Folds the source @src into the destination that @side holds. @Side
// provides:
//   objects                     a NameIndex of the destination's objects;
//   each_object (src, fn)       calls fn (object) for the source's objects
//                               in order, each once fn may move it;
//   each_registered (fn)        walks the destination's objects in list
//                               order, as NameIndex::find () does;
//   name (object)               its name;
//   adopt (object)              the object joins the destination whole,
//                               where it is the first of its name; returns
//                               the value to index it by;
//   merge_object (held, object) the object hands @held, the first of its
//                               name, what @held lacks (see
//                               fold_interfaces ()).
template <typename Side, typename Source> void fold (Side &side, Source &&src) {
  side.each_object (src, [&] (auto object) {
    auto name = side.name (object);
    auto held = side.objects.find (nullptr, name, [&] (auto &&fn) { side.each_registered (fn); });
    if (held)
      side.merge_object (held, object);
    else
      side.objects.note (nullptr, name, side.adopt (object));
  });
}

// The interface half of merge_object (): each source interface whose
// name the list of @into lacks goes there; @index keeps that list's names
// under @into. @each_source (fn) calls fn (interface, name) for the
// source's interfaces in order, each once fn may move it; @each_held (fn)
// walks @into's list; @take (interface) moves one in and returns the
// value to index it by; @keep (interface) leaves one with the source.
template <typename Index, typename EachSource, typename EachHeld, typename Take, typename Keep>
void fold_interfaces (Index &index, const void *into, EachSource &&each_source, EachHeld &&each_held, Take &&take,
                      Keep &&keep) {
  each_source ([&] (auto interface, auto name) {
    if (index.find (into, name, each_held)) {
      keep (interface);
      return;
    }
    index.note (into, name, take (interface));
  });
}

}  // namespace descriptions
