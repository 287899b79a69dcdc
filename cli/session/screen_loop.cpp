// The full-screen loop, the screen actions it carries out, and putting the
// session aside with Ctrl+Z.
#include "cli/session/screen_loop.hpp"
#include "cli/session/plugin_lists.hpp"
#include "cli/session/view_pane.hpp"
#include "cli/session/plans.hpp"
#include "cli/session/turn_notices.hpp"
#include "cli/session/wait_notices.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>

#include <fmt/format.h>

#include "base/files.hpp"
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

using ScreenClock = std::chrono::steady_clock;

constexpr std::string_view kPartingLine = "(-_-)  this task is kept here: tovrin code --resume picks it up";

std::uint64_t screen_system_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The folder as the header shows it: "~" for the home folder.
std::string screen_folder_words(const std::string& folder) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return folder;
  std::string h(home);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (folder == h) return "~";
  if (h != "/" && folder.starts_with(h + "/")) return "~" + folder.substr(h.size());
  return folder;
}

// How a carried-out action leaves the loop.
enum class ScreenStep : std::uint8_t { GoOn, End };

// What one session's loop keeps between passes.
struct ScreenRun {
  ScreenParts& parts;
  SessionHandle& handle;
  const LaunchOptions& launch;
  const ScreenLoopIo& io;
  SessionState state;
  ScreenClock::time_point start = ScreenClock::now();
  bool motion = true;
  bool needs_256 = true;
  ThemeMode colours = ThemeMode::Clock;
  ProgressSettings progress;
  bool progress_busy = false;
  std::uint16_t live_height = 0;
  TermSize last_size;
  std::deque<SessionCommand> queue;
  std::optional<StatusLineRunner> status_line;
  PasteBurst burst;         // keys that come too fast to be typed, gathered as a paste
  bool tour_waits = false;  // the first-run tour is still to be shown
  bool dirty = true;        // something changed since the last draw
  bool facts_stale = true;  // the state changed since the live facts were brought up to date
  bool worker_dirty = false;  // the worker's messages changed the state since the last draw
  ScreenClock::time_point last_draw{};
  std::optional<std::string> reply_line_drawn;  // the streamed reply's line the last frame showed
  TurnEndNotifier notifier;

  std::uint64_t wall() const { return io.now_ms ? io.now_ms() : screen_system_ms(); }
  std::uint64_t since_start() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(ScreenClock::now() - start).count());
  }
  Theme theme() const {
    std::optional<std::uint32_t> background;
    if (parts.probe.background_known) background = parts.probe.background_rgb;
    return theme_for_setting(colours, background, needs_256, local_hour_now());
  }
  void changed() {
    dirty = true;
    facts_stale = true;
  }
  // A change of the worker's: drawn once this refresh's frame is due.
  void worker_changed() {
    worker_dirty = true;
    facts_stale = true;
  }
  // How long until a frame of the worker's changes may be drawn (zero: now).
  // They are drawn at most once a display refresh: a burst of streamed pieces
  // that keeps coming is gathered into one frame meanwhile.
  std::chrono::milliseconds frame_wait() const {
    const auto since = ScreenClock::now() - last_draw;
    if (since >= io.frame_interval) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(io.frame_interval - since);
  }
  const LiveFacts& facts() {
    if (facts_stale) {
      session_live_facts_refresh(state);
      facts_stale = false;
    }
    return state.live;
  }
  void take_outbox() {
    for (SessionCommand& c : std::exchange(state.outbox, {})) queue.push_back(std::move(c));
  }
};

void screen_header_push(ScreenRun& run, bool compact) {
  SessionState& s = run.state;
  SessionHeaderItem header;
  header.folder = screen_folder_words(s.project_folder);
  header.place = s.place_label;
  header.model = s.model_label;
  header.thinking = s.thinking_level;
  header.mode = s.mode == 0 ? HeaderMode::Plan : s.mode == 2 ? HeaderMode::Go : HeaderMode::Ask;
  header.budget = s.budget_micro;
  header.compact = compact;
  session_push_item(s, std::move(header));
}

// The message given on the command line goes once the session is idle and
// nothing waits for the person.
bool screen_waiting_message_send(ScreenRun& run) {
  std::optional<SessionCommand> first = waiting_message_take(run.state, run.wall());
  if (!first) return false;
  session_command_send(run.handle.commands, std::move(*first));
  return true;
}

void screen_progress_write(ScreenRun& run, bool busy) {
  TerminalFlags& flags = terminal_flags();
  flags.progress_in_tmux.store(run.progress.in_tmux);
  flags.progress_shown.store(busy);
  run.progress_busy = busy;
  run.parts.tty.write(terminal_progress_report(busy ? kProgressBusy : kProgressNone, run.progress.in_tmux));
  (void)run.parts.tty.flush();
}

