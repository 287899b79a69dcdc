// The plan choice, the plan file read back, carrying a plan out, and the
// plan's rows in the live view.
#include "cli/session/plans.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/turn/plan.hpp"
#include "cli/session/cards.hpp"
#include "cli/session/input.hpp"
#include "cli/session/typing.hpp"

namespace tovrin::tui::rozadu {
namespace {

constexpr std::string_view kStepsNote = "As you finish each step, mark it done with the `plan` tool.";

void plans_forget(SessionState& state) {
  state.plan_choice.reset();
  state.plan_file.reset();
  state.plan_text.reset();
}

}  // namespace

// The text's lines with the indentation every non-blank line shares taken off.
std::vector<std::string> dedent_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line(text.substr(at, end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  // The indentation is the leading white space itself: a tab and two blanks
  // share none of it, so each non-blank line keeps what the others lack.
  std::optional<std::string_view> common;
  for (const std::string& l : lines) {
    if (trim_white_space(l).empty()) continue;
    const std::string_view lead(l.data(), l.size() - trim_white_space_start(l).size());
    if (!common) {
      common = lead;
      continue;
    }
    std::size_t same = 0;
    for (std::size_t a = 0, b = 0; a < common->size() && b < lead.size();) {
      if (decode_utf8_at(*common, a) != decode_utf8_at(lead, b)) break;
      same = a;
    }
    common = common->substr(0, same);
  }
  const std::size_t cut = common ? common->size() : 0;
  for (std::string& l : lines) l = trim_white_space(l).empty() ? std::string() : l.substr(cut);
  return lines;
}

namespace {

// The plan file read back: its text, none when it isn't text (saved in another
// encoding, or not a plan at all), or the reader's error.
Result<std::optional<std::string>> plan_file_text_read(const std::string& path) {
  Result<std::string> read = agent::plan_file_read(path);
  if (!read) return std::unexpected(std::move(read).error());
  if (!is_valid_utf8(*read)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trim_white_space(*read)));
}

}  // namespace

std::optional<std::string> plan_file_text(const std::string& path) {
  Result<std::optional<std::string>> read = plan_file_text_read(path);
  return read ? std::move(*read) : std::nullopt;
}

std::pair<std::string, bool> plan_as_now(const SessionState& state, const std::string& plan) {
  if (state.plan_file) {
    if (std::optional<std::string> text = plan_file_text(*state.plan_file); text && !text->empty()) {
      const bool changed = !state.plan_text || *state.plan_text != *text;
      return {std::move(*text), changed};
    }
  }
  return {std::string(trim_white_space(plan)), false};
}

std::vector<agent::PlanStep> plan_steps_list(std::string_view plan) {
  std::vector<agent::PlanStep> steps;
  for (std::string& s : agent::plan_steps_from_text(plan))
    steps.push_back(agent::PlanStep{std::move(s), steps.empty() ? "now" : "next"});
  return steps;
}

bool plan_steps_all_done(const std::vector<agent::PlanStep>& steps) {
  return !steps.empty() && std::ranges::all_of(steps, [](const agent::PlanStep& s) { return s.state == "done"; });
}

std::string plan_message_with_steps_note(std::string message, std::string_view plan) {
  // Only a plan that comes into force with steps gives the model the plan tool.
  if (agent::plan_steps_from_text(plan).empty()) return message;
  return fmt::format("{}\n\n{}", message, kStepsNote);
}

SessionCommand plan_carry_out(SessionState& state, const std::string& plan, bool changed,
                              std::optional<std::string> attached, std::uint8_t mode, bool fresh, std::uint64_t now) {
  SessionCommand batch = SessionCommand::of(CommandTag::Batch);
  if (fresh) {
    batch.batch.push_back(SessionCommand::of(CommandTag::NewTask));
    if (state.task_name) batch.batch.push_back(SessionCommand::with_text(CommandTag::Rename, *state.task_name));
    state.step_list.clear();
    state.task_changed_files.clear();
    state.first_message.reset();
    state.spent_micro = 0;
  }
  state.mode = mode;
  SessionCommand set_mode = SessionCommand::of(CommandTag::SetMode);
  set_mode.byte = mode;
  batch.batch.push_back(std::move(set_mode));
  // The plan followed now takes the place of any plan in force, also when it
  // holds no steps: the earlier one's steps would otherwise stay in force.
  batch.batch.push_back(SessionCommand::with_text(CommandTag::SetPlan, plan));
  state.plan_steps = plan_steps_list(plan);
  const std::string trimmed(trim_white_space(plan));
  std::string to_model, to_person;
  if (fresh) {
    to_model = fmt::format("Carve this plan, made while looking around earlier:\n\n{}", trimmed);
    to_person = fmt::format("Make the changes in this plan, made while looking around earlier:\n\n{}", trimmed);
  } else if (changed) {
    to_model = fmt::format("Carve it, as planned. {}\n\n{}",
                           "The plan was changed before you start; follow it as it is now:", trimmed);
    to_person = "Make the changes, as planned, with your changes to the plan.";
  } else {
    to_model = "Carve it, as planned.";
    to_person = "Make the changes, as planned.";
  }
  if (attached) {
    to_model = fmt::format("{}\n\n{}", to_model, *attached);
    to_person = fmt::format("{}\n\n{}", to_person, *attached);
  }
  to_model = plan_message_with_steps_note(std::move(to_model), plan);
  batch.batch.push_back(session_send_message(state, std::move(to_model), std::move(to_person), now));
  return batch;
}

bool plan_choice_key(SessionState& state, const KeyEvent& key, std::uint64_t now_ms, std::optional<SessionCommand>& out) {
  if ((key.mods & kModCtrl) != 0) return false;
  if (now_ms < state.plan_guard_until) return true;
  if (key.code == KeyCode::Tab && key.mods == 0) {
    card_comment_begin(state);
    return true;
  }
  const bool plain = key.code == KeyCode::Char;  // Ctrl is never held here
  if (plain && key.ch == U'e' && state.plan_file) {
    out = SessionCommand::with_text(CommandTag::EditPlanFile, *state.plan_file);
    return true;
  }
  const std::string waiting = *state.plan_choice;
  auto [plan, changed] = plan_as_now(state, waiting);
  plans_forget(state);
  std::optional<std::string> comment = card_comment_take(state);
  const char32_t letter = plain ? key.ch : U'\0';
  if (letter == U'y' || letter == U'f' || letter == U'g') {
    std::uint8_t mode = letter == U'g' ? 2 : 1;
    if (mode == 2 && !state.sandbox_available) mode = 1;
    out = plan_carry_out(state, plan, changed, std::move(comment), mode, letter == U'f', now_ms);
    if (letter == U'g' && !state.sandbox_available) session_notice(state, std::string(kGoNeedsSandbox));
    return true;
  }
  if (letter == U'e') {
    session_notice(state, "say what to change, then Enter; it's still plan mode");
    return true;
  }
  if (letter == U'n' || key.code == KeyCode::Esc) {
    session_notice(state, "still planning");
    return true;
  }
  // Any other key: the plan is left waiting no more, the comment comes back
  // as text, and the key is the typing area's.
  if (comment) typing_area_set(state, *comment);
  return false;
}

bool plan_choice_line(SessionState& state, std::string_view line, std::uint64_t now_ms) {
  const bool letter = line.size() == 1 && std::string_view("yfgne").find(line[0]) != std::string_view::npos;
  if (letter && line[0] == 'e' && !state.full_screen) {
    // No editor in plain lines: the plan's file is named, and the plan waits on.
    if (state.plan_file) {
      session_notice(state, fmt::format("the plan is in {}: change it there, then y, g or f follows it as it is then",
                                        outside_line(*state.plan_file)));
      return true;
    }
    session_notice(state, "say what to change, then Enter; it's still plan mode");
    plans_forget(state);
    return true;
  }
  std::optional<SessionCommand> out;
  const KeyEvent key = letter ? KeyEvent{KeyCode::Char, static_cast<char32_t>(line[0]), 0, 0} : KeyEvent{KeyCode::Enter};
  const std::uint64_t guard = std::exchange(state.plan_guard_until, 0);  // a whole line is no stray key
  const bool taken = plan_choice_key(state, key, now_ms, out);
  if (state.plan_choice) state.plan_guard_until = guard;
  if (out) session_queue_command(state, std::move(*out));
  return letter && taken;
}

void plan_choice_offer(SessionState& state, const std::string& answer, std::uint64_t now_ms) {
  const bool proposed = std::exchange(state.plan_proposed, false);
  if (state.mode != 0 || (!proposed && !agent::looks_like_plan(answer))) return;
  session_push_item(state, PlanApprovalItem{});
  state.plan_choice = answer;
  const bool just_typed = state.last_edit_at && now_ms >= *state.last_edit_at && now_ms - *state.last_edit_at < 1000;
  state.plan_guard_until = just_typed ? now_ms + 1000 : 0;
}

void plan_file_written(SessionState& state, const std::string& path) {
  state.plan_file = path;
  state.plan_text = plan_file_text(path);
}

void plan_after_edit(SessionState& state, std::uint64_t now_ms) {
  if (!state.plan_choice) return;
  auto [text, changed] = plan_as_now(state, *state.plan_choice);
  std::optional<std::string> read;
  if (state.plan_file) {
    Result<std::optional<std::string>> file = plan_file_text_read(*state.plan_file);
    if (!file) {
      // The person's changes can't be seen: they're told why, and the plan stays as proposed.
      session_notice_trouble(state, "the plan's file couldn't be read, so the plan is as tovrin code wrote it: " +
                                        outside_line(file.error().text()));
      state.plan_guard_until = now_ms + 300;
      return;
    }
    read = std::move(*file);
  }
  std::string notice = "the plan is as it was";
  bool show = false;
  if (read) {
    if (read->empty()) notice = "the plan's file is empty, so the plan is as tovrin code wrote it; e opens it again";
    else show = changed;
  } else {
    show = changed;
  }
  if (show) {
    InfoSheet item;
    item.label = "plan";
    for (std::string& line : dedent_lines(text)) item.lines.emplace_back(std::move(line), false);
    session_push_item(state, std::move(item));
    notice = "the plan is as you changed it: y, g or f makes those changes";
  }
  session_push_item(state, DimNoteItem{notice});
  state.plan_guard_until = now_ms + 300;
}

std::vector<PlanStepRow> plan_steps_of_session(const SessionState& state) {
  std::vector<PlanStepRow> rows;
  if (state.card_shown || state.turn_state != TurnStage::Running || state.plan_steps.empty()) return rows;
  const std::size_t room = state.screen_rows < 24 ? 2 : state.screen_rows < 40 ? 4 : 6;
  const auto& steps = state.plan_steps;
  auto step_row = [](const agent::PlanStep& s) { return PlanStepRow{s.state, s.step, false}; };
  auto more = [](std::size_t n) { return PlanStepRow{"next", fmt::format("{} more steps", n), true}; };
  if (steps.size() <= room) {
    for (const auto& s : steps) rows.push_back(step_row(s));
    return rows;
  }
  std::size_t done = 0;
  while (done < steps.size() && steps[done].state == "done") ++done;
  if (done == steps.size()) done = steps.size() - 1;
  if (done == 0) {
    for (std::size_t i = 0; i + 1 < room; ++i) rows.push_back(step_row(steps[i]));
    rows.push_back(more(steps.size() - (room - 1)));
    return rows;
  }
  rows.push_back(PlanStepRow{"done", done == 1 ? std::string("1 step") : fmt::format("{} steps", done), true});
  const std::size_t left = room - 1;
  const std::size_t after = steps.size() - done;
  if (state.screen_rows < 24 || after <= left) {
    for (std::size_t i = done; i < steps.size() && i < done + left; ++i) rows.push_back(step_row(steps[i]));
    return rows;
  }
  for (std::size_t i = done; i < done + left - 1; ++i) rows.push_back(step_row(steps[i]));
  rows.push_back(more(after - (left - 1)));
  return rows;
}

}  // namespace tovrin::tui::rozadu
