// The screen actions the full-screen loop carries out: /quit, the person's
// editor on a message or a file, putting the session aside with Ctrl+Z, and
// the table that sends each action to its view or to the worker.
#include "cli/session/screen_run.hpp"
#include "cli/session/input.hpp"

#include "cli/session/plugin_lists.hpp"
#include "cli/session/view_pane.hpp"
#include "cli/session/plans.hpp"
#include "cli/session/turn_notices.hpp"
#include "cli/session/wait_notices.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cerrno>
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

constexpr std::string_view kPartingLine = "(-_-)  this task is kept here: tovrin code --resume picks it up";
ScreenStep screen_quit(ScreenRun& run) {
  session_command_send(run.handle.commands, SessionCommand::of(CommandTag::Stop));
  const SessionState& s = run.state;
  if (!s.task_id.empty() || s.task_name || s.first_message) run.parts.parting = std::string(kPartingLine);
  return ScreenStep::End;
}
namespace {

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

// The pull request's draft, opened in the person's editor: once it closes the
// offer on the screen is dropped and the worker drafts again from what they
// saved, so the card shows the title and body that the yes pushes. When the
// editor didn't open the offer stays as it was.
void screen_pr_draft_edit(ScreenRun& run, const std::string& path) {
  if (!screen_file_edit(run, path)) return;
  run.state.push_offer.reset();
  SessionCommand again = SessionCommand::of(CommandTag::SideJob);
  again.byte = 5;  // the draft, with no title of its own
  session_command_send(run.handle.commands, std::move(again));
}

// A skill's draft, opened in the person's editor: the draft stays waiting,
// and once the editor closes the worker reads it again and shows it anew.
void screen_skill_draft_edit(ScreenRun& run, const std::string& path) {
  if (!screen_file_edit(run, path)) return;
  SessionCommand reread = SessionCommand::of(CommandTag::Skills);
  reread.byte = kSkillsRereadForm;
  session_command_send(run.handle.commands, std::move(reread));
}

// SIGCONT's arrival, told through a pipe that the handler writes one byte to
// (on whichever thread takes the signal) and the stopped screen thread waits
// on. Made once and kept open, so a handler still running never writes to a
// descriptor closed and reused meanwhile.
struct ContinuePipe {
  int read_fd = -1, write_fd = -1;
};
std::atomic<int> g_continue_write{-1};

const ContinuePipe& continue_pipe() {
  static const ContinuePipe pipe = [] {
    ContinuePipe p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      p.read_fd = fds[0];
      p.write_fd = fds[1];
    }
    return p;
  }();
  return pipe;
}

void screen_on_continue(int) {
  const int saved = errno;
  const int fd = g_continue_write.load();
  const char byte = 1;
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

// Stops the whole group (and with it every thread here) and returns once the
// shell has continued it. The stop may take effect a moment after kill
// returns, so this thread waits for SIGCONT's arrival rather than going on
// (or stopping itself a second time, which a fast `fg` would find stopped
// again); it wakes as the signal comes.
void screen_stop_until_continued() {
  const ContinuePipe& pipe = continue_pipe();
  struct sigaction on_cont {}, old_cont{}, stop_default{}, old_stop{};
  on_cont.sa_handler = screen_on_continue;
  sigemptyset(&on_cont.sa_mask);
  on_cont.sa_flags = SA_RESTART;
  stop_default.sa_handler = SIG_DFL;
  sigemptyset(&stop_default.sa_mask);
  sigset_t cont_only, old_mask;
  sigemptyset(&cont_only);
  sigaddset(&cont_only, SIGCONT);
  // What an earlier SIGCONT left in the pipe is no arrival of this one.
  char drained[64];
  while (pipe.read_fd >= 0 && ::read(pipe.read_fd, drained, sizeof drained) > 0) {
  }
  g_continue_write.store(pipe.write_fd);
  ::sigaction(SIGCONT, &on_cont, &old_cont);
  ::sigaction(SIGTSTP, &stop_default, &old_stop);
  ::pthread_sigmask(SIG_UNBLOCK, &cont_only, &old_mask);
  ::kill(0, SIGTSTP);
  // Without a pipe (no descriptor was left for one) the thread goes on once kill returns.
  if (pipe.read_fd >= 0) {
    pollfd wait{pipe.read_fd, POLLIN, 0};
    while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTSTP, &old_stop, nullptr);
  ::sigaction(SIGCONT, &old_cont, nullptr);
  g_continue_write.store(-1);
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
    // Given back here as the fatal clean-up would, but a terminal that can't
    // be written ends the session with its error rather than stopping it.
    if (terminal_flags().title_saved.exchange(false)) TOVRIN_TRY_STATUS(terminal_write(kTitleGiveBack));
  }
  screen_stop_until_continued();
  // Continued by the shell: a mode or the title that can't be written ends the loop.
  TOVRIN_TRY_STATUS(terminal_modes_reenter());
  TOVRIN_TRY_STATUS(title_save_sequence(notes));
  title_forget_written(notes);
  run.last_size = TOVRIN_TRY(term.io().size());
  run.state.live.window_height = run.last_size.rows;
  const std::uint16_t wanted = screen_wanted_height(run);
  TOVRIN_TRY_STATUS(live_area_recreate(term, wanted));
  run.live_height = wanted;
  return {};
}

}  // namespace

Result<ScreenStep> screen_action_run(ScreenRun& run, SessionCommand action) {
  SessionState& state = run.state;
  switch (action.tag) {
    case CommandTag::Quit: return screen_quit(run);
    case CommandTag::Redraw: TOVRIN_TRY_STATUS(live_area_clear_in_place(run.parts.term)); break;
    case CommandTag::SetColours:
      colours_setting_set(static_cast<ThemeMode>(std::min<std::uint8_t>(action.byte, 3)));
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
    case CommandTag::CopyToClipboard: (void)copy_to_clipboard(run.state, action.text); break;
    default: session_command_send(run.handle.commands, std::move(action)); break;
  }
  return ScreenStep::GoOn;
}

}  // namespace tovrin::tui::rozadu
