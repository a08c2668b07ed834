// SPDX-License-Identifier: LGPL-2.1-or-later
// Hostile entries in a watched directory: each must give its message (or
// load as the valid description it is) and leave the registry and the
// process intact, both when the registry finds the entry at its scan and
// when the entry appears while the registry watches.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "registry-support.h"
#include "tarvel.h"
#include "test-support.h"

namespace {

constexpr char good_conf[] =
    "<service name=\"good\"><objects><object name=\"/g\"><interfaces>"
    "<interface name=\"org.example.Good\" major=\"1\" minor=\"0\"/>"
    "</interfaces></object></objects></service>";

constexpr char secret_text[] = "TOPSECRET-4711";

struct ItemUnref {
  void operator() (TarvelItem *item) const { tarvel_item_unref (item); }
};
using ItemRef = std::unique_ptr<TarvelItem, ItemUnref>;

// The registry's item named @name, with a reference of its own, or null.
ItemRef find_service (TarvelHandle *tarvel, const std::string &name) {
  GList *list = nullptr;
  if (!tarvel_services_list_get (tarvel, &list, nullptr))
    return nullptr;
  ItemRef found;
  for (GList *l = list; l; l = l->next) {
    auto *item = static_cast<TarvelItem *> (l->data);
    if (!found && name == item->name) {
      tarvel_item_ref (item);
      found.reset (item);
    }
  }
  g_list_free_full (list, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  return found;
}

std::string repeat (const std::string &s, std::size_t n) {
  std::string out;
  out.reserve (s.size () * n);
  for (std::size_t i = 0; i < n; i++)
    out += s;
  return out;
}

struct Entry {
  const test::TempDir &dir;     // the watched directory
  const std::string &secret;    // a local file no description may read
};

struct HostileCase {
  const char *name;
  // Creates the hostile entry in the watched directory.
  std::function<void (const Entry &)> make;
  // Text every warning must hold; empty when the entry is a valid
  // description that loads without a word.
  std::string warning;
  // Service the entry registers when it is valid.
  std::string service;
  // Further checks of the registered item.
  std::function<void (const TarvelItem &)> check = nullptr;
  bool needs_unprivileged = false;
  bool at_scan = true;  // also meaningful when present before the scan
};

std::string load_failure (const std::string &file) {
  return "Could not load tarvel conf: " + file;
}

std::vector<HostileCase> hostile_cases () {
  return {
      {"EmptyFile", [] (const Entry &e) { e.dir.write ("empty.conf", ""); }, load_failure ("empty.conf"), ""},
      {"BinaryGarbage",
       [] (const Entry &e) {
         std::string junk;
         for (int i = 0; i < 4096; i++)
           junk += static_cast<char> ((i * 131 + 7) % 256);
         e.dir.write ("garbage.conf", junk);
       },
       load_failure ("garbage.conf"), ""},
      {"TruncatedXml",
       [] (const Entry &e) {
         std::string full = good_conf;
         e.dir.write ("truncated.conf", full.substr (0, full.size () / 2));
       },
       load_failure ("truncated.conf"), ""},
      {"MebibyteAttribute",
       [] (const Entry &e) {
         e.dir.write ("huge-attr.conf", "<service name=\"huge-attr\" user=\"" + std::string (1 << 20, 'u') +
                                            "\"><objects/></service>");
       },
       "", "huge-attr",
       [] (const TarvelItem &item) {
         ASSERT_NE (item.user, nullptr);
         EXPECT_EQ (std::string (item.user).size (), std::size_t (1) << 20);
       }},
      {"HundredThousandSiblings",
       [] (const Entry &e) {
         e.dir.write ("siblings.conf", "<service name=\"siblings\"><objects><object name=\"/s\"><interfaces>" +
                                           repeat ("<interface name=\"i\" major=\"1\"/>", 100000) +
                                           "</interfaces></object></objects></service>");
       },
       "", "siblings",
       [] (const TarvelItem &item) {
         ASSERT_EQ (g_list_length (item.objects), 1u);
         EXPECT_EQ (g_list_length (static_cast<TarvelObject *> (item.objects->data)->interfaces), 100000u);
       }},
      {"DeepNesting",
       [] (const Entry &e) {
         e.dir.write ("deep.conf", "<service name=\"deep\"><objects><object><interfaces><interface>" +
                                       repeat ("<x>", 100000) + repeat ("</x>", 100000) +
                                       "</interface></interfaces></object></objects></service>");
       },
       load_failure ("deep.conf"), ""},
      {"EntityExpansionBomb",
       [] (const Entry &e) {
         std::string doctype = "<!DOCTYPE service [<!ENTITY lol \"lol\">";
         for (int i = 1; i <= 9; i++)
           doctype += "<!ENTITY lol" + std::to_string (i) + " \"" +
                      repeat ("&lol" + (i == 1 ? std::string () : std::to_string (i - 1)) + ";", 10) + "\">";
         doctype += "]>";
         e.dir.write ("bomb.conf", doctype + "<service name=\"bomb\"><objects><object name=\"/b\"><interfaces>"
                                             "<interface name=\"&lol9;\"/></interfaces></object></objects></service>");
       },
       // Expansion stops at its bound: the file is refused, quickly.
       load_failure ("bomb.conf"), ""},
      {"ExternalEntity",
       [] (const Entry &e) {
         e.dir.write ("xxe.conf", "<!DOCTYPE service [<!ENTITY xxe SYSTEM \"file://" + e.secret +
                                      "\">]><service name=\"xxe\" user=\"&xxe;\"><objects><object name=\"/x\">"
                                      "<interfaces><interface name=\"&xxe;\"/></interfaces></object></objects>"
                                      "</service>");
       },
       // External entities are never read: a reference to one is refused.
       load_failure ("xxe.conf"), ""},
      {"ExternalEntityInRejectedFile",
       [] (const Entry &e) {
         // The report must never quote what the reference names.
         e.dir.write ("xxe-bad.conf", "<!DOCTYPE service [<!ENTITY xxe SYSTEM \"file://" + e.secret +
                                          "\">]><service name=\"&xxe;\"><objects><object name=\"&xxe;\"/>"
                                          "</objects></service>");
       },
       load_failure ("xxe-bad.conf"), ""},
      {"Fifo",
       [] (const Entry &e) { ASSERT_EQ (mkfifo (e.dir.file ("fifo.conf").c_str (), 0644), 0); },
       load_failure ("fifo.conf"), ""},
      {"SymlinkLoop",
       [] (const Entry &e) {
         ASSERT_EQ (symlink ("loop-b.conf", e.dir.file ("loop-a.conf").c_str ()), 0);
         ASSERT_EQ (symlink ("loop-a.conf", e.dir.file ("loop-b.conf").c_str ()), 0);
       },
       load_failure ("loop-"), ""},
      {"UnreadableFile",
       [] (const Entry &e) {
         std::string path = e.dir.write ("unreadable.conf", good_conf);
         ASSERT_EQ (chmod (path.c_str (), 0), 0);
       },
       load_failure ("unreadable.conf"), "", nullptr, true},
      {"VanishesBeforeReading",
       [] (const Entry &e) {
         // Created and gone again before the registry handles the event:
         // a file that is no longer there is not bad input.
         std::string path = e.dir.write ("vanish.conf", good_conf);
         ASSERT_EQ (unlink (path.c_str ()), 0);
       },
       "", "", nullptr, false, false},
  };
}

class Hostile : public testing::TestWithParam<HostileCase> {
 protected:
  void SetUp () override {
    if (GetParam ().needs_unprivileged && geteuid () == 0)
      GTEST_SKIP () << "running as root: permissions do not deny root reading a file";
    g_main_context_push_thread_default (context_);
    pushed_ = true;
    secret_ = secret_dir_.write ("secret.txt", secret_text);
    dir_.write ("good.conf", good_conf);
  }

  void TearDown () override {
    if (!pushed_)
      return;
    for (TarvelHandle *tarvel : handles_)
      registries_.close (tarvel);
    registries_.settle (std::chrono::milliseconds (50), std::chrono::seconds (1));
    g_main_context_pop_thread_default (context_);
    // Let the fixture remove an unreadable file's directory as any user.
    chmod (dir_.file ("unreadable.conf").c_str (), 0644);
  }

  TarvelHandle *open_registry () {
    TarvelHandle *tarvel = registries_.open ({dir_.path ()});
    handles_.push_back (tarvel);
    return tarvel;
  }

  void make_entry () { GetParam ().make (Entry{dir_, secret_}); }

  bool expected_outcome (TarvelHandle *tarvel) {
    const HostileCase &c = GetParam ();
    if (!c.service.empty ())
      return find_service (tarvel, c.service) != nullptr;
    if (c.warning.empty ())
      return true;  // nothing to wait for: the drain that follows lets reports in
    return !log_.messages (G_LOG_LEVEL_WARNING).empty ();
  }

  // The entry's messages, the valid neighbour still registered, and the
  // entry's own service when it is valid.
  void check_outcome (TarvelHandle *tarvel) {
    const HostileCase &c = GetParam ();
    auto warnings = log_.messages (G_LOG_LEVEL_WARNING);
    if (c.warning.empty ())
      EXPECT_TRUE (warnings.empty ()) << warnings.front ().substr (0, 200);
    else
      EXPECT_FALSE (warnings.empty ());
    for (const auto &w : warnings)
      EXPECT_NE (w.find (c.warning), std::string::npos) << w.substr (0, 200);
    for (const auto &r : log_.records ()) {
      EXPECT_EQ (r.message.find (secret_text), std::string::npos) << "a log message quotes the secret file";
      EXPECT_FALSE (r.level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) << r.message.substr (0, 200);
    }
    EXPECT_NE (find_service (tarvel, "good"), nullptr);
    if (!c.service.empty ()) {
      ItemRef item = find_service (tarvel, c.service);
      ASSERT_NE (item, nullptr);
      for (GList *o = item->objects; o; o = o->next)
        for (GList *i = static_cast<TarvelObject *> (o->data)->interfaces; i; i = i->next)
          EXPECT_EQ (std::string (static_cast<TarvelInterface *> (i->data)->name).find (secret_text),
                     std::string::npos);
      if (item->user) {
        EXPECT_EQ (std::string (item->user).find (secret_text), std::string::npos);
      }
      if (c.check)
        c.check (*item);
    }
  }

  // A further file is still read and reported: the watch survived.
  void check_still_watching (TarvelHandle *tarvel) {
    dir_.write ("after.conf", "<service name=\"after\"><objects/></service>");
    EXPECT_TRUE (registries_.wait_for ([&] { return find_service (tarvel, "after") != nullptr; }));
    EXPECT_EQ (unlink (dir_.file ("after.conf").c_str ()), 0);
    EXPECT_TRUE (registries_.wait_for ([&] { return find_service (tarvel, "after") == nullptr; }));
  }

  test::LogCapture log_;
  test::TempDir dir_;
  test::TempDir secret_dir_;
  std::string secret_;
  std::vector<TarvelHandle *> handles_;
  bool pushed_ = false;  // SetUp made the context the thread default
  test::RegistryContext registries_;
  GMainContext *const context_ = registries_.context ();
};

// Catches an entry that crashes or hangs the scan, loses the directory's
// other files, or gives no message (or the wrong one).
TEST_P (Hostile, FoundAtScan) {
  if (!GetParam ().at_scan)
    GTEST_SKIP () << "the entry does not exist when the registry scans";
  make_entry ();
  TarvelHandle *tarvel = open_registry ();
  check_outcome (tarvel);
  check_still_watching (tarvel);
}

// Catches an entry that breaks change tracking when it appears, when it
// goes again, or for the files that come after it.
TEST_P (Hostile, AppearsWhileWatched) {
  TarvelHandle *tarvel = open_registry ();
  ASSERT_NE (find_service (tarvel, "good"), nullptr);
  make_entry ();
  EXPECT_TRUE (registries_.wait_for ([&] { return expected_outcome (tarvel); }));
  registries_.settle ();
  check_outcome (tarvel);

  // Remove the entry again: its service, if any, leaves; nothing else
  // does.
  for (const char *name : {"empty.conf", "garbage.conf", "truncated.conf", "huge-attr.conf", "siblings.conf",
                           "deep.conf", "bomb.conf", "xxe.conf", "xxe-bad.conf", "fifo.conf", "loop-a.conf",
                           "loop-b.conf", "unreadable.conf"})
    unlink (dir_.file (name).c_str ());
  if (!GetParam ().service.empty ()) {
    EXPECT_TRUE (registries_.wait_for ([&] { return find_service (tarvel, GetParam ().service) == nullptr; }));
  }
  registries_.settle ();
  EXPECT_NE (find_service (tarvel, "good"), nullptr);
  check_still_watching (tarvel);
}

INSTANTIATE_TEST_SUITE_P (Entries, Hostile, testing::ValuesIn (hostile_cases ()),
                          [] (const testing::TestParamInfo<HostileCase> &info) { return info.param.name; });

}  // namespace
