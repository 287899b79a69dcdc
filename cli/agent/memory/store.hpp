// A project's memory-notes file: where it lives, loading it (old notes age on
// the way), writing it back whole, and the few changes every user of it shares
// (a use that helped or hurt, a proposed note accepted, a note retired).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/agent/memory/note.hpp"

namespace tovrin::agent::memory {

/// The whole notes file.
struct SavedNotes {
  std::string subject;  // the project's canonical path as text
  std::uint64_t next_id = 1;
  std::vector<Note> notes;
};

/// A note the task added or changed while the notes file couldn't be written.
struct UnsavedNote {
  Note note;           // as the task holds it now
  bool added = false;  // new in this task, not a change of a note the file had
};

/// A loaded store, as the task holds it.
struct MemoryNotes {
  std::filesystem::path path;     // the notes file
  std::filesystem::path project;  // the project folder, canonical
  SavedNotes saved;
  bool flag = false;  // opened for a task on the public network: private-group notes stay out
  std::vector<UnsavedNote> unsaved;  // written by the next change that can write the file
};

/// Milliseconds since 1970 now; 0 before 1970.
std::uint64_t memory_now_ms();

/// `<folder>/<key>.json`, the key being the project folder's 16-digit key; the
/// error of making the project canonical.
Result<std::filesystem::path> project_notes_file_path(const std::filesystem::path& folder,
                                                      const std::filesystem::path& project);

/// Reads the project's notes file in `folder` (`<home>/code/memory`): a
/// missing file is an empty store (next id 1), an unreadable one fails with
/// "{path} isn't readable" and the reader's words beneath. Kept notes unused
/// (and not pinned) for more than 30 days go dormant, and dormant or retired
/// notes past 180 days are dropped; when that changed anything and the file
/// exists it is aged again in the file through memory_notes_change, a failure
/// of that ignored, unless `ageing` keeps it in memory: a reader beside the
/// tasks (the MCP server, a suggestion being added) never writes the notes
/// file. Blocking.
enum class NotesAgeing { saved, in_memory };
Result<MemoryNotes> memory_notes_load(const std::filesystem::path& folder, const std::filesystem::path& project,
                                      bool flag, std::uint64_t now_ms = memory_now_ms(),
                                      NotesAgeing ageing = NotesAgeing::saved);

/// The file's text: two-space indented JSON, no line feed after it.
std::string memory_notes_text_of(const SavedNotes& saved);

/// Writes the store whole: its folder made private (0700), the file 0600,
/// through a temporary file and a rename under the file's lock, so a reader
/// sees the old record or the new one. Blocking.
Status memory_notes_save(const MemoryNotes& store);

/// Changes the notes file without losing what another session of the project
/// saved since this task read it: under the file's lock the file is read again
/// (what the task holds stands in for a file not there yet), `change` works on
/// that copy of the store and, when it returns true, the copy is written whole
/// as memory_notes_save writes it; the task's store then holds what the file
/// holds. A file that no longer reads as notes is left as it is ("{path} isn't
/// readable") and, as on any failure, the change is made to the task's store
/// alone; the notes it added or changed are kept in `unsaved`, and the next
/// change that can write the file writes them too (an added note whose id the
/// file has given to another note meanwhile takes the file's next id; a changed
/// note the file no longer has stays out). Blocking, also while another session
/// holds the lock.
Status memory_notes_change(MemoryNotes& store, const std::function<bool(MemoryNotes&)>& change);

/// Records one use of each note in `ids` (helped, or hurt): its use time and
/// count; two more hurts than helps set a kept note aside (dormant), a second
/// help makes sapwood heartwood. Saves unless `ids` is empty. Blocking.
Status memory_notes_mark(MemoryNotes& store, const std::vector<std::uint64_t>& ids, bool helped,
                         std::uint64_t now_ms = memory_now_ms());

/// Makes proposed note `id` sapwood and stamps the older kept notes of its key
/// replaced; false (nothing saved) when no proposed note has the id. Blocking.
Result<bool> memory_note_accept(MemoryNotes& store, std::uint64_t id, std::uint64_t now_ms = memory_now_ms());

/// Sets note `id` to deadwood whatever its state; false (nothing saved) when
/// there is none. Blocking.
Result<bool> memory_note_retire(MemoryNotes& store, std::uint64_t id);

}  // namespace tovrin::agent::memory
