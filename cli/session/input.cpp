// The person's input: messages, slash commands, cards' answers and line mode's lines.
#include "cli/session/input.hpp"

#include "cli/tui/live/live_keys.hpp"
#include "cli/tui/watch/watch_cards.hpp"

#include "cli/session/attempts_screen.hpp"
#include "cli/session/task_commands.hpp"
#include "cli/session/cards.hpp"
#include "cli/session/own_lines.hpp"
#include "cli/session/plans.hpp"
#include "cli/session/shown_events.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/pictures.hpp"
#include "cli/session/screen_keys.hpp"
#include "cli/session/skill_screen.hpp"
#include "cli/session/typing.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::tui::rozadu {
namespace {

// The key a line that answers a question stands for: "esc" or its one letter.
KeyEvent line_answer_key(std::string_view line) {
  KeyEvent key;
  if (line == "esc") key.code = KeyCode::Esc;
  else key.code = KeyCode::Char, key.ch = static_cast<char32_t>(line.front());
  return key;
}

namespace card = agent::runner::card;
using Kind = CardAnswer::Kind;

CardAnswer card_answer_of(Kind kind, std::string words = {}, std::uint64_t raise = 0) {
  CardAnswer a;
  a.kind = kind;
  a.words = std::move(words);
  a.raise = raise;
  return a;
}

std::string card_answer_line(const SessionState& state, const CallCard& c, const CardAnswer& a) {
  if (std::holds_alternative<card::Commit>(c)) {
    if (a.kind == Kind::Yes) return "commit, and git runs your hooks";
    if (a.kind == Kind::No) return "commit without the hooks";
    if (a.kind == Kind::Stop) return "no commit";
  }
  if (std::holds_alternative<card::Verify>(c)) return a.kind == Kind::Yes ? "commit anyway" : "no commit";
  if (const auto* p = std::get_if<card::Pictures>(&c)) {
    if (a.kind == Kind::Yes) return fmt::format("send them to {}, and this task's later pictures there", p->place);
    if (a.kind == Kind::No) return "the pictures stay here";
  }
  switch (a.kind) {
    case Kind::Yes: return "you said yes";
    case Kind::EveryEdit: return "yes, to every edit in this task";
    case Kind::Always:
      if (const auto* m = std::get_if<card::Mcp>(&c))
        return fmt::format("yes, and always for {} \u00b7 {} in this project", m->server, m->tool);
      if (const auto* f = std::get_if<card::Fetch>(&c))
        return fmt::format("yes, and always for pages from {} in this project", f->site);
      if (const auto* cmd = std::get_if<card::Command>(&c); cmd && cmd->always)
        return fmt::format("yes, and always for \u201c{}\u201d in this project",
                           agent::runner::always_pattern_shown(*cmd->always));
      return "yes, always";
    case Kind::No: {
      const std::string_view words = trim_white_space(a.words);
      return words.empty() ? std::string("you said no") : fmt::format("you said no: {}", words);
    }
    case Kind::Stop: return "you stopped the task";
    case Kind::Raise: return fmt::format("raised by {} credits", format_micro_amount(a.raise));
    case Kind::Words: return fmt::format("you answered: {}", a.words);
    case Kind::Outside: return "once outside the sandbox, this time only";
  }
  (void)state;
  return "";
}

std::string card_choices_words(const std::vector<CardChoice>& choices) {
  std::string out;
  for (const auto& c : choices) {
    if (c.key == "d") continue;
    if (!out.empty()) out += " \u00b7 ";
    const std::string key = c.key == "esc" ? "s" : c.key;
    out += c.words.empty() ? key : key + " " + c.words;
    if (c.key == "n") out += " (n REASON)";
  }
  return out;
}

bool card_offers(const std::vector<CardChoice>& choices, std::string_view key) {
  for (const auto& c : choices)
    if (c.key == key) return true;
  return false;
}

void outbox_optional(SessionState& state, std::optional<SessionCommand> command) {
  if (command) session_queue_command(state, std::move(*command));
}

// A line while a card other than a question waits: its keys alone, exactly.
void card_key_line_answer(SessionState& state, std::string_view line) {
  const CallCard& shown = state.card_shown->card;
  const std::vector<CardChoice> choices = card_choices(shown);
  // The key is what stands before the first white space (a tab or a wide space as well as a blank).
  std::string key(line.substr(0, white_space_find(line)));
  const std::string_view rest = line.size() > key.size() ? trim_white_space(line.substr(key.size())) : std::string_view();
  if (key == "esc") key = "s";
  const bool stops = key == "s" && (card_offers(choices, "s") || card_offers(choices, "esc"));
  const bool known = stops || (card_offers(choices, key) && key != "enter");
  if (!known || (!rest.empty() && key != "n")) {
    session_notice(state, "answer the card with one of its keys alone on a line: " + card_choices_words(choices));
    return;
  }
  if ((key == "a" || key == "o") && !state.keys_from_terminal) {
    session_notice(state, key == "a" ? "always keeps a permission, so tovrin code takes it only from you at a terminal: y "
                                       "says yes this once"
                                     : "running it outside the sandbox is taken only from you at a terminal: n says no, s "
                                       "stops");
    return;
  }
  if (key == "d") {
    card_detail_entries(state, shown);
    return;
  }
  CardAnswer answer;
  if (stops) answer = card_answer_of(Kind::Stop);
  else if (key == "y") answer = card_answer_of(Kind::Yes);
  else if (key == "e") answer = card_answer_of(Kind::EveryEdit);
  else if (key == "a") answer = card_answer_of(Kind::Always);
  else if (key == "o") answer = card_answer_of(Kind::Outside);
  else if (key == "n") answer = card_answer_of(Kind::No, std::string(rest));
  else if (key == "r") answer = card_answer_of(Kind::Raise, {}, state.budget_raise_micro_credits);
  outbox_optional(state, card_answer_send(state, std::move(answer)));
}

// A line while a question card waits: the answer itself, or a listed choice by its number.
void question_answer_line(SessionState& state, std::string_view line) {
  if (line.empty()) return;
  std::string words(line);
  if (const auto* q = std::get_if<card::Model>(&state.card_shown->card)) {
    std::uint64_t n = 0;
    bool number = true;
    for (char c : line) {
      if (c < '0' || c > '9' || n > 1000000) {
        number = false;
        break;
      }
      n = n * 10 + std::uint64_t(c - '0');
    }
    if (number && n >= 1 && n <= q->choices.size()) words = q->choices[n - 1];
  }
  outbox_optional(state, card_answer_send(state, card_answer_of(Kind::Words, std::move(words))));
}

void trust_answer_line(SessionState& state, std::string_view line) {
  if (line == "y" || line == "n") {
    session_queue_command(state, trust_answer_take(state, line == "y"));
  } else {
    session_notice(state, "answer with y or n alone on a line");
  }
}

}  // namespace

