// SPDX-License-Identifier: LGPL-2.1-or-later
// The benchmark corpus generator.

#include "corpus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <glib.h>
#include <glib/gstdio.h>

namespace bench {

namespace {

// Builds a temporary tree of XML service descriptions from a seeded random stream and records what
// it wrote in a Corpus. make_corpus lays out the directories, draws a name and user for each
// service, and hands the text from describe to write_file. describe draws objects and interfaces,
// then calls render until the text fits the size limits or cannot shrink further. The stream is
// shared, so an added or removed draw shifts everything drawn after it. The tree stays until the
// caller runs Corpus::remove.
constexpr std::size_t min_size = 1024;
constexpr std::size_t max_size = 3072;

// Entries are picked by a random number modulo the table size, so adding, removing or reordering
// words here or in the tables below changes the corpus a seed gives.
const std::vector<std::string> vendors = {"org.example", "com.acme", "net.nordwind", "io.tarvel",
                                          "org.freedesktop", "com.globex", "de.fahrzeug", "jp.kaisha"};
const std::vector<std::string> domains = {"audio", "media", "network", "power", "display", "storage",
                                          "input", "telephony", "location", "update", "camera", "bluetooth",
                                          "sensors", "time", "locale", "print", "climate", "seat"};
const std::vector<std::string> components = {"Manager", "Daemon", "Agent", "Service", "Broker",
                                             "Monitor", "Controller", "Provider", "Proxy", "Registry"};
const std::vector<std::string> object_words = {"Player", "Device", "Session", "Port", "Zone", "Channel",
                                               "Profile", "Source", "Sink", "Adapter", "Link", "Slot"};
const std::vector<std::string> interface_words = {
    "Control", "Properties", "Status", "Volume", "Playlist", "Routing", "Policy", "Events", "Diagnostics",
    "Configuration", "Capabilities", "Introspectable", "Settings", "Statistics", "Firmware", "Power"};
const std::vector<std::string> users = {"root", "media", "netd", "powerd", "svc-display", "svc-audio",
                                        "telephony", "location", "updater", "camera"};
const std::vector<std::string> comment_lines = {
    "  Interfaces are versioned: bump major on an incompatible change.",
    "  Objects are listed in the order the service registers them.",
    "  Keep this file in sync with the service's introspection data.",
    "  Replace this file atomically: write NAME.conf.tmp, then rename it.",
    "  Properties-changed signals are announced per interface below.",
    "  Reviewed by the platform integration team before each release."};

struct Interface {
  std::string name;
  int major, minor;
  int emits;  // 0 absent, 1 "true", 2 "false"
};
struct Object {
  std::string name;
  std::vector<Interface> interfaces;
};

// Works from its arguments alone and draws no random numbers, so describe can call it again after
// each trim. Names go in verbatim, without XML escaping.
std::string render (const std::string &service, const std::string &user, const std::vector<Object> &objects,
                    int comment_lines_wanted, std::uint64_t tag) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--\n  " + service + ": service description.\n";
  for (int i = 0; i < comment_lines_wanted; i++)
    s += comment_lines[(tag + static_cast<std::uint64_t> (i)) % comment_lines.size ()] + "\n";
  s += "-->\n<service name=\"" + service + "\"";
  if (!user.empty ())
    s += " user=\"" + user + "\"";
  s += ">\n  <objects>\n";
  for (const Object &o : objects) {
    s += "    <object name=\"" + o.name + "\">\n      <interfaces>\n";
    for (const Interface &i : o.interfaces) {
      s += "        <interface name=\"" + i.name + "\" major=\"" + std::to_string (i.major) + "\" minor=\"" +
           std::to_string (i.minor) + "\"";
      if (i.emits == 1)
        s += " emitspropertieschanged=\"true\"";
      else if (i.emits == 2)
        s += " emitspropertieschanged=\"false\"";
      s += "/>\n";
    }
    s += "      </interfaces>\n    </object>\n";
  }
  s += "  </objects>\n</service>\n";
  return s;
}

// One file of @service; @part > 0 gives the objects of a further file of
// a split service, which repeats one object of the first file with some
// interfaces it has and some it lacks.
std::string describe (Rng &rng, const std::string &service, const std::string &user, int part) {
  // For com.acme.audio.Agent7 this gives com.acme.audio, and the object root becomes
  // /com/acme/audio.
  std::string prefix = service.substr (0, service.rfind ('.'));  // vendor.domain
  std::string object_root = "/" + prefix;
  for (char &c : object_root)
    if (c == '.')
      c = '/';

  std::vector<Object> objects (static_cast<std::size_t> (rng.range (3, 8)));
  // Eight is also the most objects a file can have, so new objects of different parts never share
  // a number: part 0 uses 0 to 7, part 1 uses 9 to 15 and part 2 uses 17 to 23. Raise both
  // together.
  int first = part * 8;
  for (std::size_t k = 0; k < objects.size (); k++) {
    Object &o = objects[k];
    int index = (part > 0 && k == 0) ? 0 : first + static_cast<int> (k);  // the repeated object
    o.name = object_root + "/" + object_words[static_cast<std::size_t> (index) % object_words.size ()] +
             std::to_string (index);
    int n = rng.range (2, 6);
    int word = rng.range (0, static_cast<int> (interface_words.size ()) - 1);
    for (int i = 0; i < n; i++) {
      // Takes neighbouring words from a random start: word 14 with n 4 gives Firmware, Power,
      // Control and Properties. As n is at most 6 and the table has 16 words, no name occurs twice
      // in one object.
      std::size_t w = static_cast<std::size_t> (word + i) % interface_words.size ();
      // The braces fix the order of the draws from left to right. The second chance is drawn only
      // when the first fails, so about 30% get 1, 10.5% get 2 and the rest 0.
      o.interfaces.push_back ({prefix + "." + interface_words[w] + std::to_string (1 + rng.range (0, 2)),
                               rng.range (1, 5), rng.range (0, 20), rng.chance (30) ? 1 : rng.chance (15) ? 2 : 0});
    }
  }

  // These draws come before the size loops, so trimming and padding do not move the random stream.
  std::uint64_t tag = rng.next ();
  int comments = rng.range (0, 3);
  std::string text = render (service, user, objects, comments, tag);
  // Keep every file between 1 and 3 KiB: trim the largest object first,
  // then whole objects; pad the comment header of small files.
  while (text.size () > max_size) {
    auto largest = objects.begin ();
    for (auto it = objects.begin (); it != objects.end (); ++it)
      if (it->interfaces.size () > largest->interfaces.size ())
        largest = it;
    // Objects leave from the back and at least three stay, so object 0, which further parts
    // repeat, is kept.
    if (largest->interfaces.size () > 2)
      largest->interfaces.pop_back ();
    else if (objects.size () > 3)
      objects.pop_back ();
    else if (comments > 0)
      comments--;
    else
      break;
    text = render (service, user, objects, comments, tag);
  }
  while (text.size () < min_size) {
    // Each added line lengthens the text, so the loop ends, and a line is far shorter than the gap
    // between the limits, so padding cannot pass max_size.
    comments++;
    text = render (service, user, objects, comments, tag);
  }
  return text;
}

std::string make_dir (const std::string &path) {
  if (g_mkdir_with_parents (path.c_str (), 0755) != 0) {
    std::perror (path.c_str ());
    std::exit (1);
  }
  return path;
}

std::string service_name (Rng &rng, std::size_t index) {
  return rng.pick (vendors) + "." + rng.pick (domains) + "." + rng.pick (components) + std::to_string (index);
}

void remove_tree (const std::string &path) {
  if (GDir *dir = g_dir_open (path.c_str (), 0, nullptr)) {
    while (const char *name = g_dir_read_name (dir)) {
      std::string child = path + "/" + name;
      // G_FILE_TEST_IS_DIR follows symbolic links; the second test has a link to a directory
      // unlinked instead of entered, which would delete files outside the tree.
      if (g_file_test (child.c_str (), G_FILE_TEST_IS_DIR) && !g_file_test (child.c_str (), G_FILE_TEST_IS_SYMLINK))
        remove_tree (child);
      else
        g_unlink (child.c_str ());
    }
    g_dir_close (dir);
  }
  g_rmdir (path.c_str ());
}

}  // namespace

