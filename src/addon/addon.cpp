// SPDX-License-Identifier: LGPL-2.1-or-later
// The add-on query: which add-on service provides an interface.
//
// A registry over the add-on directories would read every file into an
// item, fold the files of one service into one item and search the items
// in its table's order. The query gives the very answer of that search
// without building the items: each file is walked once by the XML
// component, judged by the parser's rules, and reduced to an outline that
// holds, of each object record, its name and the first interface record
// of the name sought. The outlines of one service are then folded as
// tarvel_item_add () folds its files, but only as far as the search can
// tell: which object record, in which place of the item's list, meets the
// name first.

#include "addon/addon.h"

#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "descriptions/descriptions.h"
#include "registry/registry.h"

namespace {

constexpr char msg_bad_args[] = "inparameters empty or null";
constexpr char msg_no_versions[] = "Failed to get API major and/or minor version(s)";

using descriptions::Outline;

// The outlines of one service's files, in the order they were read.
struct Service {
  explicit Service (Outline &&outline) : first (std::move (outline)) {}
  Outline first;
  std::vector<Outline> more;  // nearly always none
  bool found = false;  // one of them has an interface of the name sought
};

struct ServiceFree {
  static void destroy (gpointer service) noexcept { delete static_cast<Service *> (service); }
};

// The object record that a search of the item merged from the files
// outlined in @first and @more meets first with the name sought, or NULL.
//
// The item starts as the first file's records, in their list order. A
// later file's records come in list order: one whose name the item lacks
// goes to the head of the item's list; one whose name it has hands its
// interfaces to the first record of that name in the list, which keeps
// the interfaces it has and takes the others at the end of its own list.
// So a record meets the name with its own first interface of it if it
// has one, else with the first one handed to it, and the search meets
// first the record nearest the head. Ranks count from the tail: each
// record that goes to the head outranks all before it.
const Outline::Object *first_match (const Outline &first, const std::vector<Outline> &more) {
  if (more.empty ()) {
    for (const Outline::Object &o : first.objects)
      if (o.found)
        return &o;
    return nullptr;
  }

  struct Record {
    std::size_t rank;
    const Outline::Object *match;  // where its first interface of the name comes from
  };
  std::vector<Record> records;
  // The first record of each name in the item's list; the views point
  // into the outlines, which stay where they are meanwhile.
  std::unordered_map<std::optional<std::string_view>, std::size_t> first_of_name;
  const std::size_t n = first.objects.size ();
  for (std::size_t i = 0; i < n; i++) {
    const Outline::Object &o = first.objects[i];
    records.push_back ({n - 1 - i, o.found ? &o : nullptr});
    first_of_name.try_emplace (first.name_of (o), records.size () - 1);
  }
  std::size_t rank = n;
  for (const Outline &file : more) {
    for (const Outline::Object &o : file.objects) {
      auto [at, added] = first_of_name.try_emplace (file.name_of (o), records.size ());
      if (added)
        records.push_back ({rank++, o.found ? &o : nullptr});
      else if (!records[at->second].match && o.found)
        records[at->second].match = &o;
    }
  }
  const Record *best = nullptr;
  for (const Record &r : records)
    if (r.match && (!best || r.rank > best->rank))
      best = &r;
  return best ? best->match : nullptr;
}

addon::Answer answer (const Outline::Object &match, const std::optional<std::string> &user) {
  addon::Answer a;
  a.found = true;
  a.major = match.major;
  a.minor = match.minor;
  a.user = user;
  return a;
}

}  // namespace

namespace {

addon::Answer lookup_outlines (const char *const *paths, const char *interface) {
  using addon::Answer;
  // Keyed by service name and filled in the order of the registry's
  // table, so that it iterates in that table's order: a GHashTable's
  // order follows from its keys and the order they came in.
  // The keys are the names of the services' first outlines, which stay
  // with them.
  g_autoptr (GHashTable) services = g_hash_table_new_full (g_str_hash, g_str_equal, nullptr, ServiceFree::destroy);
  registry::read_each (paths, [&] (int dir_fd, const char *dir, const char *name) {
    Outline outline;
    if (!descriptions::read_outline (dir_fd, dir, name, interface, &outline))
      return false;
    bool found = false;
    for (const Outline::Object &o : outline.objects)
      found = found || o.found;
    auto *service = static_cast<Service *> (g_hash_table_lookup (services, outline.name.c_str ()));
    if (!service) {
      service = new Service (std::move (outline));
      g_hash_table_insert (services, const_cast<char *> (service->first.name.c_str ()), service);
    } else {
      service->more.push_back (std::move (outline));
    }
    service->found = service->found || found;
    return true;
  });

  GList *values = g_hash_table_get_values (services);
  Answer result;
  for (GList *v = values; v && !result.found; v = v->next) {
    auto *service = static_cast<const Service *> (v->data);
    if (!service->found)
      continue;
    if (const Outline::Object *match = first_match (service->first, service->more))
      result = answer (*match, service->first.user);
  }
  g_list_free (values);
  return result;
}

}  // namespace

addon::Answer addon::lookup (const char *const *paths, const char *interface) noexcept {
  try {
    return lookup_outlines (paths, interface);
  } catch (...) {
    g_critical ("tarvel: the add-on query ran out of memory");
    return {};
  }
}

namespace {

std::optional<std::string> copy (const char *s) {
  return s ? std::optional<std::string> (s) : std::nullopt;
}

}  // namespace

addon::Answer addon::lookup_in_table (const char *const *paths, const char *interface) {
  TarvelHandle *table = registry::create (paths, false);
  GList *items = g_hash_table_get_values (table->services);
  Answer result;
  // Items, then their objects, then the objects' interfaces, each in list
  // order, to the first interface of the name.
  for (GList *i = items; i && !result.found; i = i->next) {
    auto *item = static_cast<const TarvelItem *> (i->data);
    if (!item)
      continue;
    for (GList *o = item->objects; o && !result.found; o = o->next) {
      auto *object = static_cast<const TarvelObject *> (o->data);
      if (!object)
        continue;
      for (GList *f = object->interfaces; f && !result.found; f = f->next) {
        auto *record = static_cast<const TarvelInterface *> (f->data);
        if (record && record->name && g_strcmp0 (record->name, interface) == 0) {
          result.found = true;
          result.major = copy (record->major);
          result.minor = copy (record->minor);
          result.user = copy (item->user);
        }
      }
    }
  }
  // The list borrows the table's references.
  g_list_free (items);
  registry::destroy (table);
  return result;
}

extern "C" gboolean tarvel_find_addon_api (const char *interface_name, char **out_major, char **out_minor,
                                           char **out_user, GError **error) noexcept {
  if (!interface_name || !*interface_name || !out_major || !out_minor || !out_user) {
    g_set_error_literal (error, TARVEL_ERROR, TARVEL_ERROR_ADDON_API, msg_bad_args);
    return FALSE;
  }

  // Read afresh: nothing is remembered between calls. Nothing watches the
  // directories, so no report of any thread's main context can change the
  // answer while it is made, and no watch of the client's own registries
  // is touched.
  addon::Answer a = addon::lookup (addon_tarvel_paths, interface_name);
  if (!a.found)
    return FALSE;
  *out_user = a.user ? g_strdup (a.user->c_str ()) : nullptr;
  if (a.major && a.minor) {
    *out_major = g_strdup (a.major->c_str ());
    *out_minor = g_strdup (a.minor->c_str ());
  } else {
    g_set_error_literal (error, TARVEL_ERROR, TARVEL_ERROR_ADDON_API, msg_no_versions);
  }
  return TRUE;
}
