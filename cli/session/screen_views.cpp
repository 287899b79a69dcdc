// The full-screen views the loop opens over the session: the tree, a
// plugin's view, the prompt, the review, the two attempts and the agents.
#include "cli/session/screen_run.hpp"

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

#include "base/attempts_words.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/session/session_pages.hpp"
#include "cli/tui/agents/agents_screen.hpp"
#include "cli/tui/live/live_keys.hpp"
#include "cli/tui/live/live_view.hpp"
#include "cli/tui/outside/outside.hpp"
#include "cli/session/attempts_screen.hpp"
#include "cli/session/completion_menu.hpp"
#include "cli/session/file_list.hpp"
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

// The tree's record of the session's own task and the sealing it is read with.
std::optional<std::filesystem::path> screen_tree_record(const ScreenRun& run) {
  if (!run.launch.home_folder || run.state.task_id.empty()) return std::nullopt;
  return std::filesystem::path(*run.launch.home_folder) / "code" / "sessions" / (run.state.task_id + ".jsonl");
}

// The session's stop as a survey asks it: set once a signal that ends the
// session came, so the survey's git questions end then and not at their limit.
std::function<bool()> session_quit_asked(const ScreenRun& run) {
  return [quit = run.io.quit] { return quit && quit->load(); };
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
// A terminal that can't be left or taken back (its flush included) ends the tree.
Status screen_tree_rules_edit(ScreenRun& run, TreeView& view) {
  mouse_reporting_set(false);
  run.parts.tty.write("\x1b[?1049l");
  TOVRIN_TRY_STATUS(run.parts.tty.flush());
  terminal_restore();
  const Status edited = editor_run_on(session_rules_file_names(view.project.folder));
  const Status back = terminal_modes_reenter();
  run.parts.term.forget_buffers();
  title_forget_written(run.parts.notes);
  run.parts.tty.write("\x1b[?1049h\x1b[2J");
  const Status shown = run.parts.tty.flush();
  mouse_reporting_set(true);
  if (!back) return back;
  if (!shown) return shown;
  if (!edited) {
    view.notice = "the editor didn't open: " + outside_line(edited.error().text());
    return {};
  }
  session_command_send(run.handle.commands, SessionCommand::of(CommandTag::RulesEdited));
  tree_view_project_refresh(view, rules_files_survey(view.project.folder, session_quit_asked(run), view.project.home));
  view.notice = "the rules are saved; the next step reads them";
  return {};
}

// Every worker message waiting, applied to the session's state: a screen over
// the session keeps the session going while it is open.
void screen_view_outbox_send(ScreenRun& run);
void screen_view_notices_write(ScreenRun& run);

// What the session's own pass does while the tree or the prompt view is
// open: the worker's commands go out, the turn-end notice and the window's
// title are written, and the progress report follows the task.
void screen_view_session_steps(ScreenRun& run) {
  screen_view_outbox_send(run);
  screen_view_notices_write(run);
  const SessionState& s = run.state;
  const bool busy = session_working(s) && !s.card_shown && !s.trust_ask && !s.plan_choice;
  if (run.progress.supported && busy != run.progress_busy) screen_progress_write(run, busy);
}

// A focus report over a view: the recap of a time away joins the transcript.
bool screen_view_focus(ScreenRun& run, const TermEvent& event) {
  const auto* focus = std::get_if<FocusEvent>(&event);
  if (!focus) return false;
  if (std::optional<AwaySummary> recap =
          session_focus_changed(run.parts.notes, focus->gained, run.facts(), run.since_start()))
    session_push_item(run.state, AwayNoteItem{*recap});
  return true;
}

void screen_worker_events_apply(ScreenRun& run) {
  std::optional<WorkerEvent> event;
  while (run.handle.events.try_receive(event) == Received::Item) {
    session_apply_worker_event(run.state, std::move(*event), run.wall(), run.since_start() / 250);
    event.reset();
    run.worker_changed();  // the live facts the title and the notices read follow
  }
}

// The chosen View row's plugin view asked for what it shows in the room the
// right pane has: when it never answered, when its answer asked to be asked
// again and that time has passed, or when the room changed. One run at a time,
// on a thread of its own; what it answers goes to the tree's outputs.
struct TreeViewAsking {
  ViewRequest request;
  std::size_t view = 0;
  std::pair<std::uint16_t, std::uint16_t> room{};
  std::vector<std::pair<std::uint16_t, std::uint16_t>> asked_room;
  ViewsShown shown;
};

// True when an answer arrived.
bool tree_view_view_refresh(ScreenRun& run, TreeView& view, TreeViewAsking& asking) {
  view.view_outputs.resize(view.views.size());
  view.view_refresh.answered_at.resize(view.views.size());
  asking.asked_room.resize(view.views.size());
  bool arrived = false;
  if (std::optional<agent::plugins::ViewResult> got = plugin_view_poll(asking.request)) {
    view.view_outputs[asking.view] = std::move(*got);
    view.view_refresh.answered_at[asking.view] = *asking.request.answered_at;
    asking.asked_room[asking.view] = asking.room;
    arrived = true;
  }
  // No run out (its answer taken, or its thread ended without one): the pane
  // is asking no more.
  if (!asking.request.running) view.view_refresh.asking.reset();
  const std::optional<std::size_t> chosen = tree_view_chosen_view(view);
  bool due = false;
  std::pair<std::uint16_t, std::uint16_t> room{};
  if (chosen) {
    const std::size_t i = *chosen;
    room = tree_view_pane_room(view);
    const std::optional<agent::plugins::ViewResult>& shown = view.view_outputs[i];
    const auto& at = view.view_refresh.answered_at[i];
    due = (shown && shown->again_secs && at &&
           std::chrono::steady_clock::now() - *at >= std::chrono::seconds(*shown->again_secs)) ||
          (shown && asking.asked_room[i] != room);
  }
  // A view that comes into view is asked at once, also when it was shown before.
  if (!plugin_view_ask_wanted(asking.shown, chosen, asking.request.running || view.screen_width == 0, due))
    return arrived;
  const std::size_t i = *chosen;
  const std::optional<ExtensionView> offered = [&]() -> std::optional<ExtensionView> {
    for (const ExtensionView& v : run.state.extensions.views)
      if (v.name == view.views[i].name && v.plugin == view.views[i].plugin) return v;
    return std::nullopt;
  }();
  if (!offered) return arrived;
  ViewPlace place;
  place.project = view.project.folder;
  if (run.launch.home_folder) place.home = std::filesystem::path(*run.launch.home_folder);
  place.context = plugin_view_context(run.state);
  plugin_view_fetch(asking.request, *offered, place, room.first, room.second);
  asking.view = i;
  asking.room = room;
  view.view_refresh.asking = i;
  return arrived;
}

// A key the tree's chosen view binds: its plugin's command, asked for as the person.
void screen_tree_view_key_run(ScreenRun& run, TreeView& view, const TreeAction& action) {
  const std::optional<std::size_t> i = tree_view_chosen_view(view);
  if (!i) return;
  std::variant<SessionCommand, std::string> asked =
      plugin_command_request(run.state, view.views[*i].plugin, action.command, run.wall());
  if (std::string* refused = std::get_if<std::string>(&asked)) {
    view.notice = std::move(*refused);
    return;
  }
  view.notice = fmt::format("{}: running {} as you", action.label, action.command);
  session_command_send(run.handle.commands, std::get<SessionCommand>(std::move(asked)));
}

// The passes of the tree over the session: the worker's events still apply,
// so the task goes on while the person looks; the first action that closes it
// comes back. Another attempt, going back to an attempt, dropping a step's
// results, summarising and editing the rules keep the tree open, its notice
// saying what was asked.
Status screen_tree_passes(ScreenRun& run, TreeView& view) {
  std::optional<Buffer> last;
  TreeViewAsking asking;
  for (;;) {
    screen_worker_events_apply(run);
    screen_view_session_steps(run);
    (void)tree_view_view_refresh(run, view, asking);  // every pass draws the whole frame anyway
    view.turn_running = session_working(run.state);
    view.waiting_for_yes = run.state.card_shown.has_value() || run.state.plan_choice.has_value();
    tree_view_reload_if_changed(view);
    std::optional<TermEvent> got =
        TOVRIN_TRY(screen_view_frame(run, last, [&](Buffer& buf) { tree_view_draw(view, buf, run.theme()); }));
    if (!got) continue;
    if (screen_view_focus(run, *got)) continue;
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
      c.byte = static_cast<std::uint8_t>(again ? AttemptsCommand::TryAgain : AttemptsCommand::AttemptBack);
      c.number = action.n;
      session_command_send(run.handle.commands, std::move(c));
      // The tree stays open: the new attempt shows in it as it runs.
      view.notice = again ? fmt::format("another attempt at your message {}: the one before stays in the tree", action.n)
                          : fmt::format("back to attempt {}, with its files", action.n);
      continue;
    }
    if (action.kind == TreeActionKind::RunViewKey) {
      screen_tree_view_key_run(run, view, action);
    } else if (action.kind == TreeActionKind::DropResults) {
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
      TOVRIN_TRY_STATUS(screen_tree_rules_edit(run, view));
      last.reset();
    }
  }
}

