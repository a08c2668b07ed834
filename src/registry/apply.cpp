// SPDX-License-Identifier: LGPL-2.1-or-later
// Applying a file's arrival or departure to the services table.
//
// A file that arrives is read and registered, or merged into the item of
// its service at the place its rank gives it, so that the first file of a
// name wins as in a fresh scan (TARVEL_UPDATE_ADDED). A file that leaves
// takes its entries out of the item that holds it, which is then read
// again from its remaining files (TARVEL_UPDATE_REMOVED); the item leaves
// the table with its last file. What was read of each file is remembered
// with its stamp, so that a report of the very file read changes nothing
// and a file that is not the one read replaces it.

#include "registry/apply.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/paths.h"
#include "common/update_kinds.h"

using registry::FileInfo;
using registry::Rank;
using registry::Stamp;
using registry::State;

namespace {

bool holds_path (const TarvelItem *item, const char *path) {
  for (GList *f = item->files; f; f = f->next)
    if (g_strcmp0 (static_cast<const char *> (f->data), path) == 0)
      return true;
  return false;
}

bool per_service (const TarvelHandle *tarvel) {
  return (tarvel->update_flags & TARVEL_UPDATE_FLAGS_CHANGED) != 0;
}

// Calls the client's callback with a reference to @item.
void deliver (TarvelHandle *tarvel, TarvelItem *item, TarvelUpdateKind kind) {
  // A registry freed by an earlier callback of this report tells no more.
  if (!tarvel->update_cb || tarvel->state->free_pending)
    return;
  if (descriptions::debugging ()) {
    const common::UpdateKindName *name = common::update_kind_name (kind);
    g_log (nullptr, G_LOG_LEVEL_DEBUG, "Notifying %s of service %s, %u files left", name ? name->nick : "?", item->name,
           g_list_length (item->files));
  }
  tarvel_item_ref (item);
  State *state = tarvel->state;
  state->notifying = true;
  tarvel->update_cb (item, kind, tarvel->update_cb_data);
  state->notifying = false;
  registry::release_retired (tarvel);
}

// A file of @item came (ADDED) or went (REMOVED); @was_registered tells
// whether its service was in the table before. With the two-kind model
// the client hears of it at once; per service, the first touch of each
// service in a job is remembered with what the client knew of it, and
// the job's end tells the difference.
void notify (TarvelHandle *tarvel, TarvelItem *item, TarvelUpdateKind kind, bool was_registered) {
  if (!per_service (tarvel)) {
    deliver (tarvel, item, kind);
    return;
  }
  State *state = tarvel->state;
  auto [at, fresh] = state->touched_at.try_emplace (item->name, state->touched.size ());
  if (fresh)
    state->touched.push_back ({item->name, was_registered, item});
  else
    state->touched[at->second].last = item;
  // Told by flush_notifications () once the job in hand is done: every
  // change is applied inside a job (registry::submit ()).
}

// For reading an item again: true for a file that another one has
// replaced (another device or inode than the file read), whose own report,
// or the lost-report check, is still to handle it. A file edited in place
// keeps its inode: no report will come for it, so what is wrong with it is
// said when the item is read again.
descriptions::FileTest replaced_test (TarvelHandle *tarvel) {
  return [state = tarvel->state] (const char *path) {
    const registry::FileTable::Entry *known = state->files.judged (path);
    Stamp now;
    if (!known || !registry::stamp_of (path, &now))
      return true;
    return now.dev != known->stamp.dev || now.ino != known->stamp.ino;
  };
}

// For reading an item again: each file whose content the item takes is
// stamped as read, so that its own report (an edit in place followed, a
// replacement on its way) or a rescan finds the very file read and tells
// nothing more. A file the reading leaves out keeps its stamp: what is
// wrong with it is judged when it is handled on its own.
descriptions::ReadFunc taken_stamp (TarvelHandle *tarvel) {
  return [state = tarvel->state] (const char *path, const struct stat &st) {
    const registry::FileTable::Entry *known = state->files.judged (path);
    if (known && (known->status == FileInfo::held || known->status == FileInfo::pending))
      state->files.judge (path, FileInfo::held, registry::stamp_from (st));
  };
}

// Tells the client what the job in hand did to each service it touched,
// when notifications go per service.
void flush_touched (TarvelHandle *tarvel);

// Registers @item (one reference, taken over), read from @dir, at each
// place its rank gives it, as a fresh scan would: merged at the end when
// no file the item holds ranks after it, else put in its place and the
// item read again in the new order. Returns the item in the table.
TarvelItem *register_item (TarvelHandle *tarvel, TarvelItem *item, const std::string &dir) {
  State &state = *tarvel->state;
  auto *registered = static_cast<TarvelItem *> (g_hash_table_lookup (tarvel->services, item->name));
  const char *path = static_cast<const char *> (item->files->data);
  std::string path_copy (path);
  // The ranks borrow the name from the copy, which outlives them.
  std::vector<Rank> places = registry::ranks_in (state, dir, common::base_part (path_copy.c_str ()));
  if (places.empty ())
    places.push_back ({0, common::base_part (path_copy.c_str ())});

  std::vector<Rank> ranks;
  bool at_end = true;
  if (registered) {
    ranks = registry::ranks_of (state, registered);
    for (const Rank &r : ranks)
      at_end = at_end && !registry::precedes (places.front (), r);
  }

  if (!registered || at_end) {
    // The path string moves with a merge, so it is taken first.
    registered = tarvel_item_add (tarvel->services, item->name, item);
    state.files.add_link (path, registered);
    // A directory listed more than once holds the file once per entry;
    // those entries come after every other so far.
    for (std::size_t i = 1; i < places.size (); i++) {
      char *again = g_strdup (path_copy.c_str ());
      registered->files = g_list_append (registered->files, again);
      state.files.add_link (again, registered);
    }
    return registered;
  }

  // Put the new entries in their places and read the item again in that
  // order: the first file of a name wins, as in a fresh scan.
  std::vector<std::pair<Rank, char *>> order;
  std::size_t i = 0;
  for (GList *f = registered->files; f; f = f->next, i++)
    order.emplace_back (ranks[i], static_cast<char *> (f->data));
  for (const Rank &place : places) {
    char *entry = g_strdup (path_copy.c_str ());
    order.emplace_back (place, entry);
    state.files.add_link (entry, registered);
  }
  std::stable_sort (order.begin (), order.end (),
                    [] (const auto &a, const auto &b) { return registry::precedes (a.first, b.first); });
  GList *files = nullptr;
  for (auto it = order.rbegin (); it != order.rend (); ++it)
    files = g_list_prepend (files, it->second);
  g_list_free (registered->files);
  registered->files = files;
  tarvel_item_unref (item);
  descriptions::rebuild (registered, replaced_test (tarvel), taken_stamp (tarvel), &state.old_users);
  return registered;
}

// Whether the rejected file @known, whose stamp is now @now, was only
// appended to since it was judged: the same file, grown, and its text
// then is the start of its text now. A save made of several appends to
// a file that does not load yet is not written whole again until its last
// write: the file is warned of once, not at every append that leaves it
// broken.
bool appended (const State &state, const char *path, const registry::FileTable::Entry &known, const Stamp &now) {
  std::uint64_t before, start;
  return now.dev == known.stamp.dev && now.ino == known.stamp.ino && now.size > known.stamp.size &&
         state.files.text_of (path, &before) && registry::text_hash (path, known.stamp.size, &start) &&
         start == before;
}

}  // namespace

