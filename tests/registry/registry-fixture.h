// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared helpers of the registry tests: descriptions written as text, what
// an item holds, a recorder of notifications, and a fixture that opens
// registries on a private main context over a temporary directory.
// Expected notifications are written as data (test::Event) and checked
// with test::events_are ().
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "description-text.h"
#include "item-text.h"
#include "registry-support.h"
#include "registry/registry.h"
#include "test-support.h"

namespace registry_fixture {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------
// Descriptions and what an item holds

// Descriptions are written in test::conf ()'s notation.
using test::conf;

inline std::vector<std::string> files_of (const TarvelItem *item) {
  std::vector<std::string> out;
  for (GList *l = item->files; l; l = l->next)
    out.emplace_back (static_cast<const char *> (l->data));
  return out;
}

inline const TarvelObject *find_object (const TarvelItem *item, const char *name) {
  return test::record_named<const TarvelObject> (item->objects, name);
}

inline std::vector<std::string> object_names (const TarvelItem *item) {
  std::vector<std::string> out;
  for (GList *l = item->objects; l; l = l->next)
    out.emplace_back (static_cast<const TarvelObject *> (l->data)->name);
  return out;
}

inline std::vector<std::string> interfaces_of (const TarvelItem *item, const char *object) {
  std::vector<std::string> out;
  if (const TarvelObject *o = find_object (item, object))
    for (GList *l = o->interfaces; l; l = l->next)
      out.emplace_back (static_cast<const TarvelInterface *> (l->data)->name);
  return out;
}

inline const TarvelInterface *find_interface (const TarvelItem *item, const char *object, const char *name) {
  const TarvelObject *o = find_object (item, object);
  if (!o)
    return nullptr;
  return test::record_named<const TarvelInterface> (o->interfaces, name);
}

inline xmlnode *object_element (const TarvelItem *item, const char *object) {
  return xmlnode_find_tag_with_attribute (item->xml, "object", "name", object);
}

inline bool has_interface_element (const TarvelItem *item, const char *object, const char *name) {
  xmlnode *o = object_element (item, object);
  return o && xmlnode_find_tag_with_attribute (o, "interface", "name", name);
}

// The user and every declaration "OBJECT IFACE@MAJOR" of @item, sorted;
// an object without interfaces is "OBJECT".
inline std::vector<std::string> declarations (const TarvelItem *item) {
  std::vector<std::string> out{"user=" + std::string (item->user ? item->user : "")};
  for (GList *o = item->objects; o; o = o->next) {
    auto *object = static_cast<const TarvelObject *> (o->data);
    if (!object->interfaces)
      out.emplace_back (object->name);
    for (GList *i = object->interfaces; i; i = i->next) {
      auto *iface = static_cast<const TarvelInterface *> (i->data);
      out.push_back (std::string (object->name) + " " + iface->name + "@" + iface->major);
    }
  }
  std::sort (out.begin () + 1, out.end ());
  return out;
}

// Every interface record borrows the very string of one of its item's
// files: a dangling or foreign pointer shows a broken prune or merge.
inline void expect_borrowed_files (const TarvelItem *item) {
  for (GList *o = item->objects; o; o = o->next)
    for (GList *i = static_cast<TarvelObject *> (o->data)->interfaces; i; i = i->next) {
      auto *iface = static_cast<const TarvelInterface *> (i->data);
      EXPECT_NE (g_list_find (item->files, iface->file), nullptr) << "interface " << iface->name;
    }
}

// ---------------------------------------------------------------------------
// Notifications

class Notices {
 public:

  Notices () = default;
  Notices (const Notices &) = delete;
  Notices &operator= (const Notices &) = delete;
  ~Notices () {
    for (TarvelItem *item : held_)
      tarvel_item_unref (item);
  }

  void attach (TarvelHandle *tarvel) {
    tarvel_ = tarvel;
    ASSERT_TRUE (tarvel_update_cb_set (tarvel, &Notices::callback, this, nullptr));
  }
  // The same through tarvel_update_cb_set_full () with @flags.
  void attach (TarvelHandle *tarvel, unsigned flags) {
    tarvel_ = tarvel;
    ASSERT_TRUE (tarvel_update_cb_set_full (tarvel, &Notices::callback, this, nullptr,
                                            static_cast<TarvelUpdateFlags> (flags), nullptr));
  }
  void clear () { list_.clear (); }

  std::size_t size () const { return list_.size (); }
  const test::Event &operator[] (std::size_t i) const { return list_.at (i); }
  std::vector<TarvelUpdateKind> kinds () const {
    std::vector<TarvelUpdateKind> out;
    for (const auto &n : list_)
      out.push_back (n.kind);
    return out;
  }
  // What was recorded, as expected sequences are written.
  const std::vector<test::Event> &events () const { return list_; }
  std::vector<std::string> services () const {
    std::vector<std::string> out;
    for (const auto &n : list_)
      out.push_back (n.service);
    return out;
  }

