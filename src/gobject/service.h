// SPDX-License-Identifier: LGPL-2.1-or-later
// What TarvelRegistry knows of TarvelService beyond the public face.
#pragma once

#include "tarvel-registry.h"

namespace gobject {

// A new service over @item, with a reference of its own to it.
TarvelService *service_new (TarvelItem *item) noexcept;

// Tells the service's holders that the item's files and records changed.
void service_notify_changed (TarvelService *service) noexcept;

}  // namespace gobject
