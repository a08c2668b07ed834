// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal interface of the service descriptions: the parser, the record
// release functions, the fold of several descriptions of one service
// (fold.h) and the pruning of one of them.
#pragma once

#include <sys/stat.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "descriptions/format.h"
#include "tarvel.h"
#include "xml/xmlnode-private.h"

// Reads the description @name in @dir (joined as common::join () spells it)
// into a new item with one reference for the caller. Returns NULL, without
// a message, for a directory or a name not ending in ".conf"; returns NULL
// with a warning for a file that cannot be loaded or does not fit the
// format. A rejected file leaves nothing behind.
TarvelItem *service_conf_load (const char *dir, const char *name) noexcept;

// A new record in one block with its list link and copies of its strings
// (NULL stays NULL); the interface's file is NULL and its flag FALSE.
TarvelObject *object_new (const char *name) noexcept;
TarvelInterface *interface_new (const char *name, const char *major, const char *minor) noexcept;

namespace descriptions {

// The string fields of an interface record, each with the attribute of
// its "interface" element it is read from: the attributes of the format's
// row (format.h) that name a field, in the row's order. Making, copying,
// releasing, hashing and comparing records, and the tool's JSON, all go
// through this list, so a string attribute of "interface" is added to the
// public record and to the row alone.
struct InterfaceString {
  char *TarvelInterface::*field;
  xml::SharedAttribute from;
  format::Shown shown;
};
constexpr std::size_t count_interface_strings () {
  const format::Element &row = format::element (xml::tag_interface);
  std::size_t n = 0;
  for (std::size_t a = 0; a < row.n_known; a++)
    n += row.known[a].field ? 1 : 0;
  return n;
}
inline constexpr auto interface_strings = [] {
  std::array<InterfaceString, count_interface_strings ()> out{};
  const format::Element &row = format::element (xml::tag_interface);
  std::size_t n = 0;
  for (std::size_t a = 0; a < row.n_known; a++)
    if (row.known[a].field)
      out[n++] = {row.known[a].field, row.known[a].shared, row.known[a].shown};
  return out;
}();

// Every attribute of the row but the flag is a string of the record: one
// added without its field would be validated and then never read.
constexpr bool every_interface_attribute_is_read () {
  const format::Element &row = format::element (xml::tag_interface);
  for (std::size_t a = 0; a < row.n_known; a++)
    if (!row.known[a].field && row.known[a].shared != xml::attr_emits)
      return false;
  return true;
}
static_assert (every_interface_attribute_is_read (), "an attribute of \"interface\" names no field of the record");

// Calls @fn (i) for each index i of interface_strings, unrolled: every
// call sees its entry as a constant, so that a loop over the fields costs
// what the lines written out one by one would.
template <typename Fn> constexpr void each_interface_string (Fn &&fn) {
  [&]<std::size_t... I> (std::index_sequence<I...>) {
    (fn (std::integral_constant<std::size_t, I> {}), ...);
  }(std::make_index_sequence<std::size (interface_strings)> {});
}

// The name of the attribute that @s is read from, as the format spells it.
constexpr const char *attribute_name (const InterfaceString &s) {
  const format::Element &row = format::element (xml::tag_interface);
  for (std::size_t a = 0; a < row.n_known; a++)
    if (row.known[a].shared == s.from)
      return row.known[a].name;
  return nullptr;
}

// The GVariant type of an interface record as the GObject face hands it
// out: a maybe-string for each entry of interface_strings, in its order,
// then the file as a bytestring and the flag; "(msmsmsayb)" for name,
// major and minor.
inline constexpr auto interface_variant_type = [] {
  std::array<char, 2 * std::size (interface_strings) + 6> out{};
  std::size_t n = 0;
  out[n++] = '(';
  for (std::size_t i = 0; i < std::size (interface_strings); i++) {
    out[n++] = 'm';
    out[n++] = 's';
  }
  out[n++] = 'a';
  out[n++] = 'y';
  out[n++] = 'b';
  out[n++] = ')';
  out[n] = '\0';
  return out;
}();

}  // namespace descriptions

// Records of the loaded element @element, whose values of the shared
// attributes are @values (xml::shared_values ()): carved from its slab
// when the loader left room there (see record_reserve ()), else made
// alone as above. A carved record borrows the values, which live as long
// as the slab. The interface's file is NULL.
namespace descriptions {
TarvelObject *object_from (const xmlnode *element, const char *const (&values)[xml::n_shared_attributes]) noexcept;
TarvelInterface *interface_from (const xmlnode *element,
                                 const char *const (&values)[xml::n_shared_attributes]) noexcept;
// Copies of @object (its name; its interfaces NULL) and @interface, with
// their strings behind them, carved from @to, their links detached; and
// the bytes each such copy takes of a slab.
std::size_t copy_footprint (const TarvelObject *object) noexcept;
std::size_t copy_footprint (const TarvelInterface *interface) noexcept;
TarvelObject *copy_into (const TarvelObject *object, slab::Header *to) noexcept;
TarvelInterface *copy_into (const TarvelInterface *interface, slab::Header *to) noexcept;
// The reserve to ask of the loader for the records of a file (one entry
// per shared tag, see xml/xmlnode-private.h).
const std::size_t *record_reserve () noexcept;
// Whether two interface records read alike to a client, every field
// (the file by the very string), and a hash that agrees.
bool same_interface (const TarvelInterface *a, const TarvelInterface *b) noexcept;
std::size_t interface_hash (const TarvelInterface *interface) noexcept;
}  // namespace descriptions

