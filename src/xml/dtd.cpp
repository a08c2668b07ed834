// SPDX-License-Identifier: LGPL-2.1-or-later
// The document type declaration: read and checked as XML defines it, and
// the part of it that changes what a document says either applied or
// refused by name.
//
//   - General entities declared with a literal value are expanded where
//     the document refers to them: in attribute values (the value the
//     tree holds is the expansion) and in content, whose text the tree
//     drops, so that an entity of plain text there is only checked. An
//     entity whose text holds markup, referred to in content, would add
//     elements: such a reference is refused, as is any reference to an
//     external entity (never read) or an unparsed one.
//   - Attribute defaults and #FIXED values, and attribute types other
//     than CDATA (whose values a processor normalises), are refused at
//     their declaration: the tree would otherwise hold other attributes
//     or values than the document means.
//   - Parameter-entity references between declarations are refused: what
//     they bring in is not read.
// A declaration with an external identifier alone (as D-Bus introspection
// files carry) changes nothing and passes; the external subset is never
// read, so a reference to an entity that only it could declare is
// refused.
#include <map>
#include <string>
#include <string_view>

#include "internal.h"

namespace xml::impl {

struct Entity {
  std::string text;       // the replacement text of an internal entity
  bool external = false;  // declared with SYSTEM or PUBLIC
  bool unparsed = false;  // external with NDATA
  bool markup = false;    // the text holds "<"
  bool open = false;      // being expanded now: a reference to it recurses
};

struct Dtd {
  std::map<std::string, Entity, std::less<>> general;
  std::map<std::string, bool, std::less<>> parameter;
  bool external_subset = false;  // an external identifier was given
  bool standalone = false;       // the XML declaration says standalone="yes"
  unsigned depth = 0;            // entities being expanded, nested
};

void free_dtd (Dtd *dtd) noexcept {
  delete dtd;
}

namespace {

// Nested expansion deeper than this is refused: each level is a frame of
// the decoders, and no real document nests entities more than a few deep.
constexpr unsigned max_entity_depth = 64;

// A recursive-descent reader of the internal subset over [p, end).
class Reader {
public:
  Reader (Walk &walk, Dtd &dtd, const char *p, const char *end) : walk_ (walk), dtd_ (dtd), p_ (p), end_ (end) {}

  // '<!DOCTYPE' S Name (S ExternalID)? S? ('[' intSubset ']' S?)? '>'
  bool doctype () {
    const char *start = p_;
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
    (void) start;
    p_++;
    return true;
  }

  const char *position () const { return p_; }

private:
  Walk &walk_;
  Dtd &dtd_;
  const char *p_, *end_;
  unsigned nesting_ = 0;

