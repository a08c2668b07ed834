// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal interface of the add-on query: the answer for one interface
// name over a list of directories, by two roads that must agree.
#pragma once

#include <optional>
#include <string>

#include "tarvel.h"

namespace addon {

// What a search for an interface name finds: whether an interface record
// of that name is met, and then its versions and the user of the service
// that holds it (nullopt for an absent attribute).
struct Answer {
  bool found = false;
  std::optional<std::string> major, minor, user;
  bool operator== (const Answer &) const = default;
};

// The answer over @paths, read as a registry over them reads its table
// and searched in the table's order, without building the table's items:
// each file is walked once and only what the search can meet is kept.
// Running out of memory is logged and gives no answer.
Answer lookup (const char *const *paths, const char *interface) noexcept;

// The same answer from the whole table, registry::create (@paths, false),
// searched item by item: the plain road, which the tests hold the one
// above to.
Answer lookup_in_table (const char *const *paths, const char *interface);

}  // namespace addon
