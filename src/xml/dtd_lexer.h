// SPDX-License-Identifier: LGPL-2.1-or-later
// The tokens that the declarations of a document type declaration share
// (white space, names, quoted literals, external identifiers, the closing
// ">"), read at a position that moves through the text; a refusal
// points at that position. The declarations themselves are dtd.cpp's.
#pragma once

#include <cstring>
#include <string_view>

#include "internal.h"

namespace xml::impl {

class DtdLexer {
protected:
  DtdLexer (Walk &walk, const char *p, const char *end) : walk_ (walk), p_ (p), end_ (end) {}

  Walk &walk_;
  const char *p_, *end_;

  bool bad (const char *why = nullptr) { return walk_.refuse (Fault::malformed_doctype, p_, why); }
  bool at (std::string_view word) const { return starts_with (p_, end_, word); }
  bool space () { return skip_space (p_, end_); }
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
};

}  // namespace xml::impl
