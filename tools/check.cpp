// SPDX-License-Identifier: LGPL-2.1-or-later
// `tarvel check`: the library's parser rules, with positions.
//
// The library reads descriptions into element trees without positions and
// logs a rejected file whole, so the checker parses the text itself, with
// GMarkup, and applies the same rules element by element:
//
//   service (root, "name" required)  one or more children, all "objects"
//   objects                          any number of "object"
//   object                           exactly one child, "interfaces"
//   interfaces                       any number of "interface"
//   interface                        children not examined
//
// GMarkup is stricter than the library's XML reader in a few ways that do
// not make the library reject a file (a byte-order mark, a "&" that starts
// no reference, bytes that are not UTF-8). Those are rewritten byte for
// byte before parsing, so positions stay those of the file, and reported
// as warnings. The library's reader is stricter than GMarkup in others
// (a second root element, nesting deeper than 256), which are checked
// here as errors.

#include "check.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace check {

namespace {

// Limits of the library's XML reader, as its public header states them.
constexpr gsize max_file_size = 16 * 1024 * 1024;
constexpr int max_depth = 256;

enum class Kind {
  service,
  objects,
  object,
  interfaces,
  interface,
  ignored,  // below an "interface", or below an element already reported
};

struct Frame {
  Frame (Kind k, gsize o, std::string n = {}) : kind (k), offset (o), name (std::move (n)) {}

  Kind kind;
  gsize offset;  // of the element's "<"
  int children = 0;
  std::string name;  // of an "object", for its messages
  // Names of the "interface" elements of an "interfaces", with offsets.
  std::map<std::string, gsize> seen_interfaces;
};

class Checker {
 public:
  explicit Checker (std::string text) : text_ (std::move (text)) {}

  Outcome run (std::vector<Diagnostic> &out);

 private:
  static void on_start (GMarkupParseContext *, const char *, const char **, const char **, gpointer,
                        GError **) noexcept;
  static void on_end (GMarkupParseContext *, const char *, gpointer, GError **) noexcept;

  void start (GMarkupParseContext *context, const char *name, const char **names, const char **values);
  void end ();

  void prepare ();
  void index_lines ();
  gsize offset_of (int gm_line, int gm_char) const;
  gsize tag_start (GMarkupParseContext *context) const;
  gsize attribute_offset (gsize tag, const char *attribute, int skip = 0) const;
  void add (gsize offset, Severity severity, std::string message);
  void check_attributes (gsize tag, const char *element, const char **names, const char **values,
                         std::initializer_list<const char *> known);
  void check_interface (gsize tag, const char **names, const char **values);

