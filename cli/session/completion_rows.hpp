// The rows of the completion menu whose entries come from the session: the
// numbered choices (going back to a message, earlier tasks, models), names
// after "@", command entries, and the candidates Tab finds (paths, earlier
// commands of the person's own). Each builder keeps its entries' order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/live/live_state.hpp"

namespace tovrin::tui::rozadu {

/// An earlier task `/resume` can pick up: its first message, its own number
/// and how many steps it took.
struct ResumeChoice {
  std::string message;
  std::uint64_t number = 0;
  std::uint64_t steps = 0;
};

/// A model `/model` can switch to.
struct ModelChoice {
  std::string name;
  std::optional<std::string> place;
  std::optional<std::uint64_t> context_window;  // tokens
  bool current = false;                         // the task is on it now
  std::vector<std::string> tags;
};

/// One of the person's agents, with what it may do.
struct AgentChoice {
  std::string name;
  bool changes_files = false;
  bool runs_commands = false;
};

/// A command entry: its name (with "/"), argument hint and words.
struct CommandEntry {
  std::string name, hint, words;
};

/// The first line of a text, without its line end.
std::string completion_first_line(std::string_view text);

/// The person's earlier messages, numbered from 1, as "/rewind N" rows.
std::vector<CompletionRow> rewind_rows(std::string_view typed, const std::vector<std::string>& messages);
/// Earlier tasks by their own numbers, as "/resume N" rows.
std::vector<CompletionRow> resume_rows(std::string_view typed, const std::vector<ResumeChoice>& tasks);
/// Models numbered from 1, as "/model N" rows.
std::vector<CompletionRow> model_candidates(std::string_view typed, const std::vector<ModelChoice>& models);
/// Agents whose lower-cased name begins with `typed` (already lower-cased):
/// the "@" word between `word_start` and `word_end` of `text` becomes
/// "@{name} ", the cursor after it when text follows.
std::vector<CompletionRow> agent_mention_rows(std::string_view text, std::size_t word_start, std::size_t word_end,
                                               std::string_view typed, const std::vector<AgentChoice>& agents);
/// The same for a plain list of names, without words.
std::vector<CompletionRow> name_mention_rows(std::string_view text, std::size_t word_start, std::size_t word_end,
                                              std::string_view typed, const std::vector<std::string>& names);
/// Command entries as rows: the text is the name, with one blank after it
/// when an argument is written; ready as it stands when the hint is empty or
/// begins with "[".
std::vector<CompletionRow> command_rows(const std::vector<CommandEntry>& entries);

/// A path Tab found: `before`, the path, a blank unless the path is a folder
/// ("/" at its end) or `after` begins with one, then `after`; the cursor after
/// the blank when `after` is not empty.
CompletionRow path_candidate(std::string_view before, std::string_view after, std::string_view path);
/// An earlier "!" command of the person's (without its "!").
CompletionRow earlier_command_candidate(std::string_view command);
/// One earlier message in the going-back list: "3 “first 60 characters”".
std::string rewind_list_item(std::size_t position, std::string_view message);

}  // namespace tovrin::tui::rozadu
