// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the registry: argument checks, creation with the scan of its
// directories, snapshots, and the change tracking that real directory
// monitors drive while the test iterates the registry's main context.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "item-text.h"
#include "registry-fixture.h"
#include "registry/events.h"
#include "registry/registry.h"
#include "test-support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace registry_fixture;

// The table a registry over @paths reads, built the plain way: every file
// the one-off lister hands over loaded whole and added to the table in
// that order. The oracle the scan and the add-on query are held to.
GHashTable *read_services (const char *const *paths) {
  GHashTable *services =
      g_hash_table_new_full (g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  registry::read_each (paths, [services] (int, const char *dir, const char *name) {
    TarvelItem *item = service_conf_load (dir, name);
    if (!item)
      return false;
    tarvel_item_add (services, item->name, item);
    return true;
  });
  return services;
}

// ---------------------------------------------------------------------------
// Argument checks

void installed_cb (TarvelItem *item, TarvelUpdateKind, gpointer) {
  tarvel_item_unref (item);
}
void other_cb (TarvelItem *item, TarvelUpdateKind, gpointer) {
  tarvel_item_unref (item);
}

constexpr char msg_tarvel[] = "Parameters tarvel must be set";
constexpr char msg_list[] = "Parameters list must be set";
constexpr char msg_cb[] = "Parameters tarvel_service_update_cb must be set";

struct ArgCase {
  const char *name;
  gboolean (*call) (TarvelHandle *tarvel, GList **list, GError **error);
  const char *message;
};

const ArgCase arg_cases[] = {
  {"FreeNullHandle", [] (TarvelHandle *, GList **, GError **e) { return tarvel_free (nullptr, e); }, msg_tarvel},
  {"ListGetNullHandle",
   [] (TarvelHandle *, GList **l, GError **e) { return tarvel_services_list_get (nullptr, l, e); }, msg_tarvel},
  {"ListGetNullList",
   [] (TarvelHandle *t, GList **, GError **e) { return tarvel_services_list_get (t, nullptr, e); }, msg_list},
  {"ListGetBothNull",
   [] (TarvelHandle *, GList **, GError **e) { return tarvel_services_list_get (nullptr, nullptr, e); },
   msg_tarvel},
  {"CbSetNullHandle",
   [] (TarvelHandle *, GList **, GError **e) { return tarvel_update_cb_set (nullptr, other_cb, nullptr, e); },
   msg_tarvel},
  {"CbSetNullCallback",
   [] (TarvelHandle *t, GList **, GError **e) { return tarvel_update_cb_set (t, nullptr, nullptr, e); }, msg_cb},
  {"CbSetBothNull",
   [] (TarvelHandle *, GList **, GError **e) { return tarvel_update_cb_set (nullptr, nullptr, nullptr, e); },
   msg_tarvel},
  {"CbResetNullHandle", [] (TarvelHandle *, GList **, GError **e) { return tarvel_update_cb_reset (nullptr, e); },
   msg_tarvel},
};

class ArgumentErrors : public RegistryTest, public ::testing::WithParamInterface<ArgCase> {};

// Catches a wrong code or message, a wrong check order, a failed call that
// still changes the callback or writes *list, and a crash on a NULL error
// location.
TEST_P (ArgumentErrors, FailWithFixedMessageAndChangeNothing) {
  dir_.write ("s.conf", conf ("s", "/o{I}"));
  TarvelHandle *h = open ({dir_.path ()});
  ASSERT_NE (h, nullptr);
  int marker = 0;
  ASSERT_TRUE (tarvel_update_cb_set (h, installed_cb, &marker, nullptr));
  GList sentinel{};
  GList *list = &sentinel;

  g_autoptr (GError) error = nullptr;
  EXPECT_FALSE (GetParam ().call (h, &list, &error));
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->domain, TARVEL_ERROR);
  EXPECT_EQ (error->code, TARVEL_ERROR_INVALID_PARAMETERS);
  EXPECT_EQ (error->code, 2);
  EXPECT_STREQ (error->message, GetParam ().message);

  EXPECT_FALSE (GetParam ().call (h, &list, nullptr));

  EXPECT_EQ (list, &sentinel);
  EXPECT_EQ (h->update_cb, installed_cb);
  EXPECT_EQ (h->update_cb_data, &marker);
  EXPECT_EQ (g_hash_table_size (h->services), 1u);
}