void registry::note_rejected_text (State &state, const char *path, const Stamp &stamp) {
  std::uint64_t hash;
  if (registry::text_hash (path, stamp.size, &hash))
    state.files.note_text (path, hash);
}

registry::Known registry::known_of (const State &state, const std::string &path) {
  Known out;
  if (const FileTable::Entry *known = state.files.judged (path.c_str ())) {
    out.judged = true;
    out.status = known->status;
    out.stamp = known->stamp;
  }
  return out;
}

registry::Found registry::look (const std::string &path, const Known &known) {
  Found found;
  const bool stamp_first = known.judged && (known.status == FileInfo::held || known.status == FileInfo::rejected);
  if (stamp_first) {
    found.present = stamp_of (path.c_str (), &found.stamp, &found.is_dir);
    if (!found.present || found.is_dir || found.stamp == known.stamp)
      return found;
  }
  found.loaded = descriptions::read_path (path.c_str ());
  if (stamp_first)
    return found;
  const struct stat &st = found.loaded.st;
  if (st.st_mode != 0) {
    found.present = true;
    found.stamp = stamp_from (st);
    found.is_dir = S_ISDIR (st.st_mode);
  } else {
    // Nothing was opened: a name that is gone, a dangling link, or a file
    // the process may not read, which is judged by its status.
    found.present = stamp_of (path.c_str (), &found.stamp, &found.is_dir);
  }
  return found;
}

