// After a handoff summary, the files the task changed most recently go back
// into the conversation as they are now, sized to the room left before the
// summary point; when they don't fit, nothing is added and the person is told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/turn/longtask_part.hpp"

namespace tovrin::agent {

struct TurnState;
struct ContextBudget;

/// The most files read again after a summary.
inline constexpr std::size_t kRereadFiles = 5;

/// The files to read again: newest change first, each once, only existing
/// regular files (beneath `project` when relative) whose names don't look
/// secret; at most five. Blocking: it looks at the file system.
std::vector<std::string> reread_pick_files(const std::vector<std::string>& changes,
                                           const std::filesystem::path& project);

/// The room for the files, in estimated tokens: half of what is left before
/// the summary point once the next request is sent, at most a quarter of the
/// piece limit.
std::uint64_t reread_room(const ContextBudget& budget, std::uint64_t request_tokens);

/// Lines to read of each of `files` files within `room`: about 13 tokens a
/// line, shared out, kept between 20 and 250.
std::uint32_t reread_lines_per_file(std::uint64_t room, std::size_t files);

// The reading itself (`context_after_summary_notes`), which the summary calls,
// is declared in turn/longtask_part.hpp.

}  // namespace tovrin::agent
