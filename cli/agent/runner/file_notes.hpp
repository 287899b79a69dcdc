// The person's memory notes where the gate and the file tools meet them: the
// "don't" note that fences a path off (an edit of it is refused with the note's
// words), the notes about files a call just read or changed (shown to the model
// once each, five at most in a task), and the paths that builds and package
// managers make.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/memory/store.hpp"
#include "cli/agent/snapshots/reads.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::runner {

/// The most file notes one task shows.
inline constexpr std::size_t kFileNotesPerTask = 5;

/// Whether the path is a lock file, compiled Python, or lies in a build,
/// dependency or cache folder. Pure.
bool path_is_generated(std::string_view path);

/// The paths a command wrote, from the changed files of the trees before and
/// after it: those added or modified, less the generated ones, in the list's
/// order. Pure.
std::vector<std::string> command_written_paths(const std::vector<CheckpointChangedFile>& changed);

/// The first note in force that fences `path` off: a kept, unreplaced
/// "don't" note of the person's own (not a private group's while the store
/// leaves those out) rooted at exactly this path, byte for byte (a rooted
/// entry names one file, never a pattern). The caller strips leading "./". Pure.
const memory::Note* constraint_note_for_path(const memory::MemoryNotes& notes, std::string_view path);

/// "not allowed by your notes: {text}" for an edit, write or apply_patch whose
/// path (or one of the patch's files) such a note fences off; none without
/// notes or paths. Pure.
std::optional<std::string> change_forbidden_by_notes(const memory::MemoryNotes* notes, std::string_view tool,
                                                     const nlohmann::json& arguments);

/// The notes about the call's paths ("paths", else "path") to append to its
/// result: one line each, "(A note from earlier sessions about {path}; it may
/// be out of date: {kind}: {text})", a note whose rooted files changed left
/// out; each note once a task, five in all. Empty without notes. Reads the
/// rooted files: blocking.
std::string read_notes_text(TurnState& state, const nlohmann::json& arguments);

}  // namespace tovrin::agent::runner
