// The full-screen loop: its start, each pass's events, keys, worker events,
// actions and frame, and its end. The actions it carries out are in
// screen_actions.cpp, the views it opens in screen_views.cpp.
#include "cli/session/screen_loop.hpp"
#include "cli/session/input.hpp"
#include "cli/session/screen_run.hpp"
#include "cli/session/plugin_lists.hpp"
#include "cli/session/view_pane.hpp"
#include "cli/session/plans.hpp"
#include "cli/session/turn_notices.hpp"
#include "cli/session/wait_notices.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/home_path.hpp"
#include "base/place_key.hpp"
#include "base/text.hpp"
#include "cli/session/session_pages.hpp"
#include "cli/tui/agents/agents_screen.hpp"
#include "cli/tui/live/live_keys.hpp"
#include "cli/tui/live/live_view.hpp"
#include "cli/tui/outside/outside.hpp"
#include "cli/session/attempts_screen.hpp"
#include "cli/session/completion_menu.hpp"
#include "cli/session/first_suggestion.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/paste_burst.hpp"
#include "cli/session/prompt_commands.hpp"
#include "cli/session/screen_keys.hpp"
#include "cli/session/tour.hpp"
#include "cli/session/typing.hpp"
#include "cli/session/worker/skills_commands.hpp"
#include "cli/tui/live/status_line.hpp"
#include "cli/tui/term/term.hpp"
#include "cli/tui/transcript/transcript.hpp"
#include "cli/tui/prompt/prompt_view.hpp"
#include "cli/tui/tree/tree_view.hpp"
#include "cli/session/review_close.hpp"
#include "cli/tui/review/review_view.hpp"
#include "cli/tui/live/window_title.hpp"

