// The skill prompts on the screen: their keys, the cards of the worker's
// skills reports and of the turn's skill events.
#include "cli/session/skill_screen.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/text.hpp"
#include "cli/session/plugin_lists.hpp"
#include "cli/session/skill_cards.hpp"
#include "cli/session/task_commands.hpp"
#include "cli/session/worker/skills_commands.hpp"
#include "cli/tui/live/live_keys.hpp"
#include "cli/tui/live/live_state.hpp"

namespace tovrin::tui::rozadu {
namespace {

SessionCommand skills_form(std::uint8_t form, std::string text = {}) {
  SessionCommand c = SessionCommand::of(CommandTag::Skills);
  c.byte = form;
  c.text = std::move(text);
  return c;
}

void skill_drafting_starts(SessionState& state, std::uint64_t now_ms) { task_work_starts(state, "drafting a skill", now_ms); }

// In plain lines no answer keys row shows what a prompt takes: a line says it.
void skill_keys_line(SessionState& state) {
  if (state.full_screen) return;
  const std::optional<SkillPrompt> prompt = skill_prompt_shown(state);
  if (!prompt) return;
  // The same answers the full screen's row offers, each its key and label.
  session_push_item(state, DimNoteItem{choice_set_line(skill_choices_line(prompt))});
}

// A card is painted at the transcript's width, as the items around it are;
// one that says nothing isn't kept.
void skill_card_push(SessionState& state, LinesAtWidth lines) {
  if (!lines(state.screen_columns).empty()) session_push_item(state, CheckSkillLinesItem{std::move(lines)});
}

LinesAtWidth skill_report_card(const worker_events::SkillDraft& report) {
  return [report](std::size_t width) { return live_check_skill_lines(report, width); };
}

}  // namespace

std::optional<SkillPrompt> skill_prompt_shown(const SessionState& state) {
  SkillPrompt p;
  if (state.skill_offer) {
    p.kind = SkillPrompt::Kind::Draft;
    p.charges = state.skill_offer->charges;
    p.cost_micro = state.skill_offer->cost_micro;
    return p;
  }
  if (state.skill_draft) {
    p.kind = SkillPrompt::Kind::Keep;
    p.text = outside_line(state.skill_draft->name);
    return p;
  }
  if (state.skill_fix) {
    p.kind = SkillPrompt::Kind::Change;
    p.text = outside_line(state.skill_fix->name);
    return p;
  }
  return std::nullopt;
}

SkillKey skill_offer_key(SessionState& state, const KeyEvent& key, std::uint64_t now_ms) {
  if (!state.skill_offer && !state.skill_draft && !state.skill_fix) return {};
  // Keys with Ctrl or Alt keep their own meaning (Ctrl+C, Ctrl+D) while a prompt waits.
  if ((key.mods & (kModCtrl | kModAlt)) != 0) return {};
  if (now_ms < state.skill_keys_from) return {true, std::nullopt};
  const bool esc = key.code == KeyCode::Esc;
  const char32_t ch = key.code == KeyCode::Char ? key.ch : 0;
  if (state.skill_offer) {
    if (ch == U'y' || ch == U'Y') {
      state.skill_offer.reset();
      session_push_answer_line(state, "draft it");
      skill_drafting_starts(state, now_ms);
      return {true, skills_form(kSkillsDraftForm)};
    }
    if (ch == U'n' || ch == U'N' || esc) {
      state.skill_offer.reset();
      session_push_answer_line(state, "not now");
    }
    return {true, std::nullopt};
  }
  if (state.skill_draft) {
    if (ch == U'k' || ch == U'K') {
      state.skill_draft.reset();
      session_push_answer_line(state, "keep it");
      return {true, skills_form(kSkillsKeepForm)};
    }
    if (ch == U'e' || ch == U'E') {
      if (!state.full_screen) {
        session_notice(state, fmt::format("the draft is in {}: change it there, then k keeps it as it says then",
                                          outside_line(state.skill_draft->path)));
        return {true, std::nullopt};
      }
      return {true, SessionCommand::with_text(CommandTag::EditSkillDraft, state.skill_draft->path)};
    }
    if (ch == U'd' || ch == U'D' || esc) {
      state.skill_draft.reset();
      session_push_answer_line(state, "drop it");
      return {true, skills_form(kSkillsDropForm)};
    }
    return {true, std::nullopt};
  }
  if (ch == U'y' || ch == U'Y' || ch == U'n' || ch == U'N' || esc) {
    const bool yes = ch == U'y' || ch == U'Y';
    state.skill_fix.reset();
    session_push_answer_line(state, yes ? "change the skill" : "leave it");
    return {true, skills_form(kSkillsFixForm, yes ? "yes" : "no")};
  }
  return {true, std::nullopt};
}

bool skill_prompt_line(SessionState& state, std::string_view line, std::uint64_t now_ms) {
  if (!state.skill_offer && !state.skill_draft && !state.skill_fix) return false;
  // Only the prompt's own answers: any other line is a message.
  const std::string_view answers = state.skill_offer ? "yYnN" : state.skill_draft ? "kKeEdD" : "yYnN";
  if (line != "esc" && (line.size() != 1 || answers.find(line.front()) == std::string_view::npos)) return false;
  // A typed line is a deliberate answer: the wait for stray keys is the screen's.
  state.skill_keys_from = 0;
  KeyEvent key;
  if (line == "esc") key.code = KeyCode::Esc;
  else key.code = KeyCode::Char, key.ch = static_cast<char32_t>(line.front());
  const SkillKey answer = skill_offer_key(state, key, now_ms);
  if (answer.command) session_queue_command(state, *answer.command);
  return answer.taken;
}

void skill_event_apply(SessionState& state, worker_events::SkillDraft report, std::uint64_t now_ms) {
  using Kind = worker_events::SkillDraft::Kind;
  switch (report.kind) {
    case Kind::Offer:
      state.skill_offer = SessionState::SkillOfferShown{report.name, report.charges, report.cost_micro};
      state.skill_keys_from = now_ms + kSkillKeysAfterMs;
      skill_card_push(state, skill_report_card(report));
      skill_keys_line(state);
      // The offer waits for the person: the turn before it is over.
      state.turn_state = TurnStage::Idle;
      return;
    case Kind::Drafting: skill_drafting_starts(state, now_ms); return;
    case Kind::Draft:
      // The drafting step's cost is the card's own: it goes with no later entry.
      state.pending_usage.reset();
      state.skill_offer.reset();
      state.skill_draft = SessionState::SkillDraftShown{report.name, report.path};
      state.skill_keys_from = now_ms + kSkillKeysAfterMs;
      side_job_ends(state);
      state.turn_state = TurnStage::Idle;
      skill_card_push(state, skill_report_card(report));
      skill_keys_line(state);
      return;
    case Kind::Ended: side_job_ends(state); return;
    case Kind::List:
      state.extensions = std::move(report.extensions);
      plugins_list_text(state, true);
      return;
    case Kind::Check:
    case Kind::Text: skill_card_push(state, skill_report_card(report)); return;
  }
}

void skill_status_apply(SessionState& state, const agent::events::Skill& event, std::uint64_t now_ms) {
  // A use that no run followed counts neither way: the record keeps it, the screen shows nothing.
  if (event.state == "used") return;
  skill_card_push(state, [event](std::size_t width) { return live_check_skill_lines(event, width); });
  if (event.state != "fix") return;
  state.skill_fix = SessionState::SkillFixShown{event.name, event.why, event.commands};
  state.skill_keys_from = now_ms + kSkillKeysAfterMs;
  skill_keys_line(state);
}

}  // namespace tovrin::tui::rozadu
