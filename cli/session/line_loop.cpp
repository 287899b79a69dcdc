// The line-mode loop and its reader of standard input.
#include "cli/session/line_loop.hpp"
#include "cli/session/input.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/session/session_pages.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/live/live_keys.hpp"
#include "cli/tui/markdown/markdown.hpp"
#include "cli/tui/outside/outside.hpp"
#include "cli/tui/review/two_attempts.hpp"
#include "cli/session/helper_lists.hpp"

namespace tovrin::tui::rozadu {
namespace {

// Reads the input line by line (without "\n" or "\r\n") into the queue until
// it ends, fails, or the loop has gone.
void line_mode_input_thread(int fd, QueueSender<std::string> lines) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, std::size_t(n));
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!lines.send(std::move(line))) return;
    }
  }
  if (!pending.empty()) lines.send(std::move(pending));
}

Status line_print_items(SessionState& state, const LineLoopIo& io) {
  std::vector<TranscriptItem> items = std::exchange(state.print_list, {});
  for (const auto& item : items)
    for (const auto& line : print_item_lines(item)) TOVRIN_TRY_STATUS(io.out(line + "\n"));
  return {};
}

Status line_print_notice(SessionState& state, const LineLoopIo& io) {
  if (!state.notice) return {};
  std::string text = outside_line(*state.notice);
  state.notice.reset();
  return io.out("       " + text + "\n");
}

// Sends what waits in the outbox; `sent` counts the commands the worker took.
// Of the screen's own actions the tree is asked of the worker in words, the
// agents are listed and the clipboard is given its copy here; the rest (an
// editor, the colours) need the full screen and are dropped with the send.
Status line_send_outbox(SessionState& state, const SessionHandle& handle, std::uint64_t& sent, const LineLoopIo& io) {
  // The copies an event asked for (a command's output) are made as the typed ones are.
  // A copy no clipboard program took is said at once, in place of the notice that it was copied.
  bool refused = false;
  for (SessionCommand& copy : std::exchange(state.immediate, {}))
    if (copy.tag == CommandTag::CopyToClipboard) refused = !copy_to_clipboard(state, copy.text) || refused;
  std::vector<SessionCommand> worker;
  for (auto& command : std::exchange(state.outbox, {})) {
    if (command.tag == CommandTag::OpenTree) command = SessionCommand::of(CommandTag::Tree);
    if (command.tag == CommandTag::CopyToClipboard) {
      // The copy's notice is said already: the clipboard's programs need no full screen.
      refused = !copy_to_clipboard(state, command.text) || refused;
      continue;
    }
    if (command.tag == CommandTag::OpenAgents) {
      for (const std::string& line : agents_list_lines(state.agents_data)) TOVRIN_TRY_STATUS(io.out("       " + line + "\n"));
      continue;
    }
    worker.push_back(std::move(command));
  }
  state.outbox = std::move(worker);
  sent += session_send_outbox(state, handle);
  if (refused) TOVRIN_TRY_STATUS(line_print_notice(state, io));
  return {};
}

// Every command sent has been handled, so its answers wait among the events.
bool line_worker_caught_up(const SessionHandle& handle, std::uint64_t sent) {
  return !handle.counters || handle.counters->commands_done.load(std::memory_order_acquire) >= sent;
}

// The message given on the command line goes once the session is idle and
// nothing waits for the person.
void line_waiting_message_send(SessionState& state, std::uint64_t now) {
  if (std::optional<SessionCommand> first = deferred_command_run(state, now)) session_queue_command(state, std::move(*first));
}

}  // namespace

std::uint64_t session_send_outbox(SessionState& state, const SessionHandle& handle) {
  std::uint64_t sent = 0;
  for (SessionCommand& command : std::exchange(state.outbox, {}))
    sent += session_command_send(handle.commands, std::move(command));
  return sent;
}

Status line_loop_write_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::from_errno(errno));
    text.remove_prefix(std::size_t(n));
  }
  return {};
}

