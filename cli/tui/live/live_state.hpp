// What the live view, its status words, its keys row, the window title and the
// status line read of a session: the screen-side facts as plain values. The
// session's screen state keeps one `LiveFacts` and fills it as the worker's
// events arrive; the drawing code only reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/agent/runner/cards.hpp"
#include "cli/tui/term/term_keys.hpp"
#include "cli/tui/draw/rows_paint.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::tui {

/// A text with its colour kind, as status rows are built.
using StatusWord = StyledSpan;

enum class LiveState : std::uint8_t { Dormant, Working, Done, Resting, Stopped };
/// What a working task waits for: a retry, a rate limit, or an activity runs.
enum class WaitKind : std::uint8_t { Retry, RateLimited, Activity };
enum class SessionMode : std::uint8_t { Plan, AskFirst, GoAhead };

/// The mascot frame and the face of a live state.
std::string_view live_state_frame(LiveState state);
std::string_view live_state_face(LiveState state);

/// One running helper agent.
struct HelperRow {
  std::uint32_t number = 0;
  std::optional<std::string> label;
  std::string activity;
  std::uint32_t step = 0;  // 0 before its first step
  std::uint64_t spent = 0;  // millionths of a credit
};
/// One running attempt of a task.
struct AttemptLine {
  std::string words;                // what the attempt is doing now
  std::optional<std::string> note;  // shown in place of the step and the words
  std::uint64_t number = 0;
  std::uint64_t cost = 0;           // millionths of a credit spent so far
  std::uint32_t step = 0;           // 0 before its first step
  bool has_result = false;
};
/// One row of the plan: "done", "now" or "next", and its text.
struct PlanRow {
  std::string status;
  std::string text;
};
struct NoticeLine {
  std::string text;
  bool trouble = false;
};
/// A command running in the background.
struct BackgroundCommand {
  std::string name, command;
};

/// Going back to an earlier message.
enum class GoingBackStage : std::uint8_t { None, PutFilesBack, KeepOrFork };
/// The "two attempts?" offer.
struct TryOffer {
  bool charges = false;
  std::uint64_t total_micro = 0, each_micro = 0;
};
/// The offers made when a task finishes: checks that wait for a yes (a list
/// waits, even an empty one, when `checks_waiting` is set) or, without them,
/// a pull request that does.
struct FinishOffer {
  std::optional<std::size_t> checks_waiting;  // how many checks wait for a yes
  bool place_charges = false;                 // the place where the task runs charges credits
  std::uint64_t check_max_micros = 0;         // the most one check may spend
  std::uint64_t all_max_micros = 0;           // the most all checks may spend together
  struct PullRequest {
    std::string branch;
    std::optional<std::string> target;  // where it goes, when the repository has a remote
  };
  std::optional<PullRequest> pull_request;
  bool push_hooks = false;  // the project has hooks that run on push
  bool push_hooks_failed = false;
};
/// The skill prompts.
struct SkillPrompt {
  enum class Kind : std::uint8_t { Draft, Keep, Change };
  Kind kind = Kind::Draft;
  std::string text;            // Keep and Change: the words the offer carries
  bool charges = false;        // Draft: whether the place charges
  std::uint64_t cost_micro = 0;  // Draft: the cost limit
};
/// The comment written for a waiting card.
struct CardComment {
  std::string text;
  bool editing = false;
};

/// The typing area's text as shown: pastes and pictures as their chips.
struct ChipSpan {
  std::size_t start = 0, end = 0;  // bytes of the display text
  bool block = true;              // a pasted text or a picture; false for hidden characters
};
struct TypingDisplay {
  std::string text;
  std::vector<ChipSpan> chips;
  std::size_t cursor = 0;  // byte offset in `text`
};
/// The typing area shown as it is, without pastes: the cursor at `cursor`
/// (moved back to a character's start), or at the end.
TypingDisplay typing_display_plain(const std::string& text, std::optional<std::size_t> cursor);

