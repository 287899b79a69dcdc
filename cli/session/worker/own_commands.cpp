// The person's own commands: the run in front, the move to the background,
// and what the model, the record and the screen are told.
#include "cli/session/worker/own_commands.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/run/never.hpp"
#include "cli/agent/run/output.hpp"
#include "cli/agent/run/sprout_call.hpp"
#include "cli/agent/runner/kept.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/runner/texts.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/agent/turn/run_results.hpp"
#include "cli/agent/turn/waiting.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::json::Json;
constexpr auto kOwnBackgroundLifetime = std::chrono::seconds(1800);

void own_secret_check(agent::TurnState& task, const std::string& command) {
  const std::optional<agent::SecretPlace> place = agent::person_command_secret_place(command, task.folder);
  if (place && place->reason == "it usually holds secrets") agent::runner::turn_record_secret_read(task, place->path);
}

void own_push_message(agent::TurnState& task, std::string text) {
  agent::turn_push_message(task, Json{{"role", "user"}, {"content", std::move(text)}, {"tovrin_part", "command"}});
}

}  // namespace

std::string own_command_message(std::string_view command, std::optional<int> code, std::string_view output) {
  return fmt::format("(The person ran `{}` themselves: {}.)\n{}", command, agent::exit_words_or_text(code),
                     agent::output_head_tail(output));
}

std::string own_command_moved_message(std::string_view command, std::uint64_t seconds, std::string_view id,
                                      std::string_view output_so_far) {
  return fmt::format(
      "(The person ran `{0}` themselves, and moved it to the background after {1} s, as {2}, where it goes on. Its "
      "output so far:\n{3}Read run:{2} for its newest output.)",
      command, seconds, id, agent::runner::output_or_no_output_yet(std::string(output_so_far)));
}

Task<OwnCommandEnd> by_you_command_job(agent::TurnState& task, std::string command, StopSignal stop,
                                          std::chrono::seconds limit, std::shared_ptr<OwnCommandEarly> early) {
  agent::runner::TaskTools* tools = co_await agent::runner::task_tools_ready(task);
  if (!tools) {
    const std::string text = "couldn't start the command: this task has no way to run commands";
    co_return OwnCommandEnd{{command, text}, {agent::turn_note_info(text)}};
  }
  // The person's command runs as the person: never in the sandbox, whatever
  // the task's own commands do.
  agent::CommandContext as_person = tools->commands;
  as_person.settings.runs_in_sandbox = false;
  agent::runner::RunningCommandWatch watch = agent::runner::watch_running_command(tools->running, command);
  Watch<bool> move = watch.move;
  if (early) {
    early->in_front = true;
    // The screen showed the command running as soon as it was typed, so a
    // Ctrl+B may have come before it was in front: it is asked now.
    if (early->move_asked) {
      auto [moved, words] = background_move_front(*tools->running, *tools->background);
      if (!moved) {
        if (early->for_messages) words += kMessagesJoinAfter;
        agent::turn_emit(task, agent::turn_note_info(std::move(words)));
      }
    }
  }
  agent::TurnState* held = &task;
  const agent::OutputSink sink = [held, command](const std::string& line) {
    std::string shown = outside_line(line);
    if (agent::has_non_white_space(shown)) agent::turn_emit(*held, agent::events::Output{command, std::move(shown)});
  };
  agent::RunRequest request{limit, &as_person, command, stop, move, sink};
  agent::RunEnd end = co_await agent::run_command_sandboxed(std::move(request));
  tools->running->end(watch.number);
  // The person's command may have changed the project: the helpers' reports and
  // the files mark (a count without checkpoints) both move on.
  ++task.change_count;
  ++task.checkpoints.change_count;

  std::optional<agent::ToolOutcome> ended;
  if (auto* outcome = std::get_if<agent::ToolOutcome>(&end)) ended = std::move(*outcome);
  if (!ended) {
    agent::RunningCommand running = std::move(std::get<agent::RunningCommand>(end));
    if (agent::runner::watched_command_moved(watch)) {
      const auto seconds = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - running.started).count());
      auto ex = co_await boost::asio::this_coro::executor;
      auto taken = agent::background_start(ex, tools->background, false, command, std::move(running),
                                           kOwnBackgroundLifetime);
      if (auto* m = std::get_if<agent::MovedToBackground>(&taken)) {
        const std::string so_far = tools->background->background_output_of(m->id);
        tools->commands_run.push_back(command);
        std::vector<agent::Event> told;
        told.push_back(agent::events::BackgroundStarted{m->id, command, false, m->last_lines, m->lines_before});
        told.push_back(agent::turn_note_info(fmt::format(
            "you moved {0} to the background as {1}, where it goes on as you; /jobs stop {1} ends it", command, m->id)));
        own_secret_check(task, command);
        agent::turn_record(task, "yours",
                           Json{{"command", command}, {"background", m->id}, {"moved_after_seconds", seconds}});
        own_push_message(task, own_command_moved_message(command, seconds, m->id, m->latest_lines));
        co_return OwnCommandEnd{{command, so_far}, std::move(told)};
      }
      // The background had no room after all: it goes on in front, to its end or its time.
      running = std::move(std::get<agent::RunningCommand>(taken));
      const agent::Clock::time_point deadline = running.started + limit;
      ended = co_await agent::running_command_wait(std::move(running), deadline, stop, sink);
    } else {
      // Past its time: it ends here.
      ended = co_await agent::finish_running_command(std::move(running));
    }
  }
  tools->commands_run.push_back(command);
  std::vector<agent::Event> told;
  told.push_back(agent::command_run_event(command, false, false, *ended));
  own_secret_check(task, command);
  Json code = ended->exit_code ? Json(*ended->exit_code) : Json(nullptr);
  agent::turn_record(task, "yours", Json{{"command", command}, {"code", std::move(code)}});
  own_push_message(task, own_command_message(command, ended->exit_code, ended->output));
  co_return OwnCommandEnd{{command, ended->output}, std::move(told)};
}

