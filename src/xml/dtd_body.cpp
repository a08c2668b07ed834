// SPDX-License-Identifier: LGPL-2.1-or-later
// The declarations of the internal subset applied to the body of the
// document, on its text, before the parser splits it: a lexer of content
// (tags, comments, CDATA sections, processing instructions, references)
// copies the body and changes what the declarations change:
//
//   - A reference to an internal entity in content, within the root
//     element, becomes the entity's text, itself read as content (its
//     references replaced in turn, its tags given their defaults). That
//     text must be well-formed content on its own: every element it opens
//     it closes, and no markup in it is cut off; else the document is
//     refused at the reference.
//   - A value that refers to a declared entity, or of an attribute
//     declared with a type other than CDATA, is decoded here, normalised
//     for such a type, and written back with only character references,
//     so that the walk's decoding gives it unchanged.
//   - A start tag that lacks an attribute declared with a default or
//     #FIXED value gets it, after the attributes it has.
// References are thus expanded in document order, and the expansion
// bound (which the defaults added count against too) stops at the one
// that crosses it. A document whose declaration declares no entity and
// no attribute that changes anything does not pass here.
//
// The document's own markup is lexed as far as it follows the grammar;
// at the first construct that does not, the pass copies the rest as it
// stands and leaves the parser to refuse it.
#include "dtd_body.h"

#include <algorithm>
#include <cstring>

