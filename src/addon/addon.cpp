// SPDX-License-Identifier: LGPL-2.1-or-later
// The add-on query: which add-on service provides an interface.
//
// A registry over the add-on directories would read every file into an
// item, fold the files of one service into one item and search the items
// in its table's order. The query gives the very answer of that search
// without building the items: each file is walked once by the XML
// component, judged by the parser's rules, and reduced to an outline that
// holds, of each object record, its name and the first interface record
// of the name sought. The outlines of one service are then folded by the
// fold that folds items (descriptions/fold.h), but only as far as the
// search can tell: which object record, in which place of the item's
// list, meets the name first.

#include "addon/addon.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "descriptions/descriptions.h"
#include "registry/registry.h"

namespace {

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

addon::Answer answer (const Outline::Object &match, const Outline &service) {
  addon::Answer a;
  a.found = true;
  a.service = service.name;
  a.major = match.major;
  a.minor = match.minor;
  a.user = service.user;
  return a;
}

}  // namespace

namespace {

addon::Answer lookup_outlines (const char *const *paths, const char *interface, GCancellable *cancellable) {
  using addon::Answer;
  // Keyed by service name and filled in the order of the registry's
  // table, so that it iterates in that table's order: a GHashTable's
  // order follows from its keys and the order they came in.
  // The keys are the names of the services' first outlines, which stay
  // with them.
  g_autoptr (GHashTable) services = g_hash_table_new_full (g_str_hash, g_str_equal, nullptr, ServiceFree::destroy);
  const bool complete = registry::read_each (paths, [&] (int dir_fd, const char *dir, const char *name) {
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
  }, cancellable);
  // Part of the files would give another answer than all of them.
  if (!complete)
    return {};

  GList *values = g_hash_table_get_values (services);
  Answer result;
  for (GList *v = values; v && !result.found; v = v->next) {
    auto *service = static_cast<const Service *> (v->data);
    if (!service->found)
      continue;
    if (const Outline::Object *match = descriptions::first_match (service->first, service->more))
      result = answer (*match, service->first);
  }
  g_list_free (values);
  return result;
}

}  // namespace

addon::Answer addon::lookup (const char *const *paths, const char *interface, GCancellable *cancellable) noexcept {
  try {
    return lookup_outlines (paths, interface, cancellable);
  } catch (...) {
    g_critical ("tarvel: the add-on query ran out of memory");
    return {};
  }
}

