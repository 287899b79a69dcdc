// The run tool in the runner: a background call, or a command in the sandbox
// that finishes, or that outlives its time limit (or is moved by the person)
// and goes on in the background.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/run/command.hpp"
#include "cli/agent/runner/arguments.hpp"
#include "cli/agent/runner/call.hpp"
#include "cli/agent/runner/internet_state.hpp"
#include "cli/agent/runner/package_sites.hpp"
#include "cli/agent/runner/command_changes.hpp"
#include "cli/agent/runner/texts.hpp"
#include "cli/agent/turn/run_results.hpp"
#include "cli/agent/turn/waiting.hpp"
#include "cli/agent/tools/lines.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;
constexpr auto kLifetime = std::chrono::seconds(1800);

// Each live line of the running command goes to the host as an `output` event,
// as one line without control characters.
OutputSink output_line_sink(TurnState& state, const std::string& command) {
  TurnState* held = &state;
  return [held, command](const std::string& line) {
    std::string shown = outside_line(line);
    if (has_non_white_space(shown)) turn_emit(*held, events::Output{command, std::move(shown)});
  };
}

BackgroundCallContext background_context(CallRun& run) {
  TurnState* state = &run.state;
  BackgroundCallContext c;
  c.table = run.tools.background;
  c.commands = &run.tools.commands;
  c.emit = [state](const BackgroundEvent& e) {
    if (auto* s = std::get_if<BackgroundStartedEvent>(&e)) {
      turn_emit(*state, events::BackgroundStarted{s->id, s->command, s->sandboxed, s->first_lines, s->more_lines});
    } else {
      turn_emit(*state, background_ended_turn_event(std::get<BackgroundEndedEvent>(e)));
    }
  };
  c.record = [state](const BackgroundRecord& r) {
    Json fields{{"id", r.id}, {"command", r.command}};
    if (!r.ended) fields["started"] = true;  // a start; an end carries its words and seconds
    if (r.sandboxed) fields["sandboxed"] = *r.sandboxed;
    if (r.ended) fields["ended"] = *r.ended;
    if (r.seconds) fields["seconds"] = *r.seconds;
    turn_record(*state, "background", std::move(fields));
  };
  return c;
}

// A command that ended in the foreground (or was stopped because the
// background was full): its output is kept, the host told, and the texts made.
tools::ToolReply finished(CallRun& run, const std::string& command, const ToolOutcome& outcome) {
  TaskTools& t = run.tools;
  t.files.kept_outputs[run.step] = outcome.output;
  t.commands_run.push_back(command);
  const bool tests = t.test_command && texts_equal_normalised(*t.test_command, command);
  const bool passed = outcome.exit_code && *outcome.exit_code == 0;
  if (tests && passed) run.state.edits_since_tests = 0;
  turn_emit(run.state, command_run_event(command, tests, t.commands.settings.runs_in_sandbox, outcome));
  std::string text = command_result_text(outcome, run.step);
  if (auto hint = no_internet_hint(t.commands.settings.runs_in_sandbox, run.state.options.mode, outcome)) text += *hint;
  if (t.commands.settings.runs_in_sandbox) text += internet_note_refused_sites(run.state, command, run.step);
  return tools::ToolReply{std::move(text),
                          fmt::format("ran {}: {}, {} s", command, exit_words_or_text(outcome.exit_code),
                                      one_decimal(outcome.seconds)),
                          {}, passed};
}

struct Moved {
  bool by_person = false;
  std::uint64_t seconds = 0;  // since the start when moved by the person, else the limit
  std::chrono::seconds limit{};
};