/// One candidate of the completion menu, and the menu.
struct CompletionRow {
  std::optional<std::size_t> cursor;
  std::string name, hint, help, text;
  bool runs_as_is = false;
};
struct CompletionMenu {
  std::vector<CompletionRow> items;
  std::size_t selected = 0, top = 0;
};
/// Rows the menu shows at once: the window's height / 3, within 7 to 15.
std::uint16_t menu_rows(std::uint16_t window_height);

/// A transcript item's live output as the tail panel reads it.
struct LiveOutput {
  struct Output {
    std::string text;
    bool header = false;
  };
  std::optional<Output> first;
  std::uint64_t first_bytes = 0;
  bool first_closed = false;
  std::optional<Output> second;
};

/// Everything the live view and its neighbours read of the session.
struct LiveFacts {
  // Run state.
  LiveState live_state = LiveState::Dormant;
  std::uint64_t finished_tick = 0;
  std::uint32_t step = 0;
  std::optional<std::string> activity_word;
  std::optional<std::uint64_t> activity_start_ms;
  WaitKind wait_kind = WaitKind::Activity;
  std::uint64_t wait_ms = 0;

  // What waits for the person, in the order it wins.
  std::optional<std::uint32_t> tour_page;
  bool folder_files_question = false;
  std::optional<agent::runner::CallCard> card;
  bool typing_on_card = false;
  std::optional<CardComment> card_comment;
  std::optional<std::string> plan_ready;
  GoingBackStage going_back = GoingBackStage::None;
  std::uint64_t going_back_message = 0;
  std::optional<TryOffer> try_offer;
  std::vector<AttemptLine> attempts;
  bool attempts_outcome = false;  // two attempts finished and their outcome is recorded
  std::optional<FinishOffer> finish_offer;
  std::optional<SkillPrompt> skill_prompt;

  // Session facts.
  std::string ready_label, place_key, model_name, thinking_level;
  SessionMode mode = SessionMode::AskFirst;
  std::uint64_t budget_micro = 0, budget_raise_micro = 1'000'000, spent_micro = 0;
  std::uint64_t estimate_micro_dollars = 0;
  std::uint32_t context_window = 0;
  std::uint64_t context_used = 0;
  std::optional<std::string> context_note;
  std::optional<std::string> task_message;  // the task's first message
  // The task's name: made from its first message, or given with /name.
  std::optional<std::string> project_folder, task_id, task_name;

  // Rows of the view.
  std::vector<HelperRow> helpers;
  std::optional<std::string> goal;
  std::uint32_t goal_failures = 0;
  std::optional<std::string> goal_failure;
  std::vector<PlanRow> plan_rows;
  std::vector<std::string> queued_messages;
  std::optional<NoticeLine> notice;
  std::string reply_text, thinking_text;
  bool thinking_line_on = true;
  std::optional<LiveOutput> live_output;  // the newest transcript item with live output
  std::optional<std::string> status_line_text;
  std::uint16_t window_height = 24;
  std::vector<BackgroundCommand> background_commands;

  // Typing area.
  TypingDisplay typing;
  /// A message search's matches in the typing area's shown text, marked there.
  std::vector<MatchRange> found;
  std::optional<StyledSpan> typing_note;
  std::optional<std::string> suggestion;
  std::optional<CompletionMenu> menu;

  // Keys: the bindings of "send now", and whether the terminal reports extended keys.
  std::vector<std::vector<KeyChord>> send_now_bindings;
  bool extended_keys = false;

  // For the focus recap: the activity entries that are not a helper's.
  std::uint64_t activity_count = 0;
};

/// Whether anything waits for a key: the tour, the folder's files, a card, a
/// plan, going back or attempts, a finish offer, a skill prompt.
bool something_waits(const LiveFacts& f);
using agent::runner::item_follow_link;

}  // namespace tovrin::tui
