// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading: a file or a buffer into text, its encoding decided and
// converted (encoding.cpp), its document type declaration read (dtd.cpp),
// pugixml's split of it checked around the root, and the root handed to
// one of the walk's two roads (walk.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <pugixml.hpp>
#include <string_view>

#include "common/fd.h"
#include "dtd_body.h"
#include "internal.h"
#include "walk.h"

namespace {

using namespace xml::impl;
using xml::Fault;

// The root element of @doc, the split of @text, once every node that
// stands beside it has passed its check; an empty node, with the refusal
// recorded, otherwise. @dtd and @doctype_end are what read_doctype () read.
pugi::xml_node find_root (const pugi::xml_document &doc, const Decoded &text, const Dtd *dtd, std::size_t doctype_end,
                          Walk &walk) {
  const char *t = text.text;
  // Exactly one top-level element: pugixml accepts fragments, XML does
  // not. Only markup may stand outside the root: the declaration first,
  // a document type before the root, comments and processing instructions
  // anywhere.
  pugi::xml_node root;
  bool doctype = false;
  for (pugi::xml_node node = doc.first_child (); node; node = node.next_sibling ()) {
    switch (node.type ()) {
      case pugi::node_element:
        if (root) {
          walk.refuse (Fault::several_roots, node);
          return {};
        }
        root = node;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        walk.refuse (Fault::text_outside_root, node);
        return {};
      case pugi::node_declaration: {
        if (std::string_view (node.name ()) != "xml") {
          walk.refuse (Fault::reserved_pi_target, node.name ());
          return {};
        }
        // The very first thing in the text, after a byte order mark.
        if (node != doc.first_child () || !text.declaration.present) {
          walk.refuse (Fault::misplaced_declaration, node.name ());
          return {};
        }
        if (!text.declaration.usual && !check_declaration (node, walk))
          return {};
        break;
      }
      case pugi::node_doctype: {
        if (root || doctype) {
          walk.refuse (Fault::misplaced_doctype, node.value ());
          return {};
        }
        // pugixml must have read the very declaration that was checked:
        // its value ends where the ">" stood.
        const char *value = node.value ();
        if (!dtd || value < t || value + std::strlen (value) != t + doctype_end - 1) {
          walk.refuse (Fault::malformed_doctype, value);
          return {};
        }
        doctype = true;
        break;
      }
      default:
        if (!check_other (node, walk))
          return {};
    }
  }
  if (!root)
    walk.refuse_at_offset (Fault::no_root, 0);
  return root;
}

// Parses the @len bytes of text at @buffer, which has room for one byte
// more: pugixml takes the last byte of what it parses in place for its
// end mark and never looks at it again, so a stray character after the
// last markup would go unseen. A NUL of our own takes that place.
//
// @finish (root, walk) walks the root element once the document around it
// has passed every check; its result is returned, and a value-initialised
// one (NULL, false) for a refused document.
template <typename Finish> auto load (char *buffer, std::size_t len, Walk &walk, Finish &&finish) {
  using Result = decltype (finish (pugi::xml_node (), walk));
  Decoded text;
  if (!decode (buffer, len, walk, text))
    return Result{};
  DtdPtr dtd;
  std::size_t doctype_end = 0;
  if (!read_doctype (walk, text.declaration, dtd, doctype_end))
    return Result{};
  walk.dtd = dtd.get ();
  // Declared before the parse, so that it outlives the parse of its text
  // and takes the offsets reported back to the document's own text last.
  // A document without a declaration makes none.
  std::optional<DeclaredBody> body;
  if (dtd && !apply_declarations (walk, text, doctype_end, body.emplace ()))
    return Result{};
  // A large text is counted before pugixml makes a node of every element
  // in it: refused here when it nests too deep, and otherwise with the
  // counts that size its tree. The text counted is the one parsed, with
  // the elements that entities bring in.
  if (walk.len >= census_threshold &&
      !take_census (walk.base + (dtd ? doctype_end : 0), walk.base + walk.len, walk, walk.census))
    return Result{};

  // pugixml only splits the text: no decoding of references, no
  // normalisation of values and line ends (the walk does those), and
  // every kind of node kept, so that the walk can check it. It never
  // fetches external entities and never expands declared ones; it is told
  // the text is UTF-8, which it now is, whatever the declaration says.
  // Fragment mode only makes pugixml keep text that stands outside every
  // element, which it otherwise drops unseen, so that the check below can
  // refuse it.
  constexpr unsigned options = pugi::parse_fragment | pugi::parse_cdata | pugi::parse_comments | pugi::parse_pi |
                               pugi::parse_declaration | pugi::parse_doctype;
  pugi::xml_document doc;
  char *t = text.text;
  std::size_t n = text.len;
  t[n] = '\0';
  pugi::xml_parse_result result = doc.load_buffer_inplace (t, n + 1, options, pugi::encoding_utf8);
  if (!result) {
    walk.refuse_at_offset (Fault::syntax, static_cast<std::size_t> (result.offset), result.description ());
    return Result{};
  }

  pugi::xml_node root = find_root (doc, text, dtd.get (), doctype_end, walk);
  if (!root)
    return Result{};
  return finish (root, walk);
}

// Parses the @len bytes at @buffer, which has room for one byte more (see
// load ()), filling @report when it is not NULL. @reserve is as Walk's.
xmlnode *load_in_place (char *buffer, std::size_t len, xml::LoadReport *report,
                        const std::size_t *reserve = nullptr) noexcept {
  Walk walk (buffer, len, report, reserve);
  xmlnode *root = nullptr;
  try {
    root = load (buffer, len, walk, build_tree);
  } catch (...) {
    walk.refuse_whole (Fault::out_of_memory);
  }
  // A refused tree never left its scratch area.
  if (!root && report)
    report->elements.clear ();
  return root;
}

// Walks the @len bytes at @buffer as load_in_place () parses them, handing
// each element to @func; true when load_in_place () would give a tree.
bool visit_in_place (char *buffer, std::size_t len, xml::ElementFunc func, void *user_data,
                     xml::LoadReport *report) noexcept {
  Walk walk (buffer, len, report);
  try {
    return load (buffer, len, walk, [func, user_data] (const pugi::xml_node &root, Walk &w) {
      return visit_tree (root, w, func, user_data);
    });
  } catch (...) {
    walk.refuse_whole (Fault::out_of_memory);
    return false;
  }
}

// Records a refusal for want of memory in @report, when there is one.
void refuse_out_of_memory (xml::LoadReport *report) {
  if (report) {
    report->fault = Fault::out_of_memory;
    report->refusal = xml::describe (Fault::out_of_memory);
  }
}

// What @parse (buffer, length, @report) makes of a copy of the @len bytes
// at @text, in a buffer with the byte beyond them that the parser needs;
// a value-initialised result (NULL, false) when there is no memory for it.
template <typename Parse> auto parse_copy (const char *text, std::size_t len, xml::LoadReport *report, Parse &&parse) {
  using Result = decltype (parse (static_cast<char *> (nullptr), std::size_t{0}, report));
  std::unique_ptr<char[]> buffer (new (std::nothrow) char[len + 1]);
  if (!buffer) {
    refuse_out_of_memory (report);
    return Result{};
  }
  if (len)
    std::memcpy (buffer.get (), text, len);
  return parse (buffer.get (), len, report);
}

// Reads the file @path, opened with openat (@dir_fd, @path, ...), and
// returns what @parse (buffer, length, @report) makes of its text, in a
// buffer with room for the byte beyond it that the parser needs; a file
// refused as a whole gives a value-initialised result (NULL, false). See
// xml::load_file_at () for @out_stat.
template <typename Parse>
auto read_file_at (int dir_fd, const char *path, xml::LoadReport *report, struct stat *out_stat, Parse &&parse) {
  using Result = decltype (parse (static_cast<char *> (nullptr), std::size_t{0}, report));
  // A refusal of the file as a whole.
  auto unreadable = [report] (const char *why) {
    if (report) {
      report->fault = Fault::unreadable;
      report->refusal = why;
    }
    return Result{};
  };
  auto out_of_memory = [report] {
    refuse_out_of_memory (report);
    return Result{};
  };
  if (out_stat)
    out_stat->st_mode = 0;
  if (!path)
    return Result{};

  // O_NONBLOCK: opening a FIFO named *.conf must not wait for a writer.
  common::Fd file (openat (dir_fd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid ())
    return unreadable (g_strerror (errno));
  struct stat st;
  if (fstat (file.get (), &st) != 0)
    return unreadable (g_strerror (errno));
  if (out_stat)
    *out_stat = st;
  if (!S_ISREG (st.st_mode))
    return unreadable ("not a regular file");
  if (st.st_size < 0 || static_cast<std::size_t> (st.st_size) > xml::max_file_size)
    return unreadable ("larger than 16 MiB");

  std::size_t size = static_cast<std::size_t> (st.st_size);
  // Descriptions are a few KiB: those are read on the stack, which spares
  // the allocator a large block per file. The parser decodes in place and
  // the tree copies out what it keeps, so the buffer dies here either way.
  char local[8192];
  std::unique_ptr<char[]> heap;
  char *buffer = local;
  if (size + 1 > sizeof local) {  // the parser needs a byte beyond the text
    heap.reset (new (std::nothrow) char[size + 1]);
    if (!heap)
      return out_of_memory ();
    buffer = heap.get ();
  }
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = read (file.get (), buffer + done, size - done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return unreadable (g_strerror (errno));
    if (got == 0)
      break;  // the file shrank while we read it: parse what is there
    done += static_cast<std::size_t> (got);
  }
  if (report) {
    try {
      report->text.assign (buffer, done);
    } catch (...) {
      return out_of_memory ();
    }
  }
  return parse (buffer, done, report);
}

}  // namespace

xmlnode *xml::load_file (const char *path, LoadReport *report) noexcept {
  return load_file_at (AT_FDCWD, path, report, nullptr);
}

xmlnode *xml::load_file_at (int dir_fd, const char *path, LoadReport *report, struct stat *out_stat,
                            const std::size_t *reserve) noexcept {
  return read_file_at (dir_fd, path, report, out_stat, [reserve] (char *buffer, std::size_t len, LoadReport *r) {
    return load_in_place (buffer, len, r, reserve);
  });
}

bool xml::visit_file_at (int dir_fd, const char *path, ElementFunc func, void *user_data, LoadReport *report,
                         struct stat *out_stat) noexcept {
  return read_file_at (dir_fd, path, report, out_stat, [func, user_data] (char *buffer, std::size_t len, LoadReport *r) {
    return visit_in_place (buffer, len, func, user_data, r);
  });
}

bool xml::visit_buffer (const char *text, std::size_t len, ElementFunc func, void *user_data,
                        LoadReport *report) noexcept {
  return parse_copy (text, len, report, [func, user_data] (char *buffer, std::size_t n, LoadReport *r) {
    return visit_in_place (buffer, n, func, user_data, r);
  });
}

xmlnode *xml::load_buffer (const char *text, std::size_t len, LoadReport *report) noexcept {
  return parse_copy (text, len, report, [] (char *buffer, std::size_t n, LoadReport *r) {
    return load_in_place (buffer, n, r);
  });
}