std::uint64_t Rng::next () {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void write_file (const std::string &path, const std::string &text) {
  int fd = open (path.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A write that stores fewer bytes than asked counts as a failure too.
  if (fd < 0 || write (fd, text.data (), text.size ()) != static_cast<ssize_t> (text.size ())) {
    std::perror (path.c_str ());
    std::exit (1);
  }
  close (fd);
}

std::string make_description (Rng &rng, const std::string &service) {
  return describe (rng, service, rng.pick (users), 0);
}

std::string make_part_description (Rng &rng, const std::string &service, const std::string &user, int part) {
  return describe (rng, service, user, part);
}

Corpus make_corpus (std::size_t n_files, std::size_t n_addon, std::uint64_t seed) {
  Corpus c;
  GError *error = nullptr;
  char *root = g_dir_make_tmp ("tarvel-bench-XXXXXX", &error);
  if (!root) {
    std::fprintf (stderr, "%s\n", error->message);
    std::exit (1);
  }
  c.root = root;
  g_free (root);
  c.lib_dir = make_dir (c.root + "/usr/lib/tarvel/services.d");
  c.etc_dir = make_dir (c.root + "/etc/tarvel/services.d");
  c.addon_dir = make_dir (c.lib_dir + "/addon");
  c.empty_dir = make_dir (c.root + "/empty");

  Rng rng (seed);
  for (std::size_t index = 0; c.files.size () < n_files; index++) {
    std::string service = service_name (rng, index);
    std::string user = rng.chance (85) ? rng.pick (users) : std::string ();
    int parts = rng.chance (10) ? rng.range (2, 3) : 1;
    // Cuts the service to the files still wanted, so the total is exactly n_files: with 9 of 10
    // written, 3 parts become 1 and it is not counted as split.
    parts = std::min (parts, static_cast<int> (n_files - c.files.size ()));
    if (parts > 1)
      c.split_services++;
    for (int part = 0; part < parts; part++) {
      // The first file in the package directory; overrides in /etc, the
      // third under a name of its own.
      std::string path = part == 0   ? c.lib_dir + "/" + service + ".conf"
                         : part == 1 ? c.etc_dir + "/" + service + ".conf"
                                     : c.etc_dir + "/" + service + ".local.conf";
      std::string text = describe (rng, service, user, part);
      write_file (path, text);
      c.files.push_back ({path, service, text.size (), part == 0});
      c.total_bytes += text.size ();
    }
  }

  // A stream of its own keeps the add-on files independent of n_files.
  Rng addon_rng (seed ^ 0xadd0add0ull);
  for (std::size_t i = 0; i < n_addon; i++) {
    std::string service = service_name (addon_rng, i) + "Addon";
    std::string text = describe (addon_rng, service, addon_rng.pick (users), 0);
    std::string path = c.addon_dir + "/" + service + ".conf";
    write_file (path, text);
    c.addon_files.push_back ({path, service, text.size (), true});
    // With 5 add-on files this is index 2, with 1 it is index 0; with none, addon_interface stays
    // empty. The 17 below is the length of the searched text, so the copy starts at the name and
    // ends before its closing quote.
    if (i == n_addon / 2) {
      // An interface of a file in the middle of the directory.
      std::size_t at = text.find ("<interface name=\"") + 17;
      c.addon_interface = text.substr (at, text.find ('"', at) - at);
    }
  }
  return c;
}

void Corpus::remove () const {
  if (!root.empty ())
    remove_tree (root);
}

}  // namespace bench
