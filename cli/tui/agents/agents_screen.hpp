// The agents screen: the person's and the project's helper agents and the
// three built in, one read, removed or opened in the editor, and a new one made
// through six questions, its instructions drafted by the task's model or
// written by the person. The session keeps the state; the worker writes,
// drafts and removes the files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/agent/sprout/kinds.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/theme.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui {

/// One agent as the list shows it.
struct AgentEntry {
  std::string origin;  // "this project's", "yours", "the plugin P's", …
  std::string name, description;
  bool changes_files = false, runs_commands = false;
  std::optional<std::string> model;  // none, blank or "inherit": the task's model
  std::vector<std::string> notes;  // what its file sets that this program doesn't use
  std::optional<std::uint32_t> max_steps;
  std::string path;
  bool operator==(const AgentEntry&) const = default;
};

/// An agent's model in words, the agents screen's and /agents' list alike:
/// "this task's model" when it inherits, else "its own model: {model}, where
/// reachable".
std::string agents_model_words(const std::optional<std::string>& model);

/// One line per row of the list, appended to `out`: for each kind "not used
/// here: " and its notes joined by ", ", or none when it has none; then none
/// for each of the `others` rows (the built-in helpers). Pure.
void kind_not_used_lines(const std::vector<AgentEntry>& kinds, std::size_t others,
                         std::vector<std::optional<std::string>>& out);
/// One kind's line of those: "not used here: " and its notes, or none. Pure.
std::optional<std::string> kind_not_used_line(const std::vector<std::string>& notes);

/// What the screen lists: the session's agents, and what couldn't be read.
struct AgentsData {
  std::vector<AgentEntry> entries;
  std::string note;
  bool note_flagged = false;
  std::vector<std::string> errors;
};


/// A new agent as the form gathers it.
struct AgentForm {
  std::string name, description, input;
  std::optional<std::string> model;
  std::optional<std::string> note;
  bool changes_files = false, runs_commands = false;
  bool yours = false;
  bool typing_model = false;
  std::uint8_t step = 0;  // 0 WHERE, 1 NAME, 2 WHEN, 3 IT MAY, 4 MODEL, 5 WORDS
};

/// What making or drafting an agent needs: the agents store's own record, which
/// the worker hands on as it comes.
using AgentSpec = agent::sprout::AgentSpec;
AgentSpec agent_spec_from_draft(const AgentForm& draft, std::string instructions);
/// The instructions the person writes themselves start from.
std::string agent_own_instructions(std::string_view name, std::string_view description);

namespace agents_mode {
struct List {};
struct Reading {
  std::uint32_t scroll = 0;
};
struct Removing {};
struct Form {
  AgentForm draft;
};
struct Drafting {
  AgentForm draft;
};
struct Drafted {
  AgentForm draft;
  std::string text;
  std::uint32_t scroll = 0;
};
struct Making {
  bool then_edit = false;
};
}  // namespace agents_mode
using AgentsMode = std::variant<agents_mode::List, agents_mode::Reading, agents_mode::Removing, agents_mode::Form,
                                agents_mode::Drafting, agents_mode::Drafted, agents_mode::Making>;

struct AgentsScreenState {
  std::string task_model;
  std::optional<std::string> status;
  bool status_trouble = false;
  AgentsMode mode = agents_mode::List{};
  std::uint32_t selected = 0;
  /// Drafts set aside whose answer is still to come: each answers once, and
  /// that answer is dropped even when a newer draft waits.
  std::uint32_t drafts_set_aside = 0;
};

/// The screen as it opens: the list, or the form when `new_agent`.
AgentsScreenState agents_screen_new(std::string task_model, bool new_agent);

/// What one key gives the view loop.
namespace agents_outcome {
struct Nothing {};
struct Back {};
struct EditFile {
  std::string path;
};
struct Draft {
  AgentSpec spec;  // instructions empty
};
struct Make {
  AgentSpec spec;
  bool yours = false;
};
struct Remove {
  std::string path;
};
}  // namespace agents_outcome
using AgentsOutcome = std::variant<agents_outcome::Nothing, agents_outcome::Back, agents_outcome::EditFile,
                                   agents_outcome::Draft, agents_outcome::Make, agents_outcome::Remove>;

AgentsOutcome agents_screen_key(AgentsScreenState& screen, const KeyEvent& key, const std::vector<AgentEntry>& agents);

/// An answer of the worker: made (`text` the file's path), drafted (`text`
/// the instructions) or a note.
struct AgentEditorMessage {
  std::uint8_t kind = 2;  // 0 made, 1 drafted, 2 note
  bool failed = false;
  std::string text;
};
/// Applies an answer; gives the path to open in the editor when the agent was
/// made to be edited.
std::optional<std::string> agents_editor_message(AgentsScreenState& screen, const AgentEditorMessage& message,
                                                 const std::vector<AgentEntry>& agents);

/// What the reading mode shows of the chosen row: for an agent with a file,
/// its path and the file as `read` gives it (its text, or why not).
struct AgentFileRead {
  bool read = false;
  std::string text;  // the file's text, or the error
};
std::string agents_reading_text(const AgentsScreenState& screen, const std::vector<AgentEntry>& agents,
                                const std::function<AgentFileRead(const std::string&)>& read);

/// Draws the whole screen; `reading` is the text of the reading mode.
void agents_screen_draw(const AgentsScreenState& screen, Buffer& buf, const AgentsData& data, const Theme& theme,
                        std::string_view reading = {});

}  // namespace tovrin::tui
