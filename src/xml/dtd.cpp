// SPDX-License-Identifier: LGPL-2.1-or-later
// The document type declaration: its internal subset read and checked as
// XML defines it, and what it declares entered in the table (dtd.h) that
// the expansion of references (entities.cpp) and the application of
// declarations to the body (dtd_body.cpp) consult:
//
//   - General and parameter entities, the first declaration of a name
//     binding. A parameter-entity reference between declarations reads
//     the entity's text as declarations, under the same bounds as every
//     expansion; a reference to one that is not read (external, or
//     declared nowhere) ends the processing of entity and attribute-list
//     declarations, which are still checked but no longer entered (the
//     entity might have declared otherwise), unless the document is
//     standalone.
//   - Attribute-list declarations of every type, each attribute's first
//     declaration binding: its default (decoded once, here, in the entities
//     declared so far) and whether its values are normalised.
// The external subset is never read.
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

  // Entity and attribute-list declarations are entered; false once an
  // unread parameter entity has stopped their processing.
  bool processing_ = true;

  // (markupdecl | DeclSep)* up to the "]" that ends the subset, or (in a
  // parameter entity's text, @in_entity) up to the end of the text.
  bool subset (bool in_entity = false) {
    for (;;) {
      space ();
      if (p_ == end_)
        return in_entity || bad ();
      if (*p_ == ']') {
        if (in_entity)
          return bad ();
        return true;
      }
      if (*p_ == '%') {
        if (!parameter_reference ())
          return false;
        continue;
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

  // "%name;" between declarations: the entity's text read as
  // declarations in its place, or, for one that is not read, the end of
  // processing.
  bool parameter_reference () {
    const char *ref = p_++;
    std::string_view n;
    if (!name (&n) || p_ == end_ || *p_ != ';')
      return bad ();
    p_++;
    dtd_.parameter_references = true;
    std::string quoted = "\"%" + std::string (n) + ";\"";
    auto it = dtd_.parameter.find (n);
    if (it == dtd_.parameter.end () || it->second.external) {
      if (it == dtd_.parameter.end () && dtd_.standalone)
        return walk_.refuse_named (Fault::undeclared_entity, ref,
                                   "a reference to the undeclared parameter entity " + quoted);
      dtd_.unread_parameter_entity = true;
      if (!dtd_.standalone)
        processing_ = false;
      return true;
    }
    Entity &e = it->second;
    if (e.open)
      return walk_.refuse_named (Fault::recursive_entity, ref, "the parameter entity " + quoted + " refers to itself");
    if (dtd_.depth >= max_entity_depth)
      return walk_.refuse (Fault::too_deep, ref, "entities nested more than 64 deep");
    walk_.expanded += e.text.size ();
    if (walk_.expanded > max_entity_expansion)
      return walk_.refuse (Fault::entity_amplification, ref);
    const char *origin = walk_.entity_origin;
    if (!origin)
      walk_.entity_origin = ref;
    e.open = true;
    dtd_.depth++;
    Reader inner (walk_, dtd_, e.text.data (), e.text.data () + e.text.size ());
    inner.processing_ = processing_;
    bool ok = inner.subset (true);
    processing_ = inner.processing_;
    dtd_.depth--;
    e.open = false;
    walk_.entity_origin = origin;
    return ok;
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
      AttributeDecl decl;
      std::string_view attribute;
      if (!spaced || !name (&attribute) || !space () || !attribute_type (decl.cdata) || !space ())
        return bad ();
      if (at ("#REQUIRED")) {
        p_ += 9;
      } else if (at ("#IMPLIED")) {
        p_ += 8;
      } else {
        if (at ("#FIXED")) {
          p_ += 6;
          if (!space ())
            return bad ();
        }
        if (!default_value (decl))
          return false;
      }
      if (processing_)
        enter_attribute (element, attribute, std::move (decl));
    }
  }

  // StringType | TokenizedType | EnumeratedType; @cdata tells the first.
  bool attribute_type (bool &cdata) {
    cdata = false;
    bool notation = false;
    if (at ("NOTATION")) {
      p_ += 8;
      if (!space ())
        return false;
      notation = true;
    } else if (p_ < end_ && *p_ != '(') {
      std::string_view type;
      if (!name (&type))
        return false;
      cdata = type == "CDATA";
      return cdata || type == "ID" || type == "IDREF" || type == "IDREFS" || type == "ENTITY" ||
             type == "ENTITIES" || type == "NMTOKEN" || type == "NMTOKENS";
    }
    // '(' S? Name|Nmtoken (S? '|' S? Name|Nmtoken)* S? ')'
    if (p_ == end_ || *p_ != '(')
      return false;
    p_++;
    for (;;) {
      space ();
      if (!name (nullptr, !notation))
        return false;
      space ();
      if (p_ < end_ && *p_ == ')') {
        p_++;
        return true;
      }
      if (p_ == end_ || *p_ != '|')
        return false;
      p_++;
    }
  }

  // AttValue, decoded as a value is in a start tag, in the entities
  // declared so far; normalised for a type other than CDATA. Once
  // processing has stopped, only its grammar is checked.
  bool default_value (AttributeDecl &decl) {
    if (p_ == end_ || (*p_ != '"' && *p_ != '\''))
      return bad ();
    char quote = *p_++;
    const char *start = p_;
    while (p_ < end_ && *p_ != quote)
      p_++;
    if (p_ == end_)
      return bad ();
    std::string_view raw (start, static_cast<std::size_t> (p_ - start));
    p_++;
    decl.has_default = true;
    if (!processing_)
      return check_value_grammar (raw);
    if (!decode_value (raw, false, decl.value, walk_))
      return false;
    if (!decl.cdata)
      normalise_tokens (decl.value);
    return true;
  }

  // A literal's "<" and references, as decode_value () would refuse them,
  // without looking any entity up.
  bool check_value_grammar (std::string_view raw) {
    const char *p = raw.data (), *end = p + raw.size ();
    while (p < end) {
      if (*p == '<')
        return walk_.refuse (Fault::lt_in_attribute, p);
      if (*p == '&') {
        Reference r;
        if (!read_reference (p, end, walk_, r))
          return false;
        p = r.end;
      } else {
        p++;
      }
    }
    return true;
  }

  // The first declaration of an attribute of @element binds; a later one
  // is read and dropped.
  void enter_attribute (std::string_view element, std::string_view attribute, AttributeDecl &&decl) {
    auto it = dtd_.attlists.find (element);
    if (it == dtd_.attlists.end ())
      it = dtd_.attlists.emplace (std::string (element), ElementAttributes{}).first;
    ElementAttributes &list = it->second;
    if (list.find (attribute))
      return;
    decl.name.assign (attribute);
    std::size_t at = list.attributes.size ();
    list.index.emplace (decl.name, at);
    if (decl.has_default)
      list.defaults.push_back (at);
    if (decl.has_default || !decl.cdata) {
      list.applies = true;
      dtd_.attributes_apply = true;
    }
    list.attributes.push_back (std::move (decl));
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
    if (!processing_)
      return true;
    if (parameter)
      dtd_.parameter.emplace (std::string (n), std::move (e));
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
  // Default values expand the entities declared before them.
  walk.dtd = dtd.get ();
  bool read = reader.doctype ();
  walk.dtd = nullptr;
  if (!read)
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