// A screen of its own over the session: `passes` on the alternate screen (with
// the mouse reported when `mouse`), the session's live area cleared in place
// after, and "`what` didn't open" told when it failed, on the way in, inside or
// on the way out (the way out is tried whatever went before).
void screen_over_session(ScreenRun& run, bool mouse, std::string_view what, const std::function<Status()>& passes) {
  run.parts.tty.write("\x1b[?1049h");
  Status flushed = run.parts.tty.flush();
  if (mouse) mouse_reporting_set(true);
  Status done = flushed ? passes() : flushed;
  if (mouse) mouse_reporting_set(false);
  run.parts.tty.write("\x1b[?1049l");
  const Status left = run.parts.tty.flush();
  const Status cleared = live_area_clear_in_place(run.parts.term);
  if (done) done = left ? cleared : left;
  if (!done) session_notice_trouble(run.state, std::string(what) + " didn't open: " + done.error().text());
}

}  // namespace

// Ctrl+T and /tree: the project's tree on the alternate screen, over the
// session, which comes back as it was (the typing area untouched).
namespace {

// The tree's plugin entries: one row for each of the session's plugin views,
// nothing shown in it yet.
std::vector<TreeViewOffer> tree_plugin_slots_new(const std::vector<ExtensionView>& views) {
  std::vector<TreeViewOffer> slots;
  for (const ExtensionView& v : views) slots.push_back(TreeViewOffer{v.name, v.plugin});
  return slots;
}

}  // namespace

