// SPDX-License-Identifier: LGPL-2.1-or-later
// Exported functions of the service descriptions.

#include "descriptions.h"

extern "C" {

void tarvel_item_ref (TarvelItem *item) noexcept {
  g_return_if_fail (item != nullptr);
  g_atomic_int_inc (&item->ref_count);
}

void tarvel_item_unref (TarvelItem *item) noexcept {
  g_return_if_fail (item != nullptr);
  // Only the call that brings the count from 1 to 0 goes on to release the item.
  if (!g_atomic_int_dec_and_test (&item->ref_count))
    return;
  descriptions::forget_index (item);
  g_free (item->name);
  g_free (item->user);
  g_list_free_full (item->files, g_free);
  objects_free (item->objects);
  descriptions::free_item_tree (item->xml);
  g_free (item);
}

// Takes over the caller's reference to @item: the table keeps it, or it is dropped after the
// merge, so the caller goes on with the returned item.
TarvelItem *tarvel_item_add (GHashTable *services, const char *key, TarvelItem *item) noexcept {
  g_return_val_if_fail (services != nullptr, nullptr);
  g_return_val_if_fail (item != nullptr, nullptr);

  auto *registered = static_cast<TarvelItem *> (g_hash_table_lookup (services, key));
  if (!registered) {
    // The table stores this very pointer, not a copy, so @key must live as long as its entry.
    g_hash_table_insert (services, const_cast<char *> (key), item);
    return item;
  }

  descriptions::merge_content (registered, item);
  // The path string itself moves, so the interface records that moved
  // with it keep pointing at a live string.
  registered->files = g_list_append (registered->files, item->files->data);
  // Cleared so that releasing @item, whose g_free() ignores NULL, leaves the path to the
  // registered item.
  item->files->data = nullptr;
  tarvel_item_unref (item);
  return registered;
}

}  // extern "C"

TarvelItem *_tarvel_read_tree (xmlnode *root, char *path, descriptions::Misfit *out_misfit) noexcept {
  return descriptions::read_tree (root, path, out_misfit);
}

char *_tarvel_rule_message (descriptions::Rule rule, const char *tag) noexcept {
  // An exception leaving a noexcept function would end the process; here it gives NULL.
  try {
    return g_strdup (descriptions::format::message (rule, tag).c_str ());
  } catch (...) {
    return nullptr;
  }
}
