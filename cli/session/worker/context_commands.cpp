// /context and dropping a result in the session worker.
#include "cli/session/worker/context_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/context_commands.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/permissions/decide.hpp"
#include "cli/agent/runner/gate.hpp"
#include "cli/agent/runner/permission_commands.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/session/worker/task_words.hpp"

namespace tovrin::tui::rozadu {
namespace {

std::string context_part_words(const agent::PromptPart& part) {
  const std::string label = outside_line(part.label.str());
  std::string what = label.empty() || label == part.kind ? part.kind : fmt::format("{} {}", part.kind, label);
  if (part.step) what += fmt::format(" (step {})", *part.step);
  return fmt::format("{} {} {}", what, digits_with_commas(part.tokens), part.tokens == 1 ? "token" : "tokens");
}

// The group a piece's name is counted in.
std::string_view context_group_of(std::string_view name) {
  if (name == "yours" || name == "hooks" || name == "pinned" || name == "attached") return "yours";
  if (name == "map" || name == "card" || name == "notes" || name == "outline" || name == "context")
    return "the project's";
  if (name == "tools" || name == "project" || name == "instructions") return "tovrin code's";
  if (name == "calls" || name == "answer" || name == "thinking") return "the model's";
  if (name == "result") return "results";
  if (name == "cleared") return "cleared";
  if (name == "summary") return "summary";
  return "added by tovrin code";
}

}  // namespace

std::optional<std::string> window_read_check(const agent::TurnState& task, std::string_view path, std::string_view verb) {
  // Inside the project or one of its added folders, as the task's file tools resolve it.
  const agent::runner::TaskTools* runner = agent::runner::task_tools_of(task.tool_runner);
  const tools::ToolContext& files = runner ? runner->files : task.workspace;
  auto resolved = tools::resolve_project_path(files, path);
  const auto* file = std::get_if<std::filesystem::path>(&resolved);
  bool inside = false;
  if (file) {
    auto below = [file](const std::filesystem::path& folder) {
      const std::filesystem::path rel = file->lexically_relative(folder);
      return !rel.empty() && *rel.begin() != "..";
    };
    inside = below(files.project) || std::ranges::any_of(files.added_folders, below);
  }
  if (!inside) return fmt::format("{} is outside the project, so it wasn't {}", outside_line(path), verb);
  const agent::permissions::PermissionSet rules = agent::task_site_permissions_now(task);
  const agent::permissions::PermissionQuery query =
      agent::runner::path_permission_query(agent::permissions::RuleKind::read, {std::string(path)}, files);
  const std::optional<agent::permissions::PermissionVerdict> verdict = agent::permissions::permissions_decide(rules, query);
  if (!verdict || verdict->decision == agent::permissions::PermissionDecision::allow) return std::nullopt;
  // Named as the project shows it, however the page wrote it.
  const std::string shown = outside_line(tools::path_shown_in_project(files, *file));
  if (verdict->decision == agent::permissions::PermissionDecision::ask)
    return fmt::format("your permissions ask before reading {} (ask {}), so it wasn't {}: pin or add it in the terminal, "
                       "where you can answer",
                       shown, outside_line(verdict->rule_text), verb);
  return fmt::format("a permission refuses reading {} (deny {}), so it wasn't {}", shown,
                     outside_line(verdict->rule_text), verb);
}

agent::ShapedAnswer window_pin(agent::TurnState& task, std::string_view key) {
  agent::ShapedAnswer path = agent::context_key_file(task, key);
  if (!path) return path;
  if (auto refused = window_read_check(task, *path, "pinned")) return std::unexpected(*refused);
  return agent::shaped_context_command(task, {agent::ContextCommand::Kind::pin, std::move(*path)});
}

std::expected<std::string, std::string> window_shaping_act(agent::TurnState& task, const SessionCommand& command) {
  using Kind = agent::ContextCommand::Kind;
  const std::string_view key = command.text;
  switch (command.number.value_or(0)) {
    case 0: return agent::shaped_drop_result(task, key);
    case 1: return window_pin(task, key);
    case 2: {
      agent::ShapedAnswer path = agent::context_key_file(task, key);
      if (!path) return path;
      return agent::shaped_context_command(task, {Kind::unpin, std::move(*path)});
    }
    case 3: {
      std::string_view file = trim_white_space(key);
      while (file.starts_with('@')) file.remove_prefix(1);
      if (auto refused = window_read_check(task, file, "added")) return std::unexpected(*refused);
      return agent::shaped_context_command(task, {Kind::add, std::string(file)});
    }
    default: return std::unexpected(std::string(tui::watch::kContextActionWords));
  }
}

ContextReport context_report(const ContextReportFacts& f) {
  ContextReport report;
  report.title = fmt::format("the next prompt is about {} tokens, of the {} the model can hold",
                             digits_with_commas(f.next_prompt), digits_with_commas(f.window));
  report.lines.emplace_back(
      fmt::format("a step normally reads at most {}, the clearing point: past that, older results are cleared in "
                  "batches, and past {}, the summary point, the older steps are summarised",
                  digits_with_commas(f.clearing_point), digits_with_commas(f.summary_point)),
      false);
  std::uint64_t results = 0;
  if (f.last_pieces) {
    std::vector<std::pair<std::string_view, std::uint64_t>> groups;
    for (const auto& [name, tokens] : *f.last_pieces) {
      if (name == "result") results = agent::saturating_add(results, tokens);
      const std::string_view group = context_group_of(name);
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == group; });
      if (it == groups.end()) groups.emplace_back(group, tokens);
      else it->second = agent::saturating_add(it->second, tokens);
    }
    std::string joined;
    for (const auto& [group, tokens] : groups)
      if (tokens != 0) joined += fmt::format("{}{} {}", joined.empty() ? "" : " \u00b7 ", group, digits_with_commas(tokens));
    report.lines.emplace_back(fmt::format("step {} read: {}", f.last_step, joined), true);
  }
  std::vector<std::string> advice;
  if (f.rules && f.rules->first >= 1500)
    advice.push_back(fmt::format("the rules files take {} of their {} tokens{}: /rules shows each; what's for one part "
                                 "of the project can go in .tovrin/rules/ with paths:, read only with the files it names",
                                 digits_with_commas(f.rules->first), digits_with_commas(2000),
                                 f.rules->second ? ", and some were cut to fit" : ""));
  if (f.last_pieces && f.last_read >= f.half_clearing && results * 2 >= f.last_read && f.last_read > 0)
    advice.push_back(fmt::format("results of earlier steps take {}% of what a step reads: past the clearing point older "
                                 "ones are cleared in batches; /compact summarises now, and the tree (Ctrl+T) drops one "
                                 "step's results",
                                 results * 100 / std::max<std::uint64_t>(f.last_read, 1)));
  if (f.summary_point != 0 && agent::saturating_mul(4, f.next_prompt) >= agent::saturating_mul(3, f.summary_point))
    advice.push_back(fmt::format("the next step reads about {} tokens, near the summary point at {}: /compact "
                                 "summarises now and keeps what you name after it; tovrin config set summary.point "
                                 "moves the point",
                                 digits_with_commas(f.next_prompt), digits_with_commas(f.summary_point)));
  if (advice.empty()) report.lines.emplace_back("nothing to do yet", true);
  for (std::string& line : advice) report.lines.emplace_back(std::move(line), false);
  if (f.steps_seen > 0) {
    if (f.steps_reused > 0 && f.reused_read != 0)
      report.lines.emplace_back(
          fmt::format("the computer answering reused {}% of what the last {} read from its cache: {} of {} tokens, by "
                      "its own count",
                      f.reused * 100 / f.reused_read, f.steps_reused == 1 ? std::string("step") : fmt::format("{} steps", f.steps_reused),
                      digits_with_commas(f.reused), digits_with_commas(f.reused_read)),
          true);
    else
      report.lines.emplace_back(
          "where it runs doesn't say how much of what a step reads the computer answering reused from its cache", true);
  }
  return report;
}

