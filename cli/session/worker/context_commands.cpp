// /context and dropping a result in the session worker.
#include "cli/session/worker/context_commands.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/turn/context_commands.hpp"

namespace tovrin::tui::rozadu {
namespace {

void context_notice(const QueueSender<WorkerEvent>& events, std::string text, bool failure = false) {
  events.send(worker_events::Note{std::move(text), failure});
}

std::string context_part_words(const agent::PromptPart& part) {
  const std::string label = outside_line(part.label.str());
  std::string what = label.empty() || label == part.kind ? part.kind : fmt::format("{} {}", part.kind, label);
  if (part.step) what += fmt::format(" (step {})", *part.step);
  return fmt::format("{} {} {}", what, digits_with_commas(part.tokens), part.tokens == 1 ? "token" : "tokens");
}

}  // namespace

std::string context_parts_words(const std::vector<agent::PromptPart>& parts) {
  std::uint64_t total = 0;
  std::string listed;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    total += parts[i].tokens;
    listed += fmt::format("{}{} {}", i == 0 ? "" : " \u00b7 ", i + 1, context_part_words(parts[i]));
  }
  return fmt::format("the next step reads about {} tokens: {}; /context drop N takes a tool's result out, and again "
                     "puts it back",
                     digits_with_commas(total), listed);
}

Task<void> context_command_run(agent::TurnState& task, const SessionCommand& command,
                               const QueueSender<WorkerEvent>& events) {
  const agent::TurnState& seen = task;
  std::vector<agent::PromptPart> parts = co_await run_blocking([&seen] { return agent::turn_next_step_parts(seen); });
  if (command.byte == 0) {
    context_notice(events, context_parts_words(parts));
    co_return;
  }
  const std::uint64_t n = command.number.value_or(0);
  if (n == 0 || n > parts.size()) {
    context_notice(events, fmt::format("there's no part {} in what the next step reads: /context lists them", n));
    co_return;
  }
  const agent::PromptPart& part = parts[n - 1];
  if (!part.call_id) {
    context_notice(events, "only a tool's result can be dropped from what the next step reads");
    co_return;
  }
  agent::ShapedAnswer answer = agent::shaped_drop_command(task, *part.call_id);
  context_notice(events, answer ? *answer : answer.error());
}

}  // namespace tovrin::tui::rozadu
