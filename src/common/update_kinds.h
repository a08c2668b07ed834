// SPDX-License-Identifier: LGPL-2.1-or-later
// The names of the update kinds, in one table that the registry's debug
// messages, the GType of TarvelUpdateKind, the tool and the tests read.
#pragma once

#include <array>
#include <cstddef>

#include "tarvel.h"

namespace common {

// One kind: its enumerator's name as C spells it ("TARVEL_UPDATE_ADDED")
// and its nickname ("added").
struct UpdateKindName {
  TarvelUpdateKind kind;
  const char *c_name;
  const char *nick;

  // The enumerator's name without its prefix: "ADDED".
  constexpr const char *short_name () const { return c_name + sizeof "TARVEL_UPDATE_" - 1; }
};

namespace detail {
// -Wswitch is an error here in every build: a kind added to the enum
// fails the build until it has its row, and the table below follows.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr UpdateKindName update_kind_row (TarvelUpdateKind kind) {
  switch (kind) {
    case TARVEL_UPDATE_ADDED:
      return {kind, "TARVEL_UPDATE_ADDED", "added"};
    case TARVEL_UPDATE_REMOVED:
      return {kind, "TARVEL_UPDATE_REMOVED", "removed"};
    case TARVEL_UPDATE_CHANGED:
      return {kind, "TARVEL_UPDATE_CHANGED", "changed"};
  }
  return {kind, nullptr, nullptr};
}
#pragma GCC diagnostic pop

// The kinds are numbered from 0 without gaps: the first number without a
// row ends them.
constexpr std::size_t count_update_kinds () {
  std::size_t n = 0;
  while (update_kind_row (static_cast<TarvelUpdateKind> (n)).c_name)
    n++;
  return n;
}
}  // namespace detail

// Every kind, in the order of its value: update_kinds[k].kind == k.
inline constexpr auto update_kinds = [] {
  std::array<UpdateKindName, detail::count_update_kinds ()> out{};
  for (std::size_t k = 0; k < out.size (); k++)
    out[k] = detail::update_kind_row (static_cast<TarvelUpdateKind> (k));
  return out;
}();

// The row of @kind; a value outside the enum (a client's cast) has none.
constexpr const UpdateKindName *update_kind_name (TarvelUpdateKind kind) {
  const auto k = static_cast<std::size_t> (kind);
  return k < update_kinds.size () ? &update_kinds[k] : nullptr;
}

}  // namespace common
