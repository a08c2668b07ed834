// SPDX-License-Identifier: LGPL-2.1-or-later
// `tarvel check`: the library's own judgement of a file, with positions.
//
// The file goes through the installed library's loader (the code behind
// xmlnode_load_file, with its report) and the parser's reading of the
// tree (the code behind service_conf_load), once, through their private
// entry points, so the judge is the library the tool runs with. The
// loader's report gives the byte offset of every element of the tree and
// of a refusal; the parser names the first element that does not fit. So
// the verdict is the library's by construction, and so is every error.
//
// Warnings are what the library reads otherwise than a person most likely
// meant; they are found in one walk over the same tree. Offsets become
// line and column in one sweep over the text after all diagnostics are
// known, and attribute positions come from one scan of their element's
// tag, so a file costs time linear in its size, however many diagnostics
// it gets.

#include "check.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "check_warnings.h"
#include "descriptions/descriptions.h"
#include "xmlnode-private.h"

namespace check {

namespace {

// Line and column of every offset in @wanted (sorted), in one sweep. A
// UTF-8 byte-order mark takes no column.
std::unordered_map<std::size_t, std::pair<int, int>> positions (const std::string &text,
                                                                 std::vector<std::size_t> wanted) {
  std::sort (wanted.begin (), wanted.end ());
  std::unordered_map<std::size_t, std::pair<int, int>> out;
  std::size_t pos = text.compare (0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int line = 1, column = 1;
  for (std::size_t target : wanted) {
    for (; pos < target && pos < text.size (); pos++) {
      auto c = static_cast<unsigned char> (text[pos]);
      if (c == '\n') {
        line++;
        column = 1;
      } else if ((c & 0xC0) != 0x80) {
        column++;
      }
    }
    out[target] = {line, column};
  }
  return out;
}

// Whether @path is a file the loader may be given; otherwise the reason
// is in @report, which then is final.
bool readable (const char *path, FileReport &report) {
  auto whole = [&] (Kind kind, std::string message) {
    report.diagnostics.push_back ({0, 0, kind.severity, kind.rule, std::move (message)});
  };
  struct stat st;
  if (stat (path, &st) != 0) {
    whole (rules::unreadable, std::string ("cannot read: ") + g_strerror (errno));
    return false;
  }
  if (S_ISDIR (st.st_mode)) {
    whole (rules::directory, "is a directory; the registry skips directories");
    return false;
  }
  if (!g_str_has_suffix (path, ".conf"))
    whole (rules::not_conf_name, "the name does not end in \".conf\"; the registry skips this file");
  if (S_ISREG (st.st_mode)) {
    int fd = open (path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      whole (rules::unreadable, std::string ("cannot read: ") + g_strerror (errno));
      return false;
    }
    close (fd);
  }
  return true;
}

// Points @text at the text positions are counted in: the text the parser
// read. A file in another encoding is converted to UTF-8 as the loader
// converted it, into @converted. False, with @text left on the bytes read,
// when that fails: there are no positions then.
bool parsed_text (const xml::LoadReport &load, std::string &converted, const std::string *&text) {
  text = &load.text;
  if (!load.converted_from)
    return true;
  gsize written = 0;
  g_autofree char *utf8 = g_convert (load.text.data (), static_cast<gssize> (load.text.size ()), "UTF-8",
                                     load.converted_from, nullptr, &written, nullptr);
  if (!utf8)
    return false;
  converted.assign (utf8, written);
  text = &converted;
  return true;
}

// The library's verdict on the loaded file, into @checker: the loader's
// refusal, or the parser's misfit, and the warnings of a tree. The item
// read, or none.
descriptions::ItemPtr judge (xmlnode *root, const char *path, const xml::LoadReport &load, const std::string &text,
                             Checker &checker) {
  descriptions::ItemPtr item;
  if (!root) {
    // Bytes that are not UTF-8 are the loader's refusal, with the place
    // of the first and, for Latin-1 text, the declaration that would fit.
    std::string message = load.refusal_has_offset ? "malformed XML: " + load.refusal
                                                  : "the library cannot load the file: " + load.refusal;
    std::size_t at = no_offset;
    if (load.refusal_has_offset) {
      // Text after the root starts with the white space that ends its line.
      at = std::min (load.refusal_offset, text.size ());
      while (at < text.size () && g_ascii_isspace (text[at]))
        at++;
      if (at == text.size ())
        at = std::min (load.refusal_offset, text.size ());
    }
    checker.add (at, load.refusal_has_offset ? rules::xml_malformed : rules::xml_refused,
                 message + "; the library rejects the file");
    return item;
  }
  descriptions::Misfit misfit;
  char *owned = g_strdup (path);
  item.reset (_tarvel_read_tree (root, owned, &misfit));
  if (!item) {
    g_free (owned);
    checker.misfit (misfit);
  }
  checker.warnings (root);
  return item;
}

// Every "interface" element of an accepted tree, with its offset.
std::vector<std::pair<const xmlnode *, std::size_t>> declared_interfaces (const xmlnode *root,
                                                                         const Checker &checker) {
  std::vector<std::pair<const xmlnode *, std::size_t>> declared;
  for (GList *o = root->children; o; o = o->next)
    for (GList *e = static_cast<const xmlnode *> (o->data)->children; e; e = e->next) {
      auto *object = static_cast<const xmlnode *> (e->data);
      for (GList *i = static_cast<const xmlnode *> (object->children->data)->children; i; i = i->next) {
        auto *interface = static_cast<const xmlnode *> (i->data);
        declared.emplace_back (interface, checker.offset_of (interface));
      }
    }
  return declared;
}

// Line and column of the offsets asked for at construction; 0:0 for any
// other, and for all when there is no text.
class LineColumns {
 public:
  LineColumns (const std::string *text, const std::vector<std::size_t> &wanted) {
    if (text)
      at_ = positions (*text, wanted);
  }
  std::pair<int, int> operator() (std::size_t offset) const {
    auto it = at_.find (offset);
    return it == at_.end () ? std::pair<int, int> {0, 0} : it->second;
  }

 private:
  std::unordered_map<std::size_t, std::pair<int, int>> at_;
};

// The diagnostics of @found into @report, the file as a whole first, then
// by position; an error rejects the file.
void report_diagnostics (std::vector<Found> &found, const LineColumns &line_column, FileReport &report) {
  std::stable_sort (found.begin (), found.end (), [] (const Found &a, const Found &b) {
    return (a.offset == no_offset ? 0 : a.offset + 1) < (b.offset == no_offset ? 0 : b.offset + 1);
  });
  for (Found &f : found) {
    auto [line, column] = f.offset == no_offset ? std::pair<int, int> {0, 0} : line_column (f.offset);
    if (f.first != no_offset) {
      auto [l, c] = line_column (f.first);
      f.message += " (first at " + std::to_string (l) + ":" + std::to_string (c) + ")";
    }
    if (f.kind.severity == Severity::error)
      report.outcome = Outcome::rejected;
    report.diagnostics.push_back ({line, column, f.kind.severity, f.kind.rule, std::move (f.message)});
  }
}

// What an accepted file declares, and where, into @report.
void report_declarations (const TarvelItem *item, std::pair<int, int> service_at,
                          const std::vector<std::pair<const xmlnode *, std::size_t>> &declared,
                          const LineColumns &line_column, FileReport &report) {
  report.outcome = Outcome::accepted;
  report.service = item->name;
  if (item->user)
    report.user = item->user;
  std::tie (report.service_line, report.service_column) = service_at;
  for (const auto &[interface, offset] : declared) {
    Declaration d;
    if (const char *n = xmlnode_get_attribute_value (interface->parent->parent, "name"))
      d.object = n;
    if (const char *n = xmlnode_get_attribute_value (interface, "name"))
      d.interface = n;
    std::tie (d.line, d.column) = line_column (offset);
    report.declarations.push_back (std::move (d));
  }
}

}  // namespace

FileReport check_file (const char *path) {
  FileReport report;
  if (!readable (path, report))
    return report;

  report.outcome = Outcome::rejected;
  xml::LoadReport load;
  xmlnode *root = _xmlnode_load_file_reported (path, &load);
  std::string converted;
  const std::string *text = nullptr;
  const bool have_text = parsed_text (load, converted, text);
  Checker checker (load, *text);
  descriptions::ItemPtr item = judge (root, path, load, *text, checker);

  // Every offset a diagnostic or a declaration needs, turned into line
  // and column in one sweep.
  std::vector<Found> &found = checker.found ();
  std::vector<std::size_t> wanted;
  for (const Found &f : found) {
    if (f.offset != no_offset)
      wanted.push_back (f.offset);
    if (f.first != no_offset)
      wanted.push_back (f.first);
  }
  std::vector<std::pair<const xmlnode *, std::size_t>> declared;
  if (item) {
    declared = declared_interfaces (root, checker);
    for (const auto &d : declared)
      wanted.push_back (d.second);
    wanted.push_back (checker.offset_of (root));
  }
  const LineColumns line_column (have_text ? text : nullptr, wanted);
  report_diagnostics (found, line_column, report);

  if (!item) {
    if (root)
      xmlnode_free_tree (root);
    return report;
  }
  report_declarations (item.get (), line_column (checker.offset_of (root)), declared, line_column, report);
  return report;
}

}  // namespace check