Status screen_print(ScreenRun& run) {
  std::vector<TranscriptItem> items = std::exchange(run.state.print_list, {});
  if (items.empty()) return {};
  if (run.parts.notes.away)
    for (const TranscriptItem& item : items) away_note_entry(*run.parts.notes.away, item);
  const Theme theme = run.theme();
  InlineTerminal& term = run.parts.term;
  const std::uint16_t width = term.columns();
  std::vector<std::string> lines;
  for (const TranscriptItem& item : items)
    for (const PaintedLine& line : transcript_paint(item, width)) lines.push_back(painted_line_bytes(line, width, theme));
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

std::uint16_t screen_wanted_height(ScreenRun& run) {
  return std::min(live_area_wanted_height(run.facts()), run.last_size.rows);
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

ScreenStep screen_quit(ScreenRun& run) {
  session_command_send(run.handle.commands, SessionCommand::of(CommandTag::Stop));
  const SessionState& s = run.state;
  if (!s.task_id.empty() || s.task_name || s.first_message) run.parts.parting = std::string(kPartingLine);
  return ScreenStep::End;
}

void screen_message_edit(ScreenRun& run, const std::string& text) {
  const MessageEdit edited = message_edit_in_editor(run.parts.term, text);
  title_forget_written(run.parts.notes);
  if (edited.text) typing_area_set_text(run.state, *edited.text);
  if (edited.notice) session_notice_trouble(run.state, *edited.notice);
}

// A file in the person's editor, the terminal theirs until it closes; false,
// with the notice said, when the editor didn't open.
bool screen_file_edit(ScreenRun& run, const std::filesystem::path& path) {
  const Status edited = editor_edit_text(run.parts.term, path);
  title_forget_written(run.parts.notes);
  if (!edited) session_notice_trouble(run.state, "the editor didn't open: " + edited.error().text());
  return static_cast<bool>(edited);
}

void screen_rules_edit(ScreenRun& run, const std::filesystem::path& path) {
  if (!screen_file_edit(run, path)) return;
  session_command_send(run.handle.commands, SessionCommand::of(CommandTag::RulesEdited));
}

// The plan file in the person's editor; once it closes the plan is read back.
void screen_plan_edit(ScreenRun& run, const std::string& path) {
  if (!screen_file_edit(run, path)) return;
  plan_after_edit(run.state, run.wall());
}

// The pull request's draft, opened in the person's editor: the push offer
// stays, and the yes reads what they saved.
void screen_pr_draft_edit(ScreenRun& run, const std::string& path) {
  (void)screen_file_edit(run, path);
}

// A skill's draft, opened in the person's editor: the draft stays waiting,
// and once the editor closes the worker reads it again and shows it anew.
void screen_skill_draft_edit(ScreenRun& run, const std::string& path) {
  if (!screen_file_edit(run, path)) return;
  SessionCommand reread = SessionCommand::of(CommandTag::Skills);
  reread.byte = kSkillsRereadForm;
  session_command_send(run.handle.commands, std::move(reread));
}

std::atomic<bool> g_screen_continued{false};
void screen_on_continue(int) { g_screen_continued.store(true); }

// Stops the whole group (and with it every thread here) and returns once the
// shell has continued it. The stop may take effect a moment after kill
// returns, so this thread waits for SIGCONT's arrival rather than going on
// (or stopping itself a second time, which a fast `fg` would find stopped
// again).
void screen_stop_until_continued() {
  struct sigaction on_cont {}, old_cont{}, stop_default{}, old_stop{};
  on_cont.sa_handler = screen_on_continue;
  sigemptyset(&on_cont.sa_mask);
  on_cont.sa_flags = SA_RESTART;
  stop_default.sa_handler = SIG_DFL;
  sigemptyset(&stop_default.sa_mask);
  sigset_t cont_only, old_mask;
  sigemptyset(&cont_only);
  sigaddset(&cont_only, SIGCONT);
  g_screen_continued.store(false);
  ::sigaction(SIGCONT, &on_cont, &old_cont);
  ::sigaction(SIGTSTP, &stop_default, &old_stop);
  ::pthread_sigmask(SIG_UNBLOCK, &cont_only, &old_mask);
  ::kill(0, SIGTSTP);
  while (!g_screen_continued.load()) {
    timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTSTP, &old_stop, nullptr);
  ::sigaction(SIGCONT, &old_cont, nullptr);
}

// Ctrl+Z: the live area cleared, the terminal and the title given back, the
// whole process group stopped; on coming back every mode taken again and the
// live area started afresh at the cursor's row.
Status screen_suspend(ScreenRun& run) {
  if (run.progress.supported && run.progress_busy) screen_progress_write(run, false);
  const pid_t group = ::getpgrp();
  if (group != ::getpid() || ::tcgetpgrp(0) != group) {
    session_notice(run.state, "this shell can't put tovrin code aside: /quit leaves, and the task's record stays");
    return {};
  }
  InlineTerminal& term = run.parts.term;
  const std::uint16_t top = term.top();
  const TermPos pos = TOVRIN_TRY(term.io().cursor_position());
  term.clear();
  term.set_cursor(pos);
  TOVRIN_TRY_STATUS(term.io().flush());
  term.set_cursor(TermPos{top, 0});
  term.show_cursor();
  TOVRIN_TRY_STATUS(term.io().flush());
  terminal_restore();
  ScreenNotes& notes = run.parts.notes;
  if (notes.title_saved_here) {
    notes.title_saved_here = false;
    title_forget_written(notes);
    title_give_back();
  }
  screen_stop_until_continued();
  // Continued by the shell.
  TOVRIN_TRY_STATUS(terminal_modes_reenter());
  title_save_sequence(notes);
  title_forget_written(notes);
  run.last_size = TOVRIN_TRY(term.io().size());
  run.state.live.window_height = run.last_size.rows;
  const std::uint16_t wanted = screen_wanted_height(run);
  TOVRIN_TRY_STATUS(live_area_recreate(term, wanted));
  run.live_height = wanted;
  return {};
}

// The tree's record of the session's own task and the sealing it is read with.
std::optional<std::filesystem::path> screen_tree_record(const ScreenRun& run) {
  if (!run.launch.home_folder || run.state.task_id.empty()) return std::nullopt;
  return std::filesystem::path(*run.launch.home_folder) / "code" / "sessions" / (run.state.task_id + ".jsonl");
}

// One frame of a full-screen view over the session: drawn whole after a size
// change, else as its difference from the last frame; then the next terminal
// event, when one comes within 200 ms.
Result<std::optional<TermEvent>> screen_view_frame(ScreenRun& run, std::optional<Buffer>& last,
                                                   const std::function<void(Buffer&)>& draw) {
  const TermSize size = TOVRIN_TRY(run.parts.term.io().size());
  if (last && !(last->area() == Rect{0, 0, size.columns, size.rows})) {
    last.reset();
    run.parts.tty.write("\x1b[2J");
  }
  Buffer buf(Rect{0, 0, size.columns, size.rows});
  draw(buf);
  run.parts.tty.write(buffer_diff(last ? &*last : nullptr, buf, 0));
  TOVRIN_TRY_STATUS(run.parts.tty.flush());
  last = std::move(buf);
  return run.parts.tty.read_event(std::chrono::milliseconds(200));
}

// The tree's e: the project's rules file in the person's editor, the tree
// left for it and drawn again after; the worker reads the rules again and the
// tree shows them as they are now.
void screen_tree_rules_edit(ScreenRun& run, TreeView& view) {
  mouse_reporting_set(false);
  run.parts.tty.write("\x1b[?1049l");
  (void)run.parts.tty.flush();
  terminal_restore();
  const Status edited = editor_run_on(rules_file_to_edit(view.project.folder));
  const Status back = terminal_modes_reenter();
  run.parts.term.forget_buffers();
  title_forget_written(run.parts.notes);
  run.parts.tty.write("\x1b[?1049h\x1b[2J");
  (void)run.parts.tty.flush();
  mouse_reporting_set(true);
  if (!back) {
    view.notice = outside_line(back.error().text());
    return;
  }
  if (!edited) {
    view.notice = outside_line(edited.error().text());
    return;
  }
  session_command_send(run.handle.commands, SessionCommand::of(CommandTag::RulesEdited));
  tree_view_project_refresh(view, project_survey(view.project.folder, {}, view.project.home));
  view.notice = "the rules are saved; the next step reads them";
}

// Every worker message waiting, applied to the session's state: a screen over
// the session keeps the session going while it is open.
void screen_worker_events_apply(ScreenRun& run) {
  std::optional<WorkerEvent> event;
  while (run.handle.events.try_receive(event) == Received::Item) {
    session_apply_worker_event(run.state, std::move(*event), run.wall(), run.since_start() / 250);
    event.reset();
  }
}

// The passes of the tree over the session: the worker's events still apply,
// so the task goes on while the person looks; the first action that closes it
// comes back. Dropping a step's results, summarising and editing the rules
// keep the tree open, its notice saying what was asked.
Status screen_tree_passes(ScreenRun& run, TreeView& view) {
  std::optional<Buffer> last;
  for (;;) {
    screen_worker_events_apply(run);
    view.turn_running = session_working(run.state);
    view.waiting_for_yes = run.state.card_shown.has_value();
    tree_view_reload_if_changed(view);
    std::optional<TermEvent> got =
        TOVRIN_TRY(screen_view_frame(run, last, [&](Buffer& buf) { tree_view_draw(view, buf, run.theme()); }));
    if (!got) continue;
    TreeAction action;
    if (const auto* key = std::get_if<KeyEvent>(&*got)) {
      if (key->kind != KeyKind::Press) continue;
      action = tree_view_key(view, *key);
    } else if (const auto* mouse = std::get_if<MouseEvent>(&*got)) {
      action = tree_view_mouse(view, *mouse);
    } else if (std::holds_alternative<QuitSignalEvent>(*got)) {
      if (run.io.quit) run.io.quit->store(true);
      return {};
    } else {
      continue;
    }
    if (action.kind == TreeActionKind::Close) return {};
    if (action.kind == TreeActionKind::GoBack) {
      going_back_start(run.state, action.n, run.wall());
      return {};
    }
    if (action.kind == TreeActionKind::TryAgain || action.kind == TreeActionKind::BackToAttempt) {
      const bool again = action.kind == TreeActionKind::TryAgain;
      SessionCommand c = SessionCommand::of(CommandTag::Attempt);
      c.byte = static_cast<std::uint8_t>(again ? AttemptKind::TryAgain : AttemptKind::Back);
      c.number = action.n;
      session_queue_command(run.state, c);
      session_notice(run.state, again ? fmt::format("another attempt at your message {}: the one before stays in "
                                                    "the tree", action.n)
                                      : fmt::format("back to attempt {}, with its files", action.n));
      return {};
    }
    if (action.kind == TreeActionKind::DropResults) {
      SessionCommand c = SessionCommand::of(CommandTag::Context);
      c.byte = 2;
      c.number = action.n;
      session_command_send(run.handle.commands, std::move(c));
      view.notice = fmt::format("step {}'s results are out of the next step", action.n);
    } else if (action.kind == TreeActionKind::SummariseUpTo) {
      SessionCommand c = SessionCommand::of(CommandTag::Compact);
      c.number = action.n;
      session_command_send(run.handle.commands, std::move(c));
      view.notice = fmt::format("summarising up to step {}: a paid step; the tree keeps every step", action.n);
    } else if (action.kind == TreeActionKind::EditRules) {
      screen_tree_rules_edit(run, view);
      last.reset();
    }
  }
}

// A screen of its own over the session: `passes` on the alternate screen (with
// the mouse reported when `mouse`), the session's live area cleared in place
// after, and "`what` didn't open" told when it failed.
void screen_over_session(ScreenRun& run, bool mouse, std::string_view what, const std::function<Status()>& passes) {
  run.parts.tty.write("\x1b[?1049h");
  Status flushed = run.parts.tty.flush();
  if (mouse) mouse_reporting_set(true);
  Status done = flushed ? passes() : flushed;
  if (mouse) mouse_reporting_set(false);
  run.parts.tty.write("\x1b[?1049l");
  (void)run.parts.tty.flush();
  (void)live_area_clear_in_place(run.parts.term);
  if (!done) session_notice_trouble(run.state, std::string(what) + " didn't open: " + done.error().message());
}

// Ctrl+T and /tree: the project's tree on the alternate screen, over the
// session, which comes back as it was (the typing area untouched).
Status screen_tree_open(ScreenRun& run) {
  const std::filesystem::path folder = run.state.project_folder.empty() ? std::filesystem::path(run.launch.project_folder)
                                                                         : std::filesystem::path(run.state.project_folder);
  auto sealing = std::make_shared<agent::LineSealing>();
  if (run.launch.history_seal) sealing->seal = run.launch.history_seal;
  if (run.launch.history_open) sealing->open = run.launch.history_open;
  std::optional<std::filesystem::path> home;
  if (run.launch.home_folder) home = std::filesystem::path(*run.launch.home_folder);
  ProjectTree project = project_survey(folder, {}, home);
  if (run.launch.home_folder)
    project.tasks = project_task_trees(std::filesystem::path(*run.launch.home_folder) / "code" / "sessions", folder,
                                       sealing->open ? sealing.get() : nullptr);
  TreeView view = tree_view_new(std::move(project), screen_tree_record(run), sealing->open ? sealing.get() : nullptr);
  view.live = true;
  screen_over_session(run, true, "the tree", [&] { return screen_tree_passes(run, view); });
  return {};
}

// The worker's events applied while a view is open; a note becomes the view's
// notice, and a command of the person's that ended says how it went and has
// the view asked again. True when the view is to be asked again.
bool screen_view_events_apply(ScreenRun& run, ViewPane& pane) {
  std::optional<WorkerEvent> event;
  bool again = false;
  while (run.handle.events.try_receive(event) == Received::Item) {
    if (const auto* note = std::get_if<worker_events::Note>(&*event)) pane.frame.notice = outside_line(note->text);
    if (const auto* out = std::get_if<worker_events::OwnOutput>(&*event); out && out->plugin_run) {
      const worker_events::PluginRunResult& r = *out->plugin_run;
      const bool failed = r.outcome || r.timed_out || r.stopped || !r.exit_code || *r.exit_code != 0;
      pane.frame.notice = failed ? fmt::format("{} didn't work: your scrollback says why", r.command)
                                 : fmt::format("{} ran: what it printed is in your scrollback", r.command);
      again = true;
    }
    session_apply_worker_event(run.state, std::move(*event), run.wall(), run.since_start() / 250);
    event.reset();
  }
  return again;
}

// A key of the view's own: its plugin's command, asked for as the person.
void screen_view_key_run(ScreenRun& run, ViewPane& pane, const ViewKeyOutcome& outcome) {
  std::variant<SessionCommand, std::string> asked =
      plugin_command_request(run.state, pane.view.plugin, outcome.command, run.wall());
  if (std::string* refused = std::get_if<std::string>(&asked)) {
    pane.frame.notice = std::move(*refused);
    return;
  }
  pane.frame.notice = fmt::format("{}: running {} as you", outcome.view, outcome.command);
  session_command_send(run.handle.commands, std::get<SessionCommand>(std::move(asked)));
}

// A plugin's view on the alternate screen over the session: the worker's
// events still apply; its own keys run the plugin's commands as the person,
// and each command's end asks the view again.
Status screen_plugin_view_passes(ScreenRun& run, ViewPane& pane) {
  std::optional<Buffer> last;
  TermSize size = TOVRIN_TRY(run.parts.term.io().size());
  view_pane_run(pane, size.columns, size.rows);
  bool wanted = false;  // asked again as soon as no run is out
  for (;;) {
    wanted = screen_view_events_apply(run, pane) || wanted;
    (void)view_pane_poll(pane);
    const TermSize now = TOVRIN_TRY(run.parts.term.io().size());
    wanted = wanted || !(now.columns == size.columns && now.rows == size.rows);
    size = now;
    // An answer that names its seconds is asked again by itself after them.
    if (!pane.running && (wanted || view_pane_due(pane, std::chrono::steady_clock::now()))) {
      view_pane_run(pane, size.columns, size.rows);
      wanted = false;
    }
    std::optional<TermEvent> got =
        TOVRIN_TRY(screen_view_frame(run, last, [&](Buffer& buf) { view_frame(pane.frame, buf, run.theme()); }));
    if (!got) continue;
    if (std::holds_alternative<QuitSignalEvent>(*got)) {
      if (run.io.quit) run.io.quit->store(true);
      return {};
    }
    if (const auto* mouse = std::get_if<MouseEvent>(&*got)) {
      PluginViewState& f = pane.frame;
      const std::uint64_t last_at = f.line_count > f.page_rows ? f.line_count - f.page_rows : 0;
      if (mouse->kind == MouseKind::ScrollUp) f.scroll = f.scroll > 3 ? f.scroll - 3 : 0;
      else if (mouse->kind == MouseKind::ScrollDown) f.scroll = std::min(last_at, f.scroll + 3);
      else if (mouse->kind == MouseKind::Down) f.keys_shown = false;
      continue;
    }
    const auto* key = std::get_if<KeyEvent>(&*got);
    if (!key || key->kind != KeyKind::Press) continue;
    const ViewKeyOutcome outcome = plugin_view_key(pane.frame, *key);
    if (outcome.kind == ViewKeyKind::Close) return {};
    if (outcome.kind == ViewKeyKind::RunViewKey) screen_view_key_run(run, pane, outcome);
  }
}

Status screen_plugin_view_open(ScreenRun& run, const std::string& name) {
  std::variant<ExtensionView, std::string> found = view_find(run.state.extensions, name);
  if (std::string* why = std::get_if<std::string>(&found)) {
    session_notice(run.state, *why);
    return {};
  }
  ViewPane pane;
  pane.view = std::get<ExtensionView>(found);
  pane.place.project = run.state.project_folder.empty() ? std::filesystem::path(run.launch.project_folder)
                                                        : std::filesystem::path(run.state.project_folder);
  if (run.launch.home_folder) pane.place.home = std::filesystem::path(*run.launch.home_folder);
  pane.place.context = plugin_view_context(run.state);
  pane.frame.plugin = pane.view.plugin;
  pane.frame.view = pane.view.name;
  screen_over_session(run, true, "the view", [&] { return screen_plugin_view_passes(run, pane); });
  pane.running.reset();
  return {};
}

// The passes of the prompt view over the session: the worker's events still
// apply; each new picture of the next step replaces the view's; the view's
// changes go to the worker.
Status screen_prompt_passes(ScreenRun& run, PromptView& view, std::optional<std::uint64_t> chosen) {
  std::optional<Buffer> last;
  bool first = true;
  for (;;) {
    screen_worker_events_apply(run);
    if (std::optional<worker_events::PromptShown> shown = std::exchange(run.state.prompt_arrived, std::nullopt)) {
      if (first) view = prompt_view_open(std::move(shown->snap), std::move(view.files), chosen);
      else prompt_view_refresh(view, std::move(shown->snap), std::move(shown->answer), shown->alarm);
      first = false;
    }
    view.snap.typed = run.state.typing_text;
    std::optional<TermEvent> got =
        TOVRIN_TRY(screen_view_frame(run, last, [&](Buffer& buf) { prompt_view_screen_draw(view, buf, run.theme()); }));
    if (!got) continue;
    PromptAction action;
    if (const auto* key = std::get_if<KeyEvent>(&*got)) {
      if (key->kind != KeyKind::Press) continue;
      action = prompt_view_key(view, *key);
    } else if (const auto* mouse = std::get_if<MouseEvent>(&*got)) {
      action = prompt_view_mouse(view, *mouse);
    } else if (std::holds_alternative<QuitSignalEvent>(*got)) {
      if (run.io.quit) run.io.quit->store(true);
      return {};
    } else {
      continue;
    }
    if (action.kind == PromptActionKind::Close) return {};
    if (std::optional<SessionCommand> command = prompt_action_command(action)) {
      // The picture that follows a change still holds the draft typed before the view opened.
      if (command->tag == CommandTag::PromptChange) command->detail = typing_draft_text(run.state);
      session_command_send(run.handle.commands, std::move(*command));
    }
  }
}

// Ctrl+P and /prompt: what the next step will send, on the alternate screen
// over the session; the view waits for the worker's first picture.
Status screen_prompt_open(ScreenRun& run, std::optional<std::uint64_t> row) {
  if (session_working(run.state)) {
    session_notice(run.state,
                   "the prompt view opens while tovrin code waits for your next message; Esc stops what it's doing now");
    return {};
  }
  run.state.prompt_arrived.reset();
  SessionCommand ask = SessionCommand::of(CommandTag::PromptView);
  ask.byte = 1;
  ask.text = typing_draft_text(run.state);  // the unsent draft, shown as the would-be message
  session_command_send(run.handle.commands, std::move(ask));
  std::vector<std::string> files;
  if (run.state.project_files)
    for (const ProjectFile& f : *run.state.project_files->files()) files.push_back(f.path);
  PromptView view = prompt_view_open(PromptSnapshot{}, std::move(files), std::nullopt);
  view.pending = true;
  const std::optional<std::uint64_t> chosen = row ? row : std::exchange(run.state.prompt_chosen, std::nullopt);
  screen_over_session(run, true, "the prompt view", [&] { return screen_prompt_passes(run, view, chosen); });
  return {};
}

// The passes of the review over the session: the worker's events still apply
// (a notice shows in the review too, new data after a put-back replaces its
// own), the outbox still goes out; the review's requests go to the worker.
Status screen_review_passes(ScreenRun& run, review::ReviewView& view) {
  std::optional<Buffer> last;
  for (;;) {
    std::optional<WorkerEvent> event;
    while (run.handle.events.try_receive(event) == Received::Item) {
      if (auto* data = std::get_if<worker_events::Review>(&*event)) {
        review::review_view_replace_data(view, std::move(data->data));
      } else {
        if (const auto* note = std::get_if<worker_events::Note>(&*event)) view.notice = note->text;
        session_apply_worker_event(run.state, std::move(*event), run.wall(), run.since_start() / 250);
      }
      event.reset();
    }
    run.take_outbox();
    // A turn's end still reaches the desktop, and the window's title still follows the task.
    if (const std::string notice = session_turn_end_notice(run.notifier, run.state, run.parts.notes); !notice.empty()) {
      run.parts.tty.write(notice);
      (void)run.parts.tty.flush();
    }
    if (const std::string title = session_window_title(run.parts.notes, run.facts()); !title.empty()) {
      run.parts.tty.write(title);
      (void)run.parts.tty.flush();
    }
    view.turn_running = session_working(run.state);
    std::optional<TermEvent> got =
        TOVRIN_TRY(screen_view_frame(run, last, [&](Buffer& buf) { review::review_screen_draw(view, buf, run.theme()); }));
    if (!got) continue;
    review::ReviewAction action;
    if (const auto* key = std::get_if<KeyEvent>(&*got)) {
      if (key->kind != KeyKind::Press) continue;
      action = review::review_view_key(view, *key);
    } else if (const auto* mouse = std::get_if<MouseEvent>(&*got)) {
      action = review::review_view_mouse(view, *mouse);
    } else if (const auto* paste = std::get_if<PasteEvent>(&*got)) {
      review::review_view_paste(view, paste->text);
    } else if (const auto* focus = std::get_if<FocusEvent>(&*got)) {
      if (std::optional<AwaySummary> recap = session_focus_changed(run.parts.notes, focus->gained, run.facts(), run.wall()))
        session_push_item(run.state, AwayNoteItem{*recap});
    } else if (std::holds_alternative<QuitSignalEvent>(*got)) {
      if (run.io.quit) run.io.quit->store(true);
      return {};
    }
    if (action.kind == review::ReviewAction::Kind::Close) return {};
    if (std::optional<SessionCommand> c = review_action_command(action))
      session_command_send(run.handle.commands, std::move(*c));
  }
}

// /diff's answer: the review on the alternate screen over the session; closing
// it leaves its summary in the transcript and the comments in the typing area.
Status screen_review_open(ScreenRun& run, review::ReviewData data) {
  review::ReviewView view = review::review_view_new(std::move(data), review_heading(run.state));
  run.parts.tty.write("\x1b[?1049h");
  Status flushed = run.parts.tty.flush();
  mouse_reporting_set(true);
  Status done = flushed ? screen_review_passes(run, view) : flushed;
  mouse_reporting_set(false);
  run.parts.tty.write("\x1b[?1049l");
  Status closed = run.parts.tty.flush();
  if (closed) closed = live_area_clear_in_place(run.parts.term);
  if (!closed) {
    session_notice_trouble(run.state, "the review didn't open: " + closed.error().message());
    return {};
  }
  review_view_close(run.state, view);
  if (!done) session_notice_trouble(run.state, "the review didn't open: " + done.error().message());
  run.changed();
  return {};
}

// The two attempts side by side on the alternate screen over the session:
// the worker's events still apply; keeping one, or neither, closes it and
// sends the choice.
Status screen_attempts_passes(ScreenRun& run, review::TwoAttemptsView& view) {
  std::optional<Buffer> last;
  for (;;) {
    screen_worker_events_apply(run);
    run.take_outbox();
    if (!run.state.two_view) return {};
    std::optional<TermEvent> got =
        TOVRIN_TRY(screen_view_frame(run, last, [&](Buffer& buf) { review::two_attempts_frame(view, buf, run.theme()); }));
    if (!got) continue;
    if (std::holds_alternative<QuitSignalEvent>(*got)) {
      if (run.io.quit) run.io.quit->store(true);
      return {};
    }
    const auto* key = std::get_if<KeyEvent>(&*got);
    if (!key || key->kind != KeyKind::Press) continue;
    const review::TwoAttemptsAnswer answer = review::two_attempts_key(view, *key);
    if (answer.action == review::TwoAttemptsAction::Stay) continue;
    if (answer.action == review::TwoAttemptsAction::Back) return {};
    SessionCommand c = SessionCommand::of(CommandTag::Attempt);
    c.byte = static_cast<std::uint8_t>(AttemptKind::TryKeep);
    const bool keep = answer.action == review::TwoAttemptsAction::Keep;
    if (keep) c.number = answer.keep;
    session_push_item(run.state, YourMessageItem{keep ? fmt::format("keep attempt {}", answer.keep) : "neither", false});
    session_command_send(run.handle.commands, std::move(c));
    return {};
  }
}

Status screen_attempts_open(ScreenRun& run) {
  if (!run.state.two_view) {
    session_notice(run.state, "no two attempts wait for your choice");
    return {};
  }
  review::TwoAttemptsView view = *run.state.two_view;
  screen_over_session(run, false, "the two attempts", [&] { return screen_attempts_passes(run, view); });
  run.changed();
  return {};
}

// An agent's file in the person's editor, the agents screen left for it and
// drawn again after; the worker reads the agents again.
void screen_agent_file_edit(ScreenRun& run, AgentsScreen& screen, const std::string& path) {
  run.parts.tty.write("\x1b[?1049l");
  (void)run.parts.tty.flush();
  terminal_restore();
  const Status edited = editor_run_on(std::filesystem::path(path));
  const Status back = terminal_modes_reenter();
  run.parts.term.forget_buffers();
  title_forget_written(run.parts.notes);
  run.parts.tty.write("\x1b[?1049h\x1b[2J");
  (void)run.parts.tty.flush();
  if (!back || !edited) {
    screen.status = outside_line((!back ? back : edited).error().text());
    screen.status_trouble = true;
  }
  SessionCommand reload = SessionCommand::of(CommandTag::Agents);
  reload.byte = static_cast<std::uint8_t>(AgentsForm::Reload);
  session_command_send(run.handle.commands, std::move(reload));
}

AgentFileRead screen_agent_file_read(const std::string& path) {
  Result<std::string> text = files::read_file(std::filesystem::path(path), 262144);
  if (!text) return {false, text.error().text()};
  return {true, outside_text(*text)};
}

// The agents screen over the session: the worker's events still apply; its
// answers to the screen's commands reach the screen before the next key.
Status screen_agents_passes(ScreenRun& run, AgentsScreen& screen) {
  std::optional<Buffer> last;
  for (;;) {
    screen_worker_events_apply(run);
    run.take_outbox();
    for (const AgentEditorMessage& m : std::exchange(run.state.agents_made, {}))
      if (std::optional<std::string> edit = agents_editor_message(screen, m, run.state.agents_data.entries)) {
        screen_agent_file_edit(run, screen, *edit);
        last.reset();
      }
    std::string reading;
    if (std::holds_alternative<agents_mode::Reading>(screen.mode))
      reading = agents_reading_text(screen, run.state.agents_data.entries, screen_agent_file_read);
    std::optional<TermEvent> got = TOVRIN_TRY(screen_view_frame(run, last, [&](Buffer& buf) {
      agents_screen_draw(screen, buf, run.state.agents_data, run.theme(), reading);
    }));
    if (!got) continue;
    if (std::holds_alternative<QuitSignalEvent>(*got)) {
      if (run.io.quit) run.io.quit->store(true);
      return {};
    }
    const auto* key = std::get_if<KeyEvent>(&*got);
    if (!key || key->kind == KeyKind::Release) continue;
    const bool was_drafting = std::holds_alternative<agents_mode::Drafting>(screen.mode);
    AgentsOutcome outcome = agents_screen_key(screen, *key, run.state.agents_data.entries);
    // The draft set aside on the screen stops on the worker too.
    if (was_drafting && !std::holds_alternative<agents_mode::Drafting>(screen.mode))
      session_command_send(run.handle.commands, SessionCommand::of(CommandTag::Stop));
    if (std::holds_alternative<agents_outcome::Back>(outcome)) return {};
    if (auto* edit = std::get_if<agents_outcome::EditFile>(&outcome)) {
      screen_agent_file_edit(run, screen, edit->path);
      last.reset();
    } else if (auto* draft = std::get_if<agents_outcome::Draft>(&outcome)) {
      SessionCommand c = SessionCommand::with_text(CommandTag::Agents, agent_wanted_text(draft->wanted, false));
      c.byte = static_cast<std::uint8_t>(AgentsForm::Draft);
      session_command_send(run.handle.commands, std::move(c));
    } else if (auto* make = std::get_if<agents_outcome::Make>(&outcome)) {
      SessionCommand c = SessionCommand::with_text(CommandTag::Agents, agent_wanted_text(make->wanted, make->yours));
      c.byte = static_cast<std::uint8_t>(AgentsForm::Keep);
      session_command_send(run.handle.commands, std::move(c));
    } else if (auto* remove = std::get_if<agents_outcome::Remove>(&outcome)) {
      SessionCommand c = SessionCommand::with_text(CommandTag::Agents, remove->path);
      c.byte = static_cast<std::uint8_t>(AgentsForm::Remove);
      session_command_send(run.handle.commands, std::move(c));
    }
  }
}

Status screen_agents_open(ScreenRun& run, bool new_agent) {
  run.state.agents_made.clear();
  AgentsScreen screen = agents_screen_new(run.state.model_name, new_agent);
  SessionCommand reload = SessionCommand::of(CommandTag::Agents);
  reload.byte = static_cast<std::uint8_t>(AgentsForm::Reload);
  session_command_send(run.handle.commands, std::move(reload));
  screen_over_session(run, false, "the agents screen", [&] { return screen_agents_passes(run, screen); });
  run.changed();
  return {};
}

Result<ScreenStep> screen_action_run(ScreenRun& run, SessionCommand action) {
  SessionState& state = run.state;
  switch (action.tag) {
    case CommandTag::Quit: return screen_quit(run);
    case CommandTag::Redraw: TOVRIN_TRY_STATUS(live_area_clear_in_place(run.parts.term)); break;
    case CommandTag::SetColours:
      run.colours = static_cast<ThemeMode>(std::min<std::uint8_t>(action.byte, 3));
      TOVRIN_TRY_STATUS(live_area_clear_in_place(run.parts.term));
      break;
    case CommandTag::Suspend: TOVRIN_TRY_STATUS(screen_suspend(run)); break;
    case CommandTag::OpenTree: TOVRIN_TRY_STATUS(screen_tree_open(run)); break;
    case CommandTag::OpenView: TOVRIN_TRY_STATUS(screen_plugin_view_open(run, action.text)); break;
    case CommandTag::OpenPrompt: TOVRIN_TRY_STATUS(screen_prompt_open(run, action.number)); break;
    case CommandTag::OpenAttempts: TOVRIN_TRY_STATUS(screen_attempts_open(run)); break;
    case CommandTag::OpenAgents: TOVRIN_TRY_STATUS(screen_agents_open(run, action.byte == 1)); break;
    case CommandTag::OpenReview: session_command_send(run.handle.commands, SessionCommand::of(CommandTag::Diff)); break;
    case CommandTag::OpenEditor: screen_message_edit(run, action.text); break;
    case CommandTag::EditAgentsFile: screen_rules_edit(run, session_rules_file_names(state.project_folder)); break;
    case CommandTag::EditRulesFile: screen_rules_edit(run, action.text); break;
    case CommandTag::EditPlanFile: screen_plan_edit(run, action.text); break;
    case CommandTag::EditPrDraft: screen_pr_draft_edit(run, action.text); break;
    case CommandTag::EditSkillDraft: screen_skill_draft_edit(run, action.text); break;
    case CommandTag::CopyToClipboard: (void)clipboard_copy(action.text); break;
    default: session_command_send(run.handle.commands, std::move(action)); break;
  }
  return ScreenStep::GoOn;
}

void screen_immediate_run(ScreenRun& run) {
  for (SessionCommand& c : std::exchange(run.state.immediate, {})) {
    if (c.tag == CommandTag::CopyToClipboard) (void)clipboard_copy(c.text);
    else if (c.tag == CommandTag::OpenReview) session_command_send(run.handle.commands, SessionCommand::of(CommandTag::Diff));
    run.changed();
  }
}

// What one terminal event asks; the actions it gives go to the state's outbox.
// True when the event ends the session as /quit does.
bool screen_event_apply(ScreenRun& run, const TermEvent& event) {
  if (std::holds_alternative<QuitSignalEvent>(event)) return true;
  if (const auto* focus = std::get_if<FocusEvent>(&event)) {
    if (std::optional<AwaySummary> recap = session_focus_changed(run.parts.notes, focus->gained, run.facts(), run.wall()))
      session_push_item(run.state, AwayNoteItem{*recap});
    return false;
  }
  if (const auto* key = std::get_if<KeyEvent>(&event)) {
    if (key->kind != KeyKind::Release) (void)paste_burst_key(run.burst, run.state, *key, run.wall());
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
  s.project_folder = run.launch.project_folder;
  s.sandbox_available = run.launch.sandbox_available;
  s.pages = run.launch.pages;
  s.home_folder = run.launch.home_folder;
  s.program_version = run.launch.version;
  s.keys_from_terminal = true;
  s.full_screen = true;
  s.disclosures_hidden = true;
  Result<TermSize> size = run.parts.term.io().size();
  const bool compact = size && size->rows < 30;
  screen_header_push(run, compact);
  if (run.launch.history_file) {
    s.input_history = earlier_inputs_load(*run.launch.history_file, run.launch.history_open);
    s.history_file = run.launch.history_file;
    s.history_seal = run.launch.history_seal;
  }
  s.watch_page = run.launch.watch_page;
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
  if (run.launch.status_line_command) run.status_line.emplace(*run.launch.status_line_command, s.project_folder);
  run.tour_waits = !run.launch.initial_message && run.launch.home_folder && tour_pending(*run.launch.home_folder);
  run.progress = progress_settings();
  run.needs_256 = terminal_needs_256_colours();
  run.colours = run.launch.colours;
  s.live.send_now_bindings = send_now_default_bindings();
  s.live.extended_keys = terminal_flags().keyboard_flags_pushed.load();
  run.last_size = TOVRIN_TRY(run.parts.term.io().size());
  s.live.window_height = run.last_size.rows;
  run.live_height = run.parts.term.height();
  return {};
}

}  // namespace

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
      TOVRIN_TRY_STATUS(screen_reply_end_show(run, *event, tick, wall));
      session_apply_worker_event(state, std::move(*event), wall, tick);
      event.reset();
      applied = true;
    }
    if (applied) run.worker_changed();
    if (completion_files_arrived(state)) run.changed();
    if (state.review_to_open) {
      review::ReviewData data = std::move(*std::exchange(state.review_to_open, std::nullopt));
      TOVRIN_TRY_STATUS(screen_review_open(run, std::move(data)));
    }
    if (first_word_wait_status(state, wall)) run.changed();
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
      const StatusLineRunner::Refresh r = run.status_line->refresh(run.facts(), launch.version, wall, size.columns);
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
    if (const std::string notice = session_turn_end_notice(run.notifier, state, parts.notes); !notice.empty()) {
      parts.tty.write(notice);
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
    const bool animates = run.motion && ((working && !f.card) ||
                                         (f.live_state == LiveState::Done && tick <= f.finished_tick + 1));
    const bool clock_shown = working && !waits;
    const bool frame_due = run.worker_dirty && (urgent || run.frame_wait().count() == 0);
    if (run.dirty || frame_due || (tick != last_tick && animates) || (wall / 1000 != last_second && clock_shown))
      TOVRIN_TRY_STATUS(screen_draw(run, tick, wall));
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
                           std::uint8_t notify_style) {
  return screen_full_start([&](ScreenParts& parts) { return screen_full_loop(parts, handle, launch, io); },
                           notify_style, false);
}

}  // namespace tovrin::tui::rozadu