// Release one record made by the functions above; NULL is ignored. A
// string of its own put in place of one of the record's is freed apart.
// An object's interfaces go as interfaces_free() releases them. Never give
// records to g_list_free_full(): a list of records holds links that live
// inside the records. A record built by hand (g_new0() and g_strdup()) is
// released through its list, whose link tells it apart.
void interface_free (gpointer interface) noexcept;
void object_free (gpointer object) noexcept;

// The link inside a record made by object_new() or interface_new(), its
// data the record; it is the only link that ever holds the record in a
// list of the library's. Detached at first.
GList *object_link (TarvelObject *object) noexcept;
GList *interface_link (TarvelInterface *interface) noexcept;

// Puts the detached @link at the head of *@list.
void link_prepend (GList **list, GList *link) noexcept;

// Release the detached @link with the record it holds: a link inside the
// record's block goes with the record, a link made apart (a client's
// g_list_append()) is freed apart.
void object_link_free (GList *link) noexcept;
void interface_link_free (GList *link) noexcept;

// Release a whole list of records, links and records, as the two above.
void objects_free (GList *objects) noexcept;
void interfaces_free (GList *interfaces) noexcept;

namespace descriptions {

// Whether GLib shows debug messages (g_log_set_debug_enabled (), or
// G_MESSAGES_DEBUG as the process started with it): the debug messages
// that tell which file was read and why one was refused are built only
// then, so that reading costs nothing more without them. The environment
// is read once, as a walk of it for every file read would cost the scan.
inline bool debugging () noexcept {
  if (g_log_get_debug_enabled ())
    return true;
  static const bool from_environment = !g_log_writer_default_would_drop (G_LOG_LEVEL_DEBUG, nullptr);
  return from_environment;
}

// The parser's reading of one loaded tree, logging nothing: @root, read
// from @path (a g_malloc() string), becomes a new item that owns both. A
// tree that does not fit gives NULL, leaves @root and @path with the
// caller and stores the first misfit in @out_misfit, when not NULL.
TarvelItem *read_tree (xmlnode *root, char *path, Misfit *out_misfit) noexcept;

// Reads @dir/@name as service_conf_load() does, opening @name with
// openat() on @dir_fd, a descriptor of @dir (or AT_FDCWD: then the joined
// path is opened). *@out_stat receives the fstat() of the file opened, the
// one read, whether it was taken or not; its st_mode is 0 when nothing
// was opened (a dangling link, a name that is gone) or the name is not
// one of a description.
TarvelItem *load_at (int dir_fd, const char *dir, const char *name, struct stat *out_stat) noexcept;

// Reads the description at @path as service_conf_load() reads @dir/@name.
// With @report false a rejected file gives NULL without any message: the
// caller judges it again later. *@out_stat, when given, as load_at ()'s.
TarvelItem *load_path (const char *path, bool report = true, struct stat *out_stat = nullptr) noexcept;

// A file read and parsed, of which nothing was said yet: load_at () and
// load_path () in two halves. The first half, read_at () or read_path (),
// logs nothing and touches nothing but what it allocates (the loader of
// the XML component, the records of the tree), so it may run on any
// thread; take () then says on the caller's thread what the loader would
// have said, in the same words, and hands over the item. A reading that
// is never taken is released without a word.
struct Loaded {
  TarvelItem *item = nullptr;  // the file fits: the item, not yet taken
  xmlnode *root = nullptr;     // the tree of a file that does not fit, for its report
  char *path = nullptr;        // the file's path, unless the item holds it
  Misfit misfit{};             // what did not fit, with a root
  struct stat st{};            // the loader's fstat () (st_mode 0: nothing opened)
  bool read = false;           // the file was read (else nothing is to be said)
  bool skipped = false;        // the name is not a description's