Status screen_tree_open(ScreenRun& run) {
  const std::filesystem::path folder = run.state.project_folder.empty() ? std::filesystem::path(run.launch.project_folder)
                                                                         : std::filesystem::path(run.state.project_folder);
  auto sealing = std::make_shared<agent::LineSealing>();
  if (run.launch.history_seal) sealing->seal = run.launch.history_seal;
  if (run.launch.history_open) sealing->open = run.launch.history_open;
  std::optional<std::filesystem::path> home;
  if (run.launch.home_folder) home = std::filesystem::path(*run.launch.home_folder);
  ProjectTree project = rules_files_survey(folder, session_quit_asked(run), home);
  if (run.launch.home_folder)
    project.tasks = project_task_trees(std::filesystem::path(*run.launch.home_folder) / "code" / "sessions", folder,
                                       sealing->open ? sealing.get() : nullptr);
  TreeView view = tree_view_new(std::move(project), screen_tree_record(run), sealing->open ? sealing.get() : nullptr);
  view.live = true;
  // The session's plugin views, one row each, their panes drawn as a view's own.
  view.views = tree_plugin_slots_new(run.state.extensions.views);
  view.view_pane = [](Buffer& buf, Rect area, const TreeViewOffer& offered, const agent::plugins::ViewResult* shown,
                      bool asking, std::size_t scroll, const Theme& theme) {
    (void)plugin_view_pane(buf, area, PaneInput{offered.plugin, offered.name, shown, asking, scroll}, theme);
  };
  screen_over_session(run, true, "the tree", [&] { return screen_tree_passes(run, view); });
  return {};
}
namespace {

// The worker's events applied while a view is open; a note becomes the view's
// notice, and a command of the person's that ended says how it went and has
// the view asked again. True when the view is to be asked again.
bool screen_view_events_apply(ScreenRun& run, ViewPane& pane) {
  std::optional<WorkerEvent> event;
  bool again = false;
  while (run.handle.events.try_receive(event) == Received::Item) {
    if (const auto* note = std::get_if<worker_events::Note>(&*event)) pane.frame.notice = outside_line(note->text);
    if (const auto* out = std::get_if<worker_events::CommandOutput>(&*event); out && out->plugin_run) {
      const worker_events::PluginRunResult& r = *out->plugin_run;
      const bool failed = r.outcome || r.timed_out || r.stopped || !r.exit_code || *r.exit_code != 0;
      pane.frame.notice = failed ? fmt::format("{} didn't work: your scrollback says why", r.command)
                                 : fmt::format("{} ran: what it printed is in your scrollback", r.command);
      again = true;
    }
    session_apply_worker_event(run.state, std::move(*event), run.wall(), run.since_start() / 250);
    event.reset();
    run.worker_changed();
  }
  return again;
}

// Whether the screen itself carries out a command of the outbox (another
// screen, an editor, the terminal's own); those wait for the view to close.
bool screen_own_action(CommandTag tag) {
  switch (tag) {
    case CommandTag::Quit:
    case CommandTag::Redraw:
    case CommandTag::SetColours:
    case CommandTag::Suspend:
    case CommandTag::OpenTree:
    case CommandTag::OpenView:
    case CommandTag::OpenPrompt:
    case CommandTag::OpenAttempts:
    case CommandTag::OpenAgents:
    case CommandTag::OpenReview:
    case CommandTag::OpenEditor:
    case CommandTag::EditAgentsFile:
    case CommandTag::EditRulesFile:
    case CommandTag::EditPlanFile:
    case CommandTag::EditPrDraft:
    case CommandTag::EditSkillDraft:
    case CommandTag::CopyToClipboard: return true;
    default: return false;
  }
}

// The outbox while a view is open: what is the worker's goes to it now; what
// is the screen's own waits for the view to close.
void screen_view_outbox_send(ScreenRun& run) {
  if (run.state.outbox.empty()) return;
  run.take_outbox();
  std::deque<SessionCommand> kept;
  for (SessionCommand& c : run.queue) {
    if (screen_own_action(c.tag)) kept.push_back(std::move(c));
    else run.state.outbox.push_back(std::move(c));
  }
  run.queue = std::move(kept);
  (void)session_send_outbox(run.state, run.handle);
}

// What the session says outside the view while it is open: the desktop
// notice of a turn's end, or of what starts to wait, and the window's title.
void screen_view_notices_write(ScreenRun& run) {
  // What waits for the person is read from the live facts: brought up to date
  // first, so a card that came this pass is told this pass.
  (void)run.facts();
  // No bell over a view: one still due rings at the session's next pass.
  if (const std::string notice = session_turn_end_notice(run.notifier, run.state, run.parts.notes); !notice.empty()) {
    run.parts.tty.write(notice);
    (void)run.parts.tty.flush();
    run.notifier.bell = false;
    run.state.transcript_dirty = false;
  }
  if (const std::string title = session_window_title(run.parts.notes, run.facts()); !title.empty()) {
    run.parts.tty.write(title);
    (void)run.parts.tty.flush();
  }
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
Status plugin_view_loop(ScreenRun& run, ViewPane& pane) {
  std::optional<Buffer> last;
  // The colours are taken once, as the view opens.
  const Theme theme = run.theme();
  TermSize size = TOVRIN_TRY(run.parts.term.io().size());
  view_pane_run(pane, size.columns, size.rows);
  bool wanted = false;  // asked again as soon as no run is out
  for (;;) {
    wanted = screen_view_events_apply(run, pane) || wanted;
    screen_view_outbox_send(run);
    (void)view_pane_poll(pane);
    const TermSize now = TOVRIN_TRY(run.parts.term.io().size());
    wanted = wanted || !(now.columns == size.columns && now.rows == size.rows);
    size = now;
    // An answer that names its seconds is asked again by itself after them.
    if (!pane.request.running && (wanted || view_pane_due(pane, std::chrono::steady_clock::now()))) {
      view_pane_run(pane, size.columns, size.rows);
      wanted = false;
    }
    screen_view_notices_write(run);
    std::optional<TermEvent> got =
        TOVRIN_TRY(screen_view_frame(run, last, [&](Buffer& buf) { view_frame(pane.frame, buf, theme); }));
    if (!got) continue;
    if (std::holds_alternative<QuitSignalEvent>(*got)) {
      if (run.io.quit) run.io.quit->store(true);
      return {};
    }
    if (const auto* focus = std::get_if<FocusEvent>(&*got)) {
      if (std::optional<AwaySummary> recap =
              session_focus_changed(run.parts.notes, focus->gained, run.facts(), run.since_start()))
        session_push_item(run.state, AwayNoteItem{*recap});
      continue;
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

}  // namespace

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
  screen_over_session(run, true, "the view", [&] { return plugin_view_loop(run, pane); });
  pane.request.running.reset();
  return {};
}
namespace {

// The passes of the prompt view over the session: the worker's events still
// apply; each new picture of the next step replaces the view's; the view's
// changes go to the worker.
Status screen_prompt_passes(ScreenRun& run, PromptViewState& view) {
  std::optional<Buffer> last;
  for (;;) {
    screen_worker_events_apply(run);
    screen_view_session_steps(run);
    if (std::optional<worker_events::ViewUpdate> shown = std::exchange(run.state.prompt_arrived, std::nullopt))
      prompt_view_replace_snapshot(view, std::move(shown->snap), std::move(shown->answer), shown->alarm);
    view.snap.typed = run.state.typing_text;
    std::optional<TermEvent> got =
        TOVRIN_TRY(screen_view_frame(run, last, [&](Buffer& buf) { prompt_view_screen_draw(view, buf, run.theme()); }));
    if (!got) continue;
    if (screen_view_focus(run, *got)) continue;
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

}  // namespace

// Ctrl+P and /prompt: what the next step will send, on the alternate screen
// over the session; the view waits for the worker's first picture.
Status screen_prompt_open(ScreenRun& run, std::optional<std::uint64_t> row) {
  if (session_working(run.state)) {
    session_notice(run.state, std::string(kPromptViewWaits));
    return {};
  }
  run.state.prompt_arrived.reset();
  SessionCommand ask = SessionCommand::of(CommandTag::PromptView);
  ask.byte = 1;
  ask.text = typing_draft_text(run.state);  // the unsent draft, shown as the would-be message
  session_command_send(run.handle.commands, std::move(ask));
  const std::optional<std::uint64_t> chosen = row ? row : std::exchange(run.state.prompt_chosen, std::nullopt);
  // The view opens on the worker's picture; one that comes too late is the
  // main pass's, which prints its answer.
  std::optional<worker_events::ViewUpdate> shown = prompt_picture_wait(
      run.state, run.handle.events, [&run] { return run.since_start(); }, kPromptPictureWaitMs,
      [&run](WorkerEvent event) {
        session_apply_worker_event(run.state, std::move(event), run.wall(), run.since_start() / 250);
        run.worker_changed();
      },
      [&run] { screen_view_outbox_send(run); });
  if (!shown) {
    run.changed();
    return {};
  }
  // The files that adding and pinning offer: the project walked now, not the
  // typing area's list, which is there only once an @ asked for it.
  const std::string folder = run.state.project_folder.empty() ? run.launch.project_folder : run.state.project_folder;
  std::vector<std::string> files;
  for (ProjectFile& f : project_files_walk(folder, kPromptViewFilesMax)) files.push_back(std::move(f.path));
  PromptViewState view = prompt_view_open(std::move(shown->snap), std::move(files), chosen);
  if (shown->answer) {
    view.notice = std::move(shown->answer);
    view.notice_alarm = shown->alarm;
  }
  screen_over_session(run, true, "the prompt view", [&] { return screen_prompt_passes(run, view); });
  return {};
}
namespace {

// The passes of the review over the session: the worker's events still apply
// (a notice shows in the review too, new data after a put-back replaces its
// own), the outbox still goes out; the review's requests go to the worker.
Status screen_review_passes(ScreenRun& run, review::ReviewState& view) {
  std::optional<Buffer> last;
  for (;;) {
    const std::uint64_t tick = run.since_start() / 250;
    std::optional<WorkerEvent> event;
    while (run.handle.events.try_receive(event) == Received::Item) {
      if (auto* data = std::get_if<worker_events::ReviewReady>(&*event)) {
        review::review_view_replace_data(view, std::move(data->data));
      } else {
        if (const auto* note = std::get_if<worker_events::Note>(&*event)) view.notice = note->text;
        session_apply_worker_event(run.state, std::move(*event), run.wall(), tick);
        run.worker_changed();  // the live facts the title and the notices read follow
      }
      event.reset();
    }
    // The commands the session queued meanwhile go to the worker now, not when the review closes.
    screen_view_outbox_send(run);
    // A turn's end still reaches the desktop, and the window's title still follows the task.
    screen_view_notices_write(run);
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
      if (std::optional<AwaySummary> recap =
              session_focus_changed(run.parts.notes, focus->gained, run.facts(), run.since_start()))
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

}  // namespace

// /diff's answer: the review on the alternate screen over the session; closing
// it leaves its summary in the transcript and the comments in the typing area.
Status review_view_loop(ScreenRun& run, review::ReviewData data) {
  review::ReviewState view = review::review_view_new(std::move(data), review_heading(run.state));
  run.parts.tty.write("\x1b[?1049h");
  if (Status flushed = run.parts.tty.flush(); !flushed) {
    // It never opened: no summary of a review the person didn't see. The
    // switch back follows whatever may still wait to be written.
    run.parts.tty.write("\x1b[?1049l");
    (void)run.parts.tty.flush();
    session_notice_trouble(run.state, "the review didn't open: " + flushed.error().text());
    return {};
  }
  mouse_reporting_set(true);
  Status done = screen_review_passes(run, view);
  mouse_reporting_set(false);
  run.parts.tty.write("\x1b[?1049l");
  Status closed = run.parts.tty.flush();
  if (closed) closed = live_area_clear_in_place(run.parts.term);
  if (!closed) {
    session_notice_trouble(run.state, "the review didn't open: " + closed.error().text());
    return {};
  }
  review_view_close(run.state, view);
  if (!done) session_notice_trouble(run.state, "the review didn't open: " + done.error().text());
  run.changed();
  return {};
}
namespace {

// The two attempts side by side on the alternate screen over the session:
// the worker's events still apply; keeping one, or neither, closes it and
// sends the choice.
Status screen_attempts_passes(ScreenRun& run, review::TwoAttemptsState& view) {
  std::optional<Buffer> last;
  for (;;) {
    screen_worker_events_apply(run);
    screen_view_session_steps(run);
    if (!run.state.attempts_waiting) return {};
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
    c.byte = static_cast<std::uint8_t>(AttemptsCommand::TryKeep);
    const bool keep = answer.action == review::TwoAttemptsAction::Keep;
    if (keep) c.number = answer.keep;
    session_push_item(run.state, YourMessageItem{keep ? fmt::format("keep attempt {}", answer.keep) : "neither", false});
    session_command_send(run.handle.commands, std::move(c));
    return {};
  }
}

}  // namespace

Status screen_attempts_open(ScreenRun& run) {
  if (!run.state.attempts_waiting) {
    session_notice(run.state, std::string(kNoTwoAttemptsWaiting));
    return {};
  }
  review::TwoAttemptsState view = *run.state.attempts_waiting;
  screen_over_session(run, false, "the attempts", [&] { return screen_attempts_passes(run, view); });
  run.changed();
  return {};
}
namespace {

// An agent's file in the person's editor, the agents screen left for it and
// drawn again after; the worker reads the agents again. A terminal that can't
// be left or taken back (its flush included) is the error, which ends the screen.
Status view_edit_file(ScreenRun& run, AgentsScreenState& screen, const std::string& path) {
  run.parts.tty.write("\x1b[?1049l");
  TOVRIN_TRY_STATUS(run.parts.tty.flush());
  terminal_restore();
  const Status edited = editor_run_on(std::filesystem::path(path));
  const Status back = terminal_modes_reenter();
  run.parts.term.forget_buffers();
  title_forget_written(run.parts.notes);
  run.parts.tty.write("\x1b[?1049h\x1b[2J");
  if (const Status shown = run.parts.tty.flush(); !shown) return shown;
  if (!back) return back;
  if (!edited) {
    screen.status = outside_line(edited.error().text());
    screen.status_trouble = true;
  }
  SessionCommand reload = SessionCommand::of(CommandTag::Agents);
  reload.byte = static_cast<std::uint8_t>(AgentsForm::Reload);
  session_command_send(run.handle.commands, std::move(reload));
  return {};
}

AgentFileRead screen_agent_file_read(const std::string& path) {
  Result<std::string> text = files::read_file(std::filesystem::path(path), 262144);
  if (!text) return {false, text.error().text()};
  return {true, outside_text(*text)};
}

// The agents screen over the session: the worker's events still apply; its
// answers to the screen's commands reach the screen before the next key.
Status screen_agents_passes(ScreenRun& run, AgentsScreenState& screen) {
  std::optional<Buffer> last;
  for (;;) {
    screen_worker_events_apply(run);
    screen_view_session_steps(run);
    // Of the messages that ask for a file in the editor, the last one's file
    // is opened once they are all taken; the pass then starts again.
    std::optional<std::string> to_edit;
    for (const AgentEditorMessage& m : std::exchange(run.state.agents_made, {}))
      if (std::optional<std::string> edit = agents_editor_message(screen, m, run.state.agents_data.entries))
        to_edit = std::move(edit);
    if (to_edit) {
      TOVRIN_TRY_STATUS(view_edit_file(run, screen, *to_edit));
      last.reset();
      continue;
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
      TOVRIN_TRY_STATUS(view_edit_file(run, screen, edit->path));
      last.reset();
    } else if (auto* draft = std::get_if<agents_outcome::Draft>(&outcome)) {
      SessionCommand c = SessionCommand::with_text(CommandTag::Agents, agent_spec_text(draft->spec, false));
      c.byte = static_cast<std::uint8_t>(AgentsForm::Draft);
      session_command_send(run.handle.commands, std::move(c));
    } else if (auto* make = std::get_if<agents_outcome::Make>(&outcome)) {
      SessionCommand c = SessionCommand::with_text(CommandTag::Agents, agent_spec_text(make->spec, make->yours));
      c.byte = static_cast<std::uint8_t>(AgentsForm::Keep);
      session_command_send(run.handle.commands, std::move(c));
    } else if (auto* remove = std::get_if<agents_outcome::Remove>(&outcome)) {
      SessionCommand c = SessionCommand::with_text(CommandTag::Agents, remove->path);
      c.byte = static_cast<std::uint8_t>(AgentsForm::Remove);
      session_command_send(run.handle.commands, std::move(c));
    }
  }
}

}  // namespace

Status screen_agents_open(ScreenRun& run, bool new_agent) {
  run.state.agents_made.clear();
  AgentsScreenState screen = agents_screen_new(run.state.model_name, new_agent);
  SessionCommand reload = SessionCommand::of(CommandTag::Agents);
  reload.byte = static_cast<std::uint8_t>(AgentsForm::Reload);
  session_command_send(run.handle.commands, std::move(reload));
  screen_over_session(run, false, "the agents", [&] { return screen_agents_passes(run, screen); });
  run.changed();
  return {};
}

}  // namespace tovrin::tui::rozadu