std::vector<std::string> print_item_lines(const TranscriptItem& item) {
  std::vector<std::string> lines = transcript_line_mode_text(item);
  // A finished plan and the question about the folder's own files take
  // letters alone on a line: the line under them names each.
  const auto keys_line = [&lines](const ChoiceSet& choices) { lines.push_back("       " + choice_set_line(choices)); };
  if (std::holds_alternative<PlanApprovalItem>(item)) keys_line(plan_choices());
  if (std::holds_alternative<TrustQuestionItem>(item)) keys_line(folder_files_choices());
  // The going-back questions, the offer to run two attempts and their choice.
  if (const auto* asked = std::get_if<AttemptEntry>(&item)) {
    GoingBackStage stage = GoingBackStage::None;
    if (const auto* back = std::get_if<attempts_card::BackAsk>(&asked->card))
      stage = back->files_choice ? GoingBackStage::KeepOrFork : GoingBackStage::PutFilesBack;
    const ChoiceSet choices =
        going_back_choices_line(stage, std::holds_alternative<attempts_card::TryAsk>(asked->card),
                                std::holds_alternative<attempts_card::SideBySide>(asked->card));
    if (!choices.empty()) keys_line(choices);
  }
  if (const auto* card = std::get_if<QuestionCardItem>(&item)) {
    std::string keys = "      ";
    for (const CardChoice& c : card_choices(card->card)) {
      const std::string key = c.key == "esc" ? "s" : c.key == "enter" ? "your answer" : c.key;
      if (c.key == "enter") keys += "   a line of words: " + c.words;
      else keys += "   " + (c.words.empty() ? key : key + " " + c.words);
    }
    // The answers name what the model and the servers wrote: a command, a site, a tool.
    lines.push_back("       " + outside_line(trim_white_space(keys)));
  }
  return lines;
}

std::string line_mode_header(const LaunchOptions& launch) {
  return fmt::format("tovrin code \u00b7 {} \u00b7 {} \u00b7 {} \u00b7 type a task, one message a line\n",
                     outside_line(launch.ready_label), outside_line(place_label_or_text(launch.place_key)),
                     outside_line(launch.model_name));
}