INSTANTIATE_TEST_SUITE_P (Registry, ArgumentErrors, ::testing::ValuesIn (arg_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

// Catches a quark interned under another string, or a new one per call.
TEST (ErrorDomain, IsTheQuarkOfTarvelError) {
  EXPECT_EQ (tarvel_error_quark (), g_quark_from_string ("TarvelError"));
  EXPECT_EQ (TARVEL_ERROR, tarvel_error_quark ());
}

// Catches default lists with other entries, another order or no end mark.
TEST (DefaultLists, HoldTheDefaultDirectories) {
  EXPECT_STREQ (tarvel_paths[0], "/usr/lib/tarvel/services.d/addon");
  EXPECT_STREQ (tarvel_paths[1], "/usr/lib/tarvel/services.d");
  EXPECT_STREQ (tarvel_paths[2], "/etc/tarvel/services.d");
  EXPECT_EQ (tarvel_paths[3], nullptr);
  EXPECT_STREQ (addon_tarvel_paths[0], "/usr/lib/tarvel/services.d/addon");
  EXPECT_EQ (addon_tarvel_paths[1], nullptr);
}

// Catches a crash, or a handle, for a NULL directory list.
TEST_F (RegistryTest, NullDirectoryListIsRejectedWithCritical) {
  EXPECT_EQ (tarvel_new_for_paths (nullptr), nullptr);
  EXPECT_EQ (logs_.messages (G_LOG_LEVEL_CRITICAL).size (), 1u);
  logs_.clear ();
}

// Catches an empty list that crashes, watches something, or gives a
// non-NULL snapshot or FALSE.
TEST_F (RegistryTest, EmptyDirectoryListGivesEmptyRegistry) {
  const char *paths[] = {nullptr};
  g_main_context_push_thread_default (context_);
  TarvelHandle *h = tarvel_new_for_paths (paths);
  g_main_context_pop_thread_default (context_);
  ASSERT_NE (h, nullptr);
  EXPECT_EQ (h->monitors, nullptr);
  EXPECT_EQ (h->dirs, nullptr);
  GList *list = reinterpret_cast<GList *> (0x1);
  EXPECT_TRUE (tarvel_services_list_get (h, &list, nullptr));
  EXPECT_EQ (list, nullptr);
  EXPECT_TRUE (tarvel_update_cb_reset (h, nullptr));
  EXPECT_TRUE (tarvel_free (h, nullptr));
}

// ---------------------------------------------------------------------------
// Creation, scan and snapshots

// Catches snapshots that share a list or give no reference of their own,
// and items that tarvel_free releases although the client holds them.
TEST_F (RegistryTest, SnapshotsHoldTheirOwnReferencesBeyondFree) {
  dir_.write ("s.conf", conf ("s", "/o{I1,I2}"));
  TarvelHandle *h = open ({dir_.path ()});
  GList *first = nullptr, *second = nullptr;
  ASSERT_TRUE (tarvel_services_list_get (h, &first, nullptr));
  ASSERT_TRUE (tarvel_services_list_get (h, &second, nullptr));
  ASSERT_EQ (g_list_length (first), 1u);
  ASSERT_EQ (g_list_length (second), 1u);
  EXPECT_NE (first, second);
  auto *item = static_cast<TarvelItem *> (first->data);
  EXPECT_EQ (second->data, item);
  EXPECT_EQ (g_atomic_int_get (&item->ref_count), 3);

  close (h);
  EXPECT_EQ (g_atomic_int_get (&item->ref_count), 2);
  EXPECT_STREQ (item->name, "s");
  EXPECT_THAT (files_of (item), ElementsAre (dir_.file ("s.conf")));
  EXPECT_THAT (interfaces_of (item, "/o"), UnorderedElementsAre ("I1", "I2"));
  EXPECT_TRUE (has_interface_element (item, "/o", "I2"));
  expect_borrowed_files (item);
  g_list_free_full (first, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  EXPECT_EQ (g_atomic_int_get (&item->ref_count), 1);
  g_list_free_full (second, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
}

// Catches a tarvel_free that drops an item's reference twice or not at
// all, or releases an item the client still holds, among many items.
TEST_F (RegistryTest, FreeDropsOneReferenceOfEveryItem) {
  for (int i = 0; i < 40; i++)
    dir_.write ("s" + std::to_string (i) + ".conf", conf ("s" + std::to_string (i), "/o{I1}"));
  TarvelHandle *h = open ({dir_.path ()});
  GList *items = nullptr;
  ASSERT_TRUE (tarvel_services_list_get (h, &items, nullptr));
  ASSERT_EQ (g_list_length (items), 40u);
  // Keep every other item; hand the rest back before the free.
  std::vector<TarvelItem *> kept;
  int n = 0;
  for (GList *l = items; l; l = l->next, n++) {
    if (n % 2)
      tarvel_item_unref (static_cast<TarvelItem *> (l->data));
    else
      kept.push_back (static_cast<TarvelItem *> (l->data));
  }
  g_list_free (items);
  close (h);
  for (TarvelItem *item : kept) {
    EXPECT_EQ (g_atomic_int_get (&item->ref_count), 1);
    EXPECT_THAT (interfaces_of (item, "/o"), ElementsAre ("I1"));
    tarvel_item_unref (item);
  }
}

// The items of @services in the order tarvel_services_list_get () gives
// them, each as one line of text.
std::vector<std::string> table_text (GHashTable *services) {
  std::vector<std::string> out;
  GList *values = g_hash_table_get_values (services);
  for (GList *l = values; l; l = l->next)
    out.push_back (test::describe_item (static_cast<const TarvelItem *> (l->data)));
  g_list_free (values);
  return out;
}

// Catches a one-off read that differs from a registry's scan: another
// table order, other merges, a spelling of the directories other than the
// scan's, a rejected file read (and reported) again when its directory is
// listed twice, a file of a repeated directory not read twice, other
// warnings for directories that cannot be read.
TEST_F (RegistryTest, OneOffReadGivesTheScansTable) {
  test::TempDir second;
  for (int i = 0; i < 30; i++) {
    std::string n = std::to_string (i);
    std::string first_service = "s" + std::to_string (i % 12), second_service = "s" + std::to_string (i % 17);
    dir_.write ("a" + n + ".conf",
                conf (first_service, "/o" + std::to_string (i % 4) + "{I" + n + "@" + n + ",J} /p{K@" + n + "}", "u" + n));
    second.write ("b" + n + ".conf", conf (second_service, "/o1{J@" + n + "} /q" + n + "{L}"));
  }
  dir_.write ("bad.conf", "<service name=\"bad\"><object/></service>\n");
  dir_.subdir ("sub.conf");
  std::string spelled = dir_.path () + "/./";
  // Not a directory: warned of once however often listed; a missing one
  // in silence.
  std::string file = second.write ("plain", "x"), missing = second.file ("missing");
  const char *paths[] = {spelled.c_str (), file.c_str (),          second.path ().c_str (), missing.c_str (),
                         file.c_str (),    dir_.path ().c_str (), nullptr};

  TarvelHandle *h = registry::create (paths, false);
  std::vector<std::string> scanned = table_text (h->services);
  std::size_t scan_warnings = logs_.messages (G_LOG_LEVEL_WARNING).size ();
  registry::destroy (h);
  GHashTable *services = read_services (paths);
  std::vector<std::string> read = table_text (services);
  g_hash_table_destroy (services);

  EXPECT_EQ (read, scanned);
  EXPECT_EQ (scanned.size (), 17u);
  EXPECT_EQ (scan_warnings, 2u);
  EXPECT_EQ (logs_.messages (G_LOG_LEVEL_WARNING).size (), 2 * scan_warnings);
}

// Catches a scan out of list order (files in the wrong order, a later
// declaration winning), a lost file, and messages for skipped entries.
TEST_F (RegistryTest, ScanMergesDirectoriesInListOrder) {
  test::TempDir second, third;
  dir_.write ("s.conf", conf ("s", "/o{I1@1}"));
  second.write ("s.conf", conf ("s", "/o{I1@2,I2}"));
  second.write ("notes.txt", "not a description");
  second.subdir ("sub.conf");
  third.write ("s-extra.conf", conf ("s", "/p{I3} /o{I1@3}"));
  third.write ("t.conf", conf ("t"));

  TarvelHandle *h = open ({dir_.path (), second.path (), third.path ()});
  ASSERT_EQ (g_hash_table_size (h->services), 2u);
  TarvelItem *s = lookup ("s", h);
  ASSERT_NE (s, nullptr);
  EXPECT_THAT (files_of (s),
               ElementsAre (dir_.file ("s.conf"), second.file ("s.conf"), third.file ("s-extra.conf")));
  const TarvelInterface *i1 = find_interface (s, "/o", "I1");
  ASSERT_NE (i1, nullptr);
  EXPECT_STREQ (i1->major, "1");
  EXPECT_STREQ (i1->file, dir_.file ("s.conf").c_str ());
  const TarvelInterface *i2 = find_interface (s, "/o", "I2");
  ASSERT_NE (i2, nullptr);
  EXPECT_STREQ (i2->file, second.file ("s.conf").c_str ());
  EXPECT_THAT (interfaces_of (s, "/p"), ElementsAre ("I3"));
  EXPECT_TRUE (has_interface_element (s, "/p", "I3"));
  expect_borrowed_files (s);
  EXPECT_NE (lookup ("t", h), nullptr);
  EXPECT_THAT (logs_.records (), IsEmpty ());
}

// Catches a directory that cannot be read passing in silence, a missing
// one (common for the default list) that is not silent, and a warning
// repeated at every look.
TEST_F (RegistryTest, UnreadableDirectoryGetsOneWarningMissingOneNone) {
  const std::string missing = dir_.file ("missing");
  const std::string not_a_dir = dir_.write ("plain", "not a directory");
  open_watched ({missing, not_a_dir, not_a_dir});
  auto warnings = logs_.messages (G_LOG_LEVEL_WARNING);
  ASSERT_EQ (warnings.size (), 1u);
  EXPECT_NE (warnings[0].find ("Cannot read tarvel directory " + not_a_dir), std::string::npos) << warnings[0];
  EXPECT_EQ (warnings[0].find (missing), std::string::npos);
  logs_.clear ();
  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  EXPECT_THAT (logs_.records (), IsEmpty ());
}

// Catches an unreadable file that stops the scan, and a missing warning.
TEST_F (RegistryTest, ScanSkipsRejectedFile) {
  dir_.write ("bad.conf", "<service name=\"bad\"><wrong/></service>");
  dir_.write ("good.conf", conf ("good"));
  TarvelHandle *h = open ({dir_.path ()});
  EXPECT_NE (lookup ("good", h), nullptr);
  EXPECT_EQ (lookup ("bad", h), nullptr);
  EXPECT_EQ (logs_.messages (G_LOG_LEVEL_WARNING).size (), 1u);
}

// ---------------------------------------------------------------------------
// Directory spellings: every spelling is watched, scanned and matched in
// one canonical form, so later deletions find the files of the scan.

struct Spelling {
  const char *name;
  std::string (*spell) (const std::string &dir);  // the fixture dir, canonical
  bool relative;                                   // spelled from the parent
};

const Spelling spellings[] = {
  {"TrailingSlash", [] (const std::string &d) { return d + "/"; }, false},
  {"DotSegments", [] (const std::string &d) { return d + "/./"; }, false},
  {"ParentSegment",
   [] (const std::string &d) {
     g_autofree char *base = g_path_get_basename (d.c_str ());
     return d + "/../" + base;
   },
   false},
  {"Relative",
   [] (const std::string &d) {
     g_autofree char *base = g_path_get_basename (d.c_str ());
     return std::string (base);
   },
   true},
  {"Symlink",
   [] (const std::string &d) {
     std::string link = d + "-link";
     if (symlink (d.c_str (), link.c_str ()) != 0)
       ADD_FAILURE () << "symlink: " << std::strerror (errno);
     return link;
   },
   false},
};

class DirectorySpelling : public RegistryTest, public ::testing::WithParamInterface<Spelling> {
 protected:
  ~DirectorySpelling () override {
    if (!std::strcmp (GetParam ().name, "Symlink"))
      unlink ((dir_.path () + "-link").c_str ());
  }
};

// Catches a directory kept under the given spelling: the scan's files then
// hold a path that no deletion event matches, and the item stays forever.
TEST_P (DirectorySpelling, ScanAndEventsUseCanonicalPath) {
  const std::string a = dir_.write ("a.conf", conf ("a", "/o{I}"));
  std::string spelled = GetParam ().spell (dir_.path ());
  if (GetParam ().relative) {
    char cwd[PATH_MAX];
    ASSERT_NE (getcwd (cwd, sizeof cwd), nullptr);
    g_autofree char *parent = g_path_get_dirname (dir_.path ().c_str ());
    ASSERT_EQ (chdir (parent), 0);
    open_watched ({spelled});
    ASSERT_EQ (chdir (cwd), 0);
  } else {
    open_watched ({spelled});
  }

  ASSERT_EQ (g_list_length (tarvel_->dirs), 1u);
  EXPECT_STREQ (static_cast<const char *> (tarvel_->dirs->data), dir_.path ().c_str ());
  TarvelItem *item = lookup ("a");
  ASSERT_NE (item, nullptr);
  EXPECT_THAT (files_of (item), ElementsAre (a));
  EXPECT_STREQ (find_interface (item, "/o", "I")->file, a.c_str ());

  ASSERT_EQ (unlink (a.c_str ()), 0);
  ASSERT_TRUE (wait_notices (1));
  EXPECT_EQ (lookup ("a"), nullptr);

  const std::string b = dir_.write ("b.conf", conf ("b"));
  ASSERT_TRUE (wait_notices (2));
  EXPECT_TRUE (test::events_are (notices_.events (), {{REMOVED, "a", {}}, {ADDED, "b", {b}}}));
}

INSTANTIATE_TEST_SUITE_P (Registry, DirectorySpelling, ::testing::ValuesIn (spellings),
                          [] (const auto &info) { return std::string (info.param.name); });

// Catches two monitors on one directory under two spellings: GLib then
// keeps one kernel watch per spelling, and freeing one registry ends the
// other's events.
TEST_F (RegistryTest, RegistriesOverOneDirectoryViaSymlinkStayIndependent) {
  std::string real = dir_.subdir ("real");
  std::string link = dir_.file ("link");
  ASSERT_EQ (symlink (real.c_str (), link.c_str ()), 0);
  TarvelHandle *first = open ({real});
  open_watched ({link});
  close (first);

  const std::string path = real + "/x.conf";
  test::write_file (path, conf ("x"));
  ASSERT_TRUE (wait_notices (1));
  EXPECT_TRUE (test::events_are (notices_.events (), {{ADDED, "x", {path}}}));
}

// ---------------------------------------------------------------------------
// Change tracking

// Catches a creation that is not read, reported with another item, or
// reported before the item is in the table.
TEST_F (RegistryTest, CreatedFileIsAddedAndReported) {
  open_watched ();
  const std::string path = dir_.write ("s.conf", conf ("s", "/o{I}"));
  ASSERT_TRUE (wait_notices (1));
  settle ();
  ASSERT_TRUE (test::events_are (notices_.events (), {{ADDED, "s", {path}}}));
  EXPECT_TRUE (notices_[0].registered);
  EXPECT_EQ (notices_[0].item, lookup ("s"));
  EXPECT_THAT (interfaces_of (lookup ("s"), "/o"), ElementsAre ("I"));
}

// Catches a further file of a service reported with the new, merged-away
// item instead of the registered one, or merged without its path.
TEST_F (RegistryTest, CreatedFileMergesIntoRegisteredItem) {
  const std::string one = dir_.write ("s.conf", conf ("s", "/o{I1}"));
  open_watched ();
  TarvelItem *registered = lookup ("s");
  const std::string two = dir_.write ("s.more.conf", conf ("s", "/o{I1@9,I2}"));
  ASSERT_TRUE (wait_notices (1));
  EXPECT_TRUE (test::events_are (notices_.events (), {{ADDED, "s", {one, two}}}));
  EXPECT_EQ (notices_[0].item, registered);
  EXPECT_THAT (files_of (registered), ElementsAre (one, two));
  EXPECT_STREQ (find_interface (registered, "/o", "I1")->major, "1");
  EXPECT_STREQ (find_interface (registered, "/o", "I2")->file, two.c_str ());
  expect_borrowed_files (registered);
}

// Catches a deletion that leaves the file's interfaces (records or
// elements) or the objects it empties, that drops the item although
// another file remains, or that drops what the other file declares: here
// an object declared with an empty "interfaces" element.
TEST_F (RegistryTest, DeletingOneOfTwoFilesKeepsWhatTheOtherDeclares) {
  const std::string one = dir_.write ("s.conf", conf ("s", "/o1{I1} /empty{}"));
  const std::string two = dir_.write ("s.two.conf", conf ("s", "/o1{I2} /o2{I3}"));
  open_watched ();
  TarvelItem *item = lookup ("s");
  ASSERT_THAT (object_names (item), UnorderedElementsAre ("/o1", "/o2", "/empty"));
  ASSERT_TRUE (has_interface_element (item, "/o2", "I3"));

  ASSERT_EQ (unlink (two.c_str ()), 0);
  ASSERT_TRUE (wait_notices (1));
  settle ();
  ASSERT_TRUE (test::events_are (notices_.events (), {{REMOVED, "s", {one}}}));
  EXPECT_TRUE (notices_[0].registered);
  EXPECT_THAT (notices_[0].decls, ElementsAre ("user=", "/empty", "/o1 I1@1"));

  EXPECT_EQ (lookup ("s"), item);
  EXPECT_THAT (files_of (item), ElementsAre (one));
  EXPECT_THAT (object_names (item), UnorderedElementsAre ("/o1", "/empty"));
  EXPECT_THAT (interfaces_of (item, "/o1"), ElementsAre ("I1"));
  EXPECT_TRUE (has_interface_element (item, "/o1", "I1"));
  EXPECT_FALSE (has_interface_element (item, "/o1", "I2"));
  EXPECT_EQ (object_element (item, "/o2"), nullptr);
  EXPECT_NE (object_element (item, "/empty"), nullptr);
  expect_borrowed_files (item);
}

// Catches an item dropped before the client is told, told with its file
// still listed, or left in the table with no file.
TEST_F (RegistryTest, DeletingOnlyFileRemovesItemAfterNotice) {
  const std::string path = dir_.write ("s.conf", conf ("s", "/o{I}"));
  open_watched ();
  TarvelItem *item = lookup ("s");
  ASSERT_EQ (unlink (path.c_str ()), 0);
  ASSERT_TRUE (wait_notices (1));
  ASSERT_TRUE (test::events_are (notices_.events (), {{REMOVED, "s", {}}}));
  EXPECT_EQ (notices_[0].item, item);
  EXPECT_TRUE (notices_[0].registered);
  EXPECT_EQ (lookup ("s"), nullptr);
  // Only the notice's reference is left, and it keeps the item whole.
  EXPECT_EQ (g_atomic_int_get (&item->ref_count), 1);
  EXPECT_STREQ (item->name, "s");
  EXPECT_EQ (item->objects, nullptr);
  EXPECT_STREQ (item->xml->name, "service");

  // Created again, the service is a new item.
  dir_.write ("s.conf", conf ("s", "/o{I}"));
  ASSERT_TRUE (wait_notices (2));
  EXPECT_TRUE (test::events_are (notices_.events (), {{REMOVED, "s", {}}, {ADDED, "s", {path}}}));
  EXPECT_NE (lookup ("s"), nullptr);
}

// A vendor's file and an administrator's copy that declares the same
// interface in another version: the first listed hides the other's
// declaration of every name they share. Catches a deletion of the first
// file that drops the shared names although the other still declares
// them, keeps the deleted file's user, keeps a stale element, or rebuilds
// into another item or with a second notice.
TEST_F (RegistryTest, DeletionBringsBackWhatTheFirstFileHid) {
  test::TempDir admin;
  const std::string vendor = dir_.write ("s.conf", conf ("s", "/o{I@1,J}", "vendor"));
  const std::string copy = admin.write ("s.conf", conf ("s", "/o{I@2,K} /x{X}", "admin"));
  const std::vector<std::string> dirs{dir_.path (), admin.path ()};
  open_watched (dirs);
  TarvelItem *item = lookup ("s");
  ASSERT_THAT (declarations (item), ElementsAre ("user=vendor", "/o I@1", "/o J@1", "/o K@1", "/x X@1"));
  const gint refs = g_atomic_int_get (&item->ref_count);

  ASSERT_EQ (unlink (vendor.c_str ()), 0);
  ASSERT_TRUE (wait_notices (1));
  settle ();
  ASSERT_EQ (notices_.size (), 1u);
  EXPECT_EQ (notices_[0].kind, REMOVED);
  EXPECT_EQ (notices_[0].item, item);
  EXPECT_TRUE (notices_[0].registered);
  // Told once, with the item already rebuilt.
  EXPECT_THAT (notices_[0].decls, ElementsAre ("user=admin", "/o I@2", "/o K@1", "/x X@1"));

  gpointer key = nullptr;
  ASSERT_TRUE (g_hash_table_lookup_extended (tarvel_->services, "s", &key, nullptr));
  EXPECT_EQ (key, item->name);
  EXPECT_EQ (lookup ("s"), item);
  EXPECT_EQ (g_atomic_int_get (&item->ref_count), refs + 1);  // the recorder holds the notice's
  EXPECT_THAT (files_of (item), ElementsAre (copy));
  EXPECT_STREQ (find_interface (item, "/o", "I")->major, "2");
  xmlnode *element = xmlnode_find_tag_with_attribute (object_element (item, "/o"), "interface", "name", "I");
  ASSERT_NE (element, nullptr);
  EXPECT_STREQ (xmlnode_get_attribute_value (element, "major"), "2");
  EXPECT_FALSE (has_interface_element (item, "/o", "J"));
  EXPECT_STREQ (xmlnode_get_attribute_value (item->xml, "user"), "admin");
  expect_borrowed_files (item);
  // Record for record and element for element what the files now give.
  EXPECT_EQ (test::describe_item (item), fresh_text (dirs, "s"));
  EXPECT_THAT (logs_.records (), IsEmpty ());
}

// One file of a split service deleted while the other one's ".tmp"
// replacement (now another service, or broken) still waits in the queue:
// reading the item again meets the replacing file before its report.
// Catches a warning for it then (its own report judges it), and a broken
// replacement reported twice.
TEST_F (RegistryTest, RemainingFileReplacedButNotYetReportedGetsNoWarningThen) {
  for (const std::string &replacement : {conf ("t", "/t{T}"), std::string ("<service name=\"s\">")}) {
    test::TempDir a, b;
    const std::string p = a.write ("p.conf", conf ("s", "/p{P}"));
    b.write ("q.conf", conf ("s", "/q{Q}"));
    TarvelHandle *h = open_watched ({a.path (), b.path ()});
    ASSERT_EQ (unlink (p.c_str ()), 0);
    b.replace ("q.conf", replacement);
    settle ();
    const bool broken = replacement.find ("/t") == std::string::npos;
    auto warnings = logs_.messages (G_LOG_LEVEL_WARNING);
    EXPECT_EQ (warnings.size (), broken ? 1u : 0u) << (warnings.empty () ? "" : warnings.front ());
    EXPECT_EQ (lookup ("s", h), nullptr);
    if (!broken) {
      EXPECT_EQ (test::describe_item (lookup ("t", h)), fresh_text ({a.path (), b.path ()}, "t"));
    }
    close (h);
    logs_.clear ();
  }
}

// A remaining file is read again at a deletion, and may meanwhile have
// been edited in place. Catches such a file that still contributes,
// registers the service it now names, loses its place in the files, or
// goes unreported; and an item that keeps what it had when none of its
// remaining files reads as the service: it then shows nothing, whatever
// the number of files left.
TEST_F (RegistryTest, RemainingFileThatNoLongerReadsAsTheServiceContributesNothing) {
  test::TempDir second, third;
  const std::string one = dir_.write ("s.conf", conf ("s", "/o1{I1} /shared{A@1}"));
  const std::string two = second.write ("s.conf", conf ("s", "/o2{I2} /shared{A@2}"));
  const std::string three = third.write ("s.conf", conf ("s", "/o3{I3}"));
  open_watched ({dir_.path (), second.path (), third.path ()});
  TarvelItem *item = lookup ("s");

  test::write_file (two, conf ("t", "/t{T}"));
  ASSERT_EQ (unlink (one.c_str ()), 0);
  ASSERT_TRUE (wait_notices (1));
  settle ();
  ASSERT_EQ (notices_.size (), 1u);
  EXPECT_EQ (notices_[0].item, item);
  EXPECT_THAT (notices_[0].decls, ElementsAre ("user=", "/o3 I3@1"));
  EXPECT_THAT (files_of (item), ElementsAre (two, three));
  EXPECT_EQ (object_element (item, "/shared"), nullptr);
  EXPECT_EQ (lookup ("t"), nullptr);
  ASSERT_EQ (logs_.messages (G_LOG_LEVEL_WARNING).size (), 1u);
  EXPECT_THAT (logs_.messages (G_LOG_LEVEL_WARNING)[0], ::testing::HasSubstr (two));
  EXPECT_THAT (logs_.messages (G_LOG_LEVEL_WARNING)[0], ::testing::HasSubstr ("service t"));
  expect_borrowed_files (item);
  logs_.clear ();

  // Now no remaining file reads as the service.
  test::write_file (three, "<service name=\"s\"><bogus/></service>");
  ASSERT_EQ (unlink (two.c_str ()), 0);
  ASSERT_TRUE (wait_notices (2));
  settle ();
  EXPECT_THAT (notices_[1].decls, ElementsAre ("user="));
  EXPECT_THAT (files_of (item), ElementsAre (three));
  EXPECT_FALSE (has_interface_element (item, "/o3", "I3"));
  EXPECT_EQ (object_element (item, "/o3"), nullptr);
  EXPECT_THAT (logs_.messages (G_LOG_LEVEL_WARNING),
               ElementsAre (::testing::StartsWith ("Tarvel conf file is badly formatted/unsupported: " + three)));
  expect_borrowed_files (item);

  ASSERT_EQ (unlink (three.c_str ()), 0);
  ASSERT_TRUE (wait_notices (3));
  EXPECT_THAT (notices_[2].files, IsEmpty ());
  EXPECT_THAT (notices_[2].decls, ElementsAre ("user="));
  EXPECT_EQ (lookup ("s"), nullptr);
}

// Each of the two monitors on a directory listed twice reports every
// change, and the scan read each file twice. Catches a first deletion that
// warns about the file it reads again although it is gone, leaves a
// dangling record, or drops the item; and a second one that does not
// finish the job.
TEST_F (RegistryTest, DirectoryListedTwiceFollowsDeletions) {
  const std::string one = dir_.write ("s.conf", conf ("s", "/o{I1} /e{}"));
  const std::string two = dir_.write ("s.two.conf", conf ("s", "/o{I2} /t{T}"));
  open_watched ({dir_.path (), dir_.path ()});
  TarvelItem *item = lookup ("s");
  ASSERT_EQ (files_of (item).size (), 4u);

  // Both monitors report the deletion; the first takes every entry of the
  // file, as a fresh registry would hold none, and the second finds
  // nothing left to do.
  ASSERT_EQ (unlink (two.c_str ()), 0);
  ASSERT_TRUE (wait_for ([&] { return files_of (item) == std::vector<std::string>{one, one}; }));
  settle ();
  EXPECT_TRUE (test::events_are (notices_.events (), {{REMOVED, "s", {one, one}}}));
  EXPECT_EQ (lookup ("s"), item);
  EXPECT_THAT (declarations (item), ElementsAre ("user=", "/e", "/o I1@1"));
  EXPECT_EQ (object_element (item, "/t"), nullptr);
  expect_borrowed_files (item);
  EXPECT_EQ (test::describe_item (item), fresh_text ({dir_.path (), dir_.path ()}, "s"));

  ASSERT_EQ (unlink (one.c_str ()), 0);
  ASSERT_TRUE (wait_for ([&] { return lookup ("s") == nullptr; }));
  settle ();
  ASSERT_EQ (notices_.size (), 2u);
  EXPECT_THAT (notices_[1].files, IsEmpty ());
  EXPECT_THAT (logs_.records (), IsEmpty ());
}

// Catches ".tmp" names that are read or deleted, and in-place edits that
// are followed.
TEST_F (RegistryTest, TmpNamesAndInPlaceEditsChangeNothing) {
  const std::string path = dir_.write ("s.conf", conf ("s", "/o{I1}"));
  open_watched ();
  TarvelItem *item = lookup ("s");

  const std::string tmp = dir_.write ("t.conf.tmp", conf ("t"));
  test::write_file (path, conf ("s", "/o{I2}"));
  test::write_file (dir_.file ("s.conf.tmp"), conf ("s", "/o{I3}"));
  ASSERT_EQ (unlink (dir_.file ("s.conf.tmp").c_str ()), 0);
  settle ();

  EXPECT_EQ (notices_.size (), 0u);
  EXPECT_EQ (lookup ("t"), nullptr);
  EXPECT_EQ (lookup ("s"), item);
  EXPECT_THAT (files_of (item), ElementsAre (path));
  EXPECT_THAT (interfaces_of (item, "/o"), ElementsAre ("I1"));
  EXPECT_THAT (logs_.records (), IsEmpty ());
}

// Renames within one watched directory. Every case starts from files that
// the scan reads (or skips, for names not ending in ".conf"), renames one
// of them, and states the notices and the service "s" that must follow.
struct RenameCase {
  const char *name;
  std::vector<std::pair<std::string, std::string>> files;  // name, interface
  std::string from, to;
  std::vector<TarvelUpdateKind> kinds;
  std::vector<std::string> final_files;  // of "s"; empty: "s" is gone
  std::vector<std::string> final_interfaces;
};

const RenameCase rename_cases[] = {
  // The old name stayed registered and the new one was never read.
  {"ConfToConf", {{"a.conf", "Old"}}, "a.conf", "b.conf", {REMOVED, ADDED}, {"b.conf"}, {"Old"}},
  // A package manager's own temporary suffix.
  {"DpkgNewOntoConf",
   {{"n.conf", "Old"}, {"n.conf.dpkg-new", "New"}},
   "n.conf.dpkg-new",
   "n.conf",
   {REMOVED, ADDED},
   {"n.conf"},
   {"New"}},
  {"TmpOntoConf", {{"n.conf", "Old"}, {"n.conf.tmp", "New"}}, "n.conf.tmp", "n.conf", {REMOVED, ADDED}, {"n.conf"},
   {"New"}},
  {"TmpOntoNewName", {{"n.conf.tmp", "New"}}, "n.conf.tmp", "n.conf", {ADDED}, {"n.conf"}, {"New"}},
  // sed -i writes a sedXXXXXX file and renames it over the original.
  {"SedTempOntoConf",
   {{"n.conf", "Old"}, {"sedAb12Cd", "New"}},
   "sedAb12Cd",
   "n.conf",
   {REMOVED, ADDED},
   {"n.conf"},
   {"New"}},
  {"ConfToTmp", {{"a.conf", "Old"}}, "a.conf", "a.conf.tmp", {REMOVED}, {}, {}},
  {"TmpToTmp", {{"a.conf", "Old"}, {"x.tmp", "New"}}, "x.tmp", "y.tmp", {}, {"a.conf"}, {"Old"}},
  {"ConfToOtherSuffix", {{"a.conf", "Old"}}, "a.conf", "a.conf.bak", {REMOVED}, {}, {}},
};

class Renames : public RegistryTest, public ::testing::WithParamInterface<RenameCase> {};

// Catches renames whose old name stays registered, whose new name is not
// read, or which are read twice.
TEST_P (Renames, ApplyDeletionOfOldThenReplacementOfNew) {
  const RenameCase &c = GetParam ();
  for (const auto &[name, iface] : c.files)
    dir_.write (name, conf ("s", "/o{" + iface + "}"));
  open_watched ();

  ASSERT_EQ (std::rename (dir_.file (c.from).c_str (), dir_.file (c.to).c_str ()), 0);
  if (!c.kinds.empty ()) {
    ASSERT_TRUE (wait_notices (c.kinds.size ()));
  }
  settle ();

  EXPECT_TRUE (test::kinds_are (notices_.events (), c.kinds));
  TarvelItem *s = lookup ("s");
  if (c.final_files.empty ()) {
    EXPECT_EQ (s, nullptr);
    return;
  }
  ASSERT_NE (s, nullptr);
  std::vector<std::string> paths;
  for (const auto &f : c.final_files)
    paths.push_back (dir_.file (f));
  EXPECT_EQ (files_of (s), paths);
  EXPECT_EQ (interfaces_of (s, "/o"), c.final_interfaces);
  for (const auto &i : c.final_interfaces) {
    EXPECT_TRUE (has_interface_element (s, "/o", i.c_str ()));
  }
  expect_borrowed_files (s);
  EXPECT_THAT (logs_.messages (G_LOG_LEVEL_WARNING), IsEmpty ());
}

INSTANTIATE_TEST_SUITE_P (Registry, Renames, ::testing::ValuesIn (rename_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

// Catches the ".tmp" protocol giving its notices in the wrong order.
TEST_F (RegistryTest, TmpReplacementNotifiesRemovalBeforeAddition) {
  dir_.write ("s.conf", conf ("s", "/o{Old}"));
  open_watched ();
  TarvelItem *old_item = lookup ("s");
  dir_.replace ("s.conf", conf ("s", "/o{New}"));
  ASSERT_TRUE (wait_notices (2));
  settle ();
  ASSERT_TRUE (test::events_are (notices_.events (), {{REMOVED, "s", {}}, {ADDED, "s", {dir_.file ("s.conf")}}}));
  EXPECT_EQ (notices_[0].item, old_item);
  EXPECT_EQ (notices_[1].item, lookup ("s"));
  EXPECT_THAT (interfaces_of (lookup ("s"), "/o"), ElementsAre ("New"));
}

// A real move between two watched directories, with either of them listed
// first. The destination's monitor reports a creation and the source's a
// move; which is dispatched first is up to GLib (mostly the monitor made
// first, but not on a loaded machine). Catches the file left registered
// under its old path, a destination that is not read, and an item left
// with the new path and no interfaces: the creation's merge kept the
// shared names under the old path, which the move's deletion then pruned.
class RealMoves : public RegistryTest, public ::testing::WithParamInterface<bool> {};

TEST_P (RealMoves, EndWithTheFileUnderItsNewPath) {
  const bool destination_first = GetParam ();
  test::TempDir other;
  const std::string from = dir_.write ("m.conf", conf ("m", "/o{I}"));
  const std::vector<std::string> dirs =
      destination_first ? std::vector<std::string>{other.path (), dir_.path ()}
                        : std::vector<std::string>{dir_.path (), other.path ()};
  open_watched (dirs);
  const std::string to = other.file ("m.conf");
  ASSERT_EQ (std::rename (from.c_str (), to.c_str ()), 0);
  ASSERT_TRUE (wait_notices (2));
  settle ();
  EXPECT_THAT (notices_.kinds (), UnorderedElementsAre (REMOVED, ADDED));
  TarvelItem *m = lookup ("m");
  ASSERT_NE (m, nullptr);
  EXPECT_EQ (test::describe_item (m), fresh_text (dirs, "m"));
  EXPECT_THAT (files_of (m), ElementsAre (to));
  EXPECT_THAT (interfaces_of (m, "/o"), ElementsAre ("I"));
  EXPECT_TRUE (has_interface_element (m, "/o", "I"));
  expect_borrowed_files (m);
  // Neither monitor looks for the file anywhere else.
  EXPECT_THAT (logs_.records (), IsEmpty ());
}

INSTANTIATE_TEST_SUITE_P (Registry, RealMoves, ::testing::Bool (), [] (const auto &info) {
  return std::string (info.param ? "DestinationListedFirst" : "SourceListedFirst");
});

// Which monitor of a move between two watched directories is dispatched
// first cannot be forced with real moves, so here the monitors are
// stopped and the two reports, as GIO makes them, are handed to the
// registry in each order. The service has a second file in the source
// directory, which the moved file hides.
struct MoveOrder {
  const char *name;
  bool creation_first;
  std::vector<TarvelUpdateKind> kinds;
};

class MoveReports : public RegistryTest, public ::testing::WithParamInterface<MoveOrder> {
 protected:
  void report (GFileMonitorEvent event, const std::string &path, const std::string &other = {}) {
    g_autoptr (GFile) file = g_file_new_for_path (path.c_str ());
    g_autoptr (GFile) other_file = other.empty () ? nullptr : g_file_new_for_path (other.c_str ());
    on_services_dir_changed (nullptr, file, other_file, event, tarvel_);
  }
};

const MoveOrder move_orders[] = {
    {"MoveFirst", false, {REMOVED, ADDED}},
    {"CreationFirst", true, {ADDED, REMOVED}},
};

// Catches either order ending with another content than a fresh read
// gives, the path held twice, or the item replaced by a new one.
TEST_P (MoveReports, EitherOrderEndsWithWhatTheFilesDeclare) {
  test::TempDir source, destination;
  const std::string from = source.write ("m.conf", conf ("m", "/o{I@1}", "moved"));
  source.write ("m.rest.conf", conf ("m", "/o{I@2,J}", "rest"));
  const std::vector<std::string> dirs{source.path (), destination.path ()};
  open_watched (dirs);
  for (GList *m = tarvel_->monitors; m; m = m->next)
    g_file_monitor_cancel (G_FILE_MONITOR (m->data));
  TarvelItem *before = lookup ("m");
  const std::string to = destination.file ("m.conf");
  ASSERT_EQ (std::rename (from.c_str (), to.c_str ()), 0);

  if (GetParam ().creation_first) {
    report (G_FILE_MONITOR_EVENT_CREATED, to);
    report (G_FILE_MONITOR_EVENT_MOVED, from, to);
  } else {
    report (G_FILE_MONITOR_EVENT_MOVED, from, to);
    report (G_FILE_MONITOR_EVENT_CREATED, to);
  }
  EXPECT_TRUE (test::kinds_are (notices_.events (), GetParam ().kinds));
  TarvelItem *m = lookup ("m");
  ASSERT_EQ (m, before);  // the service always kept a file
  EXPECT_EQ (std::count (notices_[1].files.begin (), notices_[1].files.end (), to), 1);
  EXPECT_THAT (files_of (m), ElementsAre (source.file ("m.rest.conf"), to));
  // The moved file now comes after the other one.
  EXPECT_THAT (declarations (m), ElementsAre ("user=rest", "/o I@2", "/o J@1"));
  EXPECT_EQ (test::describe_item (m), fresh_text (dirs, "m"));
  expect_borrowed_files (m);
  EXPECT_THAT (logs_.records (), IsEmpty ());
}

INSTANTIATE_TEST_SUITE_P (Registry, MoveReports, ::testing::ValuesIn (move_orders),
                          [] (const auto &info) { return std::string (info.param.name); });

// A move from an unwatched directory over a registered file is reported as
// a creation alone. Catches the path then held twice, with the old
// content kept and only new names merged in; with a second file of the
// service, a removal that does not show what that file declares.
TEST_F (RegistryTest, MoveFromOutsideOverRegisteredFileReplacesIt) {
  for (bool split : {false, true}) {
    SCOPED_TRACE (split ? "service in two files" : "service in one file");
    test::TempDir outside, here, second;
    const std::string path = here.write ("s.conf", conf ("s", "/o{Old,Shared@1}"));
    std::vector<std::string> dirs{here.path ()};
    if (split) {
      second.write ("s.conf", conf ("s", "/o{Shared@2} /p{P}"));
      dirs.push_back (second.path ());
    }
    Notices notices;
    TarvelHandle *h = open (dirs);
    notices.attach (h);
    test::write_file (outside.file ("s.conf"), conf ("s", "/o{New}"));
    ASSERT_EQ (std::rename (outside.file ("s.conf").c_str (), path.c_str ()), 0);
    ASSERT_TRUE (wait_for ([&] { return notices.size () >= 2; }));
    settle ();
    EXPECT_TRUE (test::kinds_are (notices.events (), {REMOVED, ADDED}));
    TarvelItem *s = lookup ("s", h);
    ASSERT_NE (s, nullptr);
    EXPECT_EQ (std::count (notices[1].files.begin (), notices[1].files.end (), path), 1);
    if (split) {
      EXPECT_THAT (notices[0].decls, ElementsAre ("user=", "/o Shared@2", "/p P@1"));
      EXPECT_THAT (notices[1].decls, ElementsAre ("user=", "/o New@1", "/o Shared@2", "/p P@1"));
    } else {
      EXPECT_THAT (notices[0].decls, ElementsAre ("user="));
      EXPECT_THAT (notices[1].decls, ElementsAre ("user=", "/o New@1"));
    }
    EXPECT_FALSE (has_interface_element (s, "/o", "Old"));
    expect_borrowed_files (s);
    close (h);
  }
}

// A deletion applies to the item whose files hold the path.
// Catches the base-name shortcut taken although the item found does not
// hold the path: bar kept the file's interfaces and path for ever, and
// foo got a false removal that also dropped its empty object.
TEST_F (RegistryTest, DeletionAppliesToTheItemHoldingThePath) {
  const std::string bar = dir_.write ("bar.conf", conf ("bar", "/b{I1}"));
  const std::string foo_file = dir_.write ("foo.conf", conf ("bar", "/b2{I2}"));
  const std::string main = dir_.write ("main.conf", conf ("foo", "/f{F} /e{}"));
  open_watched ();
  TarvelItem *foo = lookup ("foo");
  ASSERT_THAT (object_names (foo), UnorderedElementsAre ("/f", "/e"));

  ASSERT_EQ (unlink (foo_file.c_str ()), 0);
  ASSERT_TRUE (wait_notices (1));
  settle ();
  EXPECT_TRUE (test::events_are (notices_.events (), {{REMOVED, "bar", {bar}}}));
  TarvelItem *b = lookup ("bar");
  ASSERT_NE (b, nullptr);
  EXPECT_THAT (files_of (b), ElementsAre (bar));
  EXPECT_THAT (object_names (b), ElementsAre ("/b"));
  EXPECT_EQ (object_element (b, "/b2"), nullptr);
  EXPECT_THAT (files_of (foo), ElementsAre (main));
  EXPECT_THAT (object_names (foo), UnorderedElementsAre ("/f", "/e"));
}

// Catches a deletion of a file no item holds (here one named after a
// registered service but rejected at the scan) that still prunes or
// notifies.
TEST_F (RegistryTest, DeletionOfUnheldFileChangesNothing) {
  const std::string main = dir_.write ("main.conf", conf ("foo", "/f{F} /e{}"));
  const std::string broken = dir_.write ("foo.conf", "<service name=\"foo\"><bogus/></service>");
  const std::string stray = dir_.write ("stray.conf", "not xml");
  open_watched ();
  logs_.clear ();
  TarvelItem *foo = lookup ("foo");
  ASSERT_EQ (unlink (broken.c_str ()), 0);
  ASSERT_EQ (unlink (stray.c_str ()), 0);
  settle ();
  EXPECT_EQ (notices_.size (), 0u);
  EXPECT_EQ (lookup ("foo"), foo);
  EXPECT_THAT (files_of (foo), ElementsAre (main));
  EXPECT_THAT (object_names (foo), UnorderedElementsAre ("/f", "/e"));
}

// Catches matching a path against a watched directory by bare prefix:
// .../services.d/addon-extra.conf matched the entry .../services.d/addon
// and was looked for in the add-on directory.
TEST_F (RegistryTest, PathMatchesOnlyTheDirectoryItLiesIn) {
  std::string parent = dir_.subdir ("services.d");
  std::string addon = dir_.subdir ("services.d/addon");
  open_watched ({addon, parent});

  const std::string extra = parent + "/addon-extra.conf";
  test::write_file (extra, conf ("extra", "/x{X}"));
  const std::string inside = addon + "/api.conf";
  test::write_file (inside, conf ("api", "/a{A}"));
  ASSERT_TRUE (wait_notices (2));
  ASSERT_NE (lookup ("extra"), nullptr);
  EXPECT_THAT (files_of (lookup ("extra")), ElementsAre (extra));
  ASSERT_NE (lookup ("api"), nullptr);
  EXPECT_THAT (files_of (lookup ("api")), ElementsAre (inside));

  ASSERT_EQ (unlink (extra.c_str ()), 0);
  ASSERT_TRUE (wait_notices (3));
  EXPECT_EQ (notices_[2].kind, REMOVED);
  EXPECT_EQ (notices_[2].service, "extra");
  EXPECT_EQ (lookup ("extra"), nullptr);
  EXPECT_THAT (logs_.records (), IsEmpty ());
}

// Catches a file read at its creation while its writer was still writing
// that is never read again, or one that is read twice.
TEST_F (RegistryTest, FileWrittenAfterCreationIsReadOnceWhenDone) {
  open_watched ();
  const std::string path = dir_.file ("late.conf");
  const std::string text = conf ("late", "/o{I1,I2}");
  int fd = ::open (path.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE (fd, 0);
  std::size_t half = text.size () / 2;
  ASSERT_EQ (write (fd, text.data (), half), static_cast<ssize_t> (half));
  // The creation is handled on the incomplete file, which fails to load.
  ASSERT_TRUE (wait_for ([&] { return !logs_.messages (G_LOG_LEVEL_WARNING).empty (); }));
  EXPECT_EQ (notices_.size (), 0u);
  ASSERT_EQ (write (fd, text.data () + half, text.size () - half), static_cast<ssize_t> (text.size () - half));
  ASSERT_EQ (::close (fd), 0);

  ASSERT_TRUE (wait_notices (1));
  settle ();
  ASSERT_EQ (notices_.size (), 1u);
  EXPECT_EQ (notices_[0].kind, ADDED);
  EXPECT_THAT (files_of (lookup ("late")), ElementsAre (path));
  EXPECT_THAT (interfaces_of (lookup ("late"), "/o"), UnorderedElementsAre ("I1", "I2"));
}

// Catches the end of a write that reads a registered file once more, as
// when a copy is written in several pieces and its creation is handled
// after the last.
TEST_F (RegistryTest, FileCopiedInPiecesIsRegisteredOnce) {
  open_watched ();
  const std::string path = dir_.file ("copy.conf");
  const std::string text = conf ("copy", "/o{I}");
  int fd = ::open (path.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE (fd, 0);
  for (std::size_t at = 0; at < text.size (); at += 16) {
    std::size_t n = std::min<std::size_t> (16, text.size () - at);
    ASSERT_EQ (write (fd, text.data () + at, n), static_cast<ssize_t> (n));
  }
  ASSERT_EQ (::close (fd), 0);
  ASSERT_TRUE (wait_notices (1));
  settle ();
  EXPECT_EQ (notices_.size (), 1u);
  EXPECT_THAT (files_of (lookup ("copy")), ElementsAre (path));

  // Written again in place: not read again.
  test::write_file (path, conf ("copy", "/o{Other}"));
  settle ();
  EXPECT_EQ (notices_.size (), 1u);
  EXPECT_THAT (files_of (lookup ("copy")), ElementsAre (path));
  EXPECT_THAT (interfaces_of (lookup ("copy"), "/o"), ElementsAre ("I"));
}

// Catches a missing directory that is reported above debug, left without a
// monitor, or whose files are not read when it appears. It appears by a
// rename with its file already inside, so only a scan can find that file.
TEST_F (RegistryTest, DirectoryThatAppearsLaterIsRead) {
  const std::string later = dir_.file ("later");
  open_watched ({later});
  EXPECT_THAT (logs_.records (), IsEmpty ());
  EXPECT_EQ (g_list_length (tarvel_->monitors), 1u);
  EXPECT_EQ (g_hash_table_size (tarvel_->services), 0u);

  test::TempDir staging;
  test::write_file (staging.file ("early.conf"), conf ("early", "/o{I}"));
  ASSERT_EQ (std::rename (staging.path ().c_str (), later.c_str ()), 0);
  ASSERT_EQ (mkdir (staging.path ().c_str (), 0700), 0);  // for the TempDir to remove
  // GLib looks for missing directories about every 4 s.
  ASSERT_TRUE (wait_notices (1, 15s));
  EXPECT_TRUE (test::events_are (notices_.events (), {{ADDED, "early", {later + "/early.conf"}}}));

  // The appeared directory is watched from now on.
  test::write_file (later + "/next.conf", conf ("next"));
  ASSERT_TRUE (wait_notices (2));
  settle ();
  EXPECT_TRUE (test::events_are (notices_.events (), {{ADDED, "early", {later + "/early.conf"}},
                                                      {ADDED, "next", {later + "/next.conf"}}}));
  EXPECT_THAT (files_of (lookup ("next")), ElementsAre (later + "/next.conf"));
  EXPECT_THAT (files_of (lookup ("early")), ElementsAre (later + "/early.conf"));
}

// Catches a reset that leaves the callback in place, or that stops the
// table from following the directory.
TEST_F (RegistryTest, ResetCallbackSilencesNotifications) {
  open_watched ();
  ASSERT_TRUE (tarvel_update_cb_reset (tarvel_, nullptr));
  const std::string path = dir_.write ("s.conf", conf ("s"));
  ASSERT_TRUE (wait_for ([&] { return lookup ("s") != nullptr; }));
  ASSERT_EQ (unlink (path.c_str ()), 0);
  ASSERT_TRUE (wait_for ([&] { return lookup ("s") == nullptr; }));
  settle ();
  EXPECT_EQ (notices_.size (), 0u);
}

// Catches a notice that hands out no reference, or more than one, and a
// table that keeps a reference after it lets the item go.
TEST_F (RegistryTest, EveryNoticeHandsOneReference) {
  struct Count {
    int calls = 0;
    std::vector<gint> refs_at_call;
  } count;
  auto cb = [] (TarvelItem *item, TarvelUpdateKind, gpointer data) {
    auto *c = static_cast<Count *> (data);
    c->calls++;
    c->refs_at_call.push_back (g_atomic_int_get (&item->ref_count));
    tarvel_item_unref (item);
  };
  const std::string a = dir_.write ("s.conf", conf ("s", "/o{I1}"));
  TarvelHandle *h = open ({dir_.path ()});
  ASSERT_TRUE (tarvel_update_cb_set (h, cb, &count, nullptr));
  GList *snapshot = nullptr;
  ASSERT_TRUE (tarvel_services_list_get (h, &snapshot, nullptr));
  auto *item = static_cast<TarvelItem *> (snapshot->data);

  const std::string b = dir_.write ("s.b.conf", conf ("s", "/o{I2}"));
  ASSERT_TRUE (wait_for ([&] { return count.calls == 1; }));
  ASSERT_EQ (unlink (b.c_str ()), 0);
  ASSERT_TRUE (wait_for ([&] { return count.calls == 2; }));
  dir_.replace ("s.conf", conf ("s", "/o{I3}"));
  ASSERT_TRUE (wait_for ([&] { return count.calls == 4; }));
  // The replacement made a new item: the snapshot's one left the table.
  EXPECT_EQ (g_atomic_int_get (&item->ref_count), 1);
  TarvelItem *fresh = static_cast<TarvelItem *> (g_hash_table_lookup (h->services, "s"));
  ASSERT_NE (fresh, nullptr);
  EXPECT_EQ (g_atomic_int_get (&fresh->ref_count), 1);
  ASSERT_EQ (unlink (a.c_str ()), 0);
  ASSERT_TRUE (wait_for ([&] { return count.calls == 5; }));
  settle ();
  EXPECT_EQ (count.calls, 5);
  // The old item: table, snapshot and notice; the new one: table and
  // notice.
  EXPECT_THAT (count.refs_at_call, ElementsAre (3, 3, 3, 2, 2));
  g_list_free_full (snapshot, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
}

// Catches the files of the root directory spelled two ways ("//a.conf"
// by the scan, "/a.conf" when changes are applied): a rescan then adds
// the scanned file again under its other spelling and never takes a
// deleted one out. GLib's monitor of "/" reports nothing, so the
// changes are found by rescans.
TEST_F (RegistryTest, RootDirectoryFilesHaveOneSpelling) {
  if (geteuid () != 0)
    GTEST_SKIP () << "writing files in / needs root";
  const std::string stem = "tarvel-root-test-" + std::to_string (getpid ());
  const std::string scanned = "/" + stem + "-a.conf", created = "/" + stem + "-b.conf";
  const std::string a = stem + "-a", b = stem + "-b";
  struct Cleanup {
    std::vector<std::string> paths;
    ~Cleanup () {
      for (const std::string &p : paths)
        unlink (p.c_str ());
    }
  } cleanup{{scanned, created}};
  test::write_file (scanned, conf (a, "/o{I}"));
  open_watched ({"/"});
  ASSERT_NE (lookup (a.c_str ()), nullptr);
  EXPECT_THAT (files_of (lookup (a.c_str ())), ElementsAre (scanned));

  test::write_file (created, conf (b, "/o{I}"));
  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  ASSERT_NE (lookup (b.c_str ()), nullptr);
  EXPECT_THAT (files_of (lookup (b.c_str ())), ElementsAre (created));
  EXPECT_THAT (files_of (lookup (a.c_str ())), ElementsAre (scanned));

  ASSERT_EQ (unlink (scanned.c_str ()), 0);
  ASSERT_EQ (unlink (created.c_str ()), 0);
  ASSERT_TRUE (tarvel_rescan (tarvel_, nullptr));
  EXPECT_EQ (lookup (a.c_str ()), nullptr);
  EXPECT_EQ (lookup (b.c_str ()), nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// The table of files

// Catches entries lost to the index after removals: a probe that stops at
// a hole left by an erased entry, or an entry moved in the array whose
// slot still names its old place.
TEST (FileTable, FindsEveryEntryLeftAfterRemovals) {
  registry::FileTable table;
  auto path = [] (int i) { return "/d/f" + std::to_string (i) + ".conf"; };
  for (int i = 0; i < 3000; i++)
    table.judge (path (i).c_str (), registry::FileInfo::held, {1, static_cast<ino_t> (i), i, 0});
  for (int i = 0; i < 3000; i += 3)
    table.forget (path (i).c_str ());
  for (int i = 0; i < 3000; i++) {
    const registry::FileTable::Entry *e = table.judged (path (i).c_str ());
    if (i % 3 == 0) {
      EXPECT_EQ (e, nullptr) << path (i);
    } else {
      ASSERT_NE (e, nullptr) << path (i);
      EXPECT_EQ (e->stamp.ino, static_cast<ino_t> (i));
    }
  }
  EXPECT_EQ (table.judged_in ("/d").size (), 2000u);
}

// Catches a key left pointing at an item's string after that string is
// freed (ASan reports the read), and a judged file forgotten with it.
TEST (FileTable, KeyMovesToALiveStringBeforeItsOwnIsFreed) {
  registry::FileTable table;
  char *first = g_strdup ("/d/s.conf"), *second = g_strdup ("/d/s.conf");
  TarvelItem item{};
  item.files = g_list_append (g_list_append (nullptr, first), second);
  table.add_link (first, &item);
  table.add_link (second, &item);
  table.judge ("/d/s.conf", registry::FileInfo::held, {1, 2, 3, 4});

  table.remove_link (first, &item, nullptr);
  item.files = g_list_remove (item.files, first);
  g_free (first);
  registry::FileTable::Entry *e = table.find ("/d/s.conf");
  ASSERT_NE (e, nullptr);
  EXPECT_EQ (e->path, second);
  EXPECT_EQ (e->holder, &item);
  EXPECT_EQ (e->links, 1u);

  table.remove_link (second, &item, nullptr);
  g_list_free (item.files);
  g_free (second);
  e = table.find ("/d/s.conf");
  ASSERT_NE (e, nullptr);
  EXPECT_EQ (e->links, 0u);
  EXPECT_EQ (e->status, registry::FileInfo::held);
  table.forget ("/d/s.conf");
  EXPECT_EQ (table.find ("/d/s.conf"), nullptr);
}