namespace tovrin::tui::rozadu {
namespace {


void session_header_push(ScreenRun& run, bool compact) {
  SessionState& s = run.state;
  SessionHeaderItem header;
  header.folder = path_with_tilde(s.project_folder);
  header.place = s.place_label;
  header.model = s.model_label;
  header.thinking = s.thinking_level;
  header.mode = s.mode == 0 ? HeaderMode::Plan : s.mode == 2 ? HeaderMode::Go : HeaderMode::Ask;
  header.budget = s.budget_micro;
  // On the public network the card says what the answering computers can read:
  // the full screen drops the turn's own note of it (`disclosures_hidden`).
  header.first_time = place_label_is(s.place_label, PlaceLabel::Kind::Public);
  header.compact = compact;
  session_push_item(s, std::move(header));
}

// The message given on the command line goes once the session is idle and
// nothing waits for the person.
bool screen_waiting_message_send(ScreenRun& run) {
  std::optional<SessionCommand> first = deferred_command_run(run.state, run.wall());
  if (!first) return false;
  session_command_send(run.handle.commands, std::move(*first));
  return true;
}

// A streamed reply this long is laid out at its step's end, ahead of the
// turn's answer (shorter ones lay out in well under a millisecond).
constexpr std::size_t kReplyAheadBytes = 4096;

// The trust question is drawn only once its guard time has passed, when a key
// answers it: until then its entry, and what came after it, wait to be printed.
void screen_trust_hold(ScreenRun& run, std::uint64_t wall) {
  SessionState& state = run.state;
  const bool held = state.trust_ask && wall < state.trust_guard_until;
  if (held == state.trust_held) return;
  state.trust_held = held;
  run.changed();
}

Status screen_print(ScreenRun& run) {
  std::vector<TranscriptItem> items = std::exchange(run.state.print_list, {});
  if (run.state.trust_held) {
    auto trust = std::find_if(items.begin(), items.end(),
                              [](const TranscriptItem& i) { return std::holds_alternative<TrustQuestionItem>(i); });
    run.state.print_list.assign(std::make_move_iterator(trust), std::make_move_iterator(items.end()));
    items.erase(trust, items.end());
  }
  if (items.empty()) return {};
  if (run.parts.notes.away_record)
    for (const TranscriptItem& item : items) away_note_entry(*run.parts.notes.away_record, item);
  const Theme theme = run.theme();
  InlineTerminal& term = run.parts.term;
  const std::uint16_t width = term.columns();
  std::vector<std::string> lines;
  LineLooks looks(theme);
  bool reply = false;
  for (const TranscriptItem& item : items) {
    reply = reply || std::holds_alternative<ReplyItem>(item);
    for (const WrappedLine& line : transcript_paint(item, width, run.reply_ahead ? &*run.reply_ahead : nullptr))
      lines.push_back(painted_line_bytes(line, width, looks));
  }
  if (reply) run.reply_ahead.reset();
  TOVRIN_TRY_STATUS(term.insert_before(lines));
  run.changed();
  return {};
}

// The live area rebuilt `height` rows high from its own top row.
Status screen_live_area_resize(ScreenRun& run, std::uint16_t height) {
  InlineTerminal& term = run.parts.term;
  term.set_cursor(TermPos{term.top(), 0});
  term.io().write("\x1b[J");
  TOVRIN_TRY_STATUS(term.io().flush());
  InlineTerminal fresh = TOVRIN_TRY(InlineTerminal::create(term.io(), height));
  term = std::move(fresh);
  run.live_height = height;
  return {};
}

Status screen_draw(ScreenRun& run, std::uint64_t tick, std::uint64_t wall) {
  const std::uint16_t wanted = screen_wanted_height(run);
  if (wanted != run.live_height) TOVRIN_TRY_STATUS(screen_live_area_resize(run, wanted));
  const Theme theme = run.theme();
  const LiveFacts& f = run.facts();
  const bool motion = run.motion;
  TOVRIN_TRY_STATUS(run.parts.term.draw([&](Buffer& buf) { live_view_draw(buf, f, theme, tick, wall, motion); }));
  run.reply_line_drawn = reply_last_line(f.reply_text);
  run.worker_dirty = false;
  run.drawn_tick = tick;
  run.last_draw = ScreenClock::now();
  if (run.io.counters) run.io.counters->draws.fetch_add(1, std::memory_order_relaxed);
  return {};
}

// The turn's answer closes the reply the live line has been showing. When the
// pieces that end it came within the same refresh as the answer, no frame has
// shown them yet: the live line shows the answer's end first, the frame that
// would otherwise have come just before, so that the end is on screen in either
// order before the whole answer is laid out and printed above the live area.
// Only when the streamed text is the start of the answer (else the live line
// has been showing something else) and its end isn't what the last frame shows.
Status screen_reply_end_show(ScreenRun& run, const WorkerEvent& event, std::uint64_t tick, std::uint64_t wall) {
  const auto* turn = std::get_if<worker_events::Turn>(&event);
  const auto* answer = turn ? std::get_if<agent::events::Text>(&turn->event) : nullptr;
  SessionState& s = run.state;
  if (answer == nullptr || s.reply_text.empty()) return {};
  if (!answer->text.starts_with(trim_white_space_end(s.reply_text))) return {};
  std::optional<std::string> end = reply_last_line(answer->text);
  if (!end || end == run.reply_line_drawn) return {};
  s.reply_text = answer->text;
  run.facts_stale = true;
  return screen_draw(run, tick, wall);
}

// What ends the wait for a frame, drawn with what has gathered: a step's end,
// which comes once the model's answer has streamed whole (the pieces gathered
// are its end, and nothing more of that answer comes to join them), and the
// turn's answer, which closes the reply being streamed (its end and the whole
// answer are drawn at once, not a refresh later). Runs on the sender's thread
// under the queue's lock.
bool screen_event_urgent(const WorkerEvent& event) {
  const auto* turn = std::get_if<worker_events::Turn>(&event);
  return turn != nullptr && (std::holds_alternative<agent::events::Text>(turn->event) ||
                             std::holds_alternative<agent::events::StepDone>(turn->event));
}

bool screen_event_step_done(const WorkerEvent& event) {
  const auto* turn = std::get_if<worker_events::Turn>(&event);
  return turn != nullptr && std::holds_alternative<agent::events::StepDone>(turn->event);
}

void screen_immediate_run(ScreenRun& run) {
  for (SessionCommand& c : std::exchange(run.state.immediate, {})) {
    if (c.tag == CommandTag::CopyToClipboard) (void)copy_to_clipboard(run.state, c.text);
    else if (c.tag == CommandTag::OpenReview) session_command_send(run.handle.commands, SessionCommand::of(CommandTag::Diff));
    run.changed();
  }
}

// What one terminal event asks; the actions it gives go to the state's outbox.
// True when the event ends the session as /quit does.
bool screen_event_apply(ScreenRun& run, const TermEvent& event) {
  if (std::holds_alternative<QuitSignalEvent>(event)) return true;
  if (const auto* focus = std::get_if<FocusEvent>(&event)) {
    if (std::optional<AwaySummary> recap =
            session_focus_changed(run.parts.notes, focus->gained, run.facts(), run.since_start()))
      session_push_item(run.state, AwayNoteItem{*recap});
    return false;
  }
  if (const auto* key = std::get_if<KeyEvent>(&event)) {
    if (key->kind == KeyKind::Press) (void)paste_burst_key(run.burst, run.state, *key, run.wall());
    return false;
  }
  if (const auto* paste = std::get_if<PasteEvent>(&event)) {
    const std::uint64_t wall = run.wall();
    (void)paste_burst_take(run.burst, run.state, wall);
    paste_event_apply(run.state, paste->text, wall);
    run.burst.reset();
  }
  return false;
}

Status screen_start(ScreenRun& run) {
  SessionState& s = run.state;
  run.motion = motion_allowed();
  run.bell_off = env_word_is_off("TOVRIN_BELL");
  s.project_folder = run.launch.project_folder;
  s.sandbox_available = run.launch.sandbox_available;
  s.balance_at_start = run.launch.balance_at_start;
  s.pages = run.launch.pages;
  s.home_folder = run.launch.home_folder;
  s.program_version = run.launch.version;
  s.keys_from_terminal = true;
  s.full_screen = true;
  s.disclosures_hidden = true;
  Result<TermSize> size = run.parts.term.io().size();
  const bool compact = size && size->rows < 30;
  session_header_push(run, compact);
  if (run.launch.history_file) {
    s.input_history = earlier_inputs_load(*run.launch.history_file, run.launch.history_open);
    s.history_file = run.launch.history_file;
    s.history_seal = run.launch.history_seal;
  }
  s.watch_page = run.launch.watch_page;
  s.watch_open = run.launch.watching;
  s.short_model_name = run.launch.short_model_name;
  key_bindings_reload(s, run.launch.keys_file, terminal_flags().keyboard_flags_pushed.load());
  if (!s.project_folder.empty()) s.suggestion = first_message_suggestion(s.project_folder);
  s.clipboard_picture = clipboard_picture_reader();
  if (size) {
    s.screen_rows = size->rows;
    s.screen_columns = size->columns;
  }
  if (run.launch.initial_message) {
    const std::string_view trimmed = trim_white_space(*run.launch.initial_message);
    if (!trimmed.empty()) s.waiting_message = std::string(trimmed);
  }
  // A setting left empty (a hand-written settings file can hold one) starts no runner.
  if (run.launch.status_line_command && !run.launch.status_line_command->empty())
    run.status_line.emplace(status_line_state_new(*run.launch.status_line_command, s.project_folder));
  run.tour_waits = !run.launch.initial_message && run.launch.home_folder && tour_pending(*run.launch.home_folder);
  run.progress = progress_settings();
  s.live.extended_keys = terminal_flags().keyboard_flags_pushed.load();
  run.last_size = TOVRIN_TRY(run.parts.term.io().size());
  s.live.window_height = run.last_size.rows;
  run.live_height = run.parts.term.height();
  return {};
}

}  // namespace

void screen_progress_write(ScreenRun& run, bool busy) {
  TerminalFlags& flags = terminal_flags();
  flags.progress_in_tmux.store(run.progress.in_tmux);
  flags.progress_shown.store(busy);
  run.progress_busy = busy;
  run.parts.tty.write(terminal_progress_report(busy ? kProgressBusy : kProgressNone, run.progress.in_tmux));
  (void)run.parts.tty.flush();
}

std::uint16_t screen_wanted_height(ScreenRun& run) {
  return std::min(live_area_wanted_height(run.facts()), run.last_size.rows);
}

bool screen_full_allowed(bool colours_allowed, bool input_is_terminal, bool output_is_terminal) {
  return colours_allowed && input_is_terminal && output_is_terminal;
}

Status screen_full_loop(ScreenParts& parts, SessionHandle& handle, const LaunchOptions& launch, const ScreenLoopIo& io) {
  ScreenRun run{parts, handle, launch, io,
                session_state_new(launch.ready_label, launch.place_key, launch.model_name, handle.facts, launch.launch_flag)};
  TOVRIN_TRY_STATUS(screen_start(run));
  SessionState& state = run.state;
  std::uint64_t last_tick = UINT64_MAX, last_second = UINT64_MAX;
  for (;;) {
    if (io.counters) io.counters->passes.fetch_add(1, std::memory_order_relaxed);
    if (io.quit && io.quit->load()) {
      screen_quit(run);
      return {};
    }
    // The window's size.
    const TermSize size = TOVRIN_TRY(parts.term.io().size());
    if (!(size == run.last_size)) {
      run.last_size = size;
      state.live.window_height = size.rows;
      state.screen_rows = size.rows;
      state.screen_columns = size.columns;
      const std::uint16_t wanted = screen_wanted_height(run);
      TOVRIN_TRY_STATUS(live_area_recreate(parts.term, wanted));
      run.live_height = wanted;
      run.changed();
    }
    // The worker's events, every one that waits (the wake-up cleared first, so
    // what comes after the last one taken wakes the next wait).
    const std::uint64_t now = run.since_start(), tick = now / 250, wall = run.wall();
    std::optional<WorkerEvent> event;
    bool applied = false, urgent = false;
    handle.events.wake_clear();
    while (handle.events.try_receive(event) == Received::Item) {
      urgent = urgent || screen_event_urgent(*event);
      run.reply_ahead_due = run.reply_ahead_due || screen_event_step_done(*event);
      TOVRIN_TRY_STATUS(screen_reply_end_show(run, *event, tick, wall));
      session_apply_worker_event(state, std::move(*event), wall, tick);
      event.reset();
      applied = true;
    }
    if (applied) run.worker_changed();
    screen_trust_hold(run, wall);
    if (completion_files_arrived(state)) run.changed();
    if (state.review_to_open) {
      review::ReviewData data = std::move(*std::exchange(state.review_to_open, std::nullopt));
      TOVRIN_TRY_STATUS(review_view_loop(run, std::move(data)));
    }
    if (first_word_wait_status(state, wall)) run.changed();
    if (prompt_arrived_take(state)) run.changed();
    run.take_outbox();
    if (screen_waiting_message_send(run)) run.changed();
    // The first-run tour, once nothing else asks for the person.
    if (run.tour_waits && !session_working(state) && !state.card_shown && !state.trust_ask && !state.plan_choice &&
        !state.tour_page) {
      tour_show_once(state, *launch.home_folder);
      run.tour_waits = false;
      run.changed();
    }
    // The status line.
    if (run.status_line) {
      // The loop's own count of milliseconds: a system clock set back can't hold the line still.
      const StatusLineRefresh r = status_line_refresh(*run.status_line, run.facts(), launch.version, now, size.columns);
      if (r.changed) {
        state.status_line_text = run.status_line->last_text();
        run.changed();
      }
      if (r.note) {
        session_notice_trouble(state, *r.note);
        run.changed();
      }
    }
    // Progress reports.
    const bool busy = session_working(state) && !state.card_shown && !state.trust_ask && !state.plan_choice;
    if (run.progress.supported && busy != run.progress_busy) screen_progress_write(run, busy);
    screen_immediate_run(run);
    // The desktop notice of a turn's end, or of what starts to wait.
    (void)run.facts();
    // The bell stands in for it when no desktop notice went (the terminal has
    // the focus, or notices are off).
    if (const std::string notice = session_turn_end_notice(run.notifier, state, parts.notes); !notice.empty()) {
      parts.tty.write(notice);
      (void)parts.tty.flush();
      run.notifier.bell = false;
    } else if (std::exchange(run.notifier.bell, false) && !run.bell_off) {
      parts.tty.write("\x07");
      (void)parts.tty.flush();
    }
    // The window's title.
    if (const std::string title = session_window_title(parts.notes, run.facts()); !title.empty()) {
      parts.tty.write(title);
      (void)parts.tty.flush();
    }
    TOVRIN_TRY_STATUS(screen_print(run));
    settings_rows_refresh(state);
    // The live area, when something changed or something moves.
    const LiveFacts& f = run.facts();
    const bool waits = something_waits(f);
    const bool working = f.live_state == LiveState::Working;
    const bool moves = live_view_moves(f, run.motion, tick, last_tick, run.drawn_tick);
    const bool clock_shown = working && !waits;
    const bool frame_due = run.worker_dirty && (urgent || run.frame_wait().count() == 0);
    if (run.dirty || frame_due || moves || (wall / 1000 != last_second && clock_shown))
      TOVRIN_TRY_STATUS(screen_draw(run, tick, wall));
    // A long reply whose step has ended is laid out now, after the frame that
    // shows its end and while the turn's answer is on its way (the step's
    // records come first): the answer's print takes these lines. When the
    // answer came in this same pass, the reply is already printed and gone.
    if (std::exchange(run.reply_ahead_due, false) && state.reply_text.size() >= kReplyAheadBytes)
      run.reply_ahead = reply_layout_ahead(state.reply_text, parts.term.columns());
    last_tick = tick;
    last_second = wall / 1000;
    // One action, or one terminal event.
    std::optional<SessionCommand> action;
    if (!run.queue.empty()) {
      action = std::move(run.queue.front());
      run.queue.pop_front();
    } else {
      // A burst that has been quiet long enough goes in (its commands, if
      // any, join the queue); the pass ends so that it is drawn at once.
      if (!run.burst.idle()) {
        (void)paste_burst_flush(run.burst, state, run.wall());
        if (run.burst.idle()) {
          run.take_outbox();
          run.changed();
          continue;
        }
      }
      std::chrono::milliseconds wait(!run.burst.idle()       ? kBurstPollMs
                                     : session_working(state) ? 50
                                                              : 250);
      // The worker's messages wake the wait, unless a frame of them waits to
      // be drawn: then the wait ends when it is due, and what comes meanwhile
      // joins that frame, unless it is the turn's answer.
      if (state.trust_held) {
        const std::uint64_t now_wall = run.wall();
        const std::uint64_t left = state.trust_guard_until > now_wall ? state.trust_guard_until - now_wall : 0;
        wait = std::min(wait, std::chrono::milliseconds(left + 1));
      }
      int wake = handle.events ? handle.events.wake_fd() : -1;
      if (run.worker_dirty) {
        wait = std::min(wait, run.frame_wait());
        wake = handle.events ? handle.events.urgent_fd(screen_event_urgent) : -1;
      }
      std::optional<TermEvent> got = TOVRIN_TRY(parts.tty.read_event(wait, wake));
      if (!got) {
        run.dirty = false;
        continue;
      }
      if (screen_event_apply(run, *got)) {
        screen_quit(run);
        return {};
      }
      run.take_outbox();
      if (!run.queue.empty()) {
        action = std::move(run.queue.front());
        run.queue.pop_front();
      }
    }
    run.changed();
    if (action) {
      const ScreenStep step = TOVRIN_TRY(screen_action_run(run, std::move(*action)));
      if (step == ScreenStep::End) return {};
      run.take_outbox();
    }
  }
}

Status screen_full_session(SessionHandle& handle, const LaunchOptions& launch, const ScreenLoopIo& io,
                           ScreenNotes notes) {
  return screen_full_start([&](ScreenParts& parts) { return screen_full_loop(parts, handle, launch, io); },
                           std::move(notes), false);
}

}  // namespace tovrin::tui::rozadu