  std::string text_;
  std::vector<gsize> newlines_;
  std::vector<std::pair<gsize, Diagnostic>> found_;
  std::vector<Frame> stack_;
  std::map<std::string, gsize> seen_objects_;
  bool had_root_ = false;
  bool root_closed_ = false;
  bool too_deep_ = false;
  bool rejected_ = false;
};

std::string quoted (const char *s) {
  return std::string ("\"") + s + "\"";
}

const char *attribute (const char **names, const char **values, const char *name) {
  for (int i = 0; names[i]; i++)
    if (std::strcmp (names[i], name) == 0)
      return values[i];
  return nullptr;
}

void Checker::add (gsize offset, Severity severity, std::string message) {
  if (severity == Severity::error)
    rejected_ = true;
  // Line and column of @offset: columns count characters, not bytes.
  auto it = std::lower_bound (newlines_.begin (), newlines_.end (), offset);
  int line = static_cast<int> (it - newlines_.begin ()) + 1;
  gsize line_start = it == newlines_.begin () ? 0 : *(it - 1) + 1;
  int column = 1;
  for (gsize i = line_start; i < offset && i < text_.size (); i++)
    if ((static_cast<unsigned char> (text_[i]) & 0xC0) != 0x80)
      column++;
  found_.push_back ({offset, {line, column, severity, std::move (message)}});
}

void Checker::index_lines () {
  newlines_.clear ();
  for (gsize i = 0; i < text_.size (); i++)
    if (text_[i] == '\n')
      newlines_.push_back (i);
}

// GMarkup counts bytes from 1 and gives a line's leading newline the
// column 1 of that line: "\n<a>" has its "<" at line 2, char 2.
gsize Checker::offset_of (int gm_line, int gm_char) const {
  gsize offset;
  if (gm_line <= 1 || newlines_.empty ())
    offset = gm_char > 0 ? static_cast<gsize> (gm_char - 1) : 0;
  else {
    gsize index = std::min (static_cast<gsize> (gm_line - 2), newlines_.size () - 1);
    offset = newlines_[index] + (gm_char > 0 ? static_cast<gsize> (gm_char - 1) : 0);
  }
  return std::min (offset, text_.size ());
}

// In a start-element callback GMarkup stands just past the tag; the tag
// began at the last "<" before that point (none can stand inside a tag).
gsize Checker::tag_start (GMarkupParseContext *context) const {
  int line, chr;
  g_markup_parse_context_get_position (context, &line, &chr);
  gsize pos = offset_of (line, chr);
  while (pos > 0) {
    pos--;
    if (text_[pos] == '<')
      return pos;
  }
  return 0;
}

// Where the attribute @name is written in the tag that starts at @tag,
// after @skip earlier ones of that name, or the tag itself when it cannot
// be found.
gsize Checker::attribute_offset (gsize tag, const char *name, int skip) const {
  gsize end = text_.find ('>', tag);
  std::size_t len = std::strlen (name);
  int seen = 0;
  for (gsize pos = text_.find (name, tag); pos != std::string::npos && pos < end; pos = text_.find (name, pos + 1)) {
    if (pos == 0 || !g_ascii_isspace (text_[pos - 1]))
      continue;
    gsize after = pos + len;
    while (after < text_.size () && g_ascii_isspace (text_[after]))
      after++;
    if (after >= text_.size () || text_[after] != '=')
      continue;
    if (seen == skip)
      return pos;
    seen++;
  }
  return tag;
}

void Checker::check_attributes (gsize tag, const char *element, const char **names, const char **values,
                                std::initializer_list<const char *> known) {
  (void) values;
  for (int i = 0; names[i]; i++) {
    int earlier = 0;
    for (int j = 0; j < i; j++)
      if (std::strcmp (names[i], names[j]) == 0)
        earlier++;
    if (earlier == 1)
      add (attribute_offset (tag, names[i], 1), Severity::warning,
           "attribute " + quoted (names[i]) + " is given twice; the library reads the first");
    bool is_known =
        std::any_of (known.begin (), known.end (), [&] (const char *k) { return std::strcmp (k, names[i]) == 0; });
    if (!is_known)
      add (attribute_offset (tag, names[i]), Severity::warning,
           "attribute " + quoted (names[i]) + " of " + quoted (element) + " is not read by the library");
  }
}

void Checker::check_interface (gsize tag, const char **names, const char **values) {
  check_attributes (tag, "interface", names, values, {"name", "major", "minor", "emitspropertieschanged"});
  const char *name = attribute (names, values, "name");
  if (!name) {
    add (tag, Severity::warning, "\"interface\" has no \"name\" attribute; no query can find it");
  } else {
    Frame &interfaces = stack_.back ();
    auto [it, fresh] = interfaces.seen_interfaces.emplace (name, tag);
    if (!fresh) {
      add (tag, Severity::warning,
           "interface " + quoted (name) + " is declared twice in this object; the later one is found first");
    }
  }
  const char *label = name ? name : "without a name";
  bool has_major = attribute (names, values, "major");
  bool has_minor = attribute (names, values, "minor");
  if (!has_major || !has_minor)
    add (tag, Severity::warning,
         std::string ("interface ") + (name ? quoted (label) : label) + " has no " +
             (!has_major && !has_minor ? "\"major\" and no \"minor\"" : !has_major ? "\"major\"" : "\"minor\"") +
             " attribute; the add-on query reports missing versions for it");
  if (const char *emits = attribute (names, values, "emitspropertieschanged")) {
    if (g_ascii_strcasecmp (emits, "true") != 0 && g_ascii_strcasecmp (emits, "false") != 0)
      add (attribute_offset (tag, "emitspropertieschanged"), Severity::warning,
           "\"emitspropertieschanged\" is " + quoted (emits) +
               ", neither \"true\" nor \"false\"; the library reads it as false");
  }
}

void Checker::start (GMarkupParseContext *context, const char *name, const char **names, const char **values) {
  gsize tag = tag_start (context);
  if (static_cast<int> (stack_.size ()) + 1 > max_depth && !too_deep_) {
    too_deep_ = true;
    add (tag, Severity::error,
         "elements are nested more than " + std::to_string (max_depth) + " deep; the library refuses the file");
  }

  if (stack_.empty ()) {
    if (had_root_) {
      add (tag, Severity::error, "a second top-level element " + quoted (name) +
                                     "; the document must have exactly one root element, \"service\"");
      stack_.emplace_back (Kind::ignored, tag);
      return;
    }
    had_root_ = true;
    if (std::strcmp (name, "service") != 0) {
      add (tag, Severity::error, "the root element is " + quoted (name) + "; it must be \"service\"");
      stack_.emplace_back (Kind::ignored, tag);
      return;
    }
    check_attributes (tag, "service", names, values, {"name", "user"});
    if (!attribute (names, values, "name"))
      add (tag, Severity::error, "\"service\" has no \"name\" attribute");
    stack_.emplace_back (Kind::service, tag);
    return;
  }

  Frame &parent = stack_.back ();
  parent.children++;
  switch (parent.kind) {
  case Kind::service:
    if (std::strcmp (name, "objects") != 0) {
      add (tag, Severity::error,
           quoted (name) + " cannot be a child of \"service\": every child of \"service\" must be \"objects\"");
      break;
    }
    check_attributes (tag, "objects", names, values, {});
    stack_.emplace_back (Kind::objects, tag);
    return;
  case Kind::objects:
    if (std::strcmp (name, "object") != 0) {
      add (tag, Severity::error,
           quoted (name) + " cannot be a child of \"objects\": every child of \"objects\" must be \"object\"");
      break;
    }
    check_attributes (tag, "object", names, values, {"name"});
    if (const char *object = attribute (names, values, "name")) {
      if (!seen_objects_.emplace (object, tag).second)
        add (tag, Severity::warning,
             "object " + quoted (object) + " is declared twice in this file; the later one is found first");
      stack_.emplace_back (Kind::object, tag, object);
    } else {
      stack_.emplace_back (Kind::object, tag);
    }
    return;
  case Kind::object:
    if (parent.children > 1) {
      if (parent.children == 2)
        add (tag, Severity::error,
             "\"object\" must have exactly one child, \"interfaces\"; this is a second child, " + quoted (name));
      break;
    }
    if (std::strcmp (name, "interfaces") != 0) {
      add (tag, Severity::error,
           "\"object\" must have exactly one child, \"interfaces\"; this child is " + quoted (name));
      break;
    }
    check_attributes (tag, "interfaces", names, values, {});
    stack_.emplace_back (Kind::interfaces, tag);
    return;
  case Kind::interfaces:
    if (std::strcmp (name, "interface") != 0) {
      add (tag, Severity::error,
           quoted (name) +
               " cannot be a child of \"interfaces\": every child of \"interfaces\" must be \"interface\"");
      break;
    }
    check_interface (tag, names, values);
    stack_.emplace_back (Kind::interface, tag);
    return;
  case Kind::interface:
  case Kind::ignored:
    break;
  }
  // What lies below a misplaced element, or inside an "interface", is not
  // examined; only its nesting depth still counts.
  stack_.emplace_back (Kind::ignored, tag);
}

void Checker::end () {
  Frame frame = std::move (stack_.back ());
  stack_.pop_back ();
  if (stack_.empty ())
    root_closed_ = true;
  if (frame.kind == Kind::service && frame.children == 0)
    add (frame.offset, Severity::error, "\"service\" must have at least one child, \"objects\"");
  if (frame.kind == Kind::object && frame.children == 0)
    add (frame.offset, Severity::error, "\"object\" must have exactly one child, \"interfaces\"; it has none");
  if (frame.kind == Kind::interfaces && frame.children == 0) {
    const Frame &object = stack_.back ();
    add (frame.offset, Severity::warning,
         (object.name.empty () ? std::string ("this object") : "object " + quoted (object.name.c_str ())) +
             " has no interfaces; the registry drops it at the next deletion of a file of its service");
  }
}

void Checker::on_start (GMarkupParseContext *context, const char *name, const char **names, const char **values,
                        gpointer user_data, GError **) noexcept {
  static_cast<Checker *> (user_data)->start (context, name, names, values);
}

void Checker::on_end (GMarkupParseContext *, const char *, gpointer user_data, GError **) noexcept {
  static_cast<Checker *> (user_data)->end ();
}

bool starts_reference (const std::string &t, gsize amp) {
  static const char *const named[] = {"lt;", "gt;", "amp;", "apos;", "quot;"};
  for (const char *n : named)
    if (t.compare (amp + 1, std::strlen (n), n) == 0)
      return true;
  gsize i = amp + 1;
  if (i >= t.size () || t[i] != '#')
    return false;
  i++;
  bool hex = i < t.size () && t[i] == 'x';
  if (hex)
    i++;
  gsize digits = i;
  while (i < t.size () && (hex ? g_ascii_isxdigit (t[i]) : g_ascii_isdigit (t[i])))
    i++;
  return i > digits && i < t.size () && t[i] == ';';
}

// Rewrites, in place and byte for byte, what GMarkup refuses but the
// library's reader takes: a UTF-8 byte-order mark, bytes that are not
// UTF-8, and a "&" that starts no reference (the library keeps it as
// written). Comments, CDATA sections, processing instructions and the
// document type declaration are left alone.
void Checker::prepare () {
  if (text_.compare (0, 3, "\xEF\xBB\xBF") == 0)
    text_.replace (0, 3, "   ");
  index_lines ();

  const char *end = nullptr;
  bool warned_utf8 = false;
  while (!g_utf8_validate (text_.data (), static_cast<gssize> (text_.size ()), &end)) {
    gsize bad = static_cast<gsize> (end - text_.data ());
    if (bad >= text_.size ())
      break;
    if (!warned_utf8) {
      warned_utf8 = true;
      add (bad, Severity::warning,
           "the file is not valid UTF-8 from here on; the library keeps such bytes as they are");
    }
    text_[bad] = '?';
  }

  bool warned_amp = false;
  for (gsize i = 0; i < text_.size (); i++) {
    auto skip_to = [&] (const char *close) {
      gsize e = text_.find (close, i);
      i = e == std::string::npos ? text_.size () : e + std::strlen (close) - 1;
    };
    if (text_.compare (i, 4, "<!--") == 0) {
      skip_to ("-->");
    } else if (text_.compare (i, 9, "<![CDATA[") == 0) {
      skip_to ("]]>");
    } else if (text_.compare (i, 2, "<?") == 0) {
      skip_to ("?>");
    } else if (text_.compare (i, 9, "<!DOCTYPE") == 0) {
      int brackets = 0;
      for (; i < text_.size (); i++) {
        if (text_[i] == '[')
          brackets++;
        else if (text_[i] == ']')
          brackets--;
        else if (text_[i] == '>' && brackets <= 0)
          break;
      }
    } else if (text_[i] == '&' && !starts_reference (text_, i)) {
      if (!warned_amp) {
        warned_amp = true;
        add (i, Severity::warning,
             "\"&\" starts no character or entity reference; the library keeps it as written (write \"&amp;\")");
      }
      text_[i] = '_';
    }
  }
}

Outcome Checker::run (std::vector<Diagnostic> &out) {
  prepare ();
  static const GMarkupParser parser = {on_start, on_end, nullptr, nullptr, nullptr};
  GMarkupParseContext *context = g_markup_parse_context_new (&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, this, nullptr);
  GError *error = nullptr;
  if (!g_markup_parse_context_parse (context, text_.data (), static_cast<gssize> (text_.size ()), &error) ||
      !g_markup_parse_context_end_parse (context, &error)) {
    int line, chr;
    g_markup_parse_context_get_position (context, &line, &chr);
    // GMarkup's messages begin with a position of their own; ours is
    // given in the diagnostic's prefix.
    std::string message = error->message;
    if (g_str_has_prefix (message.c_str (), "Error on line ")) {
      gsize colon = message.find (": ");
      if (colon != std::string::npos)
        message.erase (0, colon + 2);
    }
    // Plain quotes, whatever the locale can show.
    for (const char *curly : {"\u201C", "\u201D"})
      for (gsize pos = message.find (curly); pos != std::string::npos; pos = message.find (curly, pos))
        message.replace (pos, std::strlen (curly), "\"");
    // GMarkup calls text after the root "no element at the start".
    if (root_closed_ && stack_.empty ())
      message = "text after the end of the root element";
    add (offset_of (line, chr), Severity::error, "malformed XML: " + message);
    g_error_free (error);
  }
  g_markup_parse_context_free (context);

  std::stable_sort (found_.begin (), found_.end (),
                    [] (const auto &a, const auto &b) { return a.first < b.first; });
  for (auto &f : found_)
    out.push_back (std::move (f.second));
  return rejected_ ? Outcome::rejected : Outcome::accepted;
}

}  // namespace

