// The session's screen state: its making, the transcript's entries and the
// worker's events applied to it.
#include "cli/session/state.hpp"
#include "cli/session/second_look_sheet.hpp"

#include "cli/session/attempts_screen.hpp"
#include "cli/session/plugin_lists.hpp"
#include "cli/session/prompt_commands.hpp"
#include "cli/session/skill_screen.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/session/input.hpp"
#include "cli/session/task_commands.hpp"
#include "cli/session/own_lines.hpp"
#include "cli/session/window_acts.hpp"
#include "cli/session/shown_events.hpp"
#include "cli/session/place_lines.hpp"

namespace tovrin::tui::rozadu {
namespace {

using namespace worker_events;

std::optional<StepStamp> state_stamp_of(const std::optional<StepUsageShown>& usage) {
  if (!usage) return std::nullopt;
  StepStamp stamp;
  stamp.micro_credits = usage->credits;
  stamp.micro_dollars = usage->micro_dollars;
  stamp.first_step = usage->first_step;
  stamp.last_step = usage->last_step;
  stamp.free_place = usage->free;
  return stamp;
}

std::uint64_t state_guard_after_edit(const SessionState& state, std::uint64_t now) {
  return state.last_edit_at && now >= *state.last_edit_at && now - *state.last_edit_at < 1000 ? now + 1000 : 0;
}

// The card the keys answer: the innermost one. Under a hook's note it takes
// no answer that outlasts the call, so the note goes with it: its keys then
// offer neither every edit nor an always-rule.
CallCard state_card_for_keys(const CallCard& card) {
  namespace kind = agent::runner::card;
  CallCard inner = item_follow_link(card);
  const auto* hooked = std::get_if<std::shared_ptr<const kind::Hooked>>(&card);
  if (!hooked || !*hooked) return inner;
  const std::string& said = (*hooked)->said;
  if (auto* x = std::get_if<kind::Change>(&inner); x && !x->note) x->note = said;
  else if (auto* c = std::get_if<kind::Command>(&inner); c && !c->note) c->note = said;
  else if (auto* m = std::get_if<kind::Mcp>(&inner)) m->always = false;
  else if (auto* f = std::get_if<kind::Fetch>(&inner)) f->always = false;
  return inner;
}

void state_card_arrives(SessionState& state, CallCard card, std::uint64_t now) {
  ++state.cards_seen;
  state.transcript_dirty = true;
  CallCard inner = state_card_for_keys(card);
  session_push_item(state, QuestionCardItem{std::move(card), std::uint8_t(state.sandbox_available ? 1 : 0)});
  state.card_keys_from = state_guard_after_edit(state, now);
  state.card_guard_until = std::max(now + 400, state.card_keys_from);
  // The card shown before goes, and with it its comment field: a comment being
  // written gives the typing area its own text back before a question empties it.
  card_shown_drop(state);
  const bool question = std::holds_alternative<agent::runner::card::Model>(inner);
  if (question) {
    state.typing_text.clear();
    state.typing_cursor.reset();
  }
  state.card_shown = ShownCard{std::exchange(state.live_word, std::string()), std::move(inner)};
  state.card_held_letter.reset();
  state.card_words_mode = question;
}

void state_queue_joined(SessionState& state, std::uint64_t n) {
  while (state.joined_count < n) {
    ++state.joined_count;
    if (!state.queued_messages.empty()) {
      std::string shown = std::move(state.queued_messages.front().shown);
      state.queued_messages.erase(state.queued_messages.begin());
      session_push_item(state, YourMessageItem{std::move(shown), true});
    }
  }
}

void state_queue_taken_back(SessionState& state, const std::optional<std::string>& text) {
  if (!text) {
    session_notice(state, "it had joined already: tovrin code reads it at this step");
    return;
  }
  std::string restored = *text;
  if (!state.queued_messages.empty()) {
    restored = std::move(state.queued_messages.back().give_back);
    state.queued_messages.pop_back();
  }
  if (state.typing_text.empty()) {
    typing_area_set(state, restored);
  } else {
    state.typing_text = restored + "\n" + state.typing_text;
    state.typing_cursor = restored.size();
  }
  session_notice(state, "taken back: change it and press Enter to queue it again");
}

void state_turn_closed(SessionState& state) {
  state.reply_text.clear();
  state.running_output.clear();
  state.call_drafts.clear();
  state.thinking_text.clear();
  state.watched_helper.reset();
  state.helpers.clear();
  step_group_close(state);
  if (state.turn_state == TurnStage::Running) state.turn_state = TurnStage::Idle;
  card_shown_drop(state);
  state.own_command_running = false;
  state.job_running = false;
}

void state_stream_piece(SessionState& state, const StreamPiece& piece, std::uint64_t now) {
  switch (piece.kind) {
    case StreamPiece::Kind::Reply:
      if (state.watched_helper) return;
      if (state.reply_text.empty()) {
        state.live_word = "writing";
        state.live_since = now;
      }
      state.reply_text += piece.text;
      return;
    case StreamPiece::Kind::Thinking:
      if (!state.watched_helper && state.live_word != "thinking") {
        state.live_word = "thinking";
        state.live_since = now;
      }
      state.thinking_text += piece.text;
      if (state.thinking_text.size() > 2400) {
        std::size_t cut = state.thinking_text.size() - 1200;
        while (cut < state.thinking_text.size() && (static_cast<unsigned char>(state.thinking_text[cut]) & 0xC0) == 0x80)
          ++cut;
        state.thinking_text.erase(0, cut);
      }
      return;
    case StreamPiece::Kind::Call: {
      if (state.call_drafts.size() < std::size_t(piece.index) + 1) state.call_drafts.resize(std::size_t(piece.index) + 1);
      CallDraft& draft = state.call_drafts[piece.index];
      if (draft.chars == 0) state.live_since = now;
      if (draft.tool.empty()) draft.tool = piece.tool;
      if (draft.args.name.empty()) draft.args.name = draft.tool;
      agent::arriving_args_feed(draft.args, piece.text);
      draft.chars += piece.text.size();
      const std::string words = outside_line(tool_call_progress_words(draft));
      if (!state.watched_helper) {
        state.live_word = words;
      } else {
        for (auto& h : state.helpers)
          if (h.number == state.watched_helper->first) h.words = words;
        state.live_word = fmt::format("helper {}, {}: {}", state.watched_helper->first, state.watched_helper->second, words);
      }
      return;
    }
    case StreamPiece::Kind::Retry:
      state.wait_tracker.marked_ms = now;  // a notice from the turn
      if (state.turn_state == TurnStage::Running)
        if (auto delay = retry_delay_parse(piece.text)) {
          state.retry_rate_limited = delay->second;
          state.retry_until = now + delay->first;
          state.live_since = now;
        }
      session_notice(state, piece.text);
      return;
  }
}

// The project's overview as one card headed by the folder's name.
TreeViewItem overview_card(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& sections) {
  TreeViewItem item;
  const std::filesystem::path path(folder);
  item.heading = path.filename().empty() ? folder : path.filename().string();
  for (const auto& [heading, text] : sections) item.entries.push_back(TreeEntry{heading, text});
  return item;
}

}  // namespace

void card_shown_drop(SessionState& state) {
  // The comment field lives only while its card is shown: one being written
  // gives the typing area its own text back, and a written one goes unsent.
  if (state.card_shown && state.card_comment) {
    if (state.card_comment->focus) {
      state.typing_text = std::move(state.card_comment->saved_text);
      state.typing_cursor = state.card_comment->saved_cursor;
      if (state.typing_cursor && *state.typing_cursor > state.typing_text.size()) state.typing_cursor.reset();
    }
    state.card_comment.reset();
  }
  state.card_shown.reset();
}

SessionState session_state_new(std::string ready_label, std::string place_key, std::string model_name,
                               const StatusFacts& facts, bool launch_flag) {
  SessionState s;
  s.ready_label = std::move(ready_label);
  s.place_key = std::move(place_key);
  s.model_name = std::move(model_name);
  s.place_label = s.place_key;
  s.model_label = s.model_name;
  s.thinking_level = facts.thinking;
  s.budget_micro = facts.budget;
  s.budget_raise_micro_credits = std::max<std::uint64_t>(facts.budget, 1'000'000);
  s.spent_micro = facts.spent;
  s.context_window_tokens = facts.window;
  s.context_used_tokens = facts.next_request;
  s.context_limits = facts.limits;
  s.mode = facts.mode;
  s.launch_flag = launch_flag;
  // The session's own place is already said where the session begins: a step
  // there names it only once it runs somewhere else.
  s.where_text = place_privacy_words(s.place_key, std::nullopt);
  return s;
}

void session_notice(SessionState& state, std::string text, bool sticky) {
  state.notice = std::move(text);
  state.notice_sticky = sticky;
  state.notice_from_progress = false;
  state.notice_trouble = false;
}

void session_notice_trouble(SessionState& state, std::string text) {
  session_notice(state, std::move(text));
  state.notice_trouble = true;
}

void mcp_group_close(SessionState& state) {
  if (!state.mcp_group) return;
  McpGroup group = std::move(*state.mcp_group);
  state.mcp_group.reset();
  std::uint64_t calls = group.listed;
  for (const auto& c : group.calls) calls += c.second;
  std::string line = calls == 1 ? group.first_text : mcp_activity_line(group.server, group.listed, group.calls);
  TranscriptItem item =
      McpCallItem{std::move(line), state_stamp_of(group.usage), std::move(group.server), std::move(group.calls)};
  state.transcript.push_back(item);
  state.print_list.push_back(std::move(item));
}

void step_group_close(SessionState& state) {
  mcp_group_close(state);
  if (!state.step_group) return;
  StepGroup group = std::move(*state.step_group);
  state.step_group.reset();
  TranscriptItem item = ReadCallItem{std::move(group.lines), state_stamp_of(group.usage)};
  state.transcript.push_back(item);
  state.print_list.push_back(std::move(item));
}

void session_push_item(SessionState& state, TranscriptItem item) {
  step_group_close(state);
  state.transcript_dirty = true;
  state.transcript.push_back(item);
  state.print_list.push_back(std::move(item));
}

void session_push_answer_line(SessionState& state, std::string text) {
  session_push_item(state, DimNoteItem{std::move(text)});
}

void typing_area_set(SessionState& state, std::string text) {
  state.typing_text = std::move(text);
  state.typing_cursor = state.typing_text.size();
}

void session_queue_command(SessionState& state, SessionCommand command) {
  state.outbox.push_back(std::move(command));
}

bool session_working(const SessionState& state) {
  return state.turn_state == TurnStage::Running || state.job_running;
}

std::string stopping_notice(const SessionState& state) {
  return state.place_label == "Dozovo" ? "stopping: what's written so far is paid for" : "stopping";
}

void session_apply_worker_event(SessionState& state, WorkerEvent event, std::uint64_t now_ms, std::uint64_t clock) {
  state.last_event_at = now_ms;
  state.wait_tracker.last_message_ms = now_ms;
  const auto* turn = std::get_if<Turn>(&event);
  const bool turn_note = turn && std::holds_alternative<agent::events::Note>(turn->event);
  if (turn_note) state.last_note_at = now_ms;
  const auto* stream = std::get_if<Stream>(&event);
  if (!turn_note && !(stream && stream->piece.kind == StreamPiece::Kind::Retry)) {
    state.retry_rate_limited.reset();
    state.retry_until = 0;
  }
  if (shown_event_apply(state, event)) return;
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Turn>) {
          session_apply_turn_event(state, e.event, now_ms, clock);
        } else if constexpr (std::is_same_v<E, Card>) {
          state_card_arrives(state, std::move(e.card), now_ms);
        } else if constexpr (std::is_same_v<E, Settings>) {
          state.thinking_level = e.facts.thinking;
          state.mode = e.facts.mode;
          state.budget_micro = e.facts.budget;
          state.spent_micro = e.facts.spent;
          state.context_window_tokens = e.facts.window;
          state.context_used_tokens = e.facts.next_request;
          state.context_limits = e.facts.limits;
        } else if constexpr (std::is_same_v<E, worker_events::Note>) {
          if (state.notice && state.notice->starts_with("looking for ")) state.notice.reset();
          if (e.is_error) session_push_item(state, StopItem{std::move(e.text)});
          else session_push_item(state, StampedNoteItem{std::move(e.text), std::nullopt});
        } else if constexpr (std::is_same_v<E, Stream>) {
          state_stream_piece(state, e.piece, now_ms);
        } else if constexpr (std::is_same_v<E, TurnClosed>) {
          state_turn_closed(state);
        } else if constexpr (std::is_same_v<E, TrustAsk>) {
          state.transcript_dirty = true;
          std::vector<TrustEntry> entries;
          for (const TrustRow& row : e.rows) {
            TrustEntry t;
            t.name = row.text;
            t.count = row.count;
            t.state = row.state == 1 ? TrustState::Changed : row.state == 2 ? TrustState::Unchanged : TrustState::New;
            t.kind = static_cast<TrustKind>(std::min<std::uint8_t>(row.kind, 8));
            entries.push_back(std::move(t));
          }
          session_push_item(state, TrustQuestionItem{std::move(entries)});
          state.trust_ask = std::move(e.rows);
          state.trust_guard_until = std::max(now_ms + 400, state_guard_after_edit(state, now_ms));
        } else if constexpr (std::is_same_v<E, TaskOpened>) {
          // The task the session works on now: what reads its record (/feedback, the
          // sandbox page) reads this one's from here on, not the last task's.
          if (!e.task.empty()) state.task_id = e.task;
          // What its last step read, for /context; none before its first step.
          state.context_facts = std::move(e.last_read);
          // A task opened on calls that wait goes on with them before anything is
          // typed: its turn counts from here.
          if (state.turn_start.at == 0)
            state.turn_start = TurnStart{now_ms, state.spent_micro, state.calls_count, state.estimate_micro_dollars,
                                         state.step_list.size()};
          if (e.name.empty()) {
            state.first_message.reset();
            state.task_name.reset();
          } else {
            state.first_message = e.name;
            state.task_name = e.name;
          }
          state.step_list.clear();
          state.task_changed_files.clear();
          // What the person had when the session began is not what they had
          // when this task did.
          state.balance_at_start.reset();
          state.where_text = place_privacy_words(state.place_label, std::nullopt);
          // The plan belongs to the task it was made for: e opens no other task's plan file.
          state.plan_steps.clear();
          state.plan_file.reset();
          state.plan_text.reset();
        } else if constexpr (std::is_same_v<E, History>) {
          for (auto& [said, answer] : e.exchanges)
            session_push_item(state, EarlierExchangeItem{std::move(said), std::move(answer)});
        } else if constexpr (std::is_same_v<E, DoctorReport>) {
          state.notice.reset();
          session_push_item(state, DoctorReportItem{std::move(e.findings)});
        } else if constexpr (std::is_same_v<E, PlaceFacts>) {
          // A refresh of the task's views doesn't know who reads the steps at
          // the place; what a move told for the same place stands.
          if (!e.reach && state.place_facts && state.place_facts->place_label == e.place_label)
            e.reach = state.place_facts->reach;
          // Where the steps run is said once the session is somewhere: a step
          // names its place only when it runs elsewhere.
          state.where_text = place_privacy_words(e.place_label, place_privacy_for(e.place_label, e.reach));
          // The task may have moved: the header, /credits and the rest read the place and model from here.
          if (!e.place_label.empty()) state.place_key = state.place_label = e.place_label;
          if (!e.model.empty()) state.model_name = state.model_label = e.model;
          state.place_facts = std::move(e);
        } else if constexpr (std::is_same_v<E, Abilities>) {
          state.model_flag = e.warn;
          state.picture_support = e.picture_support;
        } else if constexpr (std::is_same_v<E, RulesFiles>) {
          state.rules_files = std::move(e);
          state.rules_files_seen = true;
        } else if constexpr (std::is_same_v<E, TaskCounts>) {
          state.task_counts = e;
        } else if constexpr (std::is_same_v<E, TaskLists>) {
          state.session_agents.clear();
          for (const AgentEntry& a : e.agents) state.session_agents.push_back(AgentChoice{a.name, a.changes_files, a.runs_commands});
          state.agents_data.entries = e.agents;
          state.agents_data.errors = e.agent_errors;
          state.task_lists = std::move(e);
        } else if constexpr (std::is_same_v<E, QueueJoined>) {
          state_queue_joined(state, e.count);
        } else if constexpr (std::is_same_v<E, QueueTakenBack>) {
          state_queue_taken_back(state, e.text);
        } else if constexpr (std::is_same_v<E, MessageToSend>) {
          if (!e.overview.empty()) session_push_item(state, overview_card(state.project_folder, e.overview));
          session_queue_command(state, session_send_message(state, e.text, e.shown.value_or(e.text), now_ms));
          if (e.live && state.turn_state == TurnStage::Running) state.live_word = std::move(*e.live);
        } else if constexpr (std::is_same_v<E, ResumeChoices>) {
          earlier_tasks_arrive(state, std::move(e));
        } else if constexpr (std::is_same_v<E, worker_events::UndoResult>) {
          undo_result_arrive(state, e);
        } else if constexpr (std::is_same_v<E, CommandOutput>) {
          if (e.plugin_run) session_push_item(state, command_output_card(*e.plugin_run));
          else session_push_item(state, own_output_item(e.command, e.output));
        } else if constexpr (std::is_same_v<E, worker_events::AgentMade>) {
          if (e.failed) session_push_item(state, StopItem{e.text});
          else if (e.kind == 0)
            session_push_item(state, StampedNoteItem{fmt::format("made the agent in {}", e.text), std::nullopt});
          else if (e.kind != 1) session_push_item(state, StampedNoteItem{e.text, std::nullopt});
          state.agents_made.push_back(AgentEditorMessage{e.kind, e.failed, std::move(e.text)});
        } else if constexpr (std::is_same_v<E, worker_events::SkillDraft>) {
          skill_event_apply(state, std::move(e), now_ms);
        } else if constexpr (std::is_same_v<E, worker_events::SecondLookEntry>) {
          session_push_item(state, second_look_sheet(e));
        } else if constexpr (std::is_same_v<E, worker_events::WindowAct>) {
          window_act_take(state, std::move(e.act), std::move(e.reply), now_ms);
        } else if constexpr (std::is_same_v<E, worker_events::PluginsLoaded>) {
          state.extensions = std::move(e.extensions);
          if (e.listing != 2) plugins_list_text(state, e.listing == 1);
        } else if constexpr (std::is_same_v<E, ModelChoices>) {
          model_choices_arrive(state, std::move(e));
        } else if constexpr (std::is_same_v<E, PublicOffer>) {
          public_offer_arrive(state, e);
        } else if constexpr (std::is_same_v<E, Switched>) {
          switched_arrive(state, std::move(e));
        } else if constexpr (std::is_same_v<E, worker_events::SideJob>) {
          side_job_event_apply(state, std::move(e), now_ms);
        } else if constexpr (std::is_same_v<E, worker_events::ViewUpdate>) {
          prompt_shown_arrive(state, std::move(e));
        } else if constexpr (std::is_same_v<E, worker_events::RewindChoices>) {
          rewind_choices_arrive(state, std::move(e.messages));
        } else if constexpr (std::is_same_v<E, worker_events::Attempts>) {
          attempts_event_apply(state, std::move(e));
        } else if constexpr (std::is_same_v<E, worker_events::ReviewReady>) {
          // The full screen opens the review over the session; plain lines take it whole.
          if (state.full_screen) state.review_to_open = std::move(e.data);
          else session_push_item(state, ReviewPaneItem{[card = review::ReviewCard{std::move(e.data)}](std::size_t width) {
                 return review::review_card_lines(card, width);
               }});
        }
      },
      event);
}

}  // namespace tovrin::tui::rozadu
