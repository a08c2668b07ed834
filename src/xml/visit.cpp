// SPDX-License-Identifier: LGPL-2.1-or-later
// The visitor: the sink of the walk that builds no tree and hands every
// element to the caller's function instead, as a view that lives during
// the call. Nothing is allocated for a description's elements. A plain
// value is handed over where pugixml left it, NUL-terminated; any other
// is decoded into a scratch buffer first, as the builder decodes it.
#include <memory>
#include <vector>

#include "walk.h"

namespace xml::impl {

namespace {

class Visitor {
public:
  // Any non-NULL pointer tells the walk to go on; the visitor has no
  // parents to link.
  using Handle = const Visitor *;

  Visitor (ElementFunc func, void *user_data, Walk &walk) : func_ (func), user_data_ (user_data), walk_ (walk) {}

  Handle element (Handle, unsigned depth, std::string_view tag, int shared_tag, const Attribute *attributes,
                  std::size_t n, const pugi::xml_node &) {
    VisitedAttribute *out = local_;
    if (n > std::size (local_)) {
      spill_.resize (n);
      out = spill_.data ();
    }
    // What the raw values take with a NUL each: a decoded value is never
    // longer than its raw text, so this bounds their decoded copies.
    std::size_t raw_size = 0;
    bool all_plain = true;
    for (std::size_t i = 0; i < n; i++) {
      const Attribute &a = attributes[i];
      out[i] = {a.name.data (), a.value.data (), a.name.size (), a.value.size (), a.code - 1, a.plain};
      raw_size += a.value.size () + 1;
      all_plain = all_plain && a.plain;
    }
    if (!all_plain) [[unlikely]] {
      if (decoded_cap_ < raw_size) {
        decoded_ = std::make_unique<char[]> (raw_size);
        decoded_cap_ = raw_size;
      }
      char *at = decoded_.get ();
      for (std::size_t i = 0; i < n; i++) {
        VisitedAttribute &a = out[i];
        if (a.plain)
          continue;
        char *start = at;
        at = put_value_slow ({a.value, a.value_size}, at, walk_);
        if (!at)
          return nullptr;
        a.value = start;
        a.value_size = static_cast<std::size_t> (at - start - 1);
      }
    }
    VisitedElement e{depth, tag.data (), tag.size (), shared_tag, static_cast<unsigned> (n), out};
    func_ (&e, user_data_);
    return this;
  }

private:
  ElementFunc func_;
  void *user_data_;
  Walk &walk_;
  // Left uninitialised: every entry handed over is written first.
  VisitedAttribute local_[8];
  std::vector<VisitedAttribute> spill_;
  std::unique_ptr<char[]> decoded_;
  std::size_t decoded_cap_ = 0;
};

}  // namespace

bool visit_tree (const pugi::xml_node &root, Walk &walk, ElementFunc func, void *user_data) {
  Visitor visitor (func, user_data, walk);
  return walk_tree (root, walk, visitor);
}

}  // namespace xml::impl
