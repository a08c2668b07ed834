// SPDX-License-Identifier: LGPL-2.1-or-later
// How the library spells and classifies the paths of description files.
#pragma once

#include <glib.h>

#include <cstring>
#include <string>
#include <string_view>

namespace common {

// Every path of a file in a directory is spelled "DIR/NAME" with one
// slash between: none is added when @dir already ends in one, so the file
// "a.conf" of the root directory is "/a.conf", as GIO reports it. The
// directories are canonical paths, so only the root ends in a slash, and
// one file has one spelling in items, in the table of files and in a
// monitor's reports.
inline bool needs_slash (std::string_view dir) {
  return dir.empty () || dir.back () != '/';
}

inline void join_into (std::string &out, std::string_view dir, std::string_view name) {
  out.assign (dir);
  if (needs_slash (dir))
    out += '/';
  out.append (name);
}

// The same path in a new GLib string, for the strings items keep.
inline char *join_new (std::string_view dir, std::string_view name) {
  std::size_t slash = needs_slash (dir) ? 1 : 0;
  auto *out = static_cast<char *> (g_malloc (dir.size () + slash + name.size () + 1));
  std::memcpy (out, dir.data (), dir.size ());
  if (slash)
    out[dir.size ()] = '/';
  std::memcpy (out + dir.size () + slash, name.data (), name.size ());
  out[dir.size () + slash + name.size ()] = '\0';
  return out;
}

inline std::string join (std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve (dir.size () + 1 + name.size ());
  join_into (out, dir, name);
  return out;
}

// The directory part of @path as join () spelled it: "/" for a file of
// the root, empty for a bare name.
inline std::string_view dir_part (std::string_view path) {
  std::size_t slash = path.rfind ('/');
  if (slash == std::string_view::npos)
    return {};
  return slash == 0 ? path.substr (0, 1) : path.substr (0, slash);
}

// The part of @path after its last slash (the whole of a bare name).
inline const char *base_part (const char *path) {
  const char *slash = std::strrchr (path, '/');
  return slash ? slash + 1 : path;
}

namespace detail {
inline bool ends_with (const char *s, std::string_view suffix) {
  std::size_t n = std::strlen (s);
  return n >= suffix.size () && std::memcmp (s + n - suffix.size (), suffix.data (), suffix.size ()) == 0;
}
}  // namespace detail

// A name the registry reads as a description.
inline bool is_description (const char *name) {
  return detail::ends_with (name, ".conf");
}

// A name under which a writer prepares a file that it then renames to its
// final name: never read, and its disappearance is no deletion.
inline bool is_temporary (const char *name) {
  return detail::ends_with (name, ".tmp");
}

}  // namespace common
