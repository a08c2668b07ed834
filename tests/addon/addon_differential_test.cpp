// SPDX-License-Identifier: LGPL-2.1-or-later
// The add-on query's outline road against the plain one: over many
// random add-on directory lists, addon::lookup () must give exactly the
// answer of lookup_in_table () below, which builds a registry over the
// list and searches its items, and log exactly the same messages.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "addon/addon.h"
#include "descriptions/descriptions.h"
#include "tarvel.h"
#include "test-support.h"

namespace {

std::optional<std::string> copy (const char *s) {
  return s ? std::optional<std::string> (s) : std::nullopt;
}

// The plain road: the answer from a whole registry's table over @paths,
// searched item by item, then objects, then interfaces, each in list
// order, to the first interface of the name.
addon::Answer lookup_in_table (const char *const *paths, const char *interface) {
  TarvelHandle *tarvel = tarvel_new_for_paths (paths);
  GList *items = nullptr;
  addon::Answer result;
  if (!tarvel || !tarvel_services_list_get (tarvel, &items, nullptr)) {
    tarvel_free (tarvel, nullptr);
    return result;
  }
  for (GList *i = items; i && !result.found; i = i->next) {
    auto *item = static_cast<const TarvelItem *> (i->data);
    for (GList *o = item->objects; o && !result.found; o = o->next) {
      auto *object = static_cast<const TarvelObject *> (o->data);
      for (GList *f = object->interfaces; f && !result.found; f = f->next) {
        auto *record = static_cast<const TarvelInterface *> (f->data);
        if (record->name && g_strcmp0 (record->name, interface) == 0) {
          result.found = true;
          result.service = item->name;
          result.major = copy (record->major);
          result.minor = copy (record->minor);
          result.user = copy (item->user);
        }
      }
    }
  }
  g_list_free_full (items, reinterpret_cast<GDestroyNotify> (tarvel_item_unref));
  tarvel_free (tarvel, nullptr);
  return result;
}

using test::Rng;

// What a scenario draws from. Few names, so that services split over
// files and names repeat within and across files.
struct Scenario {
  const char *name;
  int services;      // distinct service names
  int objects;       // distinct object names
  int files;         // files per directory, at most
  int dirs;          // directories in the list, at most
  int bad_percent;   // files that the loader or the parser rejects
  int odd_percent;   // attributes missing, values with references
};

void PrintTo (const Scenario &s, std::ostream *os) {
  *os << s.name;
}

const std::vector<std::string> interface_names = {"org.example.A", "org.example.B", "org.example.C",
                                                  "org.example.a"};

std::string attr (const char *name, const std::string &value) {
  return std::string (" ") + name + "=\"" + value + "\"";
}

// A value as written in the file: now and then with references and
// white space that the loader decodes and normalises.
std::string written (Rng &rng, const Scenario &s, const std::string &value) {
  if (!rng.chance (s.odd_percent))
    return value;
  switch (rng.below (3)) {
    case 0:
      return value + "&amp;&#x41;";
    case 1:
      return value + "\t&lt;";
    default:
      return "&#" + std::to_string (static_cast<unsigned char> (value[0])) + ";" + value.substr (1);
  }
}

std::string interface_element (Rng &rng, const Scenario &s) {
  std::string e = "<interface";
  if (!rng.chance (s.odd_percent / 2))
    e += attr ("name", written (rng, s, rng.pick (interface_names)));
  if (!rng.chance (s.odd_percent))
    e += attr ("major", written (rng, s, std::to_string (rng.below (4))));
  if (!rng.chance (s.odd_percent))
    e += attr ("minor", written (rng, s, std::to_string (rng.below (9))));
  if (rng.chance (30))
    e += attr ("emitspropertieschanged", "true");
  if (rng.chance (10))
    return e + "><annotation name=\"x\"><deeper/></annotation></interface>";
  return e + "/>";
}

std::string object_element (Rng &rng, const Scenario &s) {
  std::string e = "<object";
  if (!rng.chance (s.odd_percent / 2))
    e += attr ("name", written (rng, s, "/o" + std::to_string (rng.below (s.objects))));
  e += "><interfaces>";
  for (int i = rng.below (4); i > 0; i--)
    e += interface_element (rng, s);
  return e + "</interfaces></object>";
}

std::string service_text (Rng &rng, const Scenario &s) {
  std::string e = "<service" + attr ("name", "org.example.S" + std::to_string (rng.below (s.services)));
  if (!rng.chance (s.odd_percent))
    e += attr ("user", written (rng, s, "u" + std::to_string (rng.below (5))));
  e += ">";
  for (int o = 1 + rng.below (2); o > 0; o--) {
    e += "<objects>";
    for (int i = rng.below (4); i > 0; i--)
      e += "\n  " + object_element (rng, s) + "<!-- c -->";
    e += "</objects>";
  }
  return e + "</service>\n";
}

// A file that one of the checks refuses: the loader's, or the parser's.
std::string bad_text (Rng &rng, const Scenario &s) {
  std::string good = service_text (rng, s);
  switch (rng.below (9)) {
    case 0:
      return good.substr (0, good.size () / 2);  // cut short
    case 1:
      return "<service name=\"org.example.S0\" name=\"again\"><objects/></service>";
    case 2:
      return good + "<second/>";
    case 3:
      return "<service name=\"org.example.S0\"><objects><object name=\"/o0\"><interfaces>"
             "<interface name=\"org.example.A\" major=\"&#1;\" minor=\"1\"/></interfaces></object></objects></service>";
    case 4:  // an "interface" straight inside "object"
      return "<service name=\"org.example.S1\"><objects><object name=\"/o0\">"
             "<interface name=\"org.example.A\" major=\"7\" minor=\"7\"/></object></objects></service>";
    case 5:  // two children of one "object"
      return "<service name=\"org.example.S1\"><objects><object name=\"/o1\"><interfaces>"
             "<interface name=\"org.example.B\" major=\"7\" minor=\"7\"/></interfaces><interfaces/></object>"
             "</objects></service>";
    case 6:
      return "<service user=\"nobody\"><objects/></service>";
    case 7:
      return "<service name=\"org.example.S2\"/>";
    default:  // well-formed but for the last element
      return "<service name=\"org.example.S2\"><objects><object name=\"/o2\"><interfaces>"
             "<interface name=\"org.example.C\" major=\"1\" minor=\"2\"/></interfaces></object>"
             "<nonsense/></objects></service>";
  }
}

// Fills @dir with files and odd entries drawn from @rng.
void fill (const test::TempDir &root, const std::string &dir, Rng &rng, const Scenario &s) {
  g_mkdir_with_parents (dir.c_str (), 0755);
  for (int i = rng.below (s.files + 1); i > 0; i--) {
    std::string name = dir + "/f" + std::to_string (rng.below (100)) + ".conf";
    test::write_file (name, rng.chance (s.bad_percent) ? bad_text (rng, s) : service_text (rng, s));
  }
  if (rng.chance (15))
    g_mkdir ((dir + "/sub.conf").c_str (), 0755);
  if (rng.chance (15))
    test::write_file (dir + "/ignored.txt", "<not even xml");
  if (rng.chance (10))
    (void) !symlink ((root.path () + "/nowhere").c_str (), (dir + "/dangling.conf").c_str ());
  if (rng.chance (10))
    mkfifo ((dir + "/pipe.conf").c_str (), 0644);
}

std::string text_of (const addon::Answer &a) {
  if (!a.found)
    return "not found";
  auto show = [] (const std::optional<std::string> &s) { return s ? "\"" + *s + "\"" : std::string ("NULL"); };
  return "found in " + a.service + ": " + show (a.major) + "." + show (a.minor) + " user " + show (a.user);
}

std::vector<std::string> log_text (const test::LogCapture &logs) {
  std::vector<std::string> out;
  for (const test::LogRecord &r : logs.records ())
    out.push_back (std::to_string (r.level) + " " + r.domain + " " + r.message);
  return out;
}

class OutlineAgainstTable : public ::testing::TestWithParam<Scenario> {};

// Catches any input on which the outlines give another answer or other
// messages than the table: a merge folded otherwise, another search
// order, a file judged otherwise, a directory listed otherwise.
TEST_P (OutlineAgainstTable, SameAnswerAndMessages) {
  const Scenario &s = GetParam ();
  test::LogCapture logs;
  for (std::uint64_t seed = 1; seed <= 120; seed++) {
    Rng rng (seed * 7919 + static_cast<std::uint64_t> (s.services));
    test::TempDir root;
    std::vector<std::string> dirs;
    for (int d = 1 + rng.below (s.dirs); d > 0; d--) {
      int kind = rng.below (10);
      if (kind == 0 && !dirs.empty ()) {
        dirs.push_back (dirs.front ());  // listed twice
      } else if (kind == 1) {
        dirs.push_back (root.path () + "/missing");
      } else if (kind == 2) {
        std::string file = root.path () + "/plain-file";
        test::write_file (file, "not a directory");
        dirs.push_back (file);
      } else {
        std::string dir = root.path () + "/d" + std::to_string (dirs.size ());
        fill (root, dir, rng, s);
        dirs.push_back (rng.chance (20) ? dir + "/" : dir);
      }
    }
    std::vector<const char *> paths;
    for (const std::string &d : dirs)
      paths.push_back (d.c_str ());
    paths.push_back (nullptr);

    std::vector<std::string> queries = interface_names;
    queries.push_back ("org.example.Absent");
    for (const std::string &q : queries) {
      SCOPED_TRACE ("seed " + std::to_string (seed) + ", query " + q);
      logs.clear ();
      addon::Answer plain = lookup_in_table (paths.data (), q.c_str ());
      std::vector<std::string> plain_logs = log_text (logs);
      // Once with the fold walking short lists, once indexing all.
      for (unsigned limit : {descriptions::merge_walk_limit, 0u}) {
        unsigned saved = std::exchange (descriptions::merge_walk_limit, limit);
        logs.clear ();
        addon::Answer fast = addon::lookup (paths.data (), q.c_str ());
        descriptions::merge_walk_limit = saved;
        ASSERT_EQ (text_of (fast), text_of (plain)) << "walk limit " << limit;
        ASSERT_EQ (log_text (logs), plain_logs);
      }
    }
  }
}

const Scenario scenarios[] = {
    {"one_service_many_files", 1, 3, 8, 1, 0, 0},
    {"split_services_repeated_names", 3, 3, 10, 1, 0, 10},
    {"missing_names_and_versions", 4, 4, 8, 1, 0, 40},
    {"bad_files", 3, 3, 10, 1, 30, 10},
    {"several_directories", 3, 3, 6, 4, 15, 10},
    {"many_services", 40, 5, 30, 2, 5, 5},
};

INSTANTIATE_TEST_SUITE_P (Scenarios, OutlineAgainstTable, ::testing::ValuesIn (scenarios),
                          [] (const ::testing::TestParamInfo<Scenario> &info) { return std::string (info.param.name); });

}  // namespace
