// SPDX-License-Identifier: LGPL-2.1-or-later
// The registry's table of the files it judged and of the items holding
// them: entries side by side in one array, found through an open-addressed
// index of 32-bit positions.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include "common/fd.h"
#include "registry.h"

using registry::FileTable;

namespace {

std::size_t hash_of (const char *path) {
  return std::hash<std::string_view>{}(std::string_view (path));
}

}  // namespace

FileTable::~FileTable () {
  for (Entry &e : entries_)
    if (e.owned)
      g_free (const_cast<char *> (e.path));
}

std::size_t FileTable::slot_of (const char *path) const {
  if (slots_.empty ())
    return npos;
  std::size_t mask = slots_.size () - 1;
  for (std::size_t s = hash_of (path) & mask;; s = (s + 1) & mask) {
    std::uint32_t at = slots_[s];
    if (at == 0)
      return npos;
    if (std::strcmp (entries_[at - 1].path, path) == 0)
      return s;
  }
}

FileTable::Entry *FileTable::find (const char *path) {
  std::size_t s = slot_of (path);
  return s == npos ? nullptr : &entries_[slots_[s] - 1];
}

const FileTable::Entry *FileTable::find (const char *path) const {
  std::size_t s = slot_of (path);
  return s == npos ? nullptr : &entries_[slots_[s] - 1];
}

void FileTable::place (std::size_t index) {
  std::size_t mask = slots_.size () - 1;
  std::size_t s = hash_of (entries_[index].path) & mask;
  while (slots_[s] != 0)
    s = (s + 1) & mask;
  slots_[s] = static_cast<std::uint32_t> (index + 1);
}

FileTable::Entry &FileTable::insert (const char *path, bool owned) {
  // At most three quarters of the index in use keeps the probes short.
  if ((entries_.size () + 1) * 4 > slots_.size () * 3) {
    slots_.assign (std::max<std::size_t> (16, slots_.size () * 2), 0);
    for (std::size_t i = 0; i < entries_.size (); i++)
      place (i);
  }
  Entry e{};
  e.path = owned ? g_strdup (path) : path;
  e.owned = owned;
  e.status = FileInfo::none;
  entries_.push_back (e);
  place (entries_.size () - 1);
  return entries_.back ();
}

void FileTable::erase (Entry *entry) {
  std::size_t index = static_cast<std::size_t> (entry - entries_.data ());
  std::size_t mask = slots_.size () - 1;
  std::size_t hole = slot_of (entry->path);
  if (entry->owned)
    g_free (const_cast<char *> (entry->path));
  // Linear probing: shift back the entries of the run after the hole
  // that may stand in it, so that no probe stops short of them.
  slots_[hole] = 0;
  for (std::size_t s = (hole + 1) & mask; slots_[s] != 0; s = (s + 1) & mask) {
    std::size_t home = hash_of (entries_[slots_[s] - 1].path) & mask;
    if (((s - home) & mask) >= ((s - hole) & mask)) {
      slots_[hole] = slots_[s];
      slots_[s] = 0;
      hole = s;
    }
  }
  // The last entry takes the freed place in the array.
  std::size_t last = entries_.size () - 1;
  if (index != last) {
    std::size_t s = slot_of (entries_[last].path);
    entries_[index] = entries_[last];
    slots_[s] = static_cast<std::uint32_t> (index + 1);
  }
  entries_.pop_back ();
}

const FileTable::Entry *FileTable::judged (const char *path) const {
  const Entry *e = find (path);
  return e && e->status != FileInfo::none ? e : nullptr;
}

void FileTable::judge (const char *path, FileInfo::Status status, const Stamp &stamp) {
  Entry *e = find (path);
  if (!e)
    e = &insert (path, true);
  e->status = status;
  e->stamp = stamp;
  if (!rejected_texts_.empty ())
    rejected_texts_.erase (path);
}

void FileTable::note_text (const char *path, std::uint64_t hash) {
  const Entry *e = judged (path);
  if (e && e->status == FileInfo::rejected)
    rejected_texts_[path] = hash;
}

bool FileTable::text_of (const char *path, std::uint64_t *out) const {
  auto it = rejected_texts_.find (path);
  if (it == rejected_texts_.end ())
    return false;
  *out = it->second;
  return true;
}

