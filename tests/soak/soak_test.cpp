// SPDX-License-Identifier: LGPL-2.1-or-later
// Soak: thousands of random file operations of the kinds writers really
// make, over two real watched directories, then the live registry compared
// with a fresh registry over the same directories.
//
// Most services live in exactly one file, so the registry's state is a
// function of the files on disk and the comparison is exact. The "part"
// services are split over any number of files in both directories, as a
// vendor's file and an administrator's copy are; all their files declare
// one interface alike, and each write adds names of its own, so what they
// declare is a function of the files too, whichever file comes first.
// Most files are named after their service; some are not, and some are
// deliberately broken, which are the only files allowed to cause
// warnings, besides the registry's own warnings that change reports were
// lost.
//
// Besides the writers' operations, a watched directory is moved away and
// back, or removed and made again; files are edited in place and the
// registry is told with tarvel_rescan(); and bursts of changes are made
// while the context is not iterated. When the test runs as root, the
// kernel's queue of change reports is lowered for this process (to
// TARVEL_SOAK_QUEUE_LIMIT, 16 unless set; 0 leaves it alone), so that the
// bursts, and at times a directory's removal, overflow it.
//
// The third watched path is a symbolic link to a release directory, which
// a release tool switches now and then (a new release beside the old,
// then a new link renamed over the old one), at times removing the old
// release at once. A second registry of the process watches a directory
// of its own, in which floods of changes, with a few changes of the
// watched directories among them, fill the process's one kernel queue.
//
// The files of a part service also arrive from elsewhere one by one in
// reverse precedence, each taking an earlier place than those before it.
//
// As root, a directory of other services is bind-mounted over a watched
// directory and unmounted again, which no monitor reports.
//
// Two operations change a file so that only its change time tells it from
// the one read: a file replaced by a same-size copy that keeps its
// modification time (`cp -p`, in place or after a removal), and, as root,
// a valid file written unreadable to the registry (which then reads as
// another user) and made readable by `chmod`.
//
// A client that knows the services only from the notifications (ADDED
// brings a name in, REMOVED with no file left takes it out) must end with
// the names of the final snapshot.
//
// TARVEL_SOAK_SEED, TARVEL_SOAK_OPS and TARVEL_SOAK_SECONDS change the
// seed, the number of operations and the time budget of a run;
// TARVEL_SOAK_THREADS the threads the live registries read on (1: the
// serial road).

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inotify-support.h"
#include "item-text.h"
#include "tarvel.h"
#include "registry-support.h"
#include "registry/parallel.h"
#include "test-support.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string join_sorted (const std::string &head, std::vector<std::string> v) {
  std::sort (v.begin (), v.end ());
  std::string out = head;
  for (const auto &s : v)
    out += s + "|";
  return out;
}

long env_number (const char *name, long fallback) {
  const char *value = g_getenv (name);
  return value && *value ? std::strtol (value, nullptr, 10) : fallback;
}

constexpr int n_matched = 24;  // per directory: "a7.conf" holds service "a7"
constexpr int n_local = 5;     // "a7.local.conf" holds "zz-a7-local": its first word names another service
constexpr int n_odd = 5;       // "odd-a7.conf" holds "zz-odd-a7": its name finds no service
constexpr int n_broken = 5;    // "broken-a7.conf": never a valid description
constexpr int n_part = 4;      // "part7.conf", in either directory, holds part of "zz-part-7"
constexpr int burst_length = 60;  // operations made without iterating the context
constexpr int n_dirs = 3;          // the third is the link to a release
constexpr int flood_length = 200;  // changes in the second registry's directory per flood
constexpr uid_t reader_uid = 65534;  // the user the registry reads as in the chmod case

enum class Kind { matched, local, odd, broken, part };

struct Name {
  int dir;
  Kind kind;
  int index;

  std::string prefix () const { return std::string (1, static_cast<char> ('a' + dir)); }
  std::string file () const {
    std::string k = prefix () + std::to_string (index);
    switch (kind) {
      case Kind::matched: return k + ".conf";
      case Kind::local: return k + ".local.conf";
      case Kind::odd: return "odd-" + k + ".conf";
      case Kind::broken: return "broken-" + k + ".conf";
      case Kind::part: return "part" + std::to_string (index) + ".conf";
    }
    return {};
  }
  // The service a write of this name describes.
  std::string service () const {
    std::string k = prefix () + std::to_string (index);
    switch (kind) {
      case Kind::matched: return k;
      case Kind::local: return "zz-" + k + "-local";
      case Kind::odd: return "zz-odd-" + k;
      case Kind::broken: return {};
      case Kind::part: return "zz-part-" + std::to_string (index);
    }
    return {};
  }
};

std::string valid_description (const std::string &service, unsigned generation) {
  std::string gen = std::to_string (generation);
  std::string text = "<service name=\"" + service + "\" user=\"u" + std::to_string (generation % 3) +
                     "\">\n  <objects>\n    <object name=\"/" + service + "/main\"><interfaces>\n"
                     "      <interface name=\"org.example." + service + ".A\" major=\"1\" minor=\"" + gen +
                     "\"/>\n      <interface name=\"org.example." + service + ".B\" major=\"2\" minor=\"" + gen +
                     "\" emitspropertieschanged=\"true\"/>\n    </interfaces></object>\n";
  if (generation % 2)
    text += "    <object name=\"/" + service + "/extra\"><interfaces><interface name=\"org.example." + service +
            ".C\" major=\"3\" minor=\"" + gen + "\"/></interfaces></object>\n";
  return text + "  </objects>\n</service>\n";
}

