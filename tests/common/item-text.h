// SPDX-License-Identifier: LGPL-2.1-or-later
// One line of text for everything a client reads of an item, in order:
// name, user, files, records and the element tree. Two items that read
// alike give the same text.
#pragma once

#include <string>

#include "tarvel.h"

namespace test {

std::string describe_item (const TarvelItem *item);

}  // namespace test
