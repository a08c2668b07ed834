// SPDX-License-Identifier: LGPL-2.1-or-later
// What TarvelRegistry knows of TarvelService beyond the public face.
#pragma once

#include "tarvel-registry.h"

namespace gobject {

// A new service over @item, with a reference of its own to it.
TarvelService *service_new (TarvelItem *item) noexcept;

// Tells the service's holders of each property whose value changed since
// they last saw it (the item's user, files or records); nothing of a
// property whose value is as it was.
void service_notify_changed (TarvelService *service) noexcept;

// The service stands for @item (a new reference is taken) from now on: the
// registry's table holds another item for its name, its only file having
// been replaced. Tells the holders as service_notify_changed () does.
void service_set_item (TarvelService *service, TarvelItem *item) noexcept;

}  // namespace gobject
