#include "cli/session/worker/attempts_commands.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/attempts/attempts.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/commit/pull_request.hpp"
#include "cli/session/completion_rows.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/session/worker/task_words.hpp"

namespace tovrin::tui::rozadu {
namespace {

using worker_events::Attempts;

std::string attempts_joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::string attempts_first_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  return std::string(trim_white_space(text.substr(0, end)));
}

// The person's messages of the task as it stands, in order.
std::vector<std::string> earlier_messages(const agent::TurnState& task) {
  std::vector<std::string> out;
  for (const agent::MessageMark& m : task.marks) out.push_back(m.text);
  return out;
}

Task<void> attempts_after_move(agent::TurnState& task, const QueueSender<WorkerEvent>& events) {
  co_await task_status_send(events, task);
}

// Back before message `n`: the screen's card, with the message's text to edit.
Task<void> attempts_went_back(agent::TurnState& task, std::uint64_t n, bool files_back, std::string text,
                        const QueueSender<WorkerEvent>& events) {
  Attempts a;
  a.kind = Attempts::Kind::WentBack;
  a.text = std::move(text);
  a.number = n;
  a.files_back = files_back;
  events.send(std::move(a));
  co_await attempts_after_move(task, events);
}

// Back before message `n`, over files the person changed since only when
// `forced`: the message's text, or none once the notice said why not.
Task<std::optional<std::string>> attempts_go_back(agent::TurnState& task, std::uint64_t n, bool files_back,
                                                  bool forced, const QueueSender<WorkerEvent>& events) {
  if (forced) {
    auto text = co_await run_blocking([&] { return agent::attempts_rewind_command(task, n, files_back); });
    if (!text) {
      worker_send_notice(events, text.error().text());
      co_return std::nullopt;
    }
    co_return std::move(*text);
  }
  auto went = co_await run_blocking([&] { return agent::attempts_rewind(task, n, files_back, false, 0); });
  if (!went) {
    worker_send_notice(events, went.error().text());
    co_return std::nullopt;
  }
  if (auto* changed = std::get_if<agent::FilesChanged>(&*went)) {
    worker_send_notice(events, fmt::format("nothing moved: you changed {} since; /rewind {} anyway puts them back too",
                                        attempts_joined(changed->paths), n));
    co_return std::nullopt;
  }
  co_return std::get<agent::Rewound>(std::move(*went)).text;
}

// The fork, from the task as it stands or from before message `n`: the new
// task's record made, and the files put back when asked. The worker opens the
// record it gives and swaps the new task in (`worker_attempts`).
Task<AttemptsNext> task_fork_run(agent::TurnState& task, std::optional<std::uint64_t> n, bool files_back,
                                 const QueueSender<WorkerEvent>& events) {
  AttemptsNext next;
  next.forked_from = attempts_forked_from_name(task);
  if (n) {
    const std::uint64_t i = *n == 0 ? 0 : *n - 1;
    if (i < task.marks.size()) next.fork_message = task.marks[i].text;
  }
  auto path = co_await run_blocking([&] { return agent::attempts_fork_task(task, n.has_value(), n.value_or(0)); });
  if (!path) {
    worker_send_notice(events, path.error().text());
    co_return next;
  }
  if (n && files_back) {
    auto back = co_await agent::checkpoint_files_back(task, *n);
    if (!back) worker_send_notice(events, "the files stay as they are: " + back.error().text());
  }
  next.fork = *path;
  co_return next;
}

}  // namespace