Status screen_line_loop(SessionHandle& handle, const LaunchOptions& launch, LineLoopIo io) {
  // Diagrams laid out on this thread are shown as their Mermaid source.
  mark_line_mode_thread();
  auto now = [&] { return io.now_ms ? io.now_ms() : std::uint64_t(0); };
  SessionState state = session_state_new(launch.ready_label, launch.place_key, launch.model_name, handle.facts,
                                         launch.launch_flag);
  state.project_folder = launch.project_folder;
  state.keys_from_terminal = io.input_is_terminal;
  state.sandbox_available = launch.sandbox_available;
  state.balance_at_start = launch.balance_at_start;
  state.pages = launch.pages;
  state.home_folder = launch.home_folder;
  state.program_version = launch.version;
  state.keys_file = launch.keys_file;
  if (launch.initial_message) {
    const std::string_view trimmed = trim_white_space(*launch.initial_message);
    if (!trimmed.empty()) state.waiting_message = std::string(trimmed);
  }
  auto [lines_in, lines_out] = queue_new<std::string>();
  try {
    std::thread(line_mode_input_thread, io.input_fd, std::move(lines_in)).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  TOVRIN_TRY_STATUS(io.out(line_mode_header(launch)));
  bool input_open = true;
  std::uint64_t sent = 0;  // commands sent to the worker
  for (;;) {
    if (io.passes) io.passes->fetch_add(1, std::memory_order_relaxed);
    if (io.quit && io.quit->load()) return {};
    std::optional<WorkerEvent> event;
    const Received r = handle.events.receive_for(event, std::chrono::milliseconds(50));
    if (r == Received::Closed) return {};
    if (r == Received::Item) {
      // The events that wait already are applied with it, so a line typed
      // meanwhile comes after what the worker said before it.
      do {
        session_apply_worker_event(state, std::move(*event), now(), 0);  // line mode's clock is 0
        event.reset();
      } while (handle.events.try_receive(event) == Received::Item);
      TOVRIN_TRY_STATUS(line_send_outbox(state, handle, sent, io));
    }
    if (r == Received::Nothing || !input_open) {
      line_waiting_message_send(state, now());
      TOVRIN_TRY_STATUS(line_send_outbox(state, handle, sent, io));
    }
    TOVRIN_TRY_STATUS(line_print_items(state, io));
    settings_rows_refresh(state);
    if (!input_open && state.card_shown) {
      // Nobody is left to answer it: the card is answered stop.
      session_notice(state, "the input ended, so the card is answered stop");
      CardAnswer stop;
      stop.kind = CardAnswer::Kind::Stop;
      if (auto command = card_answer_send(state, stop)) session_queue_command(state, std::move(*command));
      TOVRIN_TRY_STATUS(line_send_outbox(state, handle, sent, io));
      TOVRIN_TRY_STATUS(line_print_notice(state, io));
      TOVRIN_TRY_STATUS(line_print_items(state, io));
    }
    if (!input_open && state.trust_ask) {
      // The same for the question about the folder's own files: not now.
      session_notice(state, "the input ended, so the folder's own files are not trusted now");
      (void)session_line_input(state, "n", now());
      TOVRIN_TRY_STATUS(line_send_outbox(state, handle, sent, io));
      TOVRIN_TRY_STATUS(line_print_notice(state, io));
      TOVRIN_TRY_STATUS(line_print_items(state, io));
    }
    // A line the worker found among the skills and plugins waits to run as
    // a typed one, as the message given on the command line does.
    const auto nothing_deferred = [&state] { return !state.waiting_message && !state.extension_command; };
    if (!input_open && !session_working(state) && nothing_deferred() && line_worker_caught_up(handle, sent)) {
      // A command's answer (a /trust, say) may have come since the events were
      // read: it is printed before the session ends.
      std::optional<WorkerEvent> late;
      while (handle.events.try_receive(late) == Received::Item) {
        session_apply_worker_event(state, std::move(*late), now(), 0);
        late.reset();
      }
      TOVRIN_TRY_STATUS(line_print_notice(state, io));
      TOVRIN_TRY_STATUS(line_print_items(state, io));
      if (state.outbox.empty() && !session_working(state) && !state.card_shown && !state.trust_ask && nothing_deferred())
        return {};
      TOVRIN_TRY_STATUS(line_send_outbox(state, handle, sent, io));
      continue;
    }
    std::optional<std::string> line;
    const Received got = lines_out.try_receive(line);
    if (got == Received::Closed) {
      // Nobody is left to answer a card: the worker hears it before any stop
      // answer below reaches it.
      input_open = false;
      if (handle.card_channel_gone) handle.card_channel_gone->store(true, std::memory_order_release);
      continue;
    }
    if (got == Received::Nothing) continue;
    if (state.attempts_waiting && trim_white_space(*line) == "v") {
      // Two attempts wait for the choice: v shows them, each with its changes, in plain lines.
      for (const std::string& shown : review::two_attempts_list_lines(state.attempts_waiting ? &*state.attempts_waiting : nullptr))
        TOVRIN_TRY_STATUS(io.out(outside_line(shown) + "\n"));
      continue;
    }
    const LineAction action = session_line_input(state, *line, now());
    // What the line added to the transcript comes first, as on the full
    // screen, where the notice stands under it.
    TOVRIN_TRY_STATUS(line_print_items(state, io));
    TOVRIN_TRY_STATUS(line_print_notice(state, io));
    TOVRIN_TRY_STATUS(line_send_outbox(state, handle, sent, io));
    if (action == LineAction::Quit) return {};
  }
}

}  // namespace tovrin::tui::rozadu
