// SPDX-License-Identifier: LGPL-2.1-or-later
// Applying what the registry learns of one file to its table, and telling
// the client: a file present (read, then registered or merged), a file
// gone (its item read again from the files left).
#pragma once

#include <string>

#include "registry/registry.h"

namespace registry {

// Reads the file at @path in directory @dir (canonical, as the handle's
// dirs hold it) and applies it: nothing when it is the very file read or
// judged before; a replacement (REMOVED, then ADDED; CHANGED when
// notifications go per service) when an item holds another file under its
// path. When notifications go per service, a replacement that cannot be
// read yet (@final false) leaves the content it replaces in place until
// it is judged at its changes-done report, so that the service is not
// reported gone in between. With @final false the writer may still be
// at work: a file that fails is judged, and reported, at its changes-done
// report. With @final true a file that fails is reported now and not
// again until it changes.
void file_present (TarvelHandle *tarvel, const std::string &dir, const std::string &path, bool final);

// Keeps what the rejected file at @path (of @stamp) held when it was
// judged, so that appending to it is not taken for writing it anew.
void note_rejected_text (State &state, const char *path, const Stamp &stamp);

// What the registry knew of a file before a look at it: whether it was
// judged, and how, with the stamp of what it judged.
struct Known {
  bool judged = false;
  FileInfo::Status status = FileInfo::none;
  Stamp stamp;
};
Known known_of (const State &state, const std::string &path);

// What stands at a path, looked at before the registry decides anything
// of it: whether anything does, whether a directory, its stamp, and the
// file read, when it was.
struct Found {
  bool present = false;
  bool is_dir = false;
  Stamp stamp;
  descriptions::Loaded loaded;  // loaded.read: the file was read
};

// Looks at the file at @path. A file held or rejected (@known) is
// stamped first and read only when its stamp changed, as most files of a
// directory read again have not; any other is opened at once, and the
// stamp is the status of the very file read. Touches no registry and
// logs nothing, so that any thread may call it.
Found look (const std::string &path, const Known &known);

// file_present () with the file looked at already (look ()): @found says
// what stood at @path then.
void file_present (TarvelHandle *tarvel, const std::string &dir, const std::string &path, bool final, Found found);

// file_present () of a file reported changed: opened at once, the
// descriptor's status its stamp (no stat before the open), as a report
// nearly always names a file that is not the one read.
void file_reported (TarvelHandle *tarvel, const std::string &dir, const std::string &path, bool final);

// The file at @path is gone (or a name that was never read is): its
// entries leave their item and the registry forgets the file.
void file_gone (TarvelHandle *tarvel, const std::string &path);

// Every file of @dir leaves the registry, as by its own deletion.
void dir_gone (TarvelHandle *tarvel, const std::string &dir);

// Takes the file @path (every entry of it) from the item that holds it and
// reads the item again from its remaining files, each file taken stamped
// as read (when none is left, what the file contributed is pruned
// instead), notifies the client with TARVEL_UPDATE_REMOVED, and
// drops the item from the table once no file of it is left. Nothing
// happens when no item holds the path. The registry's judgement of the
// file is left as it is.
void remove_file (TarvelHandle *tarvel, const char *path);

// Tells the client what the job just handled did to each service it
// touched, when notifications go per service; nothing otherwise.
void flush_notifications (TarvelHandle *tarvel);

// Calls the release functions of callbacks replaced while a notification
// ran, now that it has returned.
void release_retired (TarvelHandle *tarvel);

// The item whose files hold @path, or NULL: when several items hold it,
// the first in table order.
TarvelItem *find_owner (TarvelHandle *tarvel, const char *path);

}  // namespace registry
