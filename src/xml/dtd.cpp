// SPDX-License-Identifier: LGPL-2.1-or-later
// The document type declaration: its internal subset read and checked as
// XML defines it, the entities it declares entered in the table (dtd.h)
// that the expansion of references consults (entities.cpp), and the
// declarations that would change what a document says refused by name:
//
//   - Attribute defaults and #FIXED values, and attribute types other
//     than CDATA (whose values a processor normalises), are refused at
//     their declaration: the tree would otherwise hold other attributes
//     or values than the document means.
//   - Parameter-entity references between declarations are refused: what
//     they bring in is not read.
// A declaration with an external identifier alone (as D-Bus introspection
// files carry) changes nothing and passes; the external subset is never
// read.
#include <string>
#include <string_view>

#include "dtd.h"
#include "dtd_lexer.h"
#include "internal.h"

namespace xml::impl {

namespace {

// A recursive-descent reader of the internal subset over [p, end).
class Reader : DtdLexer {
public:
  Reader (Walk &walk, Dtd &dtd, const char *p, const char *end) : DtdLexer (walk, p, end), dtd_ (dtd) {}

  // '<!DOCTYPE' S Name (S ExternalID)? S? ('[' intSubset ']' S?)? '>'
  bool doctype () {
    p_ += 9;
    if (!space () || !name ())
      return bad ();
    bool spaced = space ();
    if (spaced && (at ("SYSTEM") || at ("PUBLIC"))) {
      if (!external_id (false))
        return false;
      dtd_.external_subset = true;
      spaced = space ();
    }
    (void) spaced;
    if (p_ < end_ && *p_ == '[') {
      p_++;
      if (!subset ())
        return false;
      p_++;  // the "]"
      space ();
    }
    if (p_ == end_ || *p_ != '>')
      return bad ();
    p_++;
    return true;
  }

  const char *position () const { return p_; }

private:
  Dtd &dtd_;
  unsigned nesting_ = 0;

  // (markupdecl | DeclSep)* up to the "]" that ends the subset.
  bool subset () {
    for (;;) {
      space ();
      if (p_ == end_)
        return bad ();
      if (*p_ == ']')
        return true;
      if (*p_ == '%') {
        const char *ref = p_++;
        std::string_view n;
        if (!name (&n) || p_ == end_ || *p_ != ';')
          return bad ();
        return walk_.refuse_named (Fault::parameter_entity_reference, ref,
                                   "the parameter-entity reference %" + std::string (n) +
                                       "; in the document type declaration, which is not followed");
      }
      bool ok;
      if (at ("<!ELEMENT"))
        ok = element_decl ();
      else if (at ("<!ATTLIST"))
        ok = attlist_decl ();
      else if (at ("<!ENTITY"))
        ok = entity_decl ();
      else if (at ("<!NOTATION"))
        ok = notation_decl ();
      else if (at ("<!--"))
        ok = comment ();
      else if (at ("<?"))
        ok = pi ();
      else
        ok = bad ();
      if (!ok)
        return false;
    }
  }

  bool comment () {
    p_ += 4;
    const char *start = p_;
    while (p_ < end_ && !(end_ - p_ >= 2 && p_[0] == '-' && p_[1] == '-'))
      p_++;
    if (end_ - p_ < 3 || p_[2] != '>')
      return walk_.refuse (Fault::malformed_comment, p_ < end_ ? p_ : start);
    p_ += 3;
    return true;
  }