std::vector<CardChoice> card_choices(const CallCard& whole) {
  // The answers are the live view's answer keys, in the same order.
  std::vector<CardChoice> out;
  for (const ::tovrin::tui::Choice& c : ::tovrin::tui::card_choices(whole)) out.push_back(CardChoice{c.key, c.label});
  return out;
}

void card_detail_entries(SessionState& state, const CallCard& whole) {
  const CallCard& shown = item_follow_link(whole);
  if (const auto* change = std::get_if<card::Change>(&shown))
    session_push_item(state, EditDiffItem{change->path, change->lines});
  // The changed files that decide what runs, each with its changed lines.
  const std::vector<agent::RunFileChange>* changed = nullptr;
  if (const auto* outside = std::get_if<card::Outside>(&shown)) changed = &outside->changed;
  else if (const auto* commit = std::get_if<card::Commit>(&shown)) changed = &commit->changed;
  if (changed)
    for (const agent::RunFileChange& f : *changed) {
      if (f.lines.empty()) continue;  // its text isn't kept: nothing to show
      std::vector<agent::runner::DiffLine> lines;
      for (const agent::permissions::DiffLine& l : f.lines) lines.push_back({l.number, l.text, l.mark});
      session_push_item(state, EditDiffItem{f.path, std::move(lines)});
    }
}