void FileTable::forget (const char *path) {
  if (!rejected_texts_.empty ())
    rejected_texts_.erase (path);
  Entry *e = find (path);
  if (!e)
    return;
  e->status = FileInfo::none;
  if (e->links == 0)
    erase (e);
}

void FileTable::add_link (const char *path, TarvelItem *item) {
  Entry *e = find (path);
  if (!e) {
    e = &insert (path, false);
  } else if (e->owned) {
    // A string the item keeps serves as the key from now on.
    g_free (const_cast<char *> (e->path));
    e->path = path;
    e->owned = false;
  }
  if (e->links == 0)
    e->holder = item;
  else if (e->holder != item)
    e->shared = true;
  e->links++;
}

void FileTable::remove_link (const char *path, const TarvelItem *item, GHashTable *services) {
  Entry *e = find (path);
  if (!e)
    return;
  // An item that is not a holder is out of step with the table: its
  // entry counts for nothing, but the key may still be its string.
  if (e->links > 0 && (e->shared || e->holder == item) && --e->links == 0) {
    e->holder = nullptr;
    e->shared = false;
  }
  if (e->path != path)
    return;
  // The key is the very string that is about to be freed: take another
  // entry equal to it that a holder keeps, else a copy of its own while
  // the file is still judged.
  const char *other = nullptr;
  if (e->links > 0 && !e->shared) {
    other = other_entry (e->holder, path, path);
  } else if (e->links > 0) {
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init (&iter, services);
    while (!other && g_hash_table_iter_next (&iter, nullptr, &value))
      other = other_entry (static_cast<const TarvelItem *> (value), path, path);
  }
  if (other) {
    e->path = other;
  } else if (e->status != FileInfo::none) {
    e->path = g_strdup (path);
    e->owned = true;
    e->links = 0;  // no string of an item names it any more
    e->holder = nullptr;
    e->shared = false;
  } else {
    erase (e);
  }
}

const char *FileTable::other_entry (const TarvelItem *item, const char *path, const char *except) {
  for (GList *f = item->files; f; f = f->next)
    if (f->data != except && std::strcmp (static_cast<const char *> (f->data), path) == 0)
      return static_cast<const char *> (f->data);
  return nullptr;
}

std::vector<std::string> FileTable::judged_in (const std::string &dir) const {
  std::vector<std::string> out;
  std::string prefix = dir.back () == '/' ? dir : dir + "/";
  for (const Entry &e : entries_) {
    if (e.status == FileInfo::none || std::strncmp (e.path, prefix.c_str (), prefix.size ()) != 0)
      continue;
    if (!std::strchr (e.path + prefix.size (), '/'))
      out.emplace_back (e.path);
  }
  std::sort (out.begin (), out.end ());
  return out;
}

void FileTable::compact () {
  entries_.shrink_to_fit ();
}

registry::Stamp registry::stamp_from (const struct stat &st) {
  auto ns = [] (const struct timespec &t) { return static_cast<std::int64_t> (t.tv_sec) * 1000000000 + t.tv_nsec; };
  return {st.st_dev, st.st_ino, st.st_size, ns (st.st_mtim), ns (st.st_ctim)};
}

bool registry::stamp_of (const char *path, Stamp *out, bool *is_dir) {
  struct stat st;
  // A link that leads nowhere (dangling, or a loop) is still a file of
  // the directory, and a bad one: it is judged by the link itself.
  if (stat (path, &st) != 0 && lstat (path, &st) != 0)
    return false;
  *out = stamp_from (st);
  if (is_dir)
    *is_dir = S_ISDIR (st.st_mode);
  return true;
}

bool registry::text_hash (const char *path, off_t size, std::uint64_t *out) {
  common::Fd fd (open (path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid () || size < 0)
    return false;
  // FNV-1a: cheap, and enough to tell a file appended to from one
  // written anew.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  char buffer[65536];
  off_t left = size;
  while (left > 0) {
    ssize_t n = read (fd.get (), buffer, static_cast<std::size_t> (std::min<off_t> (left, sizeof buffer)));
    if (n <= 0)
      return false;
    for (ssize_t i = 0; i < n; i++)
      hash = (hash ^ static_cast<unsigned char> (buffer[i])) * 0x100000001b3ull;
    left -= n;
  }
  *out = hash;
  return true;
}