std::pair<bool, std::string> attempts_how_they_run(const std::optional<std::string>& place,
                                                   std::optional<std::uint64_t> serving) {
  const std::optional<PlaceLabel> read = place ? place_parse_label(*place) : std::nullopt;
  if (!read || read->kind == PlaceLabel::Kind::Public)
    return {true, "Both run at once on the public network, each with a key of its own, so each step goes to a "
                  "computer free to take it"};
  switch (read->kind) {
    case PlaceLabel::Kind::Group:
      if (serving && *serving > 1)
        return {true, fmt::format("Both run at once in private group {}, each on a computer of its own ({} serve the "
                                  "model); that this is faster isn't measured yet",
                                  read->name, *serving)};
      return {false, fmt::format("They run one after the other in private group {}: one computer serves the model, "
                                 "and two at once would share its memory and slow both",
                                 read->name)};
    case PlaceLabel::Kind::ThisComputer:
      return {false, "They run one after the other on this computer: two at once would share its memory and slow both"};
    case PlaceLabel::Kind::Server:
      return {false, "They run one after the other on your server: tovrin can't see how many it runs at once"};
    case PlaceLabel::Kind::Provider:
      return {true, fmt::format("Both run at once on {}: its API takes several requests at a time, each billed to "
                                "your key",
                                provider_display_name(read->name))};
    case PlaceLabel::Kind::Public: break;
  }
  return {true, "Both run at once on the public network, each with a key of its own, so each step goes to a "
                "computer free to take it"};
}

std::vector<worker_events::AttemptShown> attempts_shown(const std::vector<agent::AttemptView>& views) {
  std::vector<worker_events::AttemptShown> out;
  for (const agent::AttemptView& v : views) {
    worker_events::AttemptShown s;
    s.attempt = v.attempt;
    s.outcome = v.outcome;
    s.answer = v.answer;
    s.tests = static_cast<std::uint8_t>(v.tests);
    s.test_command = v.test_command;
    s.added = v.added;
    s.removed = v.removed;
    s.files = v.files;
    s.patch = v.patch;
    s.credits = v.credits;
    s.seconds = v.time;
    s.steps = v.steps;
    out.push_back(std::move(s));
  }
  return out;
}

worker_events::Attempts attempts_settled_event(std::string message, const agent::KeepResult& kept) {
  Attempts a;
  a.kind = Attempts::Kind::AttemptsSettled;
  a.text = std::move(message);
  a.number = kept.none ? 0 : kept.n;
  a.files = kept.written;
  a.set_aside = kept.set_aside;
  return a;
}

std::string attempts_forked_from_name(const agent::TurnState& task) {
  if (task.task_name && !task.task_name->empty()) return *task.task_name;
  if (std::optional<std::string> first = agent::commit::task_request_first_paragraph(task))
    return std::string(trim_white_space(*first));
  return std::string();
}

void rewind_choices_send(const agent::TurnState& task, const QueueSender<WorkerEvent>& events) {
  std::vector<std::string> messages = earlier_messages(task);
  if (messages.empty()) {
    worker_send_notice(events, "no earlier messages to go back to yet");
    return;
  }
  std::string lines;
  for (std::size_t i = 0; i < messages.size(); ++i)
    lines += (i ? " \u00b7 " : "") + rewind_list_item(i, attempts_first_line(messages[i]));
  worker_send_notice(events, fmt::format("your messages: {}; /rewind N goes back to one: it asks whether to put the "
                                      "files back, then whether to keep this task or fork a new one",
                                      lines));
  events.send(worker_events::RewindChoices{std::move(messages)});
}

Task<void> rewind_to_message(agent::TurnState& task, std::uint64_t n, bool anyway,
                             const QueueSender<WorkerEvent>& events) {
  std::optional<std::string> text = co_await attempts_go_back(task, n, true, anyway, events);
  if (!text) co_return;
  events.send(worker_events::RewoundTo{std::move(*text), n});
  co_await attempts_after_move(task, events);
}

