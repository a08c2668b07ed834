// SPDX-License-Identifier: LGPL-2.1-or-later
// A model-based differential soak: random sequences of file operations
// over two real watched directories, seen by one client per way of being
// told (the two-kind stream, the per-service stream, the per-service
// stream that follows edits in place, and the GObject list model). Each
// client applies what it is told to a map of its own, service name ->
// what the item held when it was told; at every quiet point each map,
// and each registry, must equal a fresh registry over the same
// directories.
//
// The files are few and their contents random: a handful of services
// spread over the files of both directories, objects and interfaces
// declared again and again with other versions, broken texts among them,
// so that which file counts first decides what an item shows. Nothing
// here predicts the result: the fresh registry is the model.
//
// TARVEL_SOAK_SEED and TARVEL_SOAK_OPS (here its number of operations, 400
// unless set) repeat or resize a run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "item-text.h"
#include "registry-support.h"
#include "tarvel-registry.h"
#include "tarvel.h"
#include "test-support.h"

namespace {

using namespace std::chrono_literals;
using State = std::map<std::string, std::string>;  // service -> test::describe_item ()

constexpr int n_names = 6;     // f0.conf .. f5.conf in each directory
constexpr int n_services = 4;  // s0 .. s3

long env_number (const char *name, long fallback) {
  const char *value = g_getenv (name);
  return value && *value ? std::strtol (value, nullptr, 10) : fallback;
}

State state_of (TarvelHandle *tarvel) {
  GList *list = nullptr;
  tarvel_services_list_get (tarvel, &list, nullptr);
  State state;
  for (GList *l = list; l; l = l->next) {
    auto *item = static_cast<const TarvelItem *> (l->data);
    state[item->name] = test::describe_item (item);
  }
  g_list_free_full (list, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  return state;
}

std::string diff (const State &got, const State &want) {
  std::string out;
  for (const auto &[name, text] : want) {
    auto it = got.find (name);
    if (it == got.end ())
      out += "\n  missing: " + text;
    else if (it->second != text)
      out += "\n  got:     " + it->second + "\n  want:    " + text;
  }
  for (const auto &[name, text] : got)
    if (!want.count (name))
      out += "\n  extra:   " + text;
  return out;
}

// A client of the flat interface: its map, kept from its notifications
// alone, and what broke the rules of its stream.
struct Client {
  const char *name;
  unsigned flags;
  TarvelHandle *tarvel = nullptr;
  State map;
  std::vector<std::string> faults;

  static void on_update (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data) noexcept {
    auto *self = static_cast<Client *> (user_data);
    const bool known = self->map.count (item->name) != 0;
    const bool per_service = self->flags & TARVEL_UPDATE_FLAGS_CHANGED;
    const char *fault = nullptr;
    switch (kind) {
      case TARVEL_UPDATE_ADDED:
        if (per_service && known)
          fault = "ADDED of a service the client has";
        self->map[item->name] = test::describe_item (item);
        break;
      case TARVEL_UPDATE_REMOVED:
        if (per_service && (!known || item->files))
          fault = "REMOVED of a service the client lacks, or that stays";
        if (item->files)
          self->map[item->name] = test::describe_item (item);
        else
          self->map.erase (item->name);
        break;
      case TARVEL_UPDATE_CHANGED:
        if (!per_service || !known || !item->files)
          fault = "CHANGED unasked, or of a service the client lacks, or that leaves";
        self->map[item->name] = test::describe_item (item);
        break;
    }
    if (fault && self->faults.size () < 20)
      self->faults.push_back (std::string (fault) + ": " + item->name);
    tarvel_item_unref (item);
  }
};

// A client of the GObject list model: the list as items-changed tells it.
struct ListClient {
  TarvelRegistry *registry = nullptr;
  std::vector<std::pair<std::string, std::string>> list;  // in the model's order

  static void on_items_changed (GListModel *model, guint position, guint removed, guint added,
                                gpointer user_data) noexcept {
    auto *self = static_cast<ListClient *> (user_data);
    auto &list = self->list;
    if (position + removed > list.size ()) {
      ADD_FAILURE () << "items-changed beyond the list: " << position << " " << removed << " of " << list.size ();
      return;
    }
    list.erase (list.begin () + position, list.begin () + position + removed);
    for (guint i = 0; i < added; i++) {
      auto *service = static_cast<TarvelService *> (g_list_model_get_item (model, position + i));
      list.insert (list.begin () + position + i,
                   {tarvel_service_get_name (service), test::describe_item (tarvel_service_get_item (service))});
      g_object_unref (service);
    }
  }
  // The map the list amounts to; the model's items are its live
  // services, so an item that changed in place is read as it is now.
  State map () const {
    State out;
    for (const auto &[name, text] : list)
      out[name] = text;
    return out;
  }
};

class Model : public testing::Test {
 protected:
  void SetUp () override {
    dirs_ = {d0_.path (), d1_.path ()};
    g_main_context_push_thread_default (context_);
  }
  void TearDown () override {
    if (list_.registry)
      g_object_unref (list_.registry);
    g_main_context_pop_thread_default (context_);
  }

  std::string path (int dir, int name) const { return dirs_[dir] + "/f" + std::to_string (name) + ".conf"; }
  bool exists (const std::string &p) const { return access (p.c_str (), F_OK) == 0; }

  // A random description, or now and then a broken text.
  std::string random_text () {
    if (rng_.below (10) == 0)
      return rng_.chance (50) ? "<service name=\"s" + std::to_string (rng_.below (n_services)) + "\"><objects>"
                              : "<service><bogus/></service>";
    std::string s = "<service name=\"s" + std::to_string (rng_.below (n_services)) + "\"";
    if (rng_.chance (50))
      s += " user=\"u" + std::to_string (rng_.below (3)) + "\"";
    s += "><objects>";
    for (int o = 0, n = 1 + rng_.below (3); o < n; o++) {
      s += "<object name=\"/o" + std::to_string (rng_.below (3)) + "\"><interfaces>";
      for (int i = 0, m = rng_.below (3); i < m; i++)
        s += "<interface name=\"I" + std::to_string (rng_.below (4)) + "\" major=\"" +
             std::to_string (rng_.below (5)) + "\" minor=\"" + std::to_string (generation_++) + "\"/>";
      s += "</interfaces></object>";
    }
    return s + "</objects></service>\n";
  }

  // One random operation of the kinds writers make; its name, or null
  // when the one drawn does not apply. @in_place is set for an edit in
  // place, which only the clients that follow edits see by themselves.
  const char *operation (bool *in_place) {
    *in_place = false;
    const int dir = rng_.below (2), name = rng_.below (n_names);
    const std::string p = path (dir, name);
    switch (rng_.below (8)) {
      case 0:  // create with open, write, close
        if (exists (p))
          return nullptr;
        test::write_file (p, random_text ());
        return "create";
      case 1:
      case 2:  // replace through a temporary name
        test::write_file (p + ".tmp", random_text ());
        rename ((p + ".tmp").c_str (), p.c_str ());
        return "replace";
      case 3:  // delete
        if (!exists (p))
          return nullptr;
        unlink (p.c_str ());
        return "delete";
      case 4: {  // rename within the directory
        const std::string to = path (dir, rng_.below (n_names));
        if (!exists (p) || to == p)
          return nullptr;
        rename (p.c_str (), to.c_str ());
        return "rename";
      }
      case 5: {  // move to the other directory
        const std::string to = path (1 - dir, rng_.below (n_names));
        if (!exists (p))
          return nullptr;
        rename (p.c_str (), to.c_str ());
        return "move";
      }
      case 6: {  // copy in from outside over whatever is there
        const std::string staged = outside_.write ("staged.conf", random_text ());
        std::string error;
        EXPECT_TRUE (test::run_tool ({"cp", staged, p}, &error)) << error;
        // cp onto an existing file writes it in place.
        *in_place = true;
        return "copy";
      }
      case 7:  // edit in place
        if (!exists (p))
          return nullptr;
        test::write_file (p, random_text ());
        *in_place = true;
        return "edit";
    }
    return nullptr;
  }

  // Every registry and every client's map equals a fresh registry.
  ::testing::AssertionResult converged (const State &fresh) {
    std::string out;
    for (Client &c : clients_) {
      if (edits_unseen_ && !(c.flags & TARVEL_UPDATE_FLAGS_FOLLOW_EDITS))
        continue;
      State live = state_of (c.tarvel);
      if (live != fresh)
        out += std::string ("\n registry of ") + c.name + ":" + diff (live, fresh);
      if (c.map != fresh)
        out += std::string ("\n map of ") + c.name + ":" + diff (c.map, fresh);
    }
    if (list_.registry && list_.map () != fresh)
      out += "\n map of the list model:" + diff (list_.map (), fresh);
    if (out.empty ())
      return ::testing::AssertionSuccess ();
    return ::testing::AssertionFailure () << out;
  }

  State fresh () {
    TarvelHandle *h = registries_.open (dirs_);
    State s = state_of (h);
    registries_.close (h);
    return s;
  }

  test::TempDir d0_, d1_, outside_;
  std::vector<std::string> dirs_;
  test::Rng rng_{0};
  unsigned generation_ = 0;
  bool edits_unseen_ = false;  // an edit in place that no rescan has shown yet
  std::vector<Client> clients_{
      {"the two-kind stream", TARVEL_UPDATE_FLAGS_NONE, nullptr, {}, {}},
      {"the per-service stream", TARVEL_UPDATE_FLAGS_CHANGED, nullptr, {}, {}},
      {"the per-service stream following edits", TARVEL_UPDATE_FLAGS_CHANGED | TARVEL_UPDATE_FLAGS_FOLLOW_EDITS,
       nullptr, {}, {}}};
  ListClient list_;
  test::LogCapture log_;
  test::RegistryContext registries_;
  GMainContext *const context_ = registries_.context ();
};

// Catches a change told to one kind of client wrongly or not at all, told
// twice against its stream's rules, or applied to the registry otherwise
// than a fresh reading of the files gives, under any order of random
// writes.
TEST_F (Model, EveryClientsMapMatchesAFreshRegistry) {
  const unsigned seed = static_cast<unsigned> (env_number ("TARVEL_SOAK_SEED", static_cast<long> (time (nullptr))));
  const long max_ops = env_number ("TARVEL_SOAK_OPS", 400);
  std::printf ("model: seed %u (rerun with TARVEL_SOAK_SEED=%u), %ld operations\n", seed, seed, max_ops);
  std::fflush (stdout);
  rng_ = test::Rng (seed);
  for (int i = 0; i < 4; i++)
    test::write_file (path (rng_.below (2), rng_.below (n_names)), random_text ());

  for (Client &c : clients_) {
    c.tarvel = registries_.open (dirs_);
    ASSERT_NE (c.tarvel, nullptr);
    c.map = state_of (c.tarvel);
    ASSERT_TRUE (tarvel_update_cb_set_full (c.tarvel, &Client::on_update, &c, nullptr,
                                            static_cast<TarvelUpdateFlags> (c.flags), nullptr));
  }
  std::vector<const char *> paths{dirs_[0].c_str (), dirs_[1].c_str (), nullptr};
  list_.registry = tarvel_registry_new (paths.data ());
  ASSERT_NE (list_.registry, nullptr);
  GListModel *model = G_LIST_MODEL (list_.registry);
  ListClient::on_items_changed (model, 0, 0, g_list_model_get_n_items (model), &list_);
  g_signal_connect (model, "items-changed", G_CALLBACK (ListClient::on_items_changed), &list_);

  std::map<std::string, long> counts;
  for (long ops = 0; ops < max_ops;) {
    bool in_place = false;
    const char *kind = operation (&in_place);
    if (!kind)
      continue;
    ops++;
    counts[kind]++;
    // Only a rescan shows an edit in place to the clients that do not
    // follow edits; the others find it by themselves. The rescan comes
    // at once or after a few more operations (a deletion of a sibling of
    // the edited file, say): until then those clients are left out of the
    // comparison.
    edits_unseen_ = edits_unseen_ || in_place;
    if (edits_unseen_ && rng_.chance (40)) {
      for (Client &c : clients_) {
        if (!(c.flags & TARVEL_UPDATE_FLAGS_FOLLOW_EDITS)) {
          EXPECT_TRUE (tarvel_rescan (c.tarvel, nullptr));
        }
      }
      edits_unseen_ = false;
    }
    // A quiet point: every report of the change handled.
    const State want = fresh ();
    ASSERT_TRUE (registries_.wait_for ([&] { return converged (want); }, 10s))
        << "operation " << ops << " (" << kind << "), seed " << seed << ":" << converged (want).message ();
    if (ops % 20 == 0) {
      registries_.settle (100ms, 5s);
      ASSERT_TRUE (converged (fresh ())) << "after operation " << ops << ", seed " << seed;
    }
  }
  for (const Client &c : clients_)
    for (const std::string &fault : c.faults)
      ADD_FAILURE () << c.name << ": " << fault << "; seed " << seed;
  std::printf ("model: %ld operations:", max_ops);
  for (const auto &[kind, n] : counts)
    std::printf (" %s %ld", kind.c_str (), n);
  std::printf ("\n");
  for (const auto &r : log_.records ())
    EXPECT_FALSE (r.level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) << r.message;
}

}  // namespace