bool is_part (const std::string &service) {
  return service.rfind ("zz-part-", 0) == 0;
}

// What a write of generation @generation of a part file @path declares:
// "OBJECT INTERFACE MAJOR.MINOR FILE", the file left out for the interface
// that all parts declare alike; an object with an empty "interfaces"
// element is "OBJECT".
std::vector<std::string> part_declarations (const std::string &service, unsigned generation,
                                            const std::string &path) {
  std::string gen = std::to_string (generation);
  std::vector<std::string> out{"/" + service + "/main org.example.Shared 1.0",
                               "/" + service + "/main org.example.Gen" + gen + " 2." + gen + " " + path};
  if (generation % 2)
    out.push_back ("/" + service + "/g" + gen);
  return out;
}

std::string part_description (const std::string &service, unsigned generation) {
  std::string gen = std::to_string (generation);
  std::string text = "<service name=\"" + service + "\" user=\"parts\">\n  <objects>\n    <object name=\"/" + service +
                     "/main\"><interfaces>\n      <interface name=\"org.example.Shared\" major=\"1\" minor=\"0\"/>\n"
                     "      <interface name=\"org.example.Gen" + gen + "\" major=\"2\" minor=\"" + gen +
                     "\"/>\n    </interfaces></object>\n";
  if (generation % 2)
    text += "    <object name=\"/" + service + "/g" + gen + "\"><interfaces/></object>\n";
  return text + "  </objects>\n</service>\n";
}

// The text of a part service that does not depend on the order of its
// files: its user, files, declarations and interface elements, sorted.
std::string part_text (const TarvelItem *item) {
  std::vector<std::string> files, decls, elements;
  for (GList *f = item->files; f; f = f->next)
    files.emplace_back (static_cast<const char *> (f->data));
  for (GList *o = item->objects; o; o = o->next) {
    auto *object = static_cast<const TarvelObject *> (o->data);
    if (!object->interfaces)
      decls.emplace_back (object->name);
    for (GList *i = object->interfaces; i; i = i->next) {
      auto *interface = static_cast<const TarvelInterface *> (i->data);
      std::string decl = std::string (object->name) + " " + interface->name + " " + interface->major + "." +
                         interface->minor;
      if (std::strcmp (interface->name, "org.example.Shared") != 0)
        decl += std::string (" ") + interface->file;
      decls.push_back (decl);
    }
  }
  for (GList *os = item->xml->children; os; os = os->next)
    for (GList *o = static_cast<xmlnode *> (os->data)->children; o; o = o->next) {
      auto *object = static_cast<xmlnode *> (o->data);
      std::string name = xmlnode_get_attribute_value (object, "name");
      if (!object->children || !static_cast<xmlnode *> (object->children->data)->children)
        elements.push_back (name);
      for (GList *is = object->children; is; is = is->next)
        for (GList *i = static_cast<xmlnode *> (is->data)->children; i; i = i->next) {
          auto *interface = static_cast<xmlnode *> (i->data);
          elements.push_back (name + " " + xmlnode_get_attribute_value (interface, "name") + " " +
                              xmlnode_get_attribute_value (interface, "major") + "." +
                              xmlnode_get_attribute_value (interface, "minor"));
        }
    }
  return join_sorted (std::string ("user=") + (item->user ? item->user : "") + " files=", files) +
         join_sorted (" decls=", decls) + join_sorted (" elements=", elements);
}

std::string broken_description (unsigned generation) {
  switch (generation % 4) {
    case 0: return "<service name=\"broken\"><objects><object name=\"/x\"/></objects></service>";
    case 1: return "<service name=\"broken\"><objects><object";
    case 2: return "";
    default: return "<services name=\"broken\"/>";
  }
}