bool front_command_running(const agent::runner::RunningCommands& front) { return front.running().has_value(); }

std::pair<bool, std::string> background_move_front(agent::runner::RunningCommands& front,
                                                   const agent::BackgroundCommandSet& background) {
  const std::optional<agent::runner::RunningCommands::Now> now = front.running();
  if (!now) return {false, std::string(kNothingInFront)};
  if (now->move_asked) return {true, now->command};
  const std::size_t running = agent::background_tasks_snapshot(background).size();
  if (running >= agent::BackgroundCommandSet::kMaxRunning)
    return {false, fmt::format("{} stays in front: {} commands already run in the background, and /jobs stop ID ends one",
                               now->command, agent::BackgroundCommandSet::kMaxRunning)};
  // The command may have ended since it was read (another may run in front by
  // now): the ask goes to the one read, and to no other.
  if (!front.ask_move(now->number)) return {false, std::string(kNothingInFront)};
  return {true, now->command};
}

std::pair<bool, std::string> own_command_move_to_background(agent::TurnState& task) {
  agent::runner::TaskTools* tools = agent::runner::task_tools_of(task.tool_runner);
  if (!tools) return {false, std::string(kNothingInFront)};
  return background_move_front(*tools->running, *tools->background);
}

std::string background_stop(agent::TurnState& task, std::string_view id) {
  // The id as the table reads it ("run:BG2" is bg2), in every answer.
  const std::string named = agent::background_id_of(id).value_or(std::string(trim_white_space(id)));
  agent::runner::TaskTools* tools = agent::runner::task_tools_of(task.tool_runner);
  if (!tools) return fmt::format("there's no background command {}", named);
  const Status stopped = tools->background->background_lookup(id, agent::EndReason::StoppedByYou, 0);
  if (!stopped) return stopped.error().text();
  return fmt::format("stopping {}", named);
}

std::optional<std::string> command_output_find(const agent::TurnState& task, const std::optional<OwnCommandOutput>& last,
                                               std::optional<std::uint32_t> step) {
  if (!step) {
    if (!last) return std::nullopt;
    return last->output;
  }
  const agent::runner::TaskTools* tools = agent::runner::task_tools_of(task.tool_runner);
  if (tools == nullptr) return std::nullopt;
  const auto kept = tools->files.kept_outputs.find(*step);
  if (kept == tools->files.kept_outputs.end()) return std::nullopt;
  return kept->second;
}

}  // namespace tovrin::tui::rozadu