 private:
  static void callback (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data) noexcept {
    auto *self = static_cast<Notices *> (user_data);
    bool registered = g_hash_table_lookup (self->tarvel_->services, item->name) == item;
    self->list_.push_back ({kind, item->name, files_of (item), declarations (item), registered, false, item});
    // The reference the call gives is kept, so that removed items stay
    // readable for the test; it goes with the recorder.
    self->held_.push_back (item);
  }

  TarvelHandle *tarvel_ = nullptr;
  std::vector<test::Event> list_;  // decls: declarations () of the item
  std::vector<TarvelItem *> held_;
};

inline constexpr auto ADDED = TARVEL_UPDATE_ADDED;
inline constexpr auto REMOVED = TARVEL_UPDATE_REMOVED;
inline constexpr auto CHANGED = TARVEL_UPDATE_CHANGED;

// ---------------------------------------------------------------------------
// Whole registries

// describe_item () of every item of @tarvel, by service name.
inline std::map<std::string, std::string> registry_state (TarvelHandle *tarvel) {
  std::map<std::string, std::string> state;
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, tarvel->services);
  while (g_hash_table_iter_next (&iter, nullptr, &value)) {
    auto *item = static_cast<const TarvelItem *> (value);
    state[item->name] = test::describe_item (item);
  }
  return state;
}

// The differences between two registry_state ()s, one line each, or an
// empty string.
inline std::string state_diff (const std::map<std::string, std::string> &live,
                               const std::map<std::string, std::string> &fresh) {
  std::string out;
  for (const auto &[name, text] : fresh) {
    auto it = live.find (name);
    if (it == live.end ())
      out += "\n  missing: " + text;
    else if (it->second != text)
      out += "\n  live:    " + it->second + "\n  fresh:   " + text;
  }
  for (const auto &[name, text] : live)
    if (!fresh.count (name))
      out += "\n  extra:   " + text;
  return out;
}

inline std::set<std::string> service_names (TarvelHandle *tarvel) {
  std::set<std::string> names;
  for (const auto &entry : registry_state (tarvel))
    names.insert (entry.first);
  return names;
}

// The names a client ends with that starts from @names and knows only the
// notifications from @from on: ADDED brings the name in, REMOVED with no
// file left takes it out.
inline std::set<std::string> names_after (std::set<std::string> names, const Notices &notices,
                                          std::size_t from = 0) {
  for (std::size_t i = from; i < notices.size (); i++) {
    switch (notices[i].kind) {
      case TARVEL_UPDATE_ADDED:
        names.insert (notices[i].service);
        break;
      case TARVEL_UPDATE_REMOVED:
        if (notices[i].files.empty ())
          names.erase (notices[i].service);
        break;
      case TARVEL_UPDATE_CHANGED:
        // Only with TARVEL_UPDATE_FLAGS_CHANGED: the service stays.
        names.insert (notices[i].service);
        break;
    }
  }
  return names;
}

// ---------------------------------------------------------------------------
// Fixture: a temporary directory and a private main context on which the
// registry's monitors deliver their events.

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown () override {
    // A failed precondition inside the library shows as a critical.
    EXPECT_THAT (logs_.messages (G_LOG_LEVEL_CRITICAL), IsEmpty ());
  }

  TarvelHandle *open (const std::vector<std::string> &dirs) { return registries_.open (dirs); }

  // Opens the registry over the fixture's directory, with the recorder.
  TarvelHandle *open_watched (const std::vector<std::string> &dirs) {
    tarvel_ = open (dirs);
    notices_.attach (tarvel_);
    return tarvel_;
  }
  TarvelHandle *open_watched () { return open_watched ({dir_.path ()}); }

  void close (TarvelHandle *h) { EXPECT_TRUE (registries_.close (h)); }

  TarvelItem *lookup (const char *name, TarvelHandle *h = nullptr) {
    return static_cast<TarvelItem *> (g_hash_table_lookup ((h ? h : tarvel_)->services, name));
  }

  // The text of service @name in a registry opened afresh over @dirs, or
  // "absent".
  std::string fresh_text (const std::vector<std::string> &dirs, const char *name) {
    TarvelHandle *h = open (dirs);
    TarvelItem *item = lookup (name, h);
    std::string text = item ? test::describe_item (item) : "absent";
    close (h);
    return text;
  }

  // registry_state () of a registry opened afresh over @dirs.
  std::map<std::string, std::string> fresh_state (const std::vector<std::string> &dirs) {
    TarvelHandle *h = open (dirs);
    auto state = registry_state (h);
    close (h);
    return state;
  }

  bool wait_for (const std::function<bool ()> &done, std::chrono::milliseconds timeout = 10s) {
    return registries_.wait_for (done, timeout);
  }
  bool wait_notices (std::size_t n, std::chrono::milliseconds timeout = 10s) {
    return wait_for ([&] { return notices_.size () >= n; }, timeout);
  }
  void settle () { registries_.settle (); }

  test::LogCapture logs_;
  test::TempDir dir_;
  TarvelHandle *tarvel_ = nullptr;
  Notices notices_;
  // Last: its registries go first, while what their callbacks write to
  // still lives.
  test::RegistryContext registries_;
  GMainContext *const context_ = registries_.context ();
};

}  // namespace registry_fixture
