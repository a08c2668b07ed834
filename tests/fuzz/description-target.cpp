// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzz target body for the whole description loader: parse a file, build
// its records, merge it with a fixed description of the same service in
// both directions in a registry built as the library builds one, delete
// each file again as change tracking does, and free everything, checking
// the item's invariants after every step. Three copies of the input in
// one directory are also read on the serial and on the parallel road,
// which must agree.

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "descriptions/descriptions.h"
#include "item-text.h"
#include "registry/apply.h"
#include "registry/parallel.h"
#include "registry/registry.h"
#include "targets.h"

namespace {

[[noreturn]] void broken (const char *what) {
  g_printerr ("item invariant broken: %s\n", what);
  std::abort ();
}

// A fixed description whose service name is filled in, so that it merges
// with whatever service the input names. It has a named, an unnamed and
// an empty object and a second "objects" element, the shapes the merge
// and the pruning treat specially.
constexpr char fixed_head[] = "<service name=\"";
constexpr char fixed_tail[] =
    "\" user=\"fixed\">\n"
    "  <objects>\n"
    "    <object name=\"/a\"><interfaces>\n"
    "      <interface name=\"i.A\" major=\"1\" minor=\"0\"/>\n"
    "      <interface name=\"i.B\" major=\"2\" minor=\"1\" emitspropertieschanged=\"true\"/>\n"
    "    </interfaces></object>\n"
    "    <object name=\"/b\"><interfaces/></object>\n"
    "    <object><interfaces><interface/></interfaces></object>\n"
    "  </objects>\n"
    "  <objects><object name=\"/c\"><interfaces><interface name=\"i.C\"/></interfaces></object></objects>\n"
    "</service>\n";

// Where the input goes: a private directory on a tmpfs when there is one,
// removed when the process ends.
char *made_dir = nullptr;

void remove_work_dir () {
  for (const char *name : {"roads/a.conf", "roads/b.conf", "roads/c.conf"}) {
    g_autofree char *path = g_build_filename (made_dir, name, nullptr);
    g_unlink (path);
  }
  for (const char *name : {"input.conf", "fixed.conf", "one", "two", "roads"}) {
    g_autofree char *path = g_build_filename (made_dir, name, nullptr);
    if (g_unlink (path) != 0)
      g_rmdir (path);
  }
  g_rmdir (made_dir);
}

const std::string &work_dir () {
  static const std::string dir = [] {
    const char *base = g_file_test ("/dev/shm", G_FILE_TEST_IS_DIR) && access ("/dev/shm", W_OK) == 0
                           ? "/dev/shm"
                           : g_get_tmp_dir ();
    made_dir = g_build_filename (base, "tarvel-fuzz-XXXXXX", nullptr);
    if (!g_mkdtemp (made_dir))
      broken ("cannot create the work directory");
    std::atexit (remove_work_dir);
    return std::string (made_dir);
  }();
  return dir;
}

void write_all (const std::string &path, const void *data, std::size_t size) {
  GError *error = nullptr;
  if (!g_file_set_contents (path.c_str (), static_cast<const char *> (data), static_cast<gssize> (size),
                            &error)) {
    g_printerr ("%s\n", error->message);
    broken ("cannot write the input file");
  }
}

// The service name as attribute text that reads back byte for byte.
std::string escape_attribute (const char *name) {
  std::string out;
  for (const char *p = name; *p; p++) {
    auto c = static_cast<unsigned char> (*p);
    if (c < 0x20 || c == '<' || c == '&' || c == '"' || c == '\'')
      out += "&#" + std::to_string (c) + ";";
    else
      out += static_cast<char> (c);
  }
  return out;
}

void check_item (const TarvelItem *item) {
  if (!item->name || !item->xml || item->ref_count < 1)
    broken ("item without name, tree or reference");
  for (GList *o = item->objects; o; o = o->next) {
    auto *object = static_cast<const TarvelObject *> (o->data);
    for (GList *i = object->interfaces; i; i = i->next) {
      auto *interface = static_cast<const TarvelInterface *> (i->data);
      // Records borrow their path from the item: it must be one of its
      // strings, not merely an equal one.
      bool held = false;
      for (GList *f = item->files; f; f = f->next)
        held = held || f->data == interface->file;
      if (!held)
        broken ("interface's file is not one of the item's files");
    }
  }
}

void on_update (TarvelItem *item, TarvelUpdateKind kind, gpointer) noexcept {
  check_item (item);
  // With its last file gone, nothing of the item is left to declare.
  if (kind == TARVEL_UPDATE_REMOVED && !item->files && item->objects)
    broken ("records survived the deletion of the item's last file");
  tarvel_item_unref (item);
}

std::string write_into (const std::string &dir, const char *name, const std::string &text) {
  g_mkdir (dir.c_str (), 0700);
  std::string path = dir + "/" + name;
  write_all (path, text.data (), text.size ());
  return path;
}

// A registry over the directories "one" and "two" of the work directory,
// built as the library builds one: @first_text, in "one", is registered
// and @second_text, in "two", merged into it. Then the input file is
// deleted, then the fixed one, as change tracking takes a deleted file
// out, and what is left is freed. After the first deletion the item must
// be what a fresh read of the remaining fixed file gives.
void merge_and_delete (const char *first_name, const std::string &first_text, const char *second_name,
                       const std::string &second_text) {
  const std::string one = work_dir () + "/one", two = work_dir () + "/two";
  const std::string first_path = write_into (one, first_name, first_text);
  const std::string second_path = write_into (two, second_name, second_text);
  const bool input_first = std::strcmp (first_name, "input.conf") == 0;
  const std::string &input_path = input_first ? first_path : second_path;
  const std::string &fixed_path = input_first ? second_path : first_path;
  const std::string &fixed_dir = input_first ? two : one;

  const char *paths[] = {one.c_str (), two.c_str (), nullptr};
  TarvelHandle *handle = registry::create (paths, false);
  if (!tarvel_update_cb_set (handle, on_update, nullptr, nullptr))
    broken ("the update callback was refused");
  if (g_hash_table_size (handle->services) != 1)
    broken ("the two files did not make one item");
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, handle->services);
  g_hash_table_iter_next (&iter, nullptr, &value);
  auto *merged = static_cast<TarvelItem *> (value);
  if (g_list_length (merged->files) != 2)
    broken ("merge did not append exactly one path");
  check_item (merged);

