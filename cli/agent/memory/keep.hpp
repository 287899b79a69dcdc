// The way into a project's memory notes and the way out to the model: the
// cleaning of a note's text, the refusal of risky command shapes, keeping and
// proposing notes (duplicates, replacement, the files a note is rooted in, the
// limit of live notes), the person's own /remember, and the block of notes a
// task's first message carries.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/memory/store.hpp"

namespace tovrin::agent::memory {

/// The most live notes a project keeps; past it the oldest unpinned retire.
inline constexpr std::size_t kLiveNotesLimit = 200;
/// The budget of the notes block that goes with a task's first message.
inline constexpr std::uint64_t kNotesBudgetTokens = 400;

/// A note's id, or one sentence why it wasn't kept.
using KeepResult = std::expected<std::uint64_t, std::string>;

/// The text without control characters (TAB and LF stay), C1, zero-width and
/// direction marks, word joiners, the byte-order mark and tag characters.
std::string strip_invisible_chars(std::string_view text);

/// The note's text cleaned: invisible characters, chat-template tokens and
/// markers, links and pictures go; words are joined by single spaces.
std::string memory_clean(std::string_view text);

/// Why a note must not be kept (it pipes a download into a shell, skips git's
/// checks, turns off certificate checks, runs as the administrator, pushes to a
/// remote), or nothing.
std::optional<std::string> memory_risk_reason(std::string_view text);

/// The first 8 bytes of the SHA-256 of the file's whole content, as 16
/// lowercase hex digits; none when it can't be read. Blocking.
std::optional<std::string> file_content_digest(const std::filesystem::path& path);

/// Adds one note in `state` and saves the store. Refuses an empty cleaned text,
/// a risky one and one already kept under the key; a kept note replaces the
/// older ones of its key; the note is rooted in the files it names (given, or
/// found among its words), each confined to the project, secret-looking names
/// left out; past 200 live notes the oldest unpinned retire. A failed save
/// answers its words and leaves the note in the open store. Blocking.
KeepResult memory_keep_notes(MemoryNotes& store, NoteKind kind, const std::string& key, std::string_view text,
                             NoteSource source, const std::vector<std::string>& files, NoteState state,
                             std::uint64_t now_ms = memory_now_ms());

/// memory_keep_notes of a note that waits for the person's yes.
KeepResult memory_propose_note(MemoryNotes& store, NoteKind kind, const std::string& key, std::string_view text,
                               NoteSource source, const std::vector<std::string>& files,
                               std::uint64_t now_ms = memory_now_ms());

/// The person's `/remember WORDS`: a "don't" note when the words begin with
/// don't, dont, do not, never or avoid, else a plain note, kept at once under
/// "you: " and the cleaned words. Without a store: memory is off. Blocking.
KeepResult memory_command(MemoryNotes* store, std::string_view words, std::uint64_t now_ms = memory_now_ms());

/// The words for /remember, /memory and the rest while the task keeps no notes.
inline constexpr std::string_view kMemoryOff = "memory is off: tovrin code --memory turns it on";

/// Whether a file the note is rooted in changed since, or can't be read. Blocking.
bool memory_note_stale(const MemoryNotes& store, const Note& note);
/// Whether any of the files (paths under `project`, each with the content
/// digest it had) is missing, unreadable or changed; the first difference
/// decides. Blocking.
bool note_files_changed(const std::filesystem::path& project,
                        const std::vector<std::pair<std::string, std::string>>& files);

/// The notes a model may read, in the order it reads them: live, not private-
/// group notes on the public network, their files unchanged; pinned first, then
/// commands and "don't" notes, then the newest. Blocking (it reads the files).
std::vector<const Note*> memory_notes_shown(const MemoryNotes& store);

/// The notes block within `budget` tokens: the header line and "- {kind}: {text}"
/// lines, stopping at the first line that passes the budget; none when no line
/// fits. `ids`, when given, receives the ids of the notes taken. Blocking.
std::optional<std::string> memory_notes_text(const MemoryNotes& store, std::uint64_t budget,
                                             std::vector<std::uint64_t>* ids = nullptr);

/// The first note with the id, from the start of the list.
const Note* memory_note_find(const std::vector<Note>& notes, std::uint64_t id);
Note* memory_note_find(std::vector<Note>& notes, std::uint64_t id);

}  // namespace tovrin::agent::memory