SessionCommand session_send_message(SessionState& state, std::string model_text, std::string shown_text,
                                    std::uint64_t now) {
  if (!state.window_comments.empty()) {
    std::string comments;
    for (const std::string& c : std::exchange(state.window_comments, {})) {
      if (!comments.empty()) comments += '\n';
      comments += c;
    }
    const std::string block = "Comments from the window:\n" + comments;
    model_text = fmt::format("{}\n\n{}", model_text, block);
    shown_text = fmt::format("{}\n\n{}", shown_text, block);
  }
  input_history_add(state, shown_text);
  if (state.turn_state == TurnStage::Running) {
    state.queued_messages.push_back(QueuedMessage{model_text, shown_text, model_text});
    return SessionCommand::with_text(CommandTag::QueueMessage, std::move(model_text));
  }
  if (!state.first_message) state.first_message = shown_text;
  session_push_item(state, YourMessageItem{std::move(shown_text), false});
  state.turn_files.clear();
  state.changed_files.clear();
  state.turn_start = TurnStart{now, state.spent_micro, state.calls_count, state.estimate_micro_dollars, state.step_list.size()};
  task_work_starts(state, "sending", now);
  return SessionCommand::with_text(CommandTag::Message, std::move(model_text));
}

SessionCommand message_send_text(SessionState& state, const std::string& text, std::uint64_t now_ms) {
  return session_send_message(state, text, text, now_ms);
}

std::optional<SessionCommand> deferred_command_run(SessionState& state, std::uint64_t now) {
  if (state.extension_command) return extension_command_take(state, now);
  if (!state.waiting_message || session_working(state) || state.card_shown || state.trust_ask || state.plan_choice)
    return std::nullopt;
  std::string text = std::move(*state.waiting_message);
  state.waiting_message.reset();
  return message_send_text(state, text, now);
}

std::optional<SessionCommand> card_answer_send(SessionState& state, CardAnswer answer) {
  const bool from_window = std::exchange(state.answer_from_window, false);
  if (!state.card_shown) return std::nullopt;
  ShownCard shown = std::move(*state.card_shown);
  state.card_shown.reset();
  // A comment counts once it is written and the field is left.
  std::optional<std::string> comment;
  if (std::optional<CardCommentField> field = std::exchange(state.card_comment, std::nullopt);
      field && !field->focus && !field->text.empty()) {
    if (answer.kind == Kind::Stop) {
      session_notice(state, "the task stopped, so your comment wasn't sent");
    } else if (answer.kind == Kind::No) {
      answer.words = trim_white_space(answer.words).empty() ? std::move(field->text)
                                                            : fmt::format("{} {}", answer.words, field->text);
    } else {
      comment = std::move(field->text);
    }
  } else if (field && field->focus) {
    // Answered while the comment was being written: the typing area gets its own text back.
    state.typing_text = std::move(field->saved_text);
    state.typing_cursor = field->saved_cursor;
  }
  if (answer.kind == Kind::Raise) state.budget_micro = add_saturating(state.budget_micro, answer.raise);
  std::string line = from_window ? watch::card_answer_text(answer, shown.card) : card_answer_line(state, shown.card, answer);
  if (comment) line = fmt::format("{}, and added: {}", line, *comment);
  session_push_answer_line(state, std::move(line));
  state.last_edit_at.reset();
  state.paths_seen_in_card.clear();
  if (const auto* change = std::get_if<card::Change>(&shown.card);
      change && (answer.kind == Kind::Yes || answer.kind == Kind::EveryEdit)) {
    std::string_view paths = change->path;
    while (!paths.empty()) {
      const std::size_t cut = paths.find(", ");
      state.paths_seen_in_card.emplace_back(paths.substr(0, cut));
      paths = cut == std::string_view::npos ? std::string_view() : paths.substr(cut + 2);
    }
  }
  state.live_word = std::move(shown.live_word);
  if (state.card_words_mode || (state.card_held_letter && state.typing_text.size() == 1 &&
                                state.typing_text[0] == *state.card_held_letter)) {
    state.typing_text.clear();
    state.typing_cursor.reset();
  }
  if (state.card_saved_draft) {
    std::string draft = std::move(*state.card_saved_draft);
    state.card_saved_draft.reset();
    if (!(state.card_held_letter && draft.size() == 1 && draft[0] == *state.card_held_letter)) {
      state.typing_text = std::move(draft);
      state.typing_cursor.reset();
    }
  }
  state.card_words_mode = false;
  state.card_held_letter.reset();
  state.refusal_words_sent = answer.kind == Kind::No;
  state.burst_count = 0;
  return card_answer_command(std::move(answer), std::move(comment));
}

