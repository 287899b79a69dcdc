// The memory commands the session worker answers between turns: /memory (the
// project's memories, then those that wait for a yes), /memory keep N,
// /memory forget N and /remember WORDS. Each answers with one notice; the file
// work runs off the async threads.
#pragma once

#include <cstdint>
#include <optional>
#include <filesystem>
#include <variant>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

#include "base/runtime.hpp"
#include "cli/agent/longtask/overview.hpp"
#include "cli/agent/memory/store.hpp"
#include "cli/agent/runner/cards.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::tui::rozadu {

/// The Memory command's forms, in its byte.
enum class MemoryForm : std::uint8_t { list = 0, keep = 1, forget = 2, remember = 3, learn = 4, promote = 5, init = 6 };

/// /memory in words: memory off, "no memories for this project yet", or the
/// kept memories in use (marked when a file they name changed) and those that
/// wait for a yes, joined by " · ". Blocking (it reads the rooted files).
/// The memory lines of /memory: the kept ones first (each "N KIND: TEXT",
/// " (may be out of date)" when a file it names changed), then the waiting
/// ones; none when memory is off.
std::optional<std::vector<std::string>> memory_list_lines(const agent::memory::MemoryNotes* store);
/// Appends a line "N waiting for you: KIND: TEXT" for each note waiting for
/// the person's yes and not replaced.
void memory_waiting_lines(const std::vector<agent::memory::Note>& notes, std::vector<std::string>& lines);
std::string memory_list_words(const agent::memory::MemoryNotes* store);

/// /memory keep N (a waiting memory only) or /memory forget N (any): the
/// answer, and whether it is a failure (the store couldn't be written). Blocking.
std::pair<std::string, bool> memory_keep_or_forget(agent::memory::MemoryNotes* store, std::uint64_t n, bool keep);

/// /remember WORDS: "remembered as memory N", or why not. Blocking.
std::string memory_remember_words(agent::memory::MemoryNotes* store, std::string_view words);

/// /init's message to the model: the message as the person reads it, then what
/// tovrin code keeps about the project, one line a section of the overview.
std::string init_message_with_survey(std::string_view message,
                                     const std::vector<agent::OverviewSection>& overview);

/// Runs one Memory command (its byte a `MemoryForm`, N in its number, the words
/// in its text) on the task's notes and sends the answer as a notice.
Task<void> memory_command_run(agent::TurnState& task, const SessionCommand& command,
                              const QueueSender<WorkerEvent>& events);

}  // namespace tovrin::tui::rozadu

namespace tovrin::tui::rozadu {

/// What promoting memory N into the project's TOVRIN.md would do: the line it
/// adds, the file's new text, whether the file is new, and the lines the card
/// shows as added.
struct PromotePlan {
  std::string line;
  std::string text;
  bool new_file = false;
  std::vector<agent::runner::DiffLine> added;
};

/// The plan for /promote N, or the words why not (memory off; no kept memory
/// N in use). Reads TOVRIN.md: blocking.
std::variant<PromotePlan, std::string> memory_promote_plan(const agent::memory::MemoryNotes* store,
                                                           const std::filesystem::path& project, std::uint64_t n);

/// Writes the plan's text to TOVRIN.md whole (a temporary file and a rename),
/// keeps the person's yes for the file, reads the rules again, retires memory
/// N and writes the "graft" record: "TOVRIN.md now says {line}", or
/// "couldn't write TOVRIN.md: {error}" (nothing else changed), and whether it
/// is that failure. Blocking.
std::pair<std::string, bool> memory_promote_write(agent::TurnState& task, std::uint64_t n, const PromotePlan& plan);

}  // namespace tovrin::tui::rozadu