void registry::file_present (TarvelHandle *tarvel, const std::string &dir, const std::string &path, bool final) {
  file_present (tarvel, dir, path, final, look (path, known_of (*tarvel->state, path)));
}

void registry::file_reported (TarvelHandle *tarvel, const std::string &dir, const std::string &path, bool final) {
  file_present (tarvel, dir, path, final, look (path, Known{}));
}

void registry::file_present (TarvelHandle *tarvel, const std::string &dir, const std::string &path, bool final,
                             Found found) {
  State *state = tarvel->state;
  if (!found.present)
    return;  // gone already: its deletion is reported
  if (found.is_dir)
    return;  // a directory named *.conf is skipped without a word
  const Stamp &stamp = found.stamp;
  // The file as read when it was looked at, or, when the look did not
  // read it, as it is now. What is wrong with it is said here, in turn.
  auto load = [&] (bool report) {
    if (found.loaded.read || found.loaded.skipped)
      return descriptions::take (std::move (found.loaded), report);
    return descriptions::load_path (path.c_str (), report);
  };

  TarvelItem *item = nullptr;
  bool loaded = false;
  bool warned = false;  // a failure of the file was warned of, and it was not written whole since
  if (const FileTable::Entry *known = state->files.judged (path.c_str ())) {
    switch (known->status) {
      case FileInfo::held:
        if (known->stamp == stamp)
          return;
        if (!final && per_service (tarvel)) {
          // The writer may still be at work: until the new file can be
          // read, the service keeps what it showed, and the file is
          // judged at its changes-done report.
          item = load (false);
          loaded = true;
          if (!item) {
            state->files.judge (path.c_str (), FileInfo::pending, stamp);
            return;
          }
        }
        // Another file took the name (moved in from outside, or written
        // in place and found by a rescan): the one read goes first.
        state->files.forget (path.c_str ());
        remove_file (tarvel, path.c_str ());
        break;
      case FileInfo::rejected:
        if (known->stamp == stamp)
          return;  // reported once already
        warned = appended (*state, path.c_str (), *known, stamp);
        state->files.forget (path.c_str ());
        break;
      case FileInfo::pending:
      case FileInfo::none:
        state->files.forget (path.c_str ());
        break;
    }
  }

  if (!loaded)
    item = load (final && !warned);
  // A pending file that items still hold replaces content held back
  // while its writer was at work (see above).
  const FileTable::Entry *entry = state->files.find (path.c_str ());
  const bool held_back = entry && entry->links > 0;
  if (!item) {
    if (held_back && final)
      remove_file (tarvel, path.c_str ());
    state->files.judge (path.c_str (), final ? FileInfo::rejected : FileInfo::pending, stamp);
    if (final)
      note_rejected_text (*state, path.c_str (), stamp);
    return;
  }
  if (held_back)
    remove_file (tarvel, path.c_str ());
  state->files.judge (path.c_str (), FileInfo::held, stamp);
  const bool was_registered = g_hash_table_contains (tarvel->services, item->name);
  TarvelItem *registered = register_item (tarvel, item, dir);
  notify (tarvel, registered, TARVEL_UPDATE_ADDED, was_registered);
}

void registry::file_gone (TarvelHandle *tarvel, const std::string &path) {
  const FileTable::Entry *known = tarvel->state->files.judged (path.c_str ());
  if (!known)
    return;
  // A pending file may still be held: the content it was to replace.
  bool held = known->status == FileInfo::held || known->links > 0;
  tarvel->state->files.forget (path.c_str ());
  if (held)
    remove_file (tarvel, path.c_str ());
}

void registry::dir_gone (TarvelHandle *tarvel, const std::string &dir) {
  for (const std::string &path : tarvel->state->files.judged_in (dir))
    file_gone (tarvel, path);
}

