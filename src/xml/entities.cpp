// SPDX-License-Identifier: LGPL-2.1-or-later
// Entity references, looked up in what the document type declaration
// declared (dtd.h) and expanded, or refused with their reason:
//
//   - General entities declared with a literal value are expanded where
//     the document refers to them: in attribute values (the value the
//     tree holds is the expansion) and in content, whose text the tree
//     drops, so that an entity of plain text there is only checked. An
//     entity whose text holds markup, referred to in content, would add
//     elements: such a reference is refused, as is any reference to an
//     external entity (never read) or an unparsed one.
//   - A reference to an entity that nothing declares is refused; when the
//     external subset, which is never read, could have declared it, the
//     refusal says so.
// Recursion is refused, and the bytes that expansion produces are
// bounded, so that a few lines of declarations cannot make a load
// produce gigabytes.
#include <string>
#include <string_view>

#include "dtd.h"
#include "internal.h"

namespace xml::impl {

void free_dtd (Dtd *dtd) noexcept {
  delete dtd;
}

namespace {

// Nested expansion deeper than this is refused: each level is a frame of
// the decoders, and no real document nests entities more than a few deep.
constexpr unsigned max_entity_depth = 64;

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

}  // namespace xml::impl