std::map<std::string, std::string> registry_state (TarvelHandle *tarvel) {
  GList *list = nullptr;
  tarvel_services_list_get (tarvel, &list, nullptr);
  std::map<std::string, std::string> state;
  for (GList *l = list; l; l = l->next) {
    auto *item = static_cast<TarvelItem *> (l->data);
    state[item->name] = is_part (item->name) ? part_text (item) : test::describe_item (item);
  }
  g_list_free_full (list, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  return state;
}

// What the test wrote, per path: the service and generation, or nothing
// for a broken file.
struct Written {
  std::string service;  // empty: broken
  unsigned generation;
};

// Service -> "path minor" as the registry should show it; for a part
// service, its part_text ().
using Expected = std::map<std::string, std::string>;

class Soak : public testing::Test {
 protected:
  void SetUp () override {
    g_main_context_push_thread_default (context_);
    // The registry reads as another user in the chmod case: the
    // directories must let it in.
    for (const auto &dir : {dir_a_.path (), dir_b_.path (), releases_.path ()})
      chmod (dir.c_str (), 0755);
    const std::string first = releases_.subdir ("rel1");
    const std::string link = releases_.file ("current");
    ASSERT_EQ (symlink ("rel1", link.c_str ()), 0);
    dirs_ = {dir_a_.path (), dir_b_.path (), link};
    real_ = {dir_a_.path (), dir_b_.path (), first};
  }

  void TearDown () override {
    for (const auto &dir : dirs_)
      test::remove_tree (dir + ".away");
    registries_.settle (std::chrono::milliseconds (50), std::chrono::seconds (1));
    g_main_context_pop_thread_default (context_);
  }

  static void on_update (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data) noexcept {
    auto &self = *static_cast<Soak *> (user_data);
    self.held_[item]++;
    self.callbacks_++;
    switch (kind) {
      case TARVEL_UPDATE_ADDED:
        self.client_names_.insert (item->name);
        break;
      case TARVEL_UPDATE_REMOVED:
        if (!item->files)
          self.client_names_.erase (item->name);
        break;
      case TARVEL_UPDATE_CHANGED:
        // Never sent to tarvel_update_cb_set ()'s callback.
        ADD_FAILURE () << "CHANGED without asking for it: " << item->name;
        break;
    }
  }

  static void on_per_service (TarvelItem *item, TarvelUpdateKind kind, gpointer user_data) noexcept {
    auto &self = *static_cast<Soak *> (user_data);
    self.per_service_callbacks_++;
    const bool known = self.per_service_names_.count (item->name) != 0;
    const char *fault = nullptr;
    switch (kind) {
      case TARVEL_UPDATE_ADDED:
        if (known)
          fault = "ADDED";
        self.per_service_names_.insert (item->name);
        break;
      case TARVEL_UPDATE_REMOVED:
        if (!known || item->files)
          fault = "REMOVED";
        self.per_service_names_.erase (item->name);
        break;
      case TARVEL_UPDATE_CHANGED:
        if (!known || !item->files)
          fault = "CHANGED";
        break;
    }
    if (fault && self.per_service_faults_.size () < 20)
      self.per_service_faults_.push_back (std::string (fault) + " " + item->name);
    tarvel_item_unref (item);
  }

  // Drops a random share of the references the callback handed over, so
  // that items are released both during and after the run.
  void drop_some () {
    for (auto it = held_.begin (); it != held_.end ();) {
      if (rng_ () % 4 == 0) {
        for (int i = 0; i < it->second; i++)
          tarvel_item_unref (it->first);
        it = held_.erase (it);
      } else {
        ++it;
      }
    }
  }

  Expected expected () const {
    Expected e;
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> parts;
    for (const auto &[path, w] : files_) {
      if (w.service.empty ())
        continue;
      const std::string real = shown (path);
      if (!is_part (w.service)) {
        e[w.service] = real + " " + std::to_string (w.generation);
        continue;
      }
      auto &[files, decls] = parts[w.service];
      files.push_back (real);
      for (const auto &d : part_declarations (w.service, w.generation, real))
        if (d.find ("Shared") == std::string::npos || std::find (decls.begin (), decls.end (), d) == decls.end ())
          decls.push_back (d);
    }
    for (const auto &[service, fd] : parts) {
      // The tree holds the same names as the records, without files.
      std::vector<std::string> elements;
      for (std::string d : fd.second) {
        if (std::count (d.begin (), d.end (), ' ') == 3)
          d.erase (d.rfind (' '));
        elements.push_back (d);
      }
      e[service] = join_sorted ("user=parts files=", fd.first) + join_sorted (" decls=", fd.second) +
                   join_sorted (" elements=", elements);
    }
    return e;
  }

  static Expected observed (TarvelHandle *tarvel) {
    GList *list = nullptr;
    tarvel_services_list_get (tarvel, &list, nullptr);
    Expected e;
    for (GList *l = list; l; l = l->next) {
      auto *item = static_cast<TarvelItem *> (l->data);
      if (is_part (item->name)) {
        e[item->name] = part_text (item);
        continue;
      }
      std::string files;
      for (GList *f = item->files; f; f = f->next)
        files += (files.empty () ? "" : "|") + std::string (static_cast<const char *> (f->data));
      std::string minor = "?";
      if (item->objects) {
        auto *object = static_cast<TarvelObject *> (item->objects->data);
        if (object->interfaces)
          minor = static_cast<TarvelInterface *> (object->interfaces->data)->minor;
      }
      e[item->name] = files + " " + minor;
    }
    g_list_free_full (list, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
    return e;
  }

  // The path the registry shows for @path, which the test writes through
  // the link to the release: the file in the release the link names now.
  std::string shown (const std::string &path) const {
    const std::string link = dirs_[2] + "/";
    return path.rfind (link, 0) == 0 ? real_[2] + "/" + path.substr (link.size ()) : path;
  }

  // Whether another file describes @service; part services may have many.
  bool live_elsewhere (const std::string &service, const std::string &path) const {
    if (is_part (service))
      return false;
    for (const auto &[p, w] : files_)
      if (p != path && w.service == service)
        return true;
    return false;
  }

  Name random_name (bool broken) {
    int dir = static_cast<int> (rng_ () % n_dirs);
    if (broken)
      return {dir, Kind::broken, static_cast<int> (rng_ () % n_broken)};
    unsigned r = rng_ () % (n_matched + n_local + n_odd + n_part);
    if (r < n_matched)
      return {dir, Kind::matched, static_cast<int> (r)};
    if (r < n_matched + n_local)
      return {dir, Kind::local, static_cast<int> (r - n_matched)};
    if (r < n_matched + n_local + n_odd)
      return {dir, Kind::odd, static_cast<int> (r - n_matched - n_local)};
    return {dir, Kind::part, static_cast<int> (r - n_matched - n_local - n_odd)};
  }

  std::string path_of (const Name &n) const { return dirs_[n.dir] + "/" + n.file (); }

  static std::string description (const Name &n, unsigned generation) {
    return n.kind == Kind::part ? part_description (n.service (), generation)
                                : valid_description (n.service (), generation);
  }

  // A random existing file of the given class, or an empty string.
  std::string random_existing (bool broken, int dir = -1) {
    std::vector<std::string> candidates;
    for (const auto &[p, w] : files_)
      if (w.service.empty () == broken && (dir < 0 || p.rfind (dirs_[dir] + "/", 0) == 0))
        candidates.push_back (p);
    if (candidates.empty ())
      return {};
    return candidates[rng_ () % candidates.size ()];
  }

  // Performs one random operation; returns its kind's name, or null when
  // the operation drawn did not apply.
  const char *one_operation () {
    unsigned r = rng_ () % 1000;
    if (r < 850)
      return writer_operation (r);
    unsigned gen = generation_++;
    if (r < 940)
      return broken_write (gen);
    if (r < 950)
      return reverse_arrival (gen);
    if (r < 972)
      return edit_in_place (gen);
    if (r < 979)
      return burst ();
    if (r < 984)
      return switch_release (gen);
    if (r < 988)
      return flood_other ();
    if (r < 992)
      return same_stamp_copy (gen);
    if (r < 994)
      return unlock_rejected (gen);
    if (r < 996)
      return recreate_dir (gen);
    if (r < 998)
      return bind_mount_comes_and_goes (gen);
    return move_dir_away_and_back (gen);
  }

  // What writers of valid files do, for @r below 850.
  const char *writer_operation (unsigned r) {
    unsigned gen = generation_++;
    if (r < 300) {  // replace through NAME.tmp and a rename
      Name n = random_name (false);
      std::string path = path_of (n);
      if (live_elsewhere (n.service (), path))
        return nullptr;
      test::write_file (path + ".tmp", description (n, gen));
      rename ((path + ".tmp").c_str (), path.c_str ());
      files_[path] = {n.service (), gen};
      return "replace";
    }
    if (r < 490) {  // create by copy: open, write, close a new file
      Name n = random_name (false);
      std::string path = path_of (n);
      if (files_.count (path) || live_elsewhere (n.service (), path))
        return nullptr;
      test::write_file (path, description (n, gen));
      files_[path] = {n.service (), gen};
      return "create";
    }
    if (r < 680) {  // delete
      std::string path = random_existing (rng_ () % 8 == 0);
      if (path.empty ())
        return nullptr;
      unlink (path.c_str ());
      files_.erase (path);
      return "delete";
    }
    // rename between names in one directory
    bool broken = rng_ () % 8 == 0;
    Name to = random_name (broken);
    std::string from = random_existing (broken, to.dir);
    std::string to_path = path_of (to);
    if (from.empty () || from == to_path)
      return nullptr;
    rename (from.c_str (), to_path.c_str ());
    files_[to_path] = files_[from];
    files_.erase (from);
    return "rename";
  }

  const char *broken_write (unsigned gen) {
    Name n = random_name (true);
    std::string path = path_of (n);
    if (files_.count (path) && rng_ () % 2) {
      test::write_file (path + ".tmp", broken_description (gen));
      rename ((path + ".tmp").c_str (), path.c_str ());
    } else if (!files_.count (path)) {
      test::write_file (path, broken_description (gen));
    } else {
      return nullptr;
    }
    files_[path] = {{}, gen};
    broken_writes_++;
    return "broken";
  }

  // The files of a part service moved in from elsewhere one by one, in
  // reverse precedence (the last directory's first), as a package manager
  // may install them: each arrival takes an earlier place in the item than
  // every file it holds, and is handled before the next one moves.
  const char *reverse_arrival (unsigned gen) {
    const int index = static_cast<int> (rng_ () % n_part);
    for (int dir = n_dirs - 1; dir >= 0; dir--) {
      Name n{dir, Kind::part, index};
      // Each file declares names of its own, of its own generation.
      if (dir != n_dirs - 1)
        gen = generation_++;
      const std::string staged = staging_.file (n.file ());
      test::write_file (staged, description (n, gen));
      if (rename (staged.c_str (), path_of (n).c_str ()) != 0) {
        unlink (staged.c_str ());
        continue;
      }
      files_[path_of (n)] = {n.service (), gen};
      Expected want = expected ();
      EXPECT_TRUE (registries_.wait_for ([&] { return observed (live_) == want; }, std::chrono::seconds (20)))
          << "the arrival of " << path_of (n) << " never took effect";
    }
    return "reverse-arrival";
  }

  // Writes a new generation of a valid file over it in place, then has the
  // registry read the directories again.
  const char *edit_in_place (unsigned gen) {
    std::string path = random_existing (false);
    if (path.empty ())
      return nullptr;
    const std::string service = files_[path].service;
    struct stat before {};
    stat (path.c_str (), &before);
    test::write_file (path, is_part (service) ? part_description (service, gen) : valid_description (service, gen));
    struct stat after {};
    stat (path.c_str (), &after);
    if (after.st_size == before.st_size && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
        after.st_mtim.tv_nsec == before.st_mtim.tv_nsec) {
      // Written within one tick of the clock the filesystem stamps with,
      // at the same size: nothing could tell this file from the one read.
      // Real editors are not that quick; move its time on.
      timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
      utimensat (AT_FDCWD, path.c_str (), times, 0);
    }
    files_[path].generation = gen;
    EXPECT_TRUE (tarvel_rescan (live_, nullptr));
    return "edit-rescan";
  }

  // Writers' operations one after the other without iterating the
  // context: their reports queue in the kernel, past its limit when it
  // was lowered.
  const char *burst () {
    if (bursts_ >= 4)
      return nullptr;
    for (int i = 0; i < burst_length; i++)
      writer_operation (rng_ () % 850);
    bursts_++;
    return "burst";
  }

  // Switches the link to a new release, as release tools do: the new
  // release is made beside the old one from its files (some dropped, some
  // in a new generation, one new), a new link is renamed over the old,
  // and at times the old release is removed at once.
  const char *switch_release (unsigned gen) {
    if (switches_ >= 8)
      return nullptr;
    const std::string name = "rel" + std::to_string (++release_);
    const std::string next = releases_.subdir (name);
    const std::string prefix = dirs_[2] + "/";
    for (auto it = files_.begin (); it != files_.end ();) {
      if (it->first.rfind (prefix, 0) != 0) {
        ++it;
        continue;
      }
      const std::string base = it->first.substr (prefix.size ());
      unsigned r = rng_ () % 6;
      if (r == 0) {
        it = files_.erase (it);
        continue;
      }
      const std::string &service = it->second.service;
      if (r == 1 && !service.empty ()) {
        test::write_file (next + "/" + base,
                          is_part (service) ? part_description (service, gen) : valid_description (service, gen));
        it->second.generation = gen;
      } else {
        test::write_file (next + "/" + base, test::read_file (real_[2] + "/" + base));
      }
      ++it;
    }
    Name n{2, Kind::matched, static_cast<int> (rng_ () % n_matched)};
    if (!files_.count (path_of (n)) && !live_elsewhere (n.service (), path_of (n))) {
      test::write_file (next + "/" + n.file (), valid_description (n.service (), gen));
      files_[path_of (n)] = {n.service (), gen};
    }
    const std::string tmp = dirs_[2] + ".tmp";
    EXPECT_EQ (symlink (name.c_str (), tmp.c_str ()), 0);
    EXPECT_EQ (rename (tmp.c_str (), dirs_[2].c_str ()), 0);
    const std::string old = std::exchange (real_[2], next);
    if (rng_ () % 2)
      test::remove_tree (old);
    switches_++;
    return "switch-release";
  }

  // A flood in the second registry's directory, with a few of the
  // writers' operations on the watched directories among it: with the
  // kernel's queue lowered, reports of both registries are dropped, and
  // the live registry sees only a few of its own.
  const char *flood_other () {
    if (floods_ >= 4)
      return nullptr;
    for (int i = 0; i < flood_length; i++) {
      const std::string path = flood_dir_.file ("f" + std::to_string (i) + ".conf");
      if (flood_files_.erase (path)) {
        unlink (path.c_str ());
      } else {
        test::write_file (path, valid_description ("zz-flood-" + std::to_string (i), generation_));
        flood_files_.insert (path);
      }
      if (i % 40 == 20)
        writer_operation (rng_ () % 850);
    }
    floods_++;
    return "flood-other";
  }

  // Replaces a valid file by a copy of the same size that keeps the
  // file's modification time (`cp -p` of a staged file), in place or
  // after removing it; then the registry is told with tarvel_rescan().
  const char *same_stamp_copy (unsigned gen) {
    std::string path = random_existing (false);
    if (path.empty ())
      return nullptr;
    Written &w = files_[path];
    const std::string old_text = test::read_file (path);
    // A later generation of the same length: the same number of digits.
    std::string text;
    unsigned next = gen;
    for (;; next++) {
      text = is_part (w.service) ? part_description (w.service, next) : valid_description (w.service, next);
      if (text.size () == old_text.size () && text != old_text)
        break;
      if (next > gen + 40)
        return nullptr;
    }
    generation_ = std::max (generation_, next + 1);
    const std::string staged = staging_.file ("staged.conf");
    test::write_file (staged, text);
    struct stat st {};
    stat (path.c_str (), &st);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat (AT_FDCWD, staged.c_str (), times, 0);
    const bool removed = rng_ () % 2;
    if (removed)
      unlink (path.c_str ());
    std::string error;
    EXPECT_TRUE (test::run_tool ({"cp", "-p", staged, path}, &error)) << error;
    w.generation = next;
    EXPECT_TRUE (tarvel_rescan (live_, nullptr));
    return removed ? "same-stamp-new-file" : "same-stamp-in-place";
  }

  // As root: a valid file written unreadable to the registry (umask 077,
  // as an installer running as root writes it) while the registry reads as
  // another user, who is told it could not be loaded; then `chmod 644`.
  const char *unlock_rejected (unsigned gen) {
    if (geteuid () != 0)
      return nullptr;
    const int dir = static_cast<int> (rng_ () % n_dirs);
    const std::string index = std::to_string (rng_ () % n_odd);
    const std::string path = dirs_[dir] + "/locked-" + index + ".conf";
    const std::string service = "zz-locked-" + std::to_string (dir) + "-" + index;
    if (files_.count (path))
      return nullptr;
    const std::string text = valid_description (service, gen);
    int fd = open (path.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      return nullptr;
    EXPECT_EQ (write (fd, text.data (), text.size ()), static_cast<ssize_t> (text.size ()));
    close (fd);
    const std::size_t before = log_->messages (G_LOG_LEVEL_WARNING).size ();
    {
      ReadAs reader (reader_uid);
      EXPECT_TRUE (registries_.wait_for (
          [&] { return log_->messages (G_LOG_LEVEL_WARNING).size () > before; }, std::chrono::seconds (5)))
          << path << " was never judged unreadable";
    }
    EXPECT_EQ (chmod (path.c_str (), 0644), 0);
    files_[path] = {service, gen};
    const Expected want = expected ();
    ReadAs reader (reader_uid);
    EXPECT_TRUE (registries_.wait_for ([&] { return observed (live_) == want; }, std::chrono::seconds (20)))
        << path << " made readable was never read";
    return "chmod-rejected";
  }

  // While it lives, this thread opens files as another user: the kernel
  // checks the filesystem user id of the thread that reads, and the
  // registry reads on the thread that iterates its context.
  class ReadAs {
   public:
    explicit ReadAs (uid_t uid) { setfsuid (uid); }
    ~ReadAs () { setfsuid (0); }
    ReadAs (const ReadAs &) = delete;
    ReadAs &operator= (const ReadAs &) = delete;
  };

  const char *recreate_dir (unsigned gen) {
    if (dir_recreations_ >= 3)
      return nullptr;
    // Remove a whole directory and make it again, with a file in it that
    // the registry only learns of when the watch comes back.
    int dir = static_cast<int> (rng_ () % 2);
    test::remove_tree (dirs_[dir]);
    for (auto it = files_.begin (); it != files_.end ();)
      it = it->first.rfind (dirs_[dir] + "/", 0) == 0 ? files_.erase (it) : std::next (it);
    g_mkdir (dirs_[dir].c_str (), 0755);
    Name n{dir, Kind::matched, static_cast<int> (rng_ () % n_matched)};
    if (!live_elsewhere (n.service (), path_of (n))) {
      test::write_file (path_of (n), valid_description (n.service (), gen));
      files_[path_of (n)] = {n.service (), gen};
    }
    dir_recreations_++;
    return "recreate-dir";
  }

  // Moves a whole directory away (its files must leave the registry), has
  // one of its files deleted and another made meanwhile, and moves it
  // back; the registry learns of its return from GLib's poll.
  const char *move_dir_away_and_back (unsigned gen) {
    if (dir_moves_ >= 3)
      return nullptr;
    int dir = static_cast<int> (rng_ () % 2);
    const std::string prefix = dirs_[dir] + "/";
    const std::string away = dirs_[dir] + ".away";
    if (rename (dirs_[dir].c_str (), away.c_str ()) != 0)
      return nullptr;
    std::map<std::string, Written> moved;
    for (auto it = files_.begin (); it != files_.end ();) {
      if (it->first.rfind (prefix, 0) == 0) {
        moved.insert (*it);
        it = files_.erase (it);
      } else {
        ++it;
      }
    }
    Expected want = expected ();
    EXPECT_TRUE (registries_.wait_for ([&] { return observed (live_) == want; }, std::chrono::seconds (20)))
        << "directory " << dir << " moved away: its services stayed";

    if (!moved.empty () && rng_ () % 2) {
      auto victim = std::next (moved.begin (), static_cast<long> (rng_ () % moved.size ()));
      unlink ((away + "/" + victim->first.substr (prefix.size ())).c_str ());
      moved.erase (victim);
    }
    Name n{dir, Kind::matched, static_cast<int> (rng_ () % n_matched)};
    files_.insert (moved.begin (), moved.end ());
    if (!files_.count (path_of (n)) && !live_elsewhere (n.service (), path_of (n))) {
      test::write_file (away + "/" + n.file (), valid_description (n.service (), gen));
      files_[path_of (n)] = {n.service (), gen};
    }
    rename (away.c_str (), dirs_[dir].c_str ());
    dir_moves_++;
    return "move-dir";
  }

  // As root: a directory of other services bind-mounted over a watched
  // directory, which no monitor reports, and unmounted again, which none
  // reports either (the directory stays mounted where it was). Each time
  // the registry must show what the path holds then, within seconds.
  const char *bind_mount_comes_and_goes (unsigned gen) {
    if (geteuid () != 0 || bind_mounts_ >= 3)
      return nullptr;
    const int dir = static_cast<int> (rng_ () % 2);
    const std::string prefix = dirs_[dir] + "/";
    test::TempDir bound;
    chmod (bound.path ().c_str (), 0755);
    std::map<std::string, Written> covered, shown;
    for (auto it = files_.begin (); it != files_.end ();) {
      if (it->first.rfind (prefix, 0) == 0) {
        covered.insert (*it);
        it = files_.erase (it);
      } else {
        ++it;
      }
    }
    for (int i = 0; i < 3; i++) {
      const std::string service = "zz-bound-" + std::to_string (bind_mounts_) + "-" + std::to_string (i);
      test::write_file (bound.file (service + ".conf"), valid_description (service, gen));
      shown[prefix + service + ".conf"] = {service, gen};
    }
    if (!test::run_tool ({"mount", "--bind", bound.path (), dirs_[dir]})) {
      files_.insert (covered.begin (), covered.end ());
      return nullptr;
    }
    files_.insert (shown.begin (), shown.end ());
    Expected want = expected ();
    EXPECT_TRUE (registries_.wait_for ([&] { return observed (live_) == want; }, std::chrono::seconds (5)))
        << "directory " << dir << ": the bind mount over it is not read";
    std::string error;
    EXPECT_TRUE (test::run_tool ({"umount", dirs_[dir]}, &error)) << error;
    for (const auto &[path, w] : shown)
      files_.erase (path);
    files_.insert (covered.begin (), covered.end ());
    bind_mounts_++;
    return "bind-mount";
  }

  test::TempDir dir_a_, dir_b_, releases_, flood_dir_, staging_;
  std::vector<std::string> dirs_;  // as the registry is given them
  std::vector<std::string> real_;  // the directory each names now
  std::set<std::string> flood_files_;
  test::LogCapture *log_ = nullptr;
  int switches_ = 0;
  int release_ = 1;
  int floods_ = 0;
  std::mt19937 rng_;
  std::map<std::string, Written> files_;
  std::map<TarvelItem *, int> held_;
  std::set<std::string> client_names_;  // the services as the notifications tell them
  // A second client over the same directories with per-service
  // notifications: the services as they tell them, and what broke the
  // rules of that model (a REMOVED of a service that stays, an ADDED of
  // one already there, a CHANGED of one not there or without files).
  TarvelHandle *per_service_ = nullptr;
  std::set<std::string> per_service_names_;
  std::vector<std::string> per_service_faults_;
  long per_service_callbacks_ = 0;
  TarvelHandle *live_ = nullptr;
  long callbacks_ = 0;
  unsigned generation_ = 1;
  int dir_recreations_ = 0;
  int dir_moves_ = 0;
  int bind_mounts_ = 0;
  int bursts_ = 0;
  long broken_writes_ = 0;
  // Last: the registries go first, while what their callbacks write to
  // still lives.
  test::RegistryContext registries_;
  GMainContext *const context_ = registries_.context ();
};

// Catches events lost, misapplied or applied twice under a realistic mix
// of writers, an item whose contents drift from what a fresh read gives,
// references leaked or dropped too often, warnings about good files, and
// a watch that dies on the way.
TEST_F (Soak, RandomOperationsMatchAFreshRegistry) {
  test::LogCapture log;
  log_ = &log;
  unsigned seed = static_cast<unsigned> (env_number ("TARVEL_SOAK_SEED", static_cast<long> (time (nullptr))));
  long max_ops = env_number ("TARVEL_SOAK_OPS", 5000);
  auto budget = std::chrono::seconds (env_number ("TARVEL_SOAK_SECONDS", 300));
  std::printf ("soak: seed %u (rerun with TARVEL_SOAK_SEED=%u), up to %ld operations in %lld s\n", seed, seed,
               max_ops, static_cast<long long> (budget.count ()));
  std::fflush (stdout);
  rng_.seed (seed);
  // The live registries read every directory of two files or more on
  // the parallel road (TARVEL_SOAK_THREADS threads, 3 unless set; 1 is
  // the serial road), the fresh registry it is compared with on the
  // serial one.
  const unsigned threads = static_cast<unsigned> (std::max (env_number ("TARVEL_SOAK_THREADS", 3), 1L));
  registry::parallel_threshold = 2;
  registry::forced_threads = threads;
  std::printf ("soak: live registries read on %u threads\n", threads);

  const std::vector<std::string> paths = dirs_;
  const std::vector<std::string> flood_paths = {flood_dir_.path ()};
  // The process's first monitor fixes its inotify queue limit; the limit
  // is machine-wide, so it is restored as soon as the registry exists.
  const long queue_limit = env_number ("TARVEL_SOAK_QUEUE_LIMIT", 16);
  std::string limited = "left alone";
  TarvelHandle *live = nullptr;
  if (queue_limit > 0 && !test::has_inotify_instance ()) {
    test::QueuedEventsLimit limit (queue_limit);
    live = registries_.open (paths);
    limited = limit.lowered () ? "lowered to " + std::to_string (queue_limit) : "left alone: " + limit.reason ();
  } else {
    live = registries_.open (paths);
  }
  TarvelHandle *flooded = registries_.open (flood_paths);
  per_service_ = registries_.open (paths);
  ASSERT_TRUE (tarvel_update_cb_set_full (per_service_, on_per_service, this, nullptr, TARVEL_UPDATE_FLAGS_CHANGED,
                                          nullptr));
  for (const auto &[name, text] : registry_state (per_service_))
    per_service_names_.insert (name);
  std::printf ("soak: inotify queue limit %s\n", limited.c_str ());
  live_ = live;
  ASSERT_TRUE (tarvel_update_cb_set (live, on_update, this, nullptr));
  for (const auto &[name, text] : registry_state (live))
    client_names_.insert (name);

  std::map<std::string, long> counts;
  long ops = 0;
  auto start = Clock::now ();
  while (ops < max_ops && Clock::now () - start < budget) {
    const char *kind = one_operation ();
    if (!kind)
      continue;
    ops++;
    counts[kind]++;
    // Let the registry catch up before the next change, so that events
    // are handled while the files they name still hold what the event
    // announced. A directory's watch comes back within seconds.
    if (std::string (kind) == "broken") {
      std::size_t before = log.messages (G_LOG_LEVEL_WARNING).size ();
      registries_.wait_for ([&] { return log.messages (G_LOG_LEVEL_WARNING).size () > before; },
                        std::chrono::seconds (2));
    } else {
      Expected want = expected ();
      ASSERT_TRUE (registries_.wait_for ([&] { return observed (live) == want; }, std::chrono::seconds (20)))
          << "operation " << ops << " (" << kind << ") never took effect; seed " << seed;
    }
    if (ops % 50 == 0)
      drop_some ();
  }
  double seconds = std::chrono::duration<double> (Clock::now () - start).count ();

  // Quiescence: the state the files describe, and nothing more arriving.
  Expected want = expected ();
  ASSERT_TRUE (registries_.wait_for ([&] { return observed (live) == want; }, std::chrono::seconds (30)));
  registries_.settle (std::chrono::milliseconds (500), std::chrono::seconds (10));

  registry::forced_threads = 1;
  TarvelHandle *fresh = registries_.open (paths);
  registry::forced_threads = threads;
  auto live_state = registry_state (live);
  auto fresh_state = registry_state (fresh);
  EXPECT_EQ (live_state.size (), want.size ());
  EXPECT_EQ (live_state, fresh_state) << "seed " << seed;
  std::printf ("soak: %ld operations in %.1f s:", ops, seconds);
  for (const auto &[kind, n] : counts)
    std::printf (" %s %ld", kind.c_str (), n);
  std::printf ("\nsoak: %zu services in both registries, %s; %ld callbacks\n", live_state.size (),
               live_state == fresh_state ? "identical" : "DIFFERENT", callbacks_);

  // The second registry, whose floods overflowed the queue, ends equal to
  // a fresh one too.
  TarvelHandle *fresh_flooded = registries_.open (flood_paths);
  EXPECT_EQ (registry_state (flooded), registry_state (fresh_flooded)) << "seed " << seed;
  registries_.close (fresh_flooded);
  registries_.close (flooded);

  // The per-service client: after a rescan (it did not follow the edits
  // in place that the live registry was rescanned for) it ends equal to
  // a fresh registry, and its notifications alone name its services.
  EXPECT_TRUE (tarvel_rescan (per_service_, nullptr));
  EXPECT_TRUE (registries_.wait_for ([&] { return registry_state (per_service_) == fresh_state; },
                                     std::chrono::seconds (30)))
      << "seed " << seed;
  registries_.settle (std::chrono::milliseconds (300), std::chrono::seconds (10));
  EXPECT_EQ (registry_state (per_service_), fresh_state) << "seed " << seed;
  std::set<std::string> per_service_final;
  for (const auto &[name, text] : registry_state (per_service_))
    per_service_final.insert (name);
  EXPECT_EQ (per_service_names_, per_service_final) << "seed " << seed;
  for (const std::string &fault : per_service_faults_)
    ADD_FAILURE () << "per-service notification against its model: " << fault << "; seed " << seed;
  std::printf ("soak: the per-service client got %ld notifications, %zu against its model\n",
               per_service_callbacks_, per_service_faults_.size ());
  registries_.close (per_service_);
  per_service_ = nullptr;

  // The watches are still alive after all that, on every directory.
  for (int d = 0; d < n_dirs; d++) {
    std::string service = "zz-final-" + std::string (1, static_cast<char> ('a' + d));
    test::write_file (dirs_[d] + "/final.conf", valid_description (service, 0));
    EXPECT_TRUE (registries_.wait_for ([&] { return observed (live).count (service) == 1; }))
        << "directory " << d << " is no longer watched";
  }

  // The notifications alone bring a client to the final snapshot's names.
  std::set<std::string> final_names;
  for (const auto &[name, text] : registry_state (live))
    final_names.insert (name);
  EXPECT_EQ (client_names_, final_names) << "seed " << seed;

  // Only the broken files may have been complained about, besides lost
  // change reports.
  long broken_warnings = 0, lost_warnings = 0;
  for (const auto &message : log.messages (G_LOG_LEVEL_WARNING)) {
    std::string first_line = message.substr (0, message.find ('\n'));
    if (first_line.find (" were lost") != std::string::npos) {
      lost_warnings++;
      continue;
    }
    bool about_broken = first_line.find ("/broken-") != std::string::npos ||
                        first_line.find (": broken-") != std::string::npos ||
                        first_line.find ("/locked-") != std::string::npos ||
                        first_line.find (": locked-") != std::string::npos ||
                        first_line.rfind ("Error reading tarvel conf file: ", 0) == 0;
    EXPECT_TRUE (about_broken) << first_line;
    broken_warnings++;
  }
  for (const auto &r : log.records ())
    EXPECT_FALSE (r.level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) << r.message;
  std::printf ("soak: %ld broken writes gave %ld warnings, none about other files; %ld warnings of lost reports\n",
               broken_writes_, broken_warnings, lost_warnings);

  // References balance: with both registries gone, every item the
  // callback handed over holds exactly the references still kept here.
  registries_.close (fresh);
  registries_.close (live);
  for (const auto &[item, n] : held_)
    EXPECT_EQ (g_atomic_int_get (&item->ref_count), n) << item->name;
  for (const auto &[item, n] : held_)
    for (int i = 0; i < n; i++)
      tarvel_item_unref (item);
  held_.clear ();
}

}  // namespace