Task<AttemptsNext> attempts_command_run(agent::TurnState& task, SessionCommand c,
                                        const QueueSender<WorkerEvent>& events, std::optional<std::string> place,
                                        std::optional<std::uint64_t> serving) {
  AttemptsNext next;
  switch (static_cast<AttemptsCommand>(c.byte)) {
    case AttemptsCommand::TryAgain: {
      auto text = co_await run_blocking(
          [&] { return agent::attempts_again(task, c.number.has_value(), c.number.value_or(0)); });
      if (!text) {
        worker_send_notice(events, text.error().text());
        co_return next;
      }
      Attempts a;
      a.kind = Attempts::Kind::TryingAgain;
      a.text = *text;
      a.number = task.kept.attempt;
      events.send(std::move(a));
      co_await task_status_send(events, task);
      next.message = std::move(*text);
      co_return next;
    }
    case AttemptsCommand::TryTwoPlan: {
      auto plan = co_await run_blocking([&] { return agent::attempts_try_preview(task); });
      if (!plan) {
        worker_send_notice(events, plan.error().text());
        co_return next;
      }
      Attempts a;
      a.kind = Attempts::Kind::TwoPlan;
      a.text = plan->message;
      a.left = plan->budget_left;
      a.each = plan->budget_each;
      a.side_costs = plan->side_costs;
      a.charges = plan->place_flag;
      std::tie(a.at_once, a.from) = attempts_how_they_run(place, serving);
      events.send(std::move(a));
      co_return next;
    }
    case AttemptsCommand::TryTwoRun: next.run_two = true; co_return next;
    case AttemptsCommand::TryKeep: {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(c.number.value_or(0), 2));
      const bool anyway = (c.base & 1) != 0;
      // The text goes with the result only when the attempts were compared.
      std::string message =
          task.two_attempts && task.two_attempts->shown ? task.two_attempts->shown->message : std::string();
      auto kept = co_await run_blocking([&] { return agent::attempts_keep(task, n, anyway); });
      if (!kept) {
        worker_send_notice(events, kept.error().text());
        co_return next;
      }
      if (auto* changed = std::get_if<agent::FilesChanged>(&*kept)) {
        worker_send_notice(events, fmt::format("nothing moved: you changed {} in the project meanwhile; /try keep {} "
                                            "anyway lays attempt {}'s over them",
                                            attempts_joined(changed->paths), n, n));
        co_return next;
      }
      events.send(attempts_settled_event(std::move(message), std::get<agent::KeepResult>(*kept)));
      co_await attempts_after_move(task, events);
      co_return next;
    }
    case AttemptsCommand::AttemptsList: {
      Attempts a;
      a.kind = Attempts::Kind::Listed;
      for (agent::AttemptListing& l : agent::attempts_list(task))
        a.rows.push_back(worker_events::AttemptRow{l.number, std::move(l.messages), l.current, l.keeps_checkpoints});
      events.send(std::move(a));
      co_return next;
    }
    case AttemptsCommand::AttemptBack: {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(c.number.value_or(0), UINT32_MAX));
      auto back = co_await run_blocking([&] { return agent::attempts_go_back(task, n); });
      if (!back) {
        worker_send_notice(events, back.error().text());
        co_return next;
      }
      Attempts a;
      a.kind = Attempts::Kind::Restored;
      a.number = n;
      a.files = std::move(*back);
      events.send(std::move(a));
      co_await attempts_after_move(task, events);
      co_return next;
    }
    case AttemptsCommand::Fork: co_return co_await task_fork_run(task, std::nullopt, false, events);
    case AttemptsCommand::AfterGoingBack: {
      const std::uint64_t n = std::max<std::uint64_t>(c.number.value_or(1), 1);
      const bool files_back = (c.base & 1) != 0;
      if ((c.base & 2) != 0) co_return co_await task_fork_run(task, n, files_back, events);
      // The person answered both questions: the task is kept at that message,
      // the files put back as they chose.
      auto text = co_await run_blocking([&] { return agent::attempts_rewind_command(task, n, files_back); });
      if (!text) {
        worker_send_notice(events, text.error().text());
        co_return next;
      }
      co_await attempts_went_back(task, n, files_back, std::move(*text), events);
      co_return next;
    }
  }
  worker_send_notice(events, "that is not an attempts command");
  co_return next;
}

}  // namespace tovrin::tui::rozadu
