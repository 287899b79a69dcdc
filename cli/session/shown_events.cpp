// The worker's answers that become one entry or one field each.
#include "cli/session/shown_events.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/session/own_lines.hpp"
#include "cli/session/session_pages.hpp"
#include "cli/session/slash_runner.hpp"

namespace tovrin::tui::rozadu {
namespace {

using namespace worker_events;

void report_ready(SessionState& state, ReportReady& e) {
  if (!state.report_armed) return;  // a late answer to a report already shown
  state.report_armed = false;
  state.notice.reset();
  task_status_entry(state, std::move(e.ledger));
}

void sign_in_opened(SessionState& state, const SignInOpened& e) {
  const std::string service = outside_line(e.service), page = outside_line(e.page);
  session_push_item(state, StampedNoteItem{e.opened ? fmt::format("sign in to {} in your browser; tovrin code opened "
                                                                  "this page, which you can open yourself too: {}",
                                                                  service, page)
                                                    : fmt::format("sign in to {} in your browser, on this page: {}",
                                                                  service, page),
                                           std::nullopt});
  state.sign_in_page = e.page;
}

}  // namespace

bool shown_event_apply(SessionState& state, WorkerEvent& event) {
  if (auto* e = std::get_if<StatusCard>(&event)) {
    // Where it runs, in the words the screen has for the place in use: for one
    // of the person's servers or a provider, who reads the steps there too.
    if (!state.place_label.empty()) e->status.place = session_place_words(state);
    session_push_item(state, std::move(e->status));
  }
  else if (auto* e = std::get_if<ReportReady>(&event)) report_ready(state, *e);
  else if (auto* e = std::get_if<TreeShown>(&event)) session_push_item(state, std::move(e->tree));
  else if (auto* e = std::get_if<DiffShown>(&event)) session_push_item(state, TaskDiffItem{std::move(e->diff)});
  else if (auto* e = std::get_if<CommandShown>(&event)) session_push_item(state, own_output_item(e->command, e->output));
  else if (auto* e = std::get_if<RewoundTo>(&event)) {
    session_push_item(state, GoneBackItem{e->number, e->text});
    typing_area_set(state, std::move(e->text));
    state.turn_state = TurnStage::Idle;
  } else if (auto* e = std::get_if<SignInOpened>(&event)) sign_in_opened(state, *e);
  else if (auto* e = std::get_if<CopyOutput>(&event)) {
    session_notice(state, fmt::format("copied the output of {}", outside_line(e->command)));
    state.immediate.push_back(SessionCommand::with_text(CommandTag::CopyToClipboard, std::move(e->output)));
  } else if (auto* e = std::get_if<ExtensionCommand>(&event)) state.extension_command = std::move(e->line);
  else return false;
  return true;
}

void task_status_entry(SessionState& state, std::vector<LedgerRecordRow> ledger) {
  TaskReportItem item;
  item.task_name = state.first_message.value_or("nothing yet");
  item.files_changed = state.task_changed_files;  // the whole task's, not the last turn's
  for (const StepRecord& s : state.step_list)
    item.steps.push_back(ReportStepRow{s.number, s.who.empty() ? s.where : s.who, s.credits, s.tokens.read, s.tokens.written, s.tokens.thinking,
                                       s.entry});
  item.ledger = std::move(ledger);
  session_push_item(state, std::move(item));
}

std::optional<SessionCommand> report_command(SessionState& state) {
  std::vector<std::uint64_t> entries;
  for (const StepRecord& s : state.step_list)
    if (s.entry) entries.push_back(*s.entry);
  if (entries.empty()) {
    task_status_entry(state, {});
    return std::nullopt;
  }
  state.report_armed = true;
  session_notice(state, fmt::format("checking {} {} on this computer", entries.size(),
                                    entries.size() == 1 ? "entry" : "entries"));
  SessionCommand c = SessionCommand::of(CommandTag::CheckEntries);
  std::string numbers;
  for (std::uint64_t n : entries) numbers += (numbers.empty() ? "" : " ") + std::to_string(n);
  c.text = std::move(numbers);
  return c;
}

std::optional<SessionCommand> extension_command_take(SessionState& state, std::uint64_t now) {
  // A plan waiting for its answer holds back a waiting message, not a command line.
  if (!state.extension_command || session_working(state) || state.card_shown || state.trust_ask) return std::nullopt;
  const std::string line = std::move(*state.extension_command);
  state.extension_command.reset();
  state.running_deferred = true;
  std::optional<SessionCommand> out = slash_command_run(state, line, now);
  state.running_deferred = false;
  return out;
}

}  // namespace tovrin::tui::rozadu
