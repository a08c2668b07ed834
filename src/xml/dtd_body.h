// SPDX-License-Identifier: LGPL-2.1-or-later
// What the declarations of a document type declaration do to the body of
// the document, applied to its text before the parser splits it (see
// dtd_body.cpp), and the entry into an entity's expansion that this pass
// and the expansion of references (entities.cpp) share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dtd.h"
#include "internal.h"

namespace xml::impl {

// The declared entity @name, referred to at @at, entered for its
// expansion: checks what may stop it first (undeclared, external,
// unparsed, recursive, too deep, over the expansion bound, whose bytes it
// counts). NULL, with the refusal recorded, when it may not expand;
// otherwise leave_entity () ends the expansion.
Entity *enter_entity (std::string_view name, const char *at, Walk &walk);
void leave_entity (Entity &e, Walk &walk);

// Whether the reference in content to the entity @name, which nothing
// read declares, is passed over: where the external subset or a
// parameter entity could have declared it (and the document is not
// standalone), XML makes it no fault of form, and the tree, which holds
// no character data, keeps the elements the document itself gives.
bool skips_undeclared (std::string_view name, const Walk &walk);

// The body of a document as its declarations make it: every reference to
// an internal entity in content replaced by the entity's text, each value
// that holds a reference to a declared entity or that has a type other
// than CDATA decoded (and normalised) in place, and the defaults of the
// attributes an element lacks added to its start tag. The parser then
// reads this text; the offsets that the load reports in it are taken back
// to the document's own text when the load ends (a byte that an entity or
// a default brought in stands at the reference or the tag it came from).
class DeclaredBody {
public:
  DeclaredBody () = default;
  DeclaredBody (const DeclaredBody &) = delete;
  DeclaredBody &operator= (const DeclaredBody &) = delete;
  ~DeclaredBody ();

  // One stretch of the new text that replaced a stretch of the old one.
  struct Splice {
    std::size_t new_begin, new_end, old_begin, old_end;
  };

  // The offset in the document's own text of the byte @at of the new one.
  std::size_t original_offset (std::size_t at) const;

  std::string text;  // the new text, with a NUL beyond its end
  std::vector<Splice> splices;
  LoadReport *report = nullptr;  // set once the new text replaced the old
};

// Applies what @walk's declaration declared to the body of @text, which
// starts at @body (just past the document type declaration). When the
// declaration declares nothing that changes the body, or the body needs
// no change, @text stays as it was; otherwise it and @walk are pointed at
// @out's text. False, with the refusal recorded (at a place in the old
// text), for a reference that may not expand, a value that may not be
// decoded, or the replacement text of an entity that is not well-formed
// content.
bool apply_declarations (Walk &walk, Decoded &text, std::size_t body, DeclaredBody &out);

}  // namespace xml::impl