namespace xml::impl {

namespace {

// The first @close that starts in [@p, @end), or NULL.
const char *find (const char *p, const char *end, std::string_view close) {
  std::string_view rest (p, static_cast<std::size_t> (end - p));
  std::size_t at = rest.find (close);
  return at == std::string_view::npos ? nullptr : p + at;
}

// Appends @value to @out as the text of a value between double quotes
// that decodes to it again: the characters a value may not hold as they
// are, and the white space that decoding would make a space, written as
// references.
void put_escaped (std::string &out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

class Pass {
public:
  Pass (Walk &walk, Dtd &dtd, DeclaredBody &out) : walk_ (walk), dtd_ (dtd), out_ (out.text), splices_ (out.splices) {}

  // Lexes [@p, @end) as content onto the new text. @top: the document's
  // own body, whose changes are recorded as splices and whose unlexable
  // markup ends the pass; otherwise an entity's text, which must be
  // well-formed content.
  bool content (const char *p, const char *end, bool top) {
    const char *run = p;  // the first byte not yet copied
    int depth = 0;
    // Markup that does not follow the grammar.
    auto unlexable = [&] (const char *at) {
      if (!top)
        return malformed (at);
      out_.append (run, static_cast<std::size_t> (end - run));
      return true;
    };
    while (p < end) {
      while (p < end && *p != '<' && *p != '&')
        p++;
      if (p == end)
        break;
      if (*p == '&') {
        // Outside the root element a reference is text out of place,
        // which the parser's caller refuses as it stands.
        if (top && depth == 0) {
          p++;
          continue;
        }
        Reference r;
        if (!read_reference (p, end, walk_, r))
          return false;
        if (!r.code && !expand (p, r, top, run))
          return false;
        p = r.end;
        continue;
      }
      if (starts_with (p, end, "<!--") || starts_with (p, end, "<![CDATA[") || starts_with (p, end, "<?")) {
        // The close is looked for past the opening, so that "<!-->"
        // does not close itself.
        std::size_t open = p[1] == '?' ? 2 : p[2] == '-' ? 4 : 9;
        std::string_view close = p[1] == '?' ? "?>" : p[2] == '-' ? "-->" : "]]>";
        const char *q = find (p + open, end, close);
        if (!q)
          return unlexable (p);
        p = q + close.size ();
        continue;
      }
      if (starts_with (p, end, "</")) {
        const char *q = name_end (p + 2, end);
        if (q == p + 2)
          return unlexable (p);
        skip_space (q, end);
        if (q == end || *q != '>' || depth == 0)
          return unlexable (p);
        depth--;
        p = q + 1;
        continue;
      }
      bool lexed = false;
      if (!start_tag (p, end, top, run, depth, lexed))
        return false;
      if (!lexed)
        return unlexable (p);
    }
    out_.append (run, static_cast<std::size_t> (end - run));
    return top || depth == 0 || malformed (end);
  }

private:
  Walk &walk_;
  Dtd &dtd_;
  std::string &out_;
  std::vector<DeclaredBody::Splice> &splices_;
  std::size_t tags_ = 0;  // start tags lexed so far

  std::size_t offset (const char *p) const { return static_cast<std::size_t> (p - walk_.base); }

  // Records that the new text from @new_begin to its end replaced the old
  // text from @old_begin to @old_end, when that is the document's own.
  void splice (bool top, std::size_t new_begin, const char *old_begin, const char *old_end) {
    if (top)
      splices_.push_back ({new_begin, out_.size (), offset (old_begin), offset (old_end)});
  }

  bool malformed (const char *at) {
    return walk_.refuse (Fault::malformed_entity_text, at);
  }

  // The reference @r to an entity at @p: its text, lexed as content, in
  // its place.
  bool expand (const char *p, const Reference &r, bool top, const char *&run) {
    if (skips_undeclared (r.name, walk_))
      return true;
    Entity *e = enter_entity (r.name, p, walk_);
    if (!e)
      return false;
    out_.append (run, static_cast<std::size_t> (p - run));
    std::size_t new_begin = out_.size ();
    const char *origin = walk_.entity_origin;
    if (!origin)
      walk_.entity_origin = p;
    bool ok = content (e->text.data (), e->text.data () + e->text.size (), false);
    // The innermost entity whose text is at fault is named.
    if (!ok && walk_.report && walk_.report->fault == Fault::malformed_entity_text &&
        walk_.report->refusal == describe (Fault::malformed_entity_text)) {
      std::string why = "the text of the entity \"&" + std::string (r.name) +
                        ";\", referred to in content, is not well-formed content";
      walk_.report->refusal = why;
    }
    walk_.entity_origin = origin;
    leave_entity (*e, walk_);
    if (!ok)
      return false;
    splice (top, new_begin, p, r.end);
    run = r.end;
    return true;
  }

  // The start tag at @p: its values decoded where they must be, its
  // defaults added. @lexed is false for one that breaks the grammar
  // (nothing copied then); false is returned for a refusal.
  bool start_tag (const char *&p, const char *end, bool top, const char *&run, int &depth, bool &lexed) {
    const char *q = name_end (p + 1, end);
    if (q == p + 1)
      return true;
    std::string_view tag (p + 1, static_cast<std::size_t> (q - p - 1));
    ElementAttributes *declared = nullptr;
    if (dtd_.attributes_apply) {
      auto it = dtd_.attlists.find (tag);
      if (it != dtd_.attlists.end () && it->second.applies)
        declared = &it->second;
    }
    std::size_t serial = ++tags_;
    // The changes are made once the whole tag has lexed, so that a tag
    // that does not is copied as it stands.
    struct Change {
      const char *begin, *end;  // the old text replaced: a quoted value
      std::string value;        // the decoded value
    };
    std::vector<Change> changes;
    for (;;) {
      bool spaced = skip_space (q, end);
      if (q == end)
        return true;
      if (*q == '>' || (*q == '/' && q + 1 < end && q[1] == '>'))
        break;
      const char *n = q;
      q = name_end (q, end);
      if (!spaced || q == n)
        return true;
      std::string_view name (n, static_cast<std::size_t> (q - n));
      skip_space (q, end);
      if (q == end || *q != '=')
        return true;
      q++;
      skip_space (q, end);
      if (q == end || (*q != '"' && *q != '\''))
        return true;
      const char *open = q;
      q = static_cast<const char *> (std::memchr (q + 1, *q, static_cast<std::size_t> (end - q - 1)));
      if (!q)
        return true;
      std::string_view raw (open + 1, static_cast<std::size_t> (q - open - 1));
      q++;
      AttributeDecl *d = declared ? declared->find (name) : nullptr;
      if (d)
        d->given_in = serial;
      bool tokens = d && !d->cdata;
      if (tokens || std::memchr (raw.data (), '&', raw.size ())) {
        Change c{open, q, {}};
        if (!decode_value (raw, !top, c.value, walk_))
          return false;
        if (tokens)
          normalise_tokens (c.value);
        changes.push_back (std::move (c));
      }
    }
    lexed = true;
    for (Change &c : changes) {
      out_.append (run, static_cast<std::size_t> (c.begin - run));
      std::size_t new_begin = out_.size ();
      out_ += '"';
      put_escaped (out_, c.value);
      out_ += '"';
      splice (top, new_begin, c.begin, c.end);
      run = c.end;
    }
    if (declared) {
      for (std::size_t at : declared->defaults) {
        const AttributeDecl &d = declared->attributes[at];
        if (d.given_in == serial)
          continue;
        // The bytes added count, not only the value's: a thousand empty
        // defaults on each of a million tags would be gigabytes too.
        walk_.expanded += d.name.size () + d.value.size () + 4;
        if (walk_.expanded > max_entity_expansion)
          return walk_.refuse (Fault::entity_amplification, p);
        out_.append (run, static_cast<std::size_t> (q - run));
        std::size_t new_begin = out_.size ();
        out_ += ' ';
        out_ += d.name;
        out_ += "=\"";
        put_escaped (out_, d.value);
        out_ += '"';
        splice (top, new_begin, q, q);
        run = q;
      }
    }
    if (*q == '>') {
      depth++;
      q++;
    } else {
      q += 2;
    }
    p = q;
    return true;
  }
};

}  // namespace

DeclaredBody::~DeclaredBody () {
  if (!report)
    return;
  if (report->refusal_has_offset)
    report->refusal_offset = original_offset (report->refusal_offset);
  for (auto &element : report->elements)
    element.second = original_offset (element.second);
}

std::size_t DeclaredBody::original_offset (std::size_t at) const {
  auto it = std::upper_bound (splices.begin (), splices.end (), at,
                              [] (std::size_t x, const Splice &s) { return x < s.new_begin; });
  if (it == splices.begin ())
    return at;
  --it;
  if (at < it->new_end)
    return it->old_begin;
  return at - it->new_end + it->old_end;
}

bool apply_declarations (Walk &walk, Decoded &text, std::size_t body, DeclaredBody &out) {
  Dtd *dtd = walk.dtd;
  if (!dtd || (dtd->general.empty () && !dtd->attributes_apply))
    return true;
  out.text.reserve (walk.len + 1);
  out.text.assign (walk.base, body);
  Pass pass (walk, *dtd, out);
  if (!pass.content (walk.base + body, walk.base + walk.len, true))
    return false;
  if (out.splices.empty ())
    return true;
  if (walk.ascii)
    walk.ascii = std::none_of (out.text.begin (), out.text.end (),
                               [] (char c) { return static_cast<unsigned char> (c) >= 0x80; });
  out.text += '\0';
  text.text = out.text.data ();
  text.len = out.text.size () - 1;
  walk.base = text.text;
  walk.len = text.len;
  out.report = walk.report;
  return true;
}

}  // namespace xml::impl
