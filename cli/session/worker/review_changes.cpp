#include "cli/session/worker/review_changes.hpp"

#include <fmt/format.h>

#include "cli/tui/review/review_view.hpp"

namespace tovrin::tui::rozadu {
namespace {

review::ReviewFile review_file_of(agent::ReviewFile f) {
  review::ReviewFile out;
  out.path = std::move(f.path);
  out.content_id = std::move(f.current_blob);
  out.added = f.added;
  out.removed = f.removed;
  out.status = f.status;
  out.not_text = f.binary;
  out.later = static_cast<review::LaterChange>(f.mark);
  for (agent::ReviewHunk& h : f.hunks) {
    review::DiffHunk hunk;
    hunk.header = std::move(h.heading);
    for (agent::ReviewLine& l : h.lines)
      hunk.lines.push_back(review::DiffLine{l.old_number, l.new_number, std::move(l.text), l.kind});
    out.hunks.push_back(std::move(hunk));
  }
  return out;
}

}  // namespace

review::ReviewData review_data_of(agent::ChangeSections sections) {
  review::ReviewData data;
  data.reviewed = std::move(sections.reviewed);
  for (agent::ChangeSection& s : sections.sections) {
    review::ReviewScope e;
    if (s.has_turn) e.turn_number = s.turn;
    e.title = std::move(s.message);
    e.base_revision = std::move(s.before);
    e.background = s.background;
    for (agent::ReviewFile& f : s.files) e.files.push_back(review_file_of(std::move(f)));
    data.entries.push_back(std::move(e));
  }
  return data;
}

Task<void> changes_view_send(agent::TurnState& task, const QueueSender<WorkerEvent>& events) {
  auto changes = co_await agent::review_changed_files(task);
  if (!changes) {
    worker_send_notice(events, "the review couldn't be made: " + changes.error().text(), true);
    co_return;
  }
  if (!*changes) {
    worker_send_notice(events, std::string(tui::review::kNothingChangedYet));
    co_return;
  }
  events.send(worker_events::ReviewReady{review_data_of(std::move(**changes))});
}

void review_mark(agent::TurnState& task, const std::string& path, const std::optional<std::string>& now) {
  json::Json fields{{"path", path}};
  if (now) {
    task.kept.reviewed[path] = *now;
    fields["now"] = *now;
  } else {
    task.kept.reviewed.erase(path);
    fields["reviewed"] = false;
  }
  if (task.record_file) agent::turn_record(task, "reviewed", std::move(fields));
}

Task<void> review_action_run(agent::TurnState& task, SessionCommand command, const QueueSender<WorkerEvent>& events) {
  if (command.byte < 2) {
    review_mark(task, command.text, command.byte == 1 ? std::optional<std::string>(command.detail) : std::nullopt);
    co_return;
  }
  const auto base = static_cast<review::ReviewBase>(std::min<std::uint8_t>(command.base, 2));
  const std::uint64_t turn = command.number.value_or(0);
  const std::string words = review::review_base_words(base, turn);
  const std::string label = base == review::ReviewBase::WholeTask ? std::string("before this task")
                            : base == review::ReviewBase::Turn    ? fmt::format("before their message {}", turn)
                                                                  : std::string("before one of their messages");
  const std::string path = command.text;
  auto put = co_await agent::checkpoint_restore(task, command.text, command.detail, label);
  if (!put) worker_send_notice(events, fmt::format("{} wasn't put back: {}", path, put.error().text()), true);
  else if (put->second) worker_send_notice(events, fmt::format("{} is back as it was {}; /undo takes that back", path, words));
  else worker_send_notice(events, fmt::format("{} was already as it was {}", path, words));
  co_await changes_view_send(task, events);
}

}  // namespace tovrin::tui::rozadu