LineAction session_submit_input(SessionState& state, std::uint64_t now) {
  const std::string typed(trim_white_space(state.typing_text));
  state.typing_text.clear();
  state.typing_cursor.reset();
  if (std::optional<std::string> provider = std::exchange(state.key_prompt, std::nullopt)) {
    // A provider's key: it goes to the worker alone, never into the earlier
    // inputs or the transcript.
    std::string key(trim_white_space(typing_text_expand(state, typed).first));
    if (key.empty()) {
      session_notice(state, "no key was pasted; nothing changed");
      return LineAction::None;
    }
    state.notice.reset();
    SessionCommand c = SessionCommand::with_text(CommandTag::ConnectKey, std::move(*provider));
    c.key = std::move(key);
    session_queue_command(state, std::move(c));
    return LineAction::None;
  }
  auto [model_full, shown_full] = typing_text_expand(state, typed);
  const std::string model(trim_white_space(model_full)), shown(trim_white_space(shown_full));
  if (model.empty()) return LineAction::None;
  std::vector<tools::Picture> pictures;
  if (!shown.starts_with("/")) pictures = typing_pictures_in(state, typed);
  if (!pictures.empty() && pictures_refused_keep_text(state, typed)) return LineAction::None;
  state.just_sent = true;
  if (model.starts_with("!") && shown.starts_with("!")) {
    outbox_optional(state, own_command_submit(state, model, shown, typed, now));
    return LineAction::None;
  }
  if (shown.starts_with("/")) {
    if (!model.starts_with("/connect")) input_history_add(state, model);
    std::optional<SessionCommand> command = slash_command_run(state, model, now);
    if (command && command->tag == CommandTag::Quit) return LineAction::Quit;
    outbox_optional(state, std::move(command));
    return LineAction::None;
  }
  const bool had_first = state.first_message.has_value();
  SessionCommand sent = message_send_text(state, model, now);
  // What the sender put after the typed words (the window's comments) goes
  // with the shown text and with the text given back.
  const std::string added = sent.text.size() > model.size() && sent.text.starts_with(model)
                                ? sent.text.substr(model.size())
                                : std::string();
  if (sent.tag == CommandTag::QueueMessage && !state.queued_messages.empty()) {
    // A waiting message comes back as typed, its pastes and hidden runs still placeholders.
    QueuedMessage& queued = state.queued_messages.back();
    queued.give_back = typed + added;
    if (shown != model) queued.shown = shown + added;
  } else if (shown != model) {
    // The transcript shows pastes as their chips.
    for (auto* list : {&state.print_list, &state.transcript})
      for (auto it = list->rbegin(); it != list->rend(); ++it)
        if (auto* mine = std::get_if<YourMessageItem>(&*it)) {
          mine->text = shown + added;
          break;
        }
    if (!had_first && state.first_message) state.first_message = shown + added;
  }
  session_queue_command(state, message_with_attachments(std::move(sent), std::move(pictures)));
  return LineAction::None;
}

