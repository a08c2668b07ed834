// SPDX-License-Identifier: LGPL-2.1-or-later
// The configuration-file parser: one "*.conf" file into one item, judged
// by the format of format.h.
//
// Records are put at the head of their lists, so the lists of one file
// hold them in reverse document order.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "common/fd.h"
#include "common/paths.h"
#include "descriptions.h"
#include "descriptions/format.h"
#include "xml/xmlnode-private.h"

namespace {

struct GFreeDeleter {
  void operator() (gpointer p) const noexcept { g_free (p); }
};
using CharPtr = std::unique_ptr<char, GFreeDeleter>;

// The most of a rejected file's text that its report shows. A journal
// cuts lines far shorter, and a broken file of many megabytes must not
// become a log message of as many at every read.
constexpr std::size_t report_text_limit = 16u * 1024u;

// Reports a rejected file with its text, read back from disk: the whole
// text up to report_text_limit bytes, else its start and a line that says
// how much was left out. The file may have changed or gone since it was
// parsed (writers replace files all the time), so a failed read-back is a
// warning, never fatal.
void report_rejected (const char *path, const std::string &why) {
  if (descriptions::debugging ())
    g_log (nullptr, G_LOG_LEVEL_DEBUG, "Rejected tarvel conf %s: %s", path, why.c_str ());
  common::Fd file (open (path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  int saved = 0;
  CharPtr text;
  std::size_t size = 0, done = 0;
  if (file.valid ()) {
    struct stat st;
    off_t end = -1;
    // Only a regular file is read: the name may meanwhile be a FIFO.
    if (fstat (file.get (), &st) != 0)
      saved = errno;
    else if (!S_ISREG (st.st_mode))
      saved = EINVAL;
    else if ((end = lseek (file.get (), 0, SEEK_END)) < 0 || lseek (file.get (), 0, SEEK_SET) < 0)
      saved = errno;
    if (!saved) {
      size = static_cast<std::size_t> (end);
      std::size_t want = std::min (size, report_text_limit);
      text.reset (static_cast<char *> (g_malloc (want + 1)));
      while (done < want) {
        ssize_t n = read (file.get (), text.get () + done, want - done);
        if (n < 0 && errno == EINTR)
          continue;
        if (n < 0) {
          saved = errno;
          break;
        }
        if (n == 0)
          break;  // truncated meanwhile: report what is there
        done += static_cast<std::size_t> (n);
      }
      text.get ()[done] = '\0';
    }
  } else {
    saved = errno;
  }

  if (saved) {
    if (descriptions::debugging ())
      g_log (nullptr, G_LOG_LEVEL_DEBUG, "Cannot read %s back for its report: %s", path, g_strerror (saved));
    g_log (nullptr, G_LOG_LEVEL_WARNING, "Error reading tarvel conf file: %s", g_strerror (saved));
    return;
  }
  if (size <= report_text_limit || done < report_text_limit) {
    g_log (nullptr, G_LOG_LEVEL_WARNING, "Tarvel conf file is badly formatted/unsupported: %s\n%s", path,
           text.get ());
    return;
  }
  // Cut before a UTF-8 sequence that the limit splits, so that the report
  // stays valid text where the file is: find the lead byte among the last
  // three and see whether its sequence ends past the limit.
  std::size_t shown = done;
  for (std::size_t i = done; i > 0 && done - i < 3; i--) {
    auto c = static_cast<unsigned char> (text.get ()[i - 1]);
    if (c < 0x80)
      break;
    if (c >= 0xC0) {
      std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i - 1 + length > done)
        shown = i - 1;
      break;
    }
  }
  text.get ()[shown] = '\0';
  bool newline = shown > 0 && text.get ()[shown - 1] == '\n';
  g_log (nullptr, G_LOG_LEVEL_WARNING,
         "Tarvel conf file is badly formatted/unsupported: %s\n%s%s[%zu of %zu bytes not shown]", path, text.get (),
         newline ? "" : "\n", size - shown, size);
}

using descriptions::Rule;
namespace format = descriptions::format;

// Bit i set for every SharedAttribute i that @values holds.
unsigned present_in (const char *const (&values)[xml::n_shared_attributes]) {
  unsigned present = 0;
  for (std::size_t i = 0; i < xml::n_shared_attributes; i++)
    if (values[i])
      present |= 1u << i;
  return present;
}

// Builds the records of an item from its tree, element by element as the
// format's validator takes them, in document order. Records made so far
// stay in the item when a rule is broken: the caller releases it whole.
class TreeReader {
 public:
  explicit TreeReader (TarvelItem *item) : item_ (item) {}

  // False at the first misfit, which @out learns.
  bool read (descriptions::Misfit *out) {
    visit (item_->xml, 1);
    if (validator_.finish ())
      return true;
    if (out)
      *out = {validator_.where (), validator_.rule ()};
    return false;
  }

 private:
  void visit (const xmlnode *element, unsigned depth) {
    const char *values[xml::n_shared_attributes];
    xml::shared_values (element, values);
    const format::Element *row = validator_.open (depth, format::tag_of (element), present_in (values), element);
    if (!row)
      return;
    switch (row->tag) {
      case xml::tag_object:
        object_ = descriptions::object_from (element, values);
        link_prepend (&item_->objects, object_link (object_));
        break;
      case xml::tag_interface: {
        TarvelInterface *interface = descriptions::interface_from (element, values);
        interface->file = static_cast<const char *> (item_->files->data);
        link_prepend (&object_->interfaces, interface_link (interface));
        break;
      }
      case xml::tag_service:
      case xml::tag_objects:
      case xml::tag_interfaces:
        break;
    }
    if (row->child == format::none)
      return;
    for (GList *c = element->children; c && !validator_.failed (); c = c->next)
      visit (static_cast<const xmlnode *> (c->data), depth + 1);
  }

  TarvelItem *item_;
  TarvelObject *object_ = nullptr;  // the one whose interfaces are being read
  descriptions::Validator<const xmlnode *> validator_;
};

// Reads the file @path, named @name in messages; with @report false, a
// rejected file is refused without a word.
// The file is opened as openat (@dir_fd, @open_path) (AT_FDCWD and the
// path itself, or a directory held open and @name); @out_stat, when not
// NULL, receives the loader's fstat() of it.
// Says, when @report, why the file @path, named @name, which the loader
// refused, is left out. The loader refuses everything but regular files,
// directories included, so only a failed load needs to tell a directory
// named "*.conf" (skipped silently) from a bad file: by the loader's
// fstat() @st when it got that far, else by a stat of its own.
void refused_by_loader (const char *path, const char *name, const struct stat &st, bool report) {
  if (st.st_mode != 0 ? S_ISDIR (st.st_mode) : g_file_test (path, G_FILE_TEST_IS_DIR))
    return;
  if (!report)
    return;
  if (descriptions::debugging ()) {
    // The loader keeps no reason; a second load of the path tells it,
    // the system's error text included when the file cannot be read.
    char *why = _xmlnode_explain_refusal_at (AT_FDCWD, path);
    g_log (nullptr, G_LOG_LEVEL_DEBUG, "Could not load %s: %s", path, why ? why : "it loads now");
    g_free (why);
  }
  g_log (nullptr, G_LOG_LEVEL_WARNING, "Could not load tarvel conf: %s", name);
}

// What a misfit says, for the debug message of a rejected file.
std::string misfit_text (const descriptions::Misfit &misfit) {
  std::string tag = misfit.element && misfit.element->name ? std::string ("\"") + misfit.element->name + "\"" : "";
  return format::message (misfit.rule, tag);
}

// Reads and parses the file, saying nothing: what take () says of it
// depends on what the caller decides, maybe on another thread.
descriptions::Loaded read_silently (CharPtr path, int dir_fd = AT_FDCWD, const char *open_path = nullptr) {
  descriptions::Loaded out;
  // The records go into the slab of the file's elements.
  xmlnode *root = _xmlnode_load_file_at (dir_fd, open_path ? open_path : path.get (), &out.st,
                                         descriptions::record_reserve ());
  out.read = true;
  if (root) {
    out.item = descriptions::read_tree (root, path.get (), &out.misfit);
    if (out.item)
      path.release ();  // now the item's
    else
      out.root = root;
  }
  if (!out.item)
    out.path = path.release ();
  return out;
}

// Says what the serial loader says of the reading @loaded of the file
// named @name in messages, and hands over its item.
TarvelItem *take_named (descriptions::Loaded &loaded, const char *name, bool report) {
  if (loaded.skipped || !loaded.read)
    return nullptr;
  if (loaded.item) {
    if (descriptions::debugging ())
      g_log (nullptr, G_LOG_LEVEL_DEBUG, "Read tarvel conf %s: service %s",
             static_cast<const char *> (loaded.item->files->data), loaded.item->name);
    return std::exchange (loaded.item, nullptr);
  }
  if (!loaded.root) {
    refused_by_loader (loaded.path, name, loaded.st, report);
    return nullptr;
  }
  if (report)
    report_rejected (loaded.path, descriptions::debugging () ? misfit_text (loaded.misfit) : std::string ());
  return nullptr;
}

TarvelItem *load (CharPtr path, const char *name, bool report = true, int dir_fd = AT_FDCWD,
                  const char *open_path = nullptr, struct stat *out_stat = nullptr) {
  descriptions::Loaded loaded = read_silently (std::move (path), dir_fd, open_path);
  if (out_stat)
    *out_stat = loaded.st;
  return take_named (loaded, name, report);
}

// @dir and @name joined as every path of the library is spelled.
CharPtr join (const char *dir, const char *name) {
  return CharPtr (common::join_new (dir, name));
}

// Builds the outline of a description from the elements of the light
// walk, judged by the same validator as a tree. The walk gives elements
// in pre-order with children last to first, so objects come in the order
// of their records' list, and the interfaces of each in the order of its
// list. Once a rule is broken nothing more is kept: the file is rejected,
// but the walk goes on, as the loader's verdict comes first. The walk
// names attributes by their index, so no name is compared here.
struct OutlineBuilder {
  const char *interface;
  std::size_t interface_size;
  descriptions::Outline *out;
  descriptions::Outline::Object *object = nullptr;  // the one being read
  descriptions::Validator<std::nullptr_t> validator;
  bool out_of_memory = false;

  void element (const xml::VisitedElement &e) {
    if (out_of_memory)
      return;
    const xml::VisitedAttribute *known[xml::n_shared_attributes] = {};
    unsigned present = 0;
    for (unsigned i = 0; i < e.n; i++) {
      const xml::VisitedAttribute &a = e.attributes[i];
      if (a.shared >= 0) {
        known[a.shared] = &a;
        present |= 1u << a.shared;
      }
    }
    const format::Element *row = validator.open (e.depth, e.shared_tag, present, nullptr);
    if (!row)
      return;
    const xml::VisitedAttribute *name = known[xml::attr_name];
    switch (row->tag) {
      case xml::tag_service:
        out->name.assign (name->value, name->value_size);
        if (const xml::VisitedAttribute *user = known[xml::attr_user])
          out->user.emplace (user->value, user->value_size);
        break;
      case xml::tag_object:
        object = &out->objects.emplace_back ();
        if (name) {
          object->named = true;
          object->name_at = out->names.size ();
          object->name_size = name->value_size;
          out->names.append (name->value, name->value_size);
        }
        break;
      case xml::tag_interface:
        if (object->found || !name || name->value_size != interface_size ||
            std::memcmp (name->value, interface, interface_size) != 0)
          break;
        object->found = true;
        if (const xml::VisitedAttribute *major = known[xml::attr_major])
          object->major.emplace (major->value, major->value_size);
        if (const xml::VisitedAttribute *minor = known[xml::attr_minor])
          object->minor.emplace (minor->value, minor->value_size);
        break;
      case xml::tag_objects:
      case xml::tag_interfaces:
        break;
    }
  }

  // The walk's callback, called from the XML component: nothing may
  // leave it.
  static void on_element (const xml::VisitedElement *e, void *user_data) noexcept {
    auto *self = static_cast<OutlineBuilder *> (user_data);
    try {
      self->element (*e);
    } catch (...) {
      self->out_of_memory = true;
    }
  }
};

}  // namespace

bool descriptions::read_outline (int dir_fd, const char *dir, const char *name, const char *interface,
                                 Outline *out) noexcept {
  g_return_val_if_fail (dir != nullptr && name != nullptr && interface != nullptr && out != nullptr, false);
  if (!common::is_description (name))
    return false;
  // The full path is needed only to open the file without a directory
  // descriptor, and for messages.
  CharPtr path;
  if (dir_fd == AT_FDCWD)
    path = join (dir, name);
  *out = Outline ();
  // Room for a typical description, so that its outline grows at most
  // once or twice.
  out->objects.reserve (16);
  out->names.reserve (512);
  OutlineBuilder builder{interface, std::strlen (interface), out, nullptr, {}, false};
  struct stat st;
  bool loaded = _xmlnode_visit_file_at (dir_fd, dir_fd == AT_FDCWD ? path.get () : name, OutlineBuilder::on_element,
                                        &builder, &st);
  bool fits = loaded && builder.validator.finish ();
  if (fits && !builder.out_of_memory) {
    if (descriptions::debugging ())
      g_log (nullptr, G_LOG_LEVEL_DEBUG, "Read tarvel conf %s/%s for the add-on query", dir, name);
    return true;
  }
  if (!path)
    path = join (dir, name);
  if (builder.out_of_memory) {
    // Where reading the tree would have aborted in g_malloc ().
    g_critical ("Out of memory reading tarvel conf %s", path.get ());
  } else if (!loaded) {
    refused_by_loader (path.get (), name, st, true);
  } else {
    report_rejected (path.get (), descriptions::debugging () ? format::message (builder.validator.rule (), "an element")
                                                            : std::string ());
  }
  *out = Outline ();
  return false;
}

TarvelItem *service_conf_load (const char *dir, const char *name) noexcept {
  g_return_val_if_fail (dir != nullptr, nullptr);
  g_return_val_if_fail (name != nullptr, nullptr);

  // Directories and other names are skipped without a word, whichever
  // test says so first.
  if (!common::is_description (name))
    return nullptr;
  return load (join (dir, name), name);
}

TarvelItem *descriptions::load_at (int dir_fd, const char *dir, const char *name, struct stat *out_stat) noexcept {
  g_return_val_if_fail (dir != nullptr, nullptr);
  g_return_val_if_fail (name != nullptr, nullptr);
  out_stat->st_mode = 0;
  if (!common::is_description (name))
    return nullptr;
  return load (join (dir, name), name, true, dir_fd, dir_fd == AT_FDCWD ? nullptr : name, out_stat);
}

TarvelItem *descriptions::read_tree (xmlnode *root, char *path, Misfit *out_misfit) noexcept {
  if (!xml::is_tag (root, xml::tag_service)) {
    if (out_misfit)
      *out_misfit = {root, format::wrong_root};
    return nullptr;
  }

  auto *raw = g_new0 (TarvelItem, 1);
  raw->xml = root;
  raw->ref_count = 1;
  raw->files = g_list_append (nullptr, path);
  raw->name = g_strdup (xmlnode_get_attribute_value (root, "name"));
  raw->user = g_strdup (xmlnode_get_attribute_value (root, "user"));
  descriptions::ItemPtr item (raw);

  if (!TreeReader (item.get ()).read (out_misfit)) {
    // The tree and the path stay the caller's; the item goes with
    // everything built for it.
    item->xml = nullptr;
    item->files->data = nullptr;
    return nullptr;
  }
  return item.release ();
}

TarvelItem *descriptions::load_path (const char *path, bool report, struct stat *out_stat) noexcept {
  g_return_val_if_fail (path != nullptr, nullptr);
  if (out_stat)
    out_stat->st_mode = 0;
  if (!common::is_description (path))
    return nullptr;
  const char *slash = std::strrchr (path, '/');
  return load (CharPtr (g_strdup (path)), slash ? slash + 1 : path, report, AT_FDCWD, nullptr, out_stat);
}

descriptions::Loaded::~Loaded () {
  if (item)
    tarvel_item_unref (item);
  if (root)
    xmlnode_free_tree (root);
  g_free (path);
}

descriptions::Loaded::Loaded (Loaded &&other) noexcept
    : item (std::exchange (other.item, nullptr)), root (std::exchange (other.root, nullptr)),
      path (std::exchange (other.path, nullptr)), misfit (other.misfit), st (other.st),
      read (std::exchange (other.read, false)), skipped (std::exchange (other.skipped, false)) {}

descriptions::Loaded &descriptions::Loaded::operator= (Loaded &&other) noexcept {
  if (this != &other) {
    this->~Loaded ();
    new (this) Loaded (std::move (other));
  }
  return *this;
}

descriptions::Loaded descriptions::read_at (int dir_fd, const char *dir, const char *name) noexcept {
  Loaded out;
  if (!common::is_description (name)) {
    out.skipped = true;
    return out;
  }
  return read_silently (join (dir, name), dir_fd, dir_fd == AT_FDCWD ? nullptr : name);
}

descriptions::Loaded descriptions::read_path (const char *path) noexcept {
  Loaded out;
  if (!common::is_description (path)) {
    out.skipped = true;
    return out;
  }
  return read_silently (CharPtr (g_strdup (path)));
}

TarvelItem *descriptions::take (Loaded &&loaded, bool report) noexcept {
  Loaded mine (std::move (loaded));
  const char *path = mine.item ? static_cast<const char *> (mine.item->files->data) : mine.path;
  const char *slash = path ? std::strrchr (path, '/') : nullptr;
  return take_named (mine, slash ? slash + 1 : path, report);
}