Outcome check_text (std::string text, std::vector<Diagnostic> &out) {
  Checker checker (std::move (text));
  return checker.run (out);
}

Outcome check_file (const char *path, std::vector<Diagnostic> &out) {
  g_autofree char *base = g_path_get_basename (path);
  struct stat st;
  if (stat (path, &st) != 0) {
    out.push_back ({0, 0, Severity::error, std::string ("cannot read: ") + g_strerror (errno)});
    return Outcome::unreadable;
  }
  if (S_ISDIR (st.st_mode)) {
    out.push_back ({0, 0, Severity::error, "is a directory; the registry skips directories"});
    return Outcome::unreadable;
  }
  if (!g_str_has_suffix (base, ".conf"))
    out.push_back ({0, 0, Severity::warning, "the name does not end in \".conf\"; the registry skips this file"});
  if (!S_ISREG (st.st_mode)) {
    out.push_back ({0, 0, Severity::error, "is not a regular file; the library cannot load it"});
    return Outcome::rejected;
  }
  if (static_cast<guint64> (st.st_size) > max_file_size) {
    out.push_back ({0, 0, Severity::error, "is larger than 16 MiB; the library refuses it"});
    return Outcome::rejected;
  }
  char *contents = nullptr;
  gsize length = 0;
  GError *error = nullptr;
  if (!g_file_get_contents (path, &contents, &length, &error)) {
    out.push_back ({0, 0, Severity::error, std::string ("cannot read: ") + error->message});
    g_error_free (error);
    return Outcome::unreadable;
  }
  std::string text (contents, length);
  g_free (contents);
  return check_text (std::move (text), out);
}

}  // namespace check