std::optional<SessionCommand> session_send_now(SessionState& state, std::uint64_t now) {
  const std::string_view text = trim_white_space(state.typing_text);
  const bool running = state.turn_state == TurnStage::Running;
  if (!running || text.starts_with("!") || text.starts_with("/")) {
    if (text.empty()) return std::nullopt;
    if (session_submit_input(state, now) == LineAction::Quit) return SessionCommand::of(CommandTag::Quit);
    return std::nullopt;
  }
  std::optional<SessionCommand> typed;
  if (!text.empty()) {
    const std::size_t before = state.outbox.size();
    (void)session_submit_input(state, now);
    if (state.outbox.size() != before + 1 || state.outbox.back().tag != CommandTag::QueueMessage) return std::nullopt;
    typed = std::move(state.outbox.back());
    state.outbox.pop_back();
  }
  if (state.queued_messages.empty()) {
    session_notice(state, "nothing waits to be sent: type a message first");
    return std::nullopt;
  }
  if (!typed) return SessionCommand::of(CommandTag::SendQueuedNow);
  SessionCommand batch = SessionCommand::of(CommandTag::Batch);
  batch.batch.push_back(std::move(*typed));
  batch.batch.push_back(SessionCommand::of(CommandTag::SendQueuedNow));
  return batch;
}

LineAction session_line_input(SessionState& state, std::string_view raw, std::uint64_t now) {
  const std::string_view line = trim_white_space(raw);
  if (state.trust_ask && !line.empty()) {
    trust_answer_line(state, line);
    return LineAction::None;
  }
  if (state.card_shown) {
    if (std::holds_alternative<card::Model>(state.card_shown->card)) question_answer_line(state, line);
    else if (!line.empty()) card_key_line_answer(state, line);
    return LineAction::None;
  }
  if (state.plan_choice && !line.empty() && plan_choice_line(state, line, now)) return LineAction::None;
  // Two attempts that ended wait for 1, 2 or n (v lists them: the line loop's).
  const bool attempts_choice = state.attempts_waiting && state.going_back_stage == 255 && !state.attempts_run_question &&
                               (line == "1" || line == "2" || line == "n" || line == "esc");
  if ((state.going_back_stage != 255 && (line == "y" || line == "n" || line == "k" || line == "f" || line == "esc")) ||
      (state.attempts_run_question && (line == "y" || line == "n" || line == "esc")) || attempts_choice) {
    state.attempt_keys_from = 0;
    const KeyEvent key = line_answer_key(line);
    if (AttemptsKey answer = attempts_key(state, key, now); answer.command) session_queue_command(state, *answer.command);
    return LineAction::None;
  }
  // An offer takes its own answers, each a key alone on a line (e changes the
  // pull request's text); any other line is a message. Going back and the
  // question whether to run two attempts answer first, as their keys do on the
  // full screen: while one of them waits, an offer takes no line.
  const bool offer_key = line == "esc" || (line.size() == 1 && std::string_view(state.push_offer ? "yYnNeE" : "yYnN")
                                                                       .find(line.front()) != std::string_view::npos);
  const bool going_back_asks = state.going_back_stage != 255 || state.attempts_run_question.has_value();
  if ((state.push_offer || state.review_offer) && offer_key && !going_back_asks) {
    // A typed line is a deliberate answer: the wait for stray keys is the screen's.
    state.offer_keys_from = 0;
    const KeyEvent key = line_answer_key(line);
    if (SideJobKey offer = side_job_key(state, key, now); offer.command) session_queue_command(state, *offer.command);
    return LineAction::None;
  }
  if (skill_prompt_line(state, line, now)) return LineAction::None;
  typing_area_set(state, std::string(line));
  return session_submit_input(state, now);
}

}  // namespace tovrin::tui::rozadu