  bool bad (const char *why = nullptr) { return walk_.refuse (Fault::malformed_doctype, p_, why); }
  bool at (std::string_view word) const {
    return static_cast<std::size_t> (end_ - p_) >= word.size () && std::memcmp (p_, word.data (), word.size ()) == 0;
  }
  bool space () {
    const char *start = p_;
    while (p_ < end_ && is_space (*p_))
      p_++;
    return p_ != start;
  }
  // A Name at p_, which @out receives; false (and nothing refused) when
  // there is none.
  bool name (std::string_view *out = nullptr, bool nmtoken = false) {
    const char *e = name_end (p_, end_, nmtoken);
    if (e == p_)
      return false;
    if (out)
      *out = std::string_view (p_, static_cast<std::size_t> (e - p_));
    p_ = e;
    return true;
  }
  // A quoted literal; @pubid holds its characters to PubidChar.
  bool literal (std::string_view *out, bool pubid) {
    if (p_ == end_ || (*p_ != '"' && *p_ != '\''))
      return bad ();
    char quote = *p_++;
    const char *start = p_;
    while (p_ < end_ && *p_ != quote) {
      auto c = static_cast<unsigned char> (*p_);
      if (pubid && !(c == ' ' || c == '\r' || c == '\n' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     (c >= '0' && c <= '9') || std::strchr ("-'()+,./:=?;!*#@$_%", c)))
        return bad ();
      p_++;
    }
    if (p_ == end_)
      return bad ();
    if (out)
      *out = std::string_view (start, static_cast<std::size_t> (p_ - start));
    p_++;
    return true;
  }
  // 'SYSTEM' S SystemLiteral | 'PUBLIC' S PubidLiteral S SystemLiteral;
  // with @public_only (a notation), the system literal may be missing.
  bool external_id (bool public_only) {
    if (at ("SYSTEM")) {
      p_ += 6;
      return (space () || bad ()) && literal (nullptr, false);
    }
    if (!at ("PUBLIC"))
      return bad ();
    p_ += 6;
    if (!space () && !bad ())
      return false;
    if (!literal (nullptr, true))
      return false;
    const char *before = p_;
    bool spaced = space ();
    if (public_only && (p_ == end_ || *p_ == '>'))
      return true;
    if (!spaced) {
      p_ = before;
      return bad ();
    }
    return literal (nullptr, false);
  }
  // S? '>'
  bool close () {
    space ();
    if (p_ == end_ || *p_ != '>')
      return bad ();
    p_++;
    return true;
  }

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
        const char *ref = p_++;
        if (p_ < end_ && *p_ == '#') {
          p_++;
          unsigned base = 10;
          if (p_ < end_ && *p_ == 'x') {
            base = 16;
            p_++;
          }
          const char *digits = p_;
          char32_t code = 0;
          for (; p_ < end_; p_++) {
            auto d = static_cast<unsigned char> (*p_);
            unsigned v;
            if (d >= '0' && d <= '9')
              v = d - '0';
            else if (base == 16 && d >= 'a' && d <= 'f')
              v = d - 'a' + 10;
            else if (base == 16 && d >= 'A' && d <= 'F')
              v = d - 'A' + 10;
            else
              break;
            if (code <= 0x10FFFF)
              code = code * base + v;
          }
          if (p_ == digits || p_ == end_ || *p_ != ';')
            return walk_.refuse (Fault::malformed_reference, ref);
          if (!is_xml_char (code))
            return walk_.refuse (Fault::forbidden_reference, ref);
          p_++;
          char utf8[4];
          std::size_t n = 0;
          if (code < 0x80) {
            utf8[n++] = static_cast<char> (code);
          } else if (code < 0x800) {
            utf8[n++] = static_cast<char> (0xC0 | (code >> 6));
            utf8[n++] = static_cast<char> (0x80 | (code & 0x3F));
          } else if (code < 0x10000) {
            utf8[n++] = static_cast<char> (0xE0 | (code >> 12));
            utf8[n++] = static_cast<char> (0x80 | ((code >> 6) & 0x3F));
            utf8[n++] = static_cast<char> (0x80 | (code & 0x3F));
          } else {
            utf8[n++] = static_cast<char> (0xF0 | (code >> 18));
            utf8[n++] = static_cast<char> (0x80 | ((code >> 12) & 0x3F));
            utf8[n++] = static_cast<char> (0x80 | ((code >> 6) & 0x3F));
            utf8[n++] = static_cast<char> (0x80 | (code & 0x3F));
          }
          out.append (utf8, n);
        } else {
          if (!name () || p_ == end_ || *p_ != ';')
            return walk_.refuse (Fault::malformed_reference, ref);
          p_++;
          out.append (ref, static_cast<std::size_t> (p_ - ref));
        }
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

// A reference to a name that no declaration read declares.
bool refuse_unknown (std::string_view name, const char *at, Walk &walk) {
  const Dtd *dtd = walk.dtd;
  std::string quoted = "\"&" + std::string (name) + ";\"";
  if (dtd && dtd->external_subset && !dtd->standalone)
    return walk.refuse_named (Fault::entity_in_external_subset, at,
                              "a reference to the entity " + quoted +
                                  ", which only the external DTD subset could declare; it is never read");
  return walk.refuse_named (Fault::undeclared_entity, at, "a reference to the undeclared entity " + quoted);
}

// The declared entity @name, entered for its expansion: checks what may
// stop it first. NULL, with the refusal recorded, when it may not expand.
Entity *enter (std::string_view name, const char *at, bool in_value, Walk &walk) {
  Dtd *dtd = walk.dtd;
  auto it = dtd ? dtd->general.find (name) : decltype (dtd->general)::iterator{};
  if (!dtd || it == dtd->general.end ()) {
    refuse_unknown (name, at, walk);
    return nullptr;
  }
  Entity &e = it->second;
  std::string quoted = "\"&" + std::string (name) + ";\"";
  if (e.unparsed) {
    walk.refuse_named (Fault::unparsed_entity, at, "a reference to the unparsed entity " + quoted);
    return nullptr;
  }
  if (e.external) {
    walk.refuse_named (Fault::external_entity, at,
                       "a reference to the external entity " + quoted + ", which is never read");
    return nullptr;
  }
  if (e.open) {
    walk.refuse_named (Fault::recursive_entity, at, "the entity " + quoted + " refers to itself");
    return nullptr;
  }
  if (!in_value && e.markup) {
    walk.refuse_named (Fault::entity_with_markup, at,
                       "a reference in content to the entity " + quoted +
                           ", whose text holds markup; such entities are not expanded");
    return nullptr;
  }
  if (dtd->depth >= max_entity_depth) {
    walk.refuse (Fault::too_deep, at, "entities nested more than 64 deep");
    return nullptr;
  }
  walk.expanded += e.text.size ();
  if (walk.expanded > max_entity_expansion) {
    walk.refuse (Fault::entity_amplification, at);
    return nullptr;
  }
  e.open = true;
  dtd->depth++;
  return &e;
}

// Ends the expansion that enter () began.
void leave (Entity &e, Walk &walk) {
  e.open = false;
  walk.dtd->depth--;
}

}  // namespace

bool entity_in_value (std::string_view name, const char *at, std::string &out, Walk &walk) {
  Entity *e = enter (name, at, true, walk);
  if (!e)
    return false;
  const char *origin = walk.entity_origin;
  if (!origin)
    walk.entity_origin = at;
  bool ok = decode_value (e->text, true, out, walk);
  walk.entity_origin = origin;
  leave (*e, walk);
  return ok;
}

bool entity_in_text (std::string_view name, const char *at, Walk &walk) {
  Entity *e = enter (name, at, false, walk);
  if (!e)
    return false;
  const char *origin = walk.entity_origin;
  if (!origin)
    walk.entity_origin = at;
  bool ok = check_text (e->text, walk);
  walk.entity_origin = origin;
  leave (*e, walk);
  return ok;
}

bool read_doctype (Walk &walk, const Declaration &declaration, DtdPtr &out, std::size_t &doctype_end) {
  const char *p = walk.base, *end = walk.base + walk.len;
  if (end - p >= 3 && std::memcmp (p, "\xEF\xBB\xBF", 3) == 0)
    p += 3;
  if (declaration.present)
    p = declaration.end;
  auto at = [&] (std::string_view word) {
    return static_cast<std::size_t> (end - p) >= word.size () && std::memcmp (p, word.data (), word.size ()) == 0;
  };
  // The prolog: white space, comments and processing instructions up to
  // the first other markup. Whatever breaks their grammar is left for
  // the parser to refuse.
  for (;;) {
    while (p < end && is_space (*p))
      p++;
    if (at ("<!--")) {
      const char *close = static_cast<const char *> (memmem (p + 4, static_cast<std::size_t> (end - p - 4), "-->", 3));
      if (!close)
        return true;
      p = close + 3;
    } else if (at ("<?")) {
      const char *close = static_cast<const char *> (memmem (p + 2, static_cast<std::size_t> (end - p - 2), "?>", 2));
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
