// SPDX-License-Identifier: LGPL-2.1-or-later
// Change tracking: directory monitor reports turned into jobs and handled
// one at a time.
//
// A created file is read and registered or merged; a deleted one leaves
// its item. A rename onto a final name deletes the old file of that name,
// then reads the new one: that is how writers replace a file atomically
// (write NAME.tmp, rename to NAME). Changes of a file's content in place
// are not followed until tarvel_rescan(), unless the client asked for
// them (TARVEL_UPDATE_FLAGS_FOLLOW_EDITS): then a held file whose stamp
// changed is read again at its changes-done report. The goal throughout: once the
// directories are quiet, the table equals what a fresh registry over the
// same list reads, and the client was told of each difference once.
//
// Reports are queued and handled one at a time: a callback that iterates
// the main context (a modal dialog) only queues the reports dispatched
// meanwhile, and a tarvel_free() from a callback is carried out once the
// report in hand is done. The kernel drops reports when its queue is full
// and says nothing to GIO's users: after a burst of reports anywhere in
// the process (bursts.cpp) the directories are checked once things are
// quiet.

#include "registry/events.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/fd.h"
#include "common/paths.h"
#include "registry/apply.h"
#include "registry/bursts.h"
#include "registry/dirs.h"

using registry::FileInfo;
using registry::Job;
using registry::Pass;
using registry::Stamp;
using registry::State;

