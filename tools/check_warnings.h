// SPDX-License-Identifier: LGPL-2.1-or-later
// The warnings of `tarvel check`: one walk over an accepted tree for what
// the library reads otherwise than a person most likely meant, and the
// parser's misfit, each with the byte offset of its element or attribute.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "check.h"
#include "descriptions/descriptions.h"
#include "xmlnode-private.h"

namespace check {

inline constexpr std::size_t no_offset = static_cast<std::size_t> (-1);

struct Found {
  std::size_t offset;  // no_offset for the file as a whole
  Kind kind;
  std::string message;
  std::size_t first = no_offset;  // an earlier place the message refers to
};

class Checker {
 public:
  Checker (const xml::LoadReport &load, const std::string &text) : text_ (text) {
    offsets_.reserve (load.elements.size ());
    for (const auto &[node, offset] : load.elements)
      offsets_.emplace (node, offset);
  }

  void add (std::size_t offset, Kind kind, std::string message, std::size_t first = no_offset) {
    found_.push_back ({offset, kind, std::move (message), first});
  }

  std::size_t offset_of (const xmlnode *node) const {
    auto it = offsets_.find (node);
    return it == offsets_.end () ? no_offset : it->second;
  }

  void misfit (const descriptions::Misfit &m);
  void warnings (const xmlnode *root);
  std::vector<Found> &found () { return found_; }

 private:
  std::vector<std::size_t> attribute_offsets (const xmlnode *node) const;
  void attributes (const xmlnode *node, xml::SharedTag tag);
  void name_attribute (const xmlnode *node, const char *what);
  void object (const xmlnode *element, std::unordered_map<std::string, std::size_t> &objects);
  void interface (const xmlnode *element, std::unordered_map<std::string, std::size_t> &names);

  const std::string &text_;
  std::unordered_map<const xmlnode *, std::size_t> offsets_;
  std::vector<Found> found_;
};

}  // namespace check