tools::ToolReply moved_reply(CallRun& run, const std::string& command, const MovedToBackground& m, const Moved& how) {
  const bool sandboxed = run.tools.commands.settings.runs_in_sandbox;
  const std::string output = output_or_no_output_yet(m.latest_lines);
  // The step's output is the whole of it so far, as read:step:N shows it, not the tail the model is shown.
  run.tools.files.kept_outputs[run.step] = run.tools.background->background_output_of(m.id);
  run.tools.commands_run.push_back(command);
  turn_emit(run.state, events::BackgroundStarted{m.id, command, sandboxed, m.last_lines, m.lines_before});
  const std::string limit = duration_words(static_cast<std::uint64_t>(how.limit.count()));
  Json record{{"id", m.id}, {"command", command}, {"started", true}, {"sandboxed", sandboxed},
              {"moved_after_seconds", how.seconds}};
  if (how.by_person) record["by_you"] = true;
  turn_emit(run.state,
            turn_note_info(how.by_person
                               ? fmt::format("you moved {} to the background as {}, where it goes on; /jobs stop {} "
                                             "ends it",
                                             command, m.id, m.id)
                               : fmt::format("{} ran past its {}, so it moved to the background as {}, where it goes "
                                             "on; /jobs stop {} ends it",
                                             command, limit, m.id, m.id)));
  turn_record(run.state, "background", std::move(record));
  const std::string head = how.by_person
                               ? fmt::format("The person moved it to the background after {} s, as", how.seconds)
                               : fmt::format("Still running after {}, so it moved to the background as", limit);
  std::string text = fmt::format(
      "{} {}{}, where it goes on. Its output so far:\n{}Read run:{} for its newest output, and end it with run and "
      "stop \"{}\". It ends by itself after {} quiet and unread, after {} in all, and when the task ends.",
      head, m.id, sandboxed ? ", in the sandbox" : "", output, m.id, m.id, duration_words(600), duration_words(1800));
  // What the proxy saw of it while it ran in the foreground is this command's,
  // as for a command that finished: told now, not with the next command's.
  if (sandboxed) text += internet_note_refused_sites(run.state, command, run.step);
  std::string line = how.by_person ? fmt::format("{}: moved to the background by you, as {}", command, m.id)
                                   : fmt::format("{}: still running after {}, moved to the background as {}", command,
                                                 limit, m.id);
  return tools::ToolReply{std::move(text), std::move(line), {}, true};
}

}  // namespace

Task<tools::ToolReply> run_tool(CallRun& run) {
  TaskTools& t = run.tools;
  co_await command_proxy_prepare(run.state, t.commands);
  if (background_call_wanted(run.args) || stop_argument_text(run.args)) {
    BackgroundCallContext context = background_context(run);
    // The start's record says which command went to the background (also one
    // that ended at once); a refused start or a stop writes none.
    auto started = std::make_shared<std::optional<std::string>>();
    context.record = [started, keep = std::move(context.record)](const BackgroundRecord& r) {
      if (!r.ended) *started = r.command;
      keep(r);
    };
    agent::ToolReply r = co_await run_background_call(run.args, std::move(context));
    // What the proxy saw while the start waited for the first output is that
    // command's, as for a command moved to the background: told with its start,
    // not with the next command's.
    if (*started && t.commands.settings.runs_in_sandbox)
      r.text += internet_note_refused_sites(run.state, **started, run.step);
    co_return tools::ToolReply{std::move(r.text), std::move(r.summary), {}, r.ok};
  }
  const std::string command = string_argument(run.args, "command");
  const std::chrono::seconds limit = run_time_limit(run.args);
  const std::optional<std::string> before = co_await command_watch_before(run.state, command);
  RunningCommandWatch watch = watch_running_command(t.running, command);
  RunRequest request{limit, &t.commands, command, run.stop, watch.move, output_line_sink(run.state, command)};
  RunEnd end = co_await run_command_sandboxed(std::move(request));
  t.running->end(watch.number);
  if (auto* outcome = std::get_if<ToolOutcome>(&end)) {
    co_await command_watch_after(run.state, command, before, *outcome);
    co_return finished(run, command, *outcome);
  }
  RunningCommand running = std::move(std::get<RunningCommand>(end));
  Moved how;
  how.by_person = watched_command_moved(watch);
  how.limit = limit;
  how.seconds = how.by_person ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                               std::chrono::steady_clock::now() - running.started)
                                                               .count())
                              : static_cast<std::uint64_t>(limit.count());
  auto ex = co_await boost::asio::this_coro::executor;
  auto taken = background_start(ex, t.background, t.commands.settings.runs_in_sandbox, command, std::move(running),
                                kLifetime);
  if (auto* m = std::get_if<MovedToBackground>(&taken)) co_return moved_reply(run, command, *m, how);
  if (!how.by_person)
    turn_emit(run.state,
              turn_note_info(fmt::format("{} ran past its {}, and {} commands already run in the background, so it "
                                         "was stopped",
                                         command, duration_words(static_cast<std::uint64_t>(limit.count())),
                                         BackgroundCommandSet::kMaxRunning)));
  RunningCommand back = std::move(std::get<RunningCommand>(taken));
  ToolOutcome stopped = co_await finish_running_command(std::move(back));
  co_return finished(run, command, stopped);
}

}  // namespace tovrin::agent::runner