namespace {

// A file reported by a monitor: its canonical path, its directory as the
// handle lists it, and its base name.
struct Where {
  std::string dir, path, base;
};

// Maps a path as a monitor reports it (below the string it watches) to
// the canonical path the registry holds it under.
bool locate (const TarvelHandle *tarvel, const char *reported, Where *out) {
  const char *base = common::base_part (reported);
  if (base == reported || *base == '\0')
    return false;
  std::string dir (common::dir_part (reported));
  const State *state = tarvel->state;
  auto hit = state->by_watched.find (dir);
  if (hit == state->by_watched.end ())
    return false;
  // Entries that watch one string share its canonical path.
  out->dir = state->dirs[hit->second.front ()].path;
  out->base = base;
  out->path = common::join (out->dir, out->base);
  return true;
}

// locate () for a report that may be of a description: a final name
// ending in ".conf".
bool locate_description (const TarvelHandle *tarvel, const std::string &reported, Where *out) {
  return locate (tarvel, reported.c_str (), out) && !common::is_temporary (out->base.c_str ()) &&
         common::is_description (out->base.c_str ());
}

// The same name in the other spellings of @where's directory that the
// list holds: another canonical path of the very directory (a bind
// alias), each once. Each spelling has its monitor, whose reports of one
// change come apart from the others'; the first report handles every
// spelling, so that one change is one change for the client too.
std::vector<Where> aliases_of (const TarvelHandle *tarvel, const Where &where) {
  std::vector<Where> out;
  const State *state = tarvel->state;
  auto hit = state->by_path.find (where.dir);
  if (hit == state->by_path.end ())
    return out;
  const registry::Dir &mine = state->dirs[hit->second.front ()];
  if (!mine.present)
    return out;
  for (const registry::Dir &entry : state->dirs) {
    if (!entry.present || entry.path == where.dir || !(entry.id == mine.id) ||
        std::any_of (out.begin (), out.end (), [&] (const Where &w) { return w.dir == entry.path; }))
      continue;
    out.push_back ({entry.path, common::join (entry.path, where.base), where.base});
  }
  return out;
}

// A name of an alias whose own report is still to come: set in line with
// what is there now.
void look_at (TarvelHandle *tarvel, const Where &alias) {
  Stamp stamp;
  if (registry::stamp_of (alias.path.c_str (), &stamp))
    registry::file_present (tarvel, alias.dir, alias.path, true);
  else
    registry::file_gone (tarvel, alias.path);
}

std::vector<std::size_t> entries_watching (const State &state, const std::string &watched) {
  auto hit = state.by_watched.find (watched);
  return hit == state.by_watched.end () ? std::vector<std::size_t>{} : hit->second;
}

void on_created (TarvelHandle *tarvel, const std::string &reported) {
  State *state = tarvel->state;
  std::vector<std::size_t> entries = entries_watching (*state, reported);
  if (!entries.empty ()) {
    // A watched directory has appeared (created, moved back, mounted, or
    // watchable again): files put in it before its watch was set are
    // never reported, so it is read and set against what is held.
    bool was_present = state->dirs[entries.front ()].present;
    Stamp was_id = state->dirs[entries.front ()].id;
    // GLib has set its watch on the directory that appeared.
    for (std::size_t i : entries)
      registry::note_watched (state->dirs[i]);
    registry::refresh_paths (tarvel, entries);
    if (state->free_pending)
      return;
    std::size_t changed = registry::reconcile (tarvel, entries.front ());
    if (changed && was_present && state->dirs[entries.front ()].id == was_id) {
      if (descriptions::debugging ())
        g_log (nullptr, G_LOG_LEVEL_DEBUG, "%s: %zu files differ from what was held, though the directory itself did not change",
               state->dirs[entries.front ()].path.c_str (), changed);
      g_log (nullptr, G_LOG_LEVEL_WARNING,
             "Change reports of tarvel directory %s were lost; it was read again",
             state->dirs[entries.front ()].path.c_str ());
    }
    return;
  }
  Where where;
  if (!locate_description (tarvel, reported, &where))
    return;
  registry::file_reported (tarvel, where.dir, where.path, false);
  for (const Where &alias : aliases_of (tarvel, where))
    if (!state->free_pending)
      registry::file_reported (tarvel, alias.dir, alias.path, false);
}

// Whether the client may open the file at @path for reading now; a file
// that is gone counts as readable (its deletion is reported).
bool readable (const char *path) {
  common::Fd fd (open (path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  return fd.valid () || errno == ENOENT;
}

// Calls @each with @where and then with each alias of it (aliases_of ()),
// until the registry is freed.
template <typename Each>
void each_spelling (TarvelHandle *tarvel, const Where &where, Each &&each) {
  each (where);
  for (const Where &alias : aliases_of (tarvel, where))
    if (!tarvel->state->free_pending)
      each (alias);
}

void on_changes_done (TarvelHandle *tarvel, const std::string &reported) {
  Where where;
  if (!locate_description (tarvel, reported, &where))
    return;
  // The writer is done. A file read at its creation is not read again
  // unless edits in place are followed (and then only when its stamp
  // differs from the content read); one that failed then, or was never
  // seen, is judged now.
  each_spelling (tarvel, where, [&] (const Where &w) {
    const registry::FileTable::Entry *known = tarvel->state->files.judged (w.path.c_str ());
    if (known && known->status == FileInfo::held && !(tarvel->update_flags & TARVEL_UPDATE_FLAGS_FOLLOW_EDITS))
      return;
    registry::file_present (tarvel, w.dir, w.path, true);
  });
}

void on_attributes (TarvelHandle *tarvel, const std::string &reported) {
  Where where;
  if (!locate_description (tarvel, reported, &where))
    return;
  // A change of a file's status (chmod, chown, an ACL) may change whether
  // the client can read it. A file rejected because the client could not
  // read it may have become readable: it is judged again, when its stamp
  // says it changed. A held file the client can no longer read is judged
  // again too: it leaves, with its warning, as a fresh registry would not
  // have it. A held file still readable stays as read (changes in place
  // are not followed), and a pending one is judged at its changes-done
  // report.
  each_spelling (tarvel, where, [&] (const Where &w) {
    const registry::FileTable::Entry *known = tarvel->state->files.judged (w.path.c_str ());
    if (!known)
      return;
    switch (known->status) {
      case FileInfo::rejected:
        registry::file_reported (tarvel, w.dir, w.path, true);
        break;
      case FileInfo::held:
        if (!readable (w.path.c_str ()))
          registry::file_reported (tarvel, w.dir, w.path, true);
        break;
      case FileInfo::pending:
      case FileInfo::none:
        break;
    }
  });
}

void on_deleted (TarvelHandle *tarvel, const std::string &reported) {
  State *state = tarvel->state;
  std::vector<std::size_t> entries = entries_watching (*state, reported);
  if (!entries.empty ()) {
    // The watched directory itself went away (moved, removed, replaced):
    // its files go with it. The monitor reports its return.
    for (std::size_t i : entries) {
      state->dirs[i].present = false;
      registry::note_watched (state->dirs[i]);
    }
    registry::dir_gone (tarvel, state->dirs[entries.front ()].path);
    return;
  }
  Where where;
  if (!locate (tarvel, reported.c_str (), &where) || common::is_temporary (where.base.c_str ()))
    return;
  registry::file_gone (tarvel, where.path);
  for (const Where &alias : aliases_of (tarvel, where))
    if (!state->free_pending)
      look_at (tarvel, alias);
}

void on_moved (TarvelHandle *tarvel, const std::string &from, const std::string &to) {
  Where old_where, new_where;
  if (!locate (tarvel, from.c_str (), &old_where))
    return;
  State *state = tarvel->state;
  // The old name is gone: a rename away from a final name is its deletion.
  if (!common::is_temporary (old_where.base.c_str ())) {
    registry::file_gone (tarvel, old_where.path);
    for (const Where &alias : aliases_of (tarvel, old_where))
      if (!state->free_pending)
        look_at (tarvel, alias);
  }
  if (state->free_pending || to.empty ())
    return;
  if (!locate_description (tarvel, to, &new_where))
    return;
  // The file under the new name is whole. A move into another watched
  // directory also reaches that directory's monitor as a creation, which
  // then finds the very file read and changes nothing.
  each_spelling (tarvel, new_where,
                 [&] (const Where &w) { registry::file_reported (tarvel, w.dir, w.path, true); });
}

// The directory at the string that @entries watch is another than the
// one their watch follows: the path is resolved again, watched afresh and
// set against what is held there now.
void watch_again (TarvelHandle *tarvel, const std::vector<std::size_t> &entries) {
  State *state = tarvel->state;
  registry::refresh_paths (tarvel, entries);
  for (std::size_t i : entries)
    if (!state->free_pending && registry::watch_stale (state->dirs[i]))
      registry::rewatch (tarvel, i);
  if (!state->free_pending)
    registry::reconcile (tarvel, entries.front ());
}

void on_unmounted (TarvelHandle *tarvel, const std::string &reported) {
  std::vector<std::size_t> entries = entries_watching (*tarvel->state, reported);
  if (entries.empty ())
    return;
  // The path now names the directory the filesystem covered, and the
  // kernel's watch ended with the filesystem.
  watch_again (tarvel, entries);
}

// The mount table changed: a filesystem mounted over a watched path (or
// over a directory on its way), or unmounted from it. The unmount of a
// filesystem itself is reported by the monitors, but neither a mount nor
// the unmount of a bind mount is: the directory the kernel's watch
// follows is still there, only no longer at the path. Every watched
// string whose directory changed is watched and read again.
void on_mounts (TarvelHandle *tarvel) {
  State *state = tarvel->state;
  std::vector<std::string> stale;
  for (const registry::Dir &entry : state->dirs)
    if (registry::watch_stale (entry) && std::find (stale.begin (), stale.end (), entry.watched) == stale.end ())
      stale.push_back (entry.watched);
  for (const std::string &watched : stale) {
    if (state->free_pending)
      return;
    std::vector<std::size_t> entries = entries_watching (*state, watched);
    if (!entries.empty ())
      watch_again (tarvel, entries);
  }
}

// Sets every directory against its files, each canonical one once.
void reconcile_all (TarvelHandle *tarvel) {
  State *state = tarvel->state;
  for (std::size_t i : registry::unique_entries (*state)) {
    if (state->free_pending)
      return;
    registry::reconcile (tarvel, i);
  }
}

// A report of a watched link's parent directory that names the link: the
// link may have been replaced (renamed over, removed, made again). The
// entries that end in it are resolved again; when one now names another
// directory, every directory is set against its files, as a rescan does.
void on_relink (TarvelHandle *tarvel, const std::string &reported) {
  State *state = tarvel->state;
  const std::string parent (common::dir_part (reported));
  const char *name = common::base_part (reported.c_str ());
  std::vector<std::size_t> entries;
  for (std::size_t i = 0; i < state->dirs.size (); i++)
    if (state->dirs[i].link_parent == parent && state->dirs[i].link_name == name)
      entries.push_back (i);
  if (registry::refresh_paths (tarvel, entries))
    reconcile_all (tarvel);
}

void rescan (TarvelHandle *tarvel) {
  State *state = tarvel->state;
  for (std::size_t i = 0; i < state->dirs.size () && !state->free_pending; i++)
    registry::refresh_path (tarvel, i);
  reconcile_all (tarvel);
}

}  // namespace

namespace {
std::size_t assumed_queued_events_limit = 0;
}  // namespace

void registry::assume_queued_events_limit (std::size_t limit) noexcept {
  assumed_queued_events_limit = limit;
}

std::size_t registry::burst_threshold () {
  if (assumed_queued_events_limit)
    return std::max<std::size_t> (assumed_queued_events_limit / 2, 4);
  // The kernel drops reports once its queue holds this many; a burst that
  // comes near it may have lost some. Read once, before the process's
  // first monitor: the kernel sets the limit of the one inotify instance
  // GLib makes per process when it makes it, and a later change of the
  // setting does not reach it.
  static const std::size_t threshold = [] {
    std::size_t limit = 16384;
    if (FILE *f = std::fopen ("/proc/sys/fs/inotify/max_queued_events", "re")) {
      unsigned long value;
      if (std::fscanf (f, "%lu", &value) == 1 && value > 0)
        limit = value;
      std::fclose (f);
    }
    return std::max<std::size_t> (limit / 2, 4);
  }();
  return threshold;
}

namespace {

// After a burst of reports anywhere in the process: whether the registry
// lost any, told by a path the client gave that resolves elsewhere now (a
// link's replacement unreported) or by a directory whose files differ
// from what the registry holds; then it says so once and reads every
// directory again. A directory whose own status has not changed since its
// listing last matched is not listed.
void check (TarvelHandle *tarvel) {
  State *state = tarvel->state;
  std::string lost;
  for (const registry::Dir &entry : state->dirs) {
    g_autofree char *now = registry::canonical_dir (entry.given.c_str ());
    if (entry.path != now) {
      lost = entry.path;
      break;
    }
  }
  for (std::size_t i : registry::unique_entries (*state)) {
    if (!lost.empty ())
      break;
    if (!registry::listing_unchanged (*state, i) && registry::reconcile (tarvel, i, Pass::count) != 0)
      lost = state->dirs[i].path;
  }
  if (lost.empty ())
    return;
  const std::size_t burst = registry::process_burst ();
  if (descriptions::debugging ())
    g_log (nullptr, G_LOG_LEVEL_DEBUG,
           "After a burst of %zu reports in the process, watched directory %s differs from what was held", burst,
           lost.c_str ());
  g_log (nullptr, G_LOG_LEVEL_WARNING,
         "Change reports of tarvel directory %s were lost (%zu reports in a burst in the process); "
         "the directories were read again",
         lost.c_str (), burst);
  rescan (tarvel);
}

// The name of a job's kind, for the debug message of each change handled.
const char *kind_name (Job::Kind kind) {
  switch (kind) {
    case Job::created: return "created";
    case Job::changes_done: return "changes done";
    case Job::attributes: return "attributes changed";
    case Job::deleted: return "deleted";
    case Job::moved: return "moved";
    case Job::unmounted: return "unmounted";
    case Job::mounts: return "mount table changed";
    case Job::relink: return "link replaced";
    case Job::rescan: return "rescan";
    case Job::check: return "check";
  }
  return "";
}

void handle (TarvelHandle *tarvel, const Job &job) {
  if (descriptions::debugging ())
    g_log (nullptr, G_LOG_LEVEL_DEBUG, "Handling %s%s%s%s%s", kind_name (job.kind), job.path.empty () ? "" : " ",
           job.path.c_str (), job.other.empty () ? "" : " -> ", job.other.c_str ());
  switch (job.kind) {
    case Job::created:
      on_created (tarvel, job.path);
      break;
    case Job::changes_done:
      on_changes_done (tarvel, job.path);
      break;
    case Job::deleted:
      on_deleted (tarvel, job.path);
      break;
    case Job::attributes:
      on_attributes (tarvel, job.path);
      break;
    case Job::moved:
      on_moved (tarvel, job.path, job.other);
      break;
    case Job::unmounted:
      on_unmounted (tarvel, job.path);
      break;
    case Job::mounts:
      on_mounts (tarvel);
      break;
    case Job::relink:
      on_relink (tarvel, job.path);
      break;
    case Job::rescan:
      rescan (tarvel);
      break;
    case Job::check:
      check (tarvel);
      break;
  }
}

std::string path_of (GFile *file) {
  g_autofree char *path = file ? g_file_get_path (file) : nullptr;
  return path ? std::string (path) : std::string ();
}

}  // namespace

void registry::submit (TarvelHandle *tarvel, Job job) {
  State *state = tarvel->state;
  state->queue.push_back (std::move (job));
  if (state->busy)
    return;  // the handler further up the stack takes it in its turn
  state->busy = true;
  while (!state->queue.empty () && !state->free_pending) {
    Job next = std::move (state->queue.front ());
    state->queue.pop_front ();
    handle (tarvel, next);
    // Told while the services that left are still alive in leaving.
    registry::flush_notifications (tarvel);
    state->leaving.clear ();
    state->unpruned.clear ();
  }
  state->busy = false;
  if (state->free_pending)
    registry::destroy (tarvel);
}

void on_services_dir_changed (GFileMonitor *, GFile *file, GFile *other_file, GFileMonitorEvent event_type,
                              gpointer user_data) noexcept {
  auto *tarvel = static_cast<TarvelHandle *> (user_data);
  if (!file || !tarvel)
    return;
  Job job;
  switch (event_type) {
    case G_FILE_MONITOR_EVENT_CREATED:
      job.kind = Job::created;
      break;
    case G_FILE_MONITOR_EVENT_DELETED:
      job.kind = Job::deleted;
      break;
    case G_FILE_MONITOR_EVENT_MOVED:
      job.kind = Job::moved;
      break;
    case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
      job.kind = Job::changes_done;
      break;
    case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:
      job.kind = Job::attributes;
      break;
    case G_FILE_MONITOR_EVENT_UNMOUNTED:
      job.kind = Job::unmounted;
      break;
    default:
      return;
  }
  job.path = path_of (file);
  if (job.path.empty ())
    return;
  if (job.kind == Job::moved) {
    job.other = path_of (other_file);
    if (job.other.empty ())
      return;
  }
  registry::submit (tarvel, std::move (job));
}

void on_link_parent_changed (GFileMonitor *, GFile *file, GFile *other_file, GFileMonitorEvent,
                             gpointer user_data) noexcept {
  auto *tarvel = static_cast<TarvelHandle *> (user_data);
  if (!tarvel)
    return;
  // Most reports of the parent name other files: only the link's name
  // (the old or the new name of a rename) makes a job.
  for (GFile *named : {file, other_file}) {
    std::string path = path_of (named);
    const char *name = common::base_part (path.c_str ());
    if (name == path.c_str () || *name == '\0')
      continue;
    const std::string_view parent = common::dir_part (path);
    for (const registry::Dir &entry : tarvel->state->dirs)
      if (entry.link_name == name && entry.link_parent == parent) {
        registry::submit (tarvel, {Job::relink, std::move (path), {}});
        return;
      }
  }
}