  bool pi () {
    p_ += 2;
    std::string_view target;
    if (!name (&target))
      return bad ();
    if (target.size () == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l')
      return walk_.refuse (Fault::reserved_pi_target, target.data ());
    if (!at ("?>") && !space ())
      return bad ();
    while (p_ < end_ && !at ("?>"))
      p_++;
    if (p_ == end_)
      return bad ();
    p_ += 2;
    return true;
  }

  // '<!ELEMENT' S Name S ('EMPTY' | 'ANY' | content model) S? '>'
  bool element_decl () {
    p_ += 9;
    if (!space () || !name () || !space ())
      return bad ();
    if (at ("EMPTY"))
      p_ += 5;
    else if (at ("ANY"))
      p_ += 3;
    else if (p_ == end_ || *p_ != '(')
      return bad ();
    else if (!content_model ())
      return false;
    return close ();
  }

  // Mixed or children, from the "(".
  bool content_model () {
    const char *open = p_++;
    space ();
    if (at ("#PCDATA")) {
      p_ += 7;
      bool names = false;
      for (;;) {
        space ();
        if (p_ < end_ && *p_ == ')') {
          p_++;
          if (p_ < end_ && *p_ == '*')
            p_++;
          else if (names)
            return bad ();
          return true;
        }
        if (p_ == end_ || *p_ != '|')
          return bad ();
        p_++;
        space ();
        if (!name ())
          return bad ();
        names = true;
      }
    }
    p_ = open;
    return cp ();
  }

  // cp ::= (Name | choice | seq) ('?' | '*' | '+')?
  bool cp () {
    if (p_ < end_ && *p_ == '(') {
      if (++nesting_ > max_depth)
        return walk_.refuse (Fault::too_deep, p_, "content models nested more than 256 deep");
      p_++;
      space ();
      if (!cp ())
        return false;
      char separator = 0;
      for (;;) {
        space ();
        if (p_ == end_)
          return bad ();
        if (*p_ == ')') {
          p_++;
          break;
        }
        if ((*p_ != '|' && *p_ != ',') || (separator && *p_ != separator))
          return bad ();
        separator = *p_++;
        space ();
        if (!cp ())
          return false;
      }
      nesting_--;
    } else if (!name ()) {
      return bad ();
    }
    if (p_ < end_ && (*p_ == '?' || *p_ == '*' || *p_ == '+'))
      p_++;
    return true;
  }

  // '<!ATTLIST' S Name AttDef* S? '>'
  bool attlist_decl () {
    p_ += 9;
    std::string_view element;
    if (!space () || !name (&element))
      return bad ();
    for (;;) {
      bool spaced = space ();
      if (p_ < end_ && *p_ == '>') {
        p_++;
        return true;
      }
      std::string_view attribute;
      if (!spaced || !name (&attribute) || !space ())
        return bad ();
      auto named = [&] (const char *what) {
        return "the attribute \"" + std::string (attribute) + "\" of \"" + std::string (element) + "\" " + what;
      };
      const char *type_at = p_;
      std::string_view type;
      if (p_ < end_ && *p_ == '(') {
        return walk_.refuse_named (Fault::tokenized_attribute, type_at,
                                   named ("declared with an enumerated type, whose values are normalised; "
                                          "such declarations are not applied"));
      }
      if (!name (&type))
        return bad ();
      if (type != "CDATA") {
        if (type != "ID" && type != "IDREF" && type != "IDREFS" && type != "ENTITY" && type != "ENTITIES" &&
            type != "NMTOKEN" && type != "NMTOKENS" && type != "NOTATION") {
          p_ = type_at;
          return bad ();
        }
        return walk_.refuse_named (Fault::tokenized_attribute, type_at,
                                   named (("declared " + std::string (type) +
                                           ", whose values are normalised; such declarations are not applied")
                                              .c_str ()));
      }
      if (!space ())
        return bad ();
      if (at ("#REQUIRED")) {
        p_ += 9;
      } else if (at ("#IMPLIED")) {
        p_ += 8;
      } else if (at ("#FIXED") || (p_ < end_ && (*p_ == '"' || *p_ == '\''))) {
        return walk_.refuse_named (Fault::attribute_default, p_,
                                   named ("declared with a default value; defaults are not applied"));
      } else {
        return bad ();
      }
    }
  }

  // '<!ENTITY' S ('%' S)? Name S (EntityValue | ExternalID NDataDecl?) S? '>'
  bool entity_decl () {
    p_ += 8;
    if (!space ())
      return bad ();
    bool parameter = false;
    if (p_ < end_ && *p_ == '%') {
      p_++;
      if (!space ())
        return bad ();
      parameter = true;
    }
    std::string_view n;
    if (!name (&n) || !space ())
      return bad ();
    Entity e;
    if (p_ < end_ && (*p_ == '"' || *p_ == '\'')) {
      if (!entity_value (e.text))
        return false;
      e.markup = e.text.find ('<') != std::string::npos;
    } else {
      if (!external_id (false))
        return false;
      e.external = true;
      const char *before = p_;
      if (space () && at ("NDATA")) {
        if (parameter)
          return bad ();
        p_ += 5;
        if (!space () || !name ())
          return bad ();
        e.unparsed = true;
      } else {
        p_ = before;
      }
    }
    if (!close ())
      return false;
    // The first declaration of a name binds; later ones are ignored.
    if (parameter)
      dtd_.parameter.emplace (std::string (n), true);
    else
      dtd_.general.emplace (std::string (n), std::move (e));
    return true;
  }

  // A literal entity value into its replacement text: line ends
  // normalised, character references replaced, entity references kept
  // for their expansion at use, parameter-entity references refused (the
  // internal subset allows them only between declarations).
  bool entity_value (std::string &out) {
    char quote = *p_++;
    while (p_ < end_ && *p_ != quote) {
      char c = *p_;
      if (c == '%') {
        return walk_.refuse (Fault::malformed_doctype, p_,
                             "a parameter-entity reference inside a declaration of the internal subset");
      } else if (c == '&') {
        Reference r;
        if (!read_reference (p_, end_, walk_, r))
          return false;
        if (p_[1] == '#') {
          char utf8[4];
          out.append (utf8, static_cast<std::size_t> (put_utf8 (utf8, r.code) - utf8));
        } else {
          // Predefined entities too: the text is decoded again where the
          // entity is used.
          out.append (p_, static_cast<std::size_t> (r.end - p_));
        }
        p_ = r.end;
      } else if (c == '\r') {
        out += '\n';
        p_ += p_ + 1 < end_ && p_[1] == '\n' ? 2 : 1;
      } else {
        out += c;
        p_++;
      }
    }
    if (p_ == end_)
      return bad ();
    p_++;
    return true;
  }

  // '<!NOTATION' S Name S (ExternalID | PublicID) S? '>'
  bool notation_decl () {
    p_ += 10;
    if (!space () || !name () || !space ())
      return bad ();
    return external_id (true) && close ();
  }
};

// The first @close (a marker that ends in ">": "-->", "?>") that starts
// in [@p, @end), or NULL. Found through its ">", which is rare in the
// comments and processing instructions that stand before a document's
// root, and memchr () passes over the bytes between faster than any
// search for the whole marker.
const char *find_close (const char *p, const char *end, std::string_view close) {
  std::size_t before = close.size () - 1;  // the bytes before the ">"
  for (const char *q = p + before; q < end; q++) {
    q = static_cast<const char *> (std::memchr (q, '>', static_cast<std::size_t> (end - q)));
    if (!q)
      return nullptr;
    if (std::memcmp (q - before, close.data (), before) == 0)
      return q - before;
  }
  return nullptr;
}

}  // namespace

bool read_doctype (Walk &walk, const Declaration &declaration, DtdPtr &out, std::size_t &doctype_end) {
  const char *p = walk.base, *end = walk.base + walk.len;
  if (starts_with (p, end, "\xEF\xBB\xBF"))
    p += 3;
  if (declaration.present)
    p = declaration.end;
  auto at = [&] (std::string_view word) { return starts_with (p, end, word); };
  // The prolog: white space, comments and processing instructions up to
  // the first other markup. Whatever breaks their grammar is left for
  // the parser to refuse.
  for (;;) {
    skip_space (p, end);
    if (at ("<!--")) {
      const char *close = find_close (p + 4, end, "-->");
      if (!close)
        return true;
      p = close + 3;
    } else if (at ("<?")) {
      const char *close = find_close (p + 2, end, "?>");
      if (!close)
        return true;
      p = close + 2;
    } else if (at ("<!DOCTYPE")) {
      break;
    } else {
      return true;
    }
  }
  DtdPtr dtd (new Dtd);
  dtd->standalone = declaration.standalone;
  Reader reader (walk, *dtd, p, end);
  if (!reader.doctype ())
    return false;
  // The text of the declaration is nobody else's to check: a control
  // character anywhere in it is refused here.
  if (!check_chars (std::string_view (p, static_cast<std::size_t> (reader.position () - p)), walk))
    return false;
  doctype_end = static_cast<std::size_t> (reader.position () - walk.base);
  out = std::move (dtd);
  return true;
}

}  // namespace xml::impl
