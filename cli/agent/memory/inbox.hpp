// Notes other agents offered for a project: the inbox folder beside the notes
// file, its suggestions taken into the store as proposed notes (each file
// removed, read or not), and the list of notes from other agents that wait for
// the person's yes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/agent/memory/store.hpp"

namespace tovrin::agent::memory {

/// The inbox of a notes file: `<key>.from-agents` beside `<key>.json`.
std::filesystem::path agent_notes_folder(const std::filesystem::path& notes_file);

/// The regular files of the folder whose extension is exactly ".json", sorted
/// by path; links and anything else are left out; empty when it can't be read.
std::vector<std::filesystem::path> agent_notes_list(const std::filesystem::path& folder);

/// Takes every suggestion waiting in the store's inbox into the store as a
/// proposed note of source agent (key "agent: " and its text), removes each
/// file whatever became of it, then the folder when it is empty. Answers how
/// many were kept. Never fails. Blocking.
std::size_t agent_notes_import(MemoryNotes& store, std::uint64_t now_ms = memory_now_ms());

/// A memory another agent suggests through the MCP server: its text cleaned,
/// refused when nothing is left, when it would weaken a check, when it is kept
/// or waits already, or when 20 wait; otherwise written as one new file of the
/// inbox (never the notes file). Gives the cleaned text, or why not. Blocking.
/// The careful write of a pending note: the folder made private (0700) when
/// missing, then `name` in it created whole (0600); never over an existing file.
Status write_file_in_folder(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);
/// "it couldn't be kept: " and the error's words.
std::string memory_keep_error_text(const Error& error);

std::expected<std::string, std::string> memory_add(const std::filesystem::path& folder,
                                                   const std::filesystem::path& project, NoteKind kind,
                                                   std::string_view text, const std::vector<std::string>& files,
                                                   std::uint64_t now_ms = memory_now_ms());

/// The suggestions waiting in the inbox of a notes file, readable ones only,
/// ordered by when they were written (the files' name order between equals). Blocking.
struct Suggested {
  NoteKind kind = NoteKind::note;
  std::string text;
  std::vector<std::string> files;
  std::uint64_t written_ms = 0;
};
std::vector<Suggested> agent_suggestions_read(const std::filesystem::path& notes_file);

/// One note from another agent that waits for the person's yes.
struct WaitingNote {
  std::uint64_t id = 0;
  std::string label;  // "{kind word}, from another agent"
  std::string text;
};

/// The proposed, unreplaced notes of source agent, in the store's order.
std::vector<WaitingNote> agent_notes_waiting(const std::vector<Note>& notes);

}  // namespace tovrin::agent::memory
