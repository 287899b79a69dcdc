// Cards: a call as the person is shown it when it needs their yes, the
// person's answers, and the few rules that say which answers a card takes.
// The full-screen session draws them; here they are built, written out and read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/run/sprout_call.hpp"
#include "cli/agent/runner/lookalike.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/turn/runs_later.hpp"

namespace tovrin::agent::runner {

/// One line of a change: its number in the file when known, its text, '+' or '-'.
struct DiffLine {
  std::optional<std::uint64_t> number;
  std::string text;
  char marker = '+';
  bool operator==(const DiffLine&) const = default;
};

namespace card {
struct Change {
  std::string tool;  // "edit", "write", "append" or "apply_patch"
  std::string path;
  bool new_file = false;
  std::string why;
  std::vector<DiffLine> lines;
  std::vector<std::string> lost;
  std::optional<std::string> every_time;
  std::optional<std::string> note;  // what a hook said about the call
};
struct Command {
  std::string command;
  std::string why;
  std::optional<std::string> always;
  std::optional<std::string> every_time;
  std::optional<std::string> note;  // what a hook said about the call
};
struct Model {
  std::string question;
  std::vector<std::string> choices;
};
struct Budget {
  std::uint64_t spent = 0, budget = 0, next = 0;
};
struct Reach {
  std::string what;
  std::string risk;
  std::optional<std::string> command;
  std::string why;
};
struct Mcp {
  std::string server, tool, arguments, why, risk;
  bool always = true;
  std::optional<std::string> secret;
};
struct Outside {
  std::string command;
  std::vector<std::string> steps;
  bool downloads_only = false;
  std::optional<std::string> package;
  std::string why;
  std::optional<std::string> reaches;
  std::vector<RunFileChange> changed;  // files that decide what runs, changed in this task
  std::optional<std::string> never;
  std::optional<std::string> secret;
  std::vector<PackageLookalike> lookalikes;  // packages the project doesn't declare that look like well-known ones
  std::vector<std::string> runs;  // the last of `steps`: they run afterwards in the sandbox, with no internet
};
struct Commit {
  std::string subject;
  std::vector<std::string> files;
  std::optional<std::string> branch;
  std::vector<std::string> hooks;
  std::vector<RunFileChange> changed;
  std::optional<std::string> never;
};
struct CantUndo {
  std::string command;
  std::vector<std::string> lost;
  std::optional<std::pair<std::string, std::string>> reaches;
  std::string why;
};
struct Hooked;
struct Verify {
  std::string skill, how, result;
};
struct Pictures {
  std::uint64_t pictures = 0;
  std::string place;
  std::uint64_t tokens = 0;
  std::vector<std::string> names;  // each picture's name, as the message holds it
};
struct Fetch {
  std::string url, site, why;
  bool always = true;
  std::optional<std::string> secret;
};
}  // namespace card

/// The thirteen kinds of card, in their fixed order.
using CallCard = std::variant<card::Change, card::Command, card::Model, card::Budget, card::Reach, card::Mcp,
                              card::Outside, card::Commit, card::CantUndo, std::shared_ptr<const card::Hooked>,
                              card::Verify, card::Pictures, card::Fetch>;

namespace card {
/// A card with what a hook said above it.
struct Hooked {
  std::string said;
  CallCard card;
};
}  // namespace card

/// The card a hook's note wraps, followed through every hook's wrapping to the
/// card itself; any other card is its own. Pure.
const CallCard& item_follow_link(const CallCard& card);

/// The card as a JSON object: "kind" first, then its fields in order; absent
/// optional fields (and an empty `lookalikes`) are left out; each look-alike is
/// an object of "registry", "name", "popular" and "how"; each changed run file
/// is the run-file card ("path", "how", "runs", "keys", "deps", "never",
/// "lines", "unseen", keys in byte order). Pure.
nlohmann::ordered_json card_to_json(const CallCard& card);

/// `card_to_json` as a plain JSON value, for the "card" of an "answer" record line:
/// the card the person answered, as it was shown. Pure.
nlohmann::json card_record_json(const CallCard& card);

/// The card of an ordinary call, from its tool's name and arguments and the
/// model's reason. Reads the files a change names. Never fails.
CallCard tool_call_record(std::string_view name, const nlohmann::json& arguments, std::string_view reason,
                          const tools::ToolContext& files, bool sandbox);

/// The first 400 lines of a text, each with `marker` and no number.
std::vector<DiffLine> diff_lines_of(std::string_view text, char marker);

/// An mcp call's "arguments" as indented JSON, keys sorted, cut to 400 lines.
std::string mcp_arguments_text(const nlohmann::json& arguments);

/// True when the card takes no "always" (nor "every edit") answer.
bool card_refuses_always(const CallCard& card);

/// A command's always pattern as every host's card shows it, before "…": the
/// trailing " *" set aside ("npm test *" reads "npm test"). Pure.
std::string always_pattern_shown(std::string pattern);

/// The card of a question that asks every time, as the host is to show it: a
/// command card without its "always" pattern and an MCP card with `always`
/// false, so no host offers an answer the runner would take as a plain yes.
/// Other kinds stay as they are. Pure.
CallCard card_without_always(CallCard card);

/// What a card is about, for the Notification hooks' "needs your yes" message.
std::string call_subject_text(const CallCard& card);

/// The person's answer to a card, and the text its record keeps: the one the
/// looking helpers' questions take too.
using CardAnswer = ::tovrin::agent::CardAnswer;
using ::tovrin::agent::card_answer_text;

/// What the model reads of a card's No and Stop.
using ::tovrin::agent::kPersonStoppedText;
using ::tovrin::agent::person_said_no_text;

/// What the person's answer to a call's card does.
struct AnswerEffect {
  bool runs = false;
  bool every_edit = false;              // the task's yes to every edit is set
  std::optional<std::string> rule;      // an allow rule the task keeps ("always")
  bool secret_allowed = false;          // one secret-looking read is allowed for this call
  std::optional<std::string> no_words;  // the person's words, for the conversation
  // A call that doesn't run: the model's text, the person's line, whether the
  // call-ended event is sent (with `ended_ok`), and the task's end.
  std::string text, line;
  bool ended_event = true;
  bool ended_ok = false;
  bool stops_task = false;
};

/// The answer applied to the card of a call of `tool` with `arguments`; `sandbox`
/// says whether commands run in one (an "always" for a command keeps a rule only then).
AnswerEffect card_answer_effect(const CardAnswer& answer, const CallCard& card, std::string_view tool,
                                const nlohmann::json& arguments, bool sandbox);

/// The record with `note` in place: a change or a command takes it as its note
/// (replacing an earlier one); other kinds, and no note, stay as they are. Pure.
CallCard tool_call_record_with_note(CallCard record, std::optional<std::string> note);

/// The card to show with a hook's note, taking the note so it shows on one card
/// only: in the record's own note where it has one (`tool_call_record_with_note`),
/// else above the card; the card unchanged when there is none.
CallCard card_with_hook_note(std::optional<std::string>& note, CallCard card);

}  // namespace tovrin::agent::runner