void registry::remove_file (TarvelHandle *tarvel, const char *path) {
  State *state = tarvel->state;
  if (g_hash_table_size (tarvel->services) == 0)
    return;
  TarvelItem *owner = find_owner (tarvel, path);
  if (!owner)
    return;

  // Every entry of the path goes: a directory listed twice holds its
  // files twice, and a fresh registry holds a deleted file not at all.
  GList *gone = nullptr;
  for (GList *f = owner->files; f;) {
    GList *link = f;
    f = f->next;
    if (g_strcmp0 (static_cast<const char *> (link->data), path) != 0)
      continue;
    state->files.remove_link (static_cast<const char *> (link->data), owner, tarvel->services);
    owner->files = g_list_remove_link (owner->files, link);
    gone = g_list_concat (link, gone);
  }
  if (!gone)
    return;
  // The first file of a name hides the later files' declarations of it,
  // so pruning alone would lose what the remaining files still declare:
  // read them again. Pruning is left for the last file. The records
  // pruned point at the entries' strings, freed only after.
  if (!owner->files && per_service (tarvel) && g_atomic_int_get (&owner->ref_count) == 1) {
    // The item leaves the table below and nobody else holds it: it is
    // pruned only if the job's end shows it (UnprunedItems).
    state->unpruned.add (owner, gone);
  } else {
    if (owner->files) {
      descriptions::rebuild (owner, replaced_test (tarvel), taken_stamp (tarvel), &state->old_users);
    } else {
      for (GList *g = gone; g; g = g->next)
        descriptions::prune (owner, static_cast<const char *> (g->data));
    }
    g_list_free_full (gone, g_free);
  }

  // The table's reference keeps the item alive through the callback: a
  // callback can neither free the registry (that waits until the handling
  // returns) nor have another report handled meanwhile (those queue).
  notify (tarvel, owner, TARVEL_UPDATE_REMOVED, true);
  // The client was told while the item was still registered. The item
  // leaves the table now, but its release (the whole tree) waits until the
  // report in hand is done: in a replacement the client is not kept
  // waiting for TARVEL_UPDATE_ADDED meanwhile. The key is the item's own
  // name, which nothing is released of before the steal is done.
  if (!owner->files) {
    g_hash_table_steal (tarvel->services, owner->name);
    state->leaving.emplace_back (owner);
  }
}

void registry::flush_notifications (TarvelHandle *tarvel) {
  State *state = tarvel->state;
  flush_touched (tarvel);
  // Told of the change: the users the items had before may go.
  state->old_users.clear ();
}

namespace {

void flush_touched (TarvelHandle *tarvel) {
  State *state = tarvel->state;
  if (state->touched.empty ())
    return;
  std::vector<registry::Touched> touched;
  touched.swap (state->touched);
  state->touched_at.clear ();
  for (const registry::Touched &t : touched) {
    // A callback may install another one without per-service
    // notifications: that one never hears of CHANGED.
    if (!per_service (tarvel))
      break;
    auto *now = static_cast<TarvelItem *> (g_hash_table_lookup (tarvel->services, t.name.c_str ()));
    if (now)
      deliver (tarvel, now, t.was_registered ? TARVEL_UPDATE_CHANGED : TARVEL_UPDATE_ADDED);
    else if (t.was_registered) {
      state->unpruned.prune (t.last);
      deliver (tarvel, t.last, TARVEL_UPDATE_REMOVED);
    }
    // A service that came and went within the job was never seen.
  }
}

}  // namespace

void registry::release_retired (TarvelHandle *tarvel) {
  State *state = tarvel->state;
  while (!state->retired.empty ()) {
    Retired r = state->retired.back ();
    state->retired.pop_back ();
    r.free (r.data);
  }
}

TarvelItem *registry::find_owner (TarvelHandle *tarvel, const char *path) {
  g_autofree char *base = g_path_get_basename (path);
  if (common::is_description (base)) {
    // Files are mostly named after their service: try that first.
    if (char *dot = std::strchr (base, '.'))
      *dot = '\0';
    auto *named = static_cast<TarvelItem *> (g_hash_table_lookup (tarvel->services, base));
    if (named && holds_path (named, path))
      return named;
  }
  // The walk below is needed only when several items hold the path: then
  // the first in table order is the owner. A single holder is the owner,
  // and a path without holders has none.
  const FileTable::Entry *e = tarvel->state->files.find (path);
  if (!e || e->links == 0)
    return nullptr;
  if (!e->shared)
    return e->holder;
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, tarvel->services);
  while (g_hash_table_iter_next (&iter, nullptr, &value))
    if (holds_path (static_cast<TarvelItem *> (value), path))
      return static_cast<TarvelItem *> (value);
  return nullptr;
}

void registry::UnprunedItems::prune (TarvelItem *item) {
  for (auto it = items_.begin (); it != items_.end (); ++it) {
    if (it->item != item)
      continue;
    for (GList *g = it->gone; g; g = g->next)
      descriptions::prune (item, static_cast<const char *> (g->data));
    g_list_free_full (it->gone, g_free);
    items_.erase (it);
    return;
  }
}

void registry::UnprunedItems::clear () {
  for (const Unpruned &u : items_)
    g_list_free_full (u.gone, g_free);
  items_.clear ();
}
