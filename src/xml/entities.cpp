// SPDX-License-Identifier: LGPL-2.1-or-later
// Entity references, looked up in what the document type declaration
// declared (dtd.h) and expanded, or refused with their reason:
//
//   - General entities declared with a literal value are expanded where
//     the document refers to them: in attribute values (the value the
//     tree holds is the expansion) and in content, where the body's pass
//     (dtd_body.cpp) puts their text in the reference's place, so that
//     the elements it holds join the tree. A reference to an external
//     entity (never read) or an unparsed one is refused.
//   - A reference to an entity that nothing declares is refused; when the
//     external subset or a parameter entity, which are never read, could
//     have declared it, the refusal says so: reading on without it would
//     give a tree without what the document means there.
// Recursion is refused, and the bytes that expansion produces are
// bounded, so that a few lines of declarations cannot make a load
// produce gigabytes.
#include <string>
#include <string_view>

#include "dtd.h"
#include "dtd_body.h"
#include "internal.h"

namespace xml::impl {

void free_dtd (Dtd *dtd) noexcept {
  delete dtd;
}

namespace {

// A reference to a name that no declaration read declares.
bool refuse_unknown (std::string_view name, const char *at, Walk &walk) {
  const Dtd *dtd = walk.dtd;
  std::string quoted = "\"&" + std::string (name) + ";\"";
  if (dtd && dtd->external_subset && !dtd->standalone)
    return walk.refuse_named (Fault::entity_in_external_subset, at,
                              "a reference to the entity " + quoted +
                                  ", which only the external DTD subset could declare; it is never read");
  if (dtd && dtd->unread_parameter_entity && !dtd->standalone)
    return walk.refuse_named (Fault::entity_in_external_subset, at,
                              "a reference to the entity " + quoted +
                                  ", which only a parameter entity that is never read could declare");
  // Where the internal subset refers to parameter entities, XML makes an
  // undeclared entity no fault of form either; in a value it would still
  // leave a part of the text out.
  if (dtd && dtd->parameter_references && !dtd->standalone)
    return walk.refuse_named (Fault::entity_in_external_subset, at,
                              "a reference to the undeclared entity " + quoted +
                                  ", which XML lets pass where parameter entities are referred to; the value "
                                  "would lack its text");
  return walk.refuse_named (Fault::undeclared_entity, at, "a reference to the undeclared entity " + quoted);
}

}  // namespace

Entity *enter_entity (std::string_view name, const char *at, Walk &walk) {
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

void leave_entity (Entity &e, Walk &walk) {
  e.open = false;
  walk.dtd->depth--;
}

bool entity_in_value (std::string_view name, const char *at, std::string &out, Walk &walk) {
  Entity *e = enter_entity (name, at, walk);
  if (!e)
    return false;
  const char *origin = walk.entity_origin;
  if (!origin)
    walk.entity_origin = at;
  bool ok = decode_value (e->text, true, out, walk);
  walk.entity_origin = origin;
  leave_entity (*e, walk);
  return ok;
}

bool skips_undeclared (std::string_view name, const Walk &walk) {
  const Dtd *dtd = walk.dtd;
  return dtd && !dtd->standalone && (dtd->external_subset || dtd->parameter_references) &&
         dtd->general.find (name) == dtd->general.end ();
}

bool entity_in_text (std::string_view name, const char *at, Walk &walk) {
  if (skips_undeclared (name, walk))
    return true;
  Entity *e = enter_entity (name, at, walk);
  if (!e)
    return false;
  const char *origin = walk.entity_origin;
  if (!origin)
    walk.entity_origin = at;
  bool ok = check_text (e->text, walk);
  walk.entity_origin = origin;
  leave_entity (*e, walk);
  return ok;
}

}  // namespace xml::impl
