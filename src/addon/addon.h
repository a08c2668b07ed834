// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal interface of the add-on query: the answer for one interface
// name over a list of directories.
#pragma once

#include <optional>
#include <string>

#include "tarvel.h"

namespace addon {

// What a search for an interface name finds: whether an interface record
// of that name is met, and then the name of the service that holds it, the
// record's versions and the service's user (nullopt for an absent
// attribute).
struct Answer {
  bool found = false;
  std::string service;
  std::optional<std::string> major, minor, user;
  bool operator== (const Answer &) const = default;
};

// The answer over @paths, read as a registry over them reads its table
// and searched in the table's order, without building the table's items:
// each file is walked once and only what the search can meet is kept.
// Running out of memory is logged and gives no answer. Once @cancellable
// (may be NULL) is cancelled, no further file is read and the answer is
// none: a caller that cancels has stopped listening.
Answer lookup (const char *const *paths, const char *interface, GCancellable *cancellable = nullptr) noexcept;

}  // namespace addon