  registry::file_gone (handle, input_path);
  auto *left = static_cast<TarvelItem *> (g_hash_table_lookup (handle->services, merged->name));
  if (left != merged)
    broken ("the item left the table with a file remaining");
  TarvelItem *fresh = service_conf_load (fixed_dir.c_str (), "fixed.conf");
  if (!fresh)
    broken ("the remaining file did not load");
  if (test::describe_item (left) != test::describe_item (fresh))
    broken ("the item after a deletion differs from a fresh read of its remaining file");
  tarvel_item_unref (fresh);
  registry::file_gone (handle, fixed_path);
  if (g_hash_table_size (handle->services) != 0)
    broken ("item stayed after its last file was deleted");
  registry::destroy (handle);
  g_unlink (first_path.c_str ());
  g_unlink (second_path.c_str ());
}

// The text of every item of a registry over @dir read on the serial road
// (@threads 1) or on @threads threads, each file counted.
std::string read_on_road (const std::string &dir, unsigned threads) {
  const std::size_t threshold = registry::parallel_threshold;
  const unsigned forced = registry::forced_threads;
  registry::parallel_threshold = 2;
  registry::forced_threads = threads;
  const char *paths[] = {dir.c_str (), nullptr};
  TarvelHandle *handle = registry::create (paths, false);
  registry::parallel_threshold = threshold;
  registry::forced_threads = forced;
  std::vector<std::string> items;
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, handle->services);
  while (g_hash_table_iter_next (&iter, nullptr, &value)) {
    check_item (static_cast<TarvelItem *> (value));
    items.push_back (test::describe_item (static_cast<TarvelItem *> (value)));
  }
  registry::destroy (handle);
  std::sort (items.begin (), items.end ());
  std::string out;
  for (const std::string &item : items)
    out += item + "\n";
  return out;
}

// The input three times in one directory, read on both roads: the items
// (the copies merged into the first) must be the same.
void both_roads (const std::uint8_t *data, std::size_t size) {
  const std::string dir = work_dir () + "/roads";
  const std::string text (reinterpret_cast<const char *> (data), size);
  for (const char *name : {"a.conf", "b.conf", "c.conf"})
    write_into (dir, name, text);
  if (read_on_road (dir, 1) != read_on_road (dir, 3))
    broken ("the parallel road read the directory otherwise than the serial one");
}

}  // namespace

bool fuzz::description_one_input (const std::uint8_t *data, std::size_t size) {
  const std::string &dir = work_dir ();
  const std::string input_path = dir + "/input.conf";
  const std::string fixed_path = dir + "/fixed.conf";
  write_all (input_path, data, size);
  both_roads (data, size);

  TarvelItem *input = service_conf_load (dir.c_str (), "input.conf");
  if (!input)
    return false;
  check_item (input);

  std::string fixed = fixed_head + escape_attribute (input->name) + fixed_tail;
  write_all (fixed_path, fixed.data (), fixed.size ());
  TarvelItem *fixed_item = service_conf_load (dir.c_str (), "fixed.conf");
  if (!fixed_item)
    broken ("the fixed description did not load");
  bool same_service = std::strcmp (fixed_item->name, input->name) == 0;
  tarvel_item_unref (input);
  tarvel_item_unref (fixed_item);
  // A name the escaping cannot reproduce: nothing to merge with.
  if (!same_service)
    return true;

  std::string text (reinterpret_cast<const char *> (data), size);
  // The input merged into a registered fixed item, then the fixed item
  // merged into the registered input.
  merge_and_delete ("fixed.conf", fixed, "input.conf", text);
  merge_and_delete ("input.conf", text, "fixed.conf", fixed);
  return true;
}