std::optional<agent::events::Context> task_last_read(const agent::TurnState& task) {
  if (!task.record_file) return std::nullopt;
  auto lines = agent::read_file_lines(task.record_file->path(), task.options.record_sealing.get());
  if (!lines) return std::nullopt;
  return record_last_read(*lines);
}

std::optional<agent::events::Context> record_last_read(const std::vector<json::Json>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->is_object() || it->value("record", "") != "context") continue;
    const json::Json* parts = json::member_at(*it, "parts");
    if (!parts || !parts->is_array()) return std::nullopt;
    agent::events::Context read;
    for (const json::Json& value : *parts)
      if (auto part = agent::context_part_from_json(value)) read.parts.push_back(std::move(*part));
    read.room = agent::json_count(json::member_at(*it, "room")).value_or(0);
    read.total = agent::json_count(json::member_at(*it, "total")).value_or(0);
    read.step = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(agent::json_count(json::member_at(*it, "step")).value_or(0), UINT32_MAX));
    return read;
  }
  return std::nullopt;
}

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

Task<void> context_parts_command_run(agent::TurnState& task, const SessionCommand& command,
                                     const QueueSender<WorkerEvent>& events) {
  if (command.byte == 3) {
    // The window's act: done off the async threads (it reads the rules and the file).
    const std::expected<std::string, std::string> done =
        co_await run_blocking([&task, &command] { return window_shaping_act(task, command); });
    const std::string& words = done ? *done : done.error();
    worker_send_notice(events, "from the window: " + words, !done);
    StatusFacts facts = co_await session_status_facts_read(task);
    events.send(worker_events::Settings{std::move(facts)});
    command.window_reply.reply({done.has_value(), words});
    co_return;
  }
  if (command.byte == 2) {
    // A step's results, from the tree: every one of them out of the next step.
    const std::uint32_t step = static_cast<std::uint32_t>(std::min<std::uint64_t>(command.number.value_or(0), UINT32_MAX));
    worker_send_notice(events, agent::clear_context_words(step, agent::turn_drop_step_results(task, step)));
    // What the next step reads changed: the status and the task's views follow.
    co_await task_status_send(events, task);
    co_return;
  }
  const agent::TurnState& seen = task;
  std::vector<agent::PromptPart> parts = co_await run_blocking([&seen] { return agent::turn_next_step_parts(seen); });
  if (command.byte == 0) {
    worker_send_notice(events, context_parts_words(parts));
    co_return;
  }
  const std::uint64_t n = command.number.value_or(0);
  if (n == 0 || n > parts.size()) {
    worker_send_notice(events, fmt::format("there's no part {} in what the next step reads: /context lists them", n));
    co_return;
  }
  const agent::PromptPart& part = parts[n - 1];
  if (!part.call_id) {
    worker_send_notice(events, std::string(agent::kOnlyResultsDrop));
    co_return;
  }
  agent::ShapedAnswer answer = agent::shaped_drop_command(task, *part.call_id);
  worker_send_notice(events, answer ? *answer : answer.error());
}

}  // namespace tovrin::tui::rozadu
