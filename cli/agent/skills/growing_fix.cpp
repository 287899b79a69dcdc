// Fixes to a skill that failed right after a use, and what follows an offer
// when nobody watches the task.
#include <fmt/format.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/skills/command_forms.hpp"
#include "cli/agent/skills/growing.hpp"
#include "cli/agent/skills/poison.hpp"
#include "cli/agent/skills/skill.hpp"
#include "cli/agent/skills/turn_skills.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/small.hpp"
#include "cli/agent/tools/lines.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFailureLineChars = 120;

std::vector<std::string_view> fix_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);  // only before a line feed
    lines.push_back(line);
    at = end + 1;
  }
  if (!lines.empty() && lines.back().empty() && text.ends_with('\n')) lines.pop_back();
  return lines;
}

bool names_an_error(std::string_view line) {
  const std::size_t colon = line.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = line.substr(0, colon);
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
      return false;
  return name.ends_with("Error") || name.ends_with("Exception");
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string failure_line(std::string_view output) {
  const std::vector<std::string_view> lines = output.empty() ? std::vector<std::string_view>() : fix_lines(output);
  std::optional<std::string_view> found;
  for (auto it = lines.rbegin(); it != lines.rend() && !found; ++it)
    if (names_an_error(*it)) found = *it;
  for (std::size_t i = 0; i < lines.size() && !found; ++i) {
    const std::string low = lower_ascii(lines[i]);
    if (low.find("error") != std::string::npos || low.find("fail") != std::string::npos ||
        low.find("panicked") != std::string::npos)
      found = lines[i];
  }
  if (!found && !lines.empty()) found = lines.back();
  std::string line = found ? std::string(*found) : std::string("it failed");
  if (tools::char_count(line) > kFailureLineChars) line = first_chars(line, kFailureLineChars) + "…";
  std::replace(line.begin(), line.end(), '`', '\'');
  return line;
}

std::string skill_text_render(std::string_view text, std::string_view failure, const std::vector<std::string>& commands) {
  std::string joined;
  for (const std::string& c : commands) joined += (joined.empty() ? "`" : ", then `") + c + "`";
  const std::string step = fmt::format("- When it fails with `{}`: run {}, then try again.", failure, joined);
  const std::string_view body = trim_white_space_end(text);
  for (std::string_view line : fix_lines(body))
    if (trim_white_space(line) == "## If it fails") return fmt::format("{}\n{}\n", body, step);
  return fmt::format("{}\n\n## If it fails\n\n{}\n", body, step);
}

void skill_fix_offer(TurnState& state, std::string_view name, std::string_view failed_command,
                     std::string_view failure_output, const std::vector<CheckedRun>& runs) {
  const std::vector<std::string> commands = skill_draft_commands(runs);
  if (commands.empty()) return;
  const Skill* skill = nullptr;
  for (const Skill& s : state.skills)
    if (s.name == name && !s.plugin) skill = &s;
  if (!skill) return;
  const fs::path path = skill_file_of(*skill);
  Result<std::string> text = files::read_file(path);
  if (!text) return;
  const std::string fixed = skill_text_render(*text, failure_line(failure_output), commands);
  if (const std::optional<std::string> finding = skill_poison_check(fixed)) {
    turn_emit(state, turn_note_info(fmt::format("a fix to the skill {} wasn't offered: {}", name, *finding)));
    return;
  }
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(state.folder, ec);
  const fs::path real = fs::weakly_canonical(path, ec);
  const bool outside = real.lexically_relative(root).empty() || *real.lexically_relative(root).begin() == "..";
  state.skills_part.waiting_fix = WaitingFix{std::string(name), path, *text, fixed, commands, outside};
  std::string joined;
  for (const std::string& c : commands) joined += (joined.empty() ? "" : ", then ") + c;
  turn_emit(state, events::Skill{std::string(name), "fix",
                                 fmt::format("a task that used it failed right after (`{}`), then passed once {} ran",
                                             failed_command, joined),
                                 commands, lines_changed(*text, fixed)});
  if (task_watched(state.options)) return;
  if (state.options.skills_draft_unasked) {
    Result<std::string> kept = growing_apply_skill_fix(state, true);
    if (!kept) turn_emit(state, turn_note_info(fmt::format("the fix wasn't kept: {}", kept.error().text())));
    return;
  }
  state.skills_part.waiting_fix.reset();
  turn_emit(state, turn_note_info(fmt::format(
                       "the fix to the skill {} wasn't kept: on tovrin code's screen, its card asks you", name)));
}

namespace {

std::string growing_change_error(const std::string& name, const Error& failure) {
  return fmt::format("the skill {} couldn't be changed: {}", name, failure.text());
}

}  // namespace

Result<std::string> growing_apply_skill_fix(TurnState& state, bool yes) {
  std::optional<WaitingFix> fix = std::exchange(state.skills_part.waiting_fix, std::nullopt);
  if (!fix) return fail("there's no fix waiting");
  if (!yes) {
    turn_record(state, "skill_fix_dropped", json::Json{{"name", fix->name}});
    return fmt::format("the skill {} stays as it was", fix->name);
  }
  const std::string now = files::read_file(fix->skill_path).value_or(std::string());
  if (now != fix->text_when_offered)
    return fail(fmt::format("the skill {} changed since the fix was offered, so it isn't changed", fix->name));
  if (const std::optional<std::string> finding = skill_poison_check(fix->fixed_text))
    return fail(fmt::format("the fix can't be kept: {}", *finding));
  if (Status written = files::write_file_atomic(fix->skill_path, fix->fixed_text); !written)
    return fail(growing_change_error(fix->name, written.error()));
  // Pinned only on the person's own yes; a fix kept unasked waits for the trust screen.
  if (!fix->outside_project && task_watched(state.options)) {
    std::error_code ec;
    const fs::path rel = fs::weakly_canonical(fix->skill_path, ec).lexically_relative(fs::weakly_canonical(state.folder, ec));
    turn_trust_note_use(state, {rel.generic_string()});
  }
  turn_record(state, "skill_fixed", json::Json{{"name", fix->name}, {"commands", fix->commands}});
  turn_emit(state, events::Skill{fix->name, "fixed", fmt::format("you kept the fix for `{}`", fix->name), fix->commands,
                                 lines_changed(fix->text_when_offered, fix->fixed_text)});
  turn_load_project_parts(state);
  return fmt::format("the skill {} now says what to do when it fails that way", fix->name);
}

Task<void> growing_after_turn(TurnState& state, Repetition repetition, std::shared_ptr<ModelClient> client,
                              StopSignal stop) {
  std::string name = growing_skill_name(repetition.commands);
  DraftSource offer{std::move(repetition.tasks), std::move(repetition.commands_as_run), std::move(repetition.commands),
                    std::move(name), false};
  const std::string phrase =
      offer.commands.size() == 1 ? "the same command" : fmt::format("the same {} commands", offer.commands.size());
  turn_emit(state, events::Skill{offer.name, "offered",
                                 fmt::format("the tasks \u201c{}\u201d and \u201c{}\u201d both ran {}, in this order, "
                                             "and passed",
                                             offer.tasks.size() > 0 ? offer.tasks[0] : std::string(),
                                             offer.tasks.size() > 1 ? offer.tasks[1] : std::string(), phrase),
                                 offer.commands, {}});
  state.skills_part.last_offer = std::move(offer);
  // A watched task ends here: the screen shows the offer, and /skills new drafts it.
  if (task_watched(state.options)) co_return;
  if (!state.options.skills_draft_unasked) {
    turn_emit(state, turn_note_info("a skill could be drafted from these commands: on tovrin code's screen, /skills "
                                    "new shows what it costs, then drafts it for your yes"));
    co_return;
  }
  const DraftSource source = *state.skills_part.last_offer;
  const DraftCard card = growing_draft_offer(state, source);
  turn_emit(state, turn_note_info(fmt::format("drafting the skill {} in one step, up to {} credits, kept as your yes "
                                              "would keep it",
                                              card.name, format_micro_credits(card.cost_bound))));
  state.skills_part.pending_draft = source;
  std::variant<DraftOutcome, std::string> drafted = co_await growing_draft_skill(state, client, stop);
  std::string why;
  std::optional<DraftOutcome> outcome;
  if (auto* error = std::get_if<std::string>(&drafted)) why = *error;
  else outcome = std::get<DraftOutcome>(std::move(drafted));
  if (outcome && outcome->kept) {
    Result<std::string> kept = co_await run_blocking([&state] { return growing_keep_skill_draft(state, false); });
    if (kept) {
      turn_emit(state, turn_note_info(*kept));
      co_return;
    }
    state.skills_part.waiting_draft.reset();
    turn_emit(state, events::SkillDraft{outcome->name, outcome->project_path, false, outcome->cost, kept.error().text(),
                                        source.commands});
    turn_emit(state, turn_note_info(fmt::format("the draft wasn't kept: {}", kept.error().text())));
    co_return;
  }
  if (outcome) {
    why = outcome->why;
    if (outcome->paid)
      turn_emit(state, events::SkillDraft{outcome->name, skill_project_path(outcome->name), false,
                                          outcome->usage ? outcome->usage->micro_credits : 0, outcome->why,
                                          source.commands});
  }
  turn_emit(state, turn_note_info(fmt::format("the draft wasn't kept: {}", why)));
}

}  // namespace tovrin::agent