  Loaded () = default;
  Loaded (Loaded &&other) noexcept;
  Loaded &operator= (Loaded &&other) noexcept;
  ~Loaded ();
};
Loaded read_at (int dir_fd, const char *dir, const char *name) noexcept;
Loaded read_path (const char *path) noexcept;
// The item of @loaded, or NULL after saying (when @report) why the file is
// left out, as load_path (@path, @report) does.
TarvelItem *take (Loaded &&loaded, bool report) noexcept;

// Moves into @dst what tarvel_item_add() moves into a registered item
// (tree and records, by the same rules) but not the path: the records that
// move keep their file pointers. @src keeps the rest, for its caller to
// release. The name index of @dst is kept for the next merge into it.
void merge_content (TarvelItem *dst, TarvelItem *src) noexcept;

// Builds @item's tree, user and records anew from its files, read again in
// the order of the list, and merged as at the scan; every interface record
// then points at the item's own string for its file. A file that is gone,
// unreadable, broken or now describes another service contributes nothing
// and keeps its place in the list; when no file gives this service, the
// item is left with no objects, a root that holds only its name and one
// empty "objects" element, and no user. The item keeps its address, name,
// files, reference count and root element, whose attributes become those
// the fold gives (its user included). Returns whether some file gave the
// service.
// @replaced, when given, tells which files are no longer the ones read
// (their replacement is still to be handled): those are read without a
// word of what is wrong with them. @taken, when given, is told of each
// file whose content went into the item, with the fstat () of what was
// read.
// @old_users, when given, keeps the user strings the item had: a user
// that changes joins it instead of being freed, and a string of it with
// the item's new value is taken back, so that a user that comes back
// within one change of the disk (the two halves of a replacement) keeps
// its address. Its owner frees what is left once the change was told.
struct GFreeString {
  void operator() (char *s) const noexcept { g_free (s); }
};
using StringPtr = std::unique_ptr<char, GFreeString>;
using FileTest = std::function<bool (const char *path)>;
using ReadFunc = std::function<void (const char *path, const struct stat &st)>;
bool rebuild (TarvelItem *item, const FileTest &replaced = {}, const ReadFunc &taken = {},
              std::vector<StringPtr> *old_users = nullptr) noexcept;

// Gives back to the system the whole pages of @item's large slabs that no
// piece of the item uses any more (trim.cpp). Every live piece of those
// slabs must be @item's.
void release_dead_pages (const TarvelItem *item) noexcept;

// Releases @root, an item's tree, with the attributes it may have been
// given apart from its own block (see rebuild ()).
void free_item_tree (xmlnode *root) noexcept;

// Drops from @owner the interfaces that @path contributed, with their
// elements, then every object left without interfaces.
void prune (TarvelItem *owner, const char *path) noexcept;

// A fold (fold.h) searches lists of up to this many links link by link,
// and indexes longer ones. Both find the same; tests set it to 0 so that the
// index meets every case.
extern unsigned merge_walk_limit;

// Drops what the merges into @item keep between calls; every change of an
// item other than a merge into it, and its release, must call it first.
void forget_index (const TarvelItem *item) noexcept;

// What a search for one interface name needs of one description, read
// without building its item: the service's name and user, and for each
// object record, in the order of the item's objects list (reverse
// document order), its name and the first interface record of its list
// (the last "interface" element of that object in the file) that bears
// the name sought.
struct Outline {
  struct Object {
    bool named = false;  // the element has a "name"
    std::size_t name_at = 0, name_size = 0;  // where it stands in names
    bool found = false;  // an interface of the name sought
    std::optional<std::string> major, minor;
  };
  std::string name;
  std::optional<std::string> user;
  std::vector<Object> objects;
  std::string names;  // the objects' names, one after another

  // The name of @object, NULL for none as in a record.
  std::optional<std::string_view> name_of (const Object &object) const {
    if (!object.named)
      return std::nullopt;
    return std::string_view (names).substr (object.name_at, object.name_size);
  }
};

// Reads @dir/@name as load_at() does, with the same verdict and the same
// messages for a file it rejects, into *@out (overwritten), looking for
// interfaces named @interface. Returns false where load_at() would give
// NULL.
bool read_outline (int dir_fd, const char *dir, const char *name, const char *interface, Outline *out) noexcept;

// The outline object whose interface a search of the item folded from
// the files outlined in @first and @more, in that order, meets first with
// the name sought, or NULL.
const Outline::Object *first_match (const Outline &first, const std::vector<Outline> &more);

// Asks the processor for the records of @item read from its first file,
// which lie together at the end of that file's slab, ahead of a release
// that walks them: a large registry releases its items from a cold heap.
// @item's tree must be the one read (its root in that slab), as the
// scan leaves it; anything else is fetched for nothing, never misread.
void prefetch_records (const TarvelItem *item) noexcept;

struct ItemUnref {
  void operator() (TarvelItem *item) const noexcept { tarvel_item_unref (item); }
};
using ItemPtr = std::unique_ptr<TarvelItem, ItemUnref>;

}  // namespace descriptions

// Entry points of the tarvel tool, exported from libtarvel in a version
// node of their own that names the release (libtarvel.map): in no
// installed header, and their signatures may change with any release.
// descriptions::read_tree ().
extern "C" TARVEL_API TarvelItem *_tarvel_read_tree (xmlnode *root, char *path,
                                                     descriptions::Misfit *out_misfit) noexcept;
// descriptions::format::message (), as a new string.
extern "C" TARVEL_API char *_tarvel_rule_message (descriptions::Rule rule, const char *tag) noexcept;
