// SPDX-License-Identifier: LGPL-2.1-or-later
// The word-wise scans that the walk runs over every value, text and
// comment: eight bytes at a time, exact as yes-or-no answers, knowing
// nothing of the load they serve.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace xml::impl {

// Word-at-a-time tests of eight bytes: whether any is below 0x20, or
// equal to @c. Exact as yes-or-no answers (borrows only ever run on from
// a byte that is itself a hit), which is all the scans ask of them.
inline constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
inline bool any_below_space (std::uint64_t w) {
  return ((w - ones * 0x20) & ~w & highs) != 0;
}
inline bool any_equal (std::uint64_t w, unsigned char c) {
  std::uint64_t x = w ^ (ones * c);
  return ((x - ones) & ~x & highs) != 0;
}

// Bytes that end a plain run: in an attribute value or character data
// the start of a reference, characters that are refused or normalised,
// and the "]" that may begin "]]>"; in CDATA, comments and processing
// instructions the characters that are refused.
struct SpecialBytes {
  bool attribute[256] = {};
  bool text[256] = {};
  bool forbidden[256] = {};
};
inline constexpr SpecialBytes special_bytes = [] {
  SpecialBytes t;
  for (int c = 0; c < 0x20; c++)
    t.attribute[c] = t.text[c] = t.forbidden[c] = true;
  t.forbidden['\t'] = t.forbidden['\n'] = t.forbidden['\r'] = false;
  t.attribute['&'] = t.text['&'] = true;
  t.attribute['<'] = true;
  t.text[']'] = true;
  // Plain whitespace in text needs no treatment.
  t.text['\t'] = t.text['\n'] = t.text['\r'] = false;
  return t;
}();

// The first byte of [@p, @end) in @table, or @end. Eight bytes at a time
// while @word_hit rules them out: attribute values, text and comments are
// scanned once more after pugixml, so the scan must cost next to nothing.
template <typename WordHit>
const char *scan (const char *p, const char *end, const bool (&table)[256], WordHit word_hit) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy (&w, p, 8);
    if (word_hit (w))
      for (int i = 0; i < 8; i++)
        if (table[static_cast<unsigned char> (p[i])])
          return p + i;
    p += 8;
  }
  for (; p < end; p++)
    if (table[static_cast<unsigned char> (*p)])
      return p;
  return end;
}

inline const char *scan_attribute (const char *p, const char *end) {
  return scan (p, end, special_bytes.attribute,
               [] (std::uint64_t w) { return any_below_space (w) || any_equal (w, '&') || any_equal (w, '<'); });
}
inline const char *scan_text (const char *p, const char *end) {
  return scan (p, end, special_bytes.text,
               [] (std::uint64_t w) { return any_below_space (w) || any_equal (w, '&') || any_equal (w, ']'); });
}
inline const char *scan_chars (const char *p, const char *end) {
  return scan (p, end, special_bytes.forbidden, any_below_space);
}

// Whether the value [@p, @end) is plain text, to be copied as it stands:
// a conservative answer, from eight bytes at a time, reading up to seven
// bytes past @end but never past @limit. The bytes past @end are masked
// to a harmless "@" before the test (little-endian: the first byte in
// memory is the lowest of the word).
inline bool is_plain_value (const char *p, const char *end, const char *limit) {
  static_assert (std::endian::native == std::endian::little);
  constexpr std::uint64_t at_signs = ones * '@';
  for (; p < end; p += 8) {
    std::uint64_t w;
    auto n = static_cast<std::size_t> (end - p);
    if (n < 8 && limit - p < 8)
      return scan_attribute (p, end) == end;
    std::memcpy (&w, p, 8);
    if (n < 8) {
      std::uint64_t mask = (std::uint64_t{1} << (8 * n)) - 1;
      w = (w & mask) | (at_signs & ~mask);
    }
    if (any_below_space (w) || any_equal (w, '&') || any_equal (w, '<'))
      return false;
  }
  return true;
}

// The NUL-terminated string at @p measured eight bytes at a time, never
// reading at or past @limit, which lies beyond its NUL: one pass instead
// of strlen()'s call for the short names and values of a description.
// With @plain, also whether the value is plain text (see
// is_plain_value()): the scan stops at the first byte that is a NUL or
// special, and only a value that holds a special one is measured on.
inline std::size_t measure (const char *p, const char *limit, bool *plain = nullptr) {
  const char *start = p;
  while (limit - p >= 8) {
    std::uint64_t w;
    std::memcpy (&w, p, 8);
    // The lowest set bit of each test is exact (borrows only run on to
    // higher bytes), so the lowest of them all marks the first hit.
    std::uint64_t hits = (w - ones) & ~w & highs;
    if (plain) {
      std::uint64_t amp = w ^ (ones * '&'), lt = w ^ (ones * '<');
      hits = ((w - ones * 0x20) & ~w & highs) | ((amp - ones) & ~amp & highs) | ((lt - ones) & ~lt & highs);
    }
    if (hits) {
      p += std::countr_zero (hits) / 8;
      if (plain)
        *plain = !*p;
      return static_cast<std::size_t> (p - start) + (*p ? std::strlen (p) : 0);
    }
    p += 8;
  }
  for (; p < limit; p++) {
    if (!*p) {
      if (plain)
        *plain = true;
      return static_cast<std::size_t> (p - start);
    }
    if (plain && special_bytes.attribute[static_cast<unsigned char> (*p)]) {
      *plain = false;
      return static_cast<std::size_t> (p - start) + std::strlen (p);
    }
  }
  return std::strlen (start);  // never reached for text within its buffer
}

}  // namespace xml::impl
