// SPDX-License-Identifier: LGPL-2.1-or-later
// Row 10 of the benchmarks: the XML component alone on large files.
#pragma once

#include <functional>
#include <string>

namespace bench {

// The harness's table: add (row, variant, value, ratio, target), and the
// verdict text of a ratio against its bound.
using AddFunc = std::function<void (const std::string &, const std::string &, const std::string &,
                                    const std::string &, const std::string &)>;
using VerdictFunc = std::function<std::string (double, const char *, double)>;

// Writes its documents into @dir, runs the row (@rounds timed rounds per
// variant) and removes them; @self is this program, run again as the
// child that measures memory.
void row_xml (const char *self, const std::string &dir, int rounds, const AddFunc &add, const VerdictFunc &verdict);

// The child: loads @path and prints the growth of its peak resident size
// and the heap the tree holds.
int xml_child (const char *path);

}  // namespace bench
