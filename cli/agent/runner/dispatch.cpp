// Stage 8 and the dispatch of the runner: the seams of hooks, saved permissions
// and cards, the gate's decision, the run outside the sandbox, and each tool by name.
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/run/never.hpp"
#include "cli/agent/runner/arguments.hpp"
#include "cli/agent/runner/call.hpp"
#include "cli/agent/runner/file_tools.hpp"
#include "cli/agent/runner/gate.hpp"
#include "cli/agent/runner/texts.hpp"
#include "cli/agent/tools/patch.hpp"
#include "cli/agent/tools/read.hpp"

namespace tovrin::agent::runner {
namespace {

using json = nlohmann::json;

// The PreToolUse hooks' seam: no hooks run in this build, so a call goes on unchanged.
std::optional<ToolCallResult> pre_tool_use_hooks(CallRun&) { return std::nullopt; }

// The card's seam: no one can answer a card in this build, so every yes that is
// needed is one that no one is here to give.
bool someone_can_answer(const CallRun&) { return false; }

ToolCallResult needs_yes(CallRun& run) {
  turn_emit(run.state, events::ToolResult{run.call.id, run.call.name, false, "not run: needs a yes"});
  return ToolCallResult{"not run: it needs the person's yes, and no one is here to give it", "not run: needs a yes",
                        TaskOutcome::needs_yes};
}

// A run asking to go outside the sandbox: the refusals first; then only the
// person's "o" lets it out, and without a person it does not run. `verdict`
// is the never list's reading of the command.
ToolCallResult outside_road(CallRun& run, const CommandVerdict& verdict) {
  const std::string command(trim_white_space(string_argument(run.args, "command")));
  std::optional<std::string> refusal;
  if (verdict.is_never()) refusal = verdict.reason;
  else if (run.state.options.mode == TaskMode::plan) refusal = "plan mode runs nothing outside the sandbox";
  else if (auto bg = run.args.find("background"); bg != run.args.end() && bg->is_boolean() && bg->get<bool>())
    refusal = "a command in the background never runs outside the sandbox";
  if (refusal) {
    turn_record(run.state, "outside", json{{"command", command}, {"refused", *refusal}});
    return two_texts(run, "not run: " + *refusal, "not allowed: " + tools::rozadu_words_for_person(*refusal));
  }
  turn_emit(run.state, events::Question{"run", fmt::format("run {} once outside the sandbox", command),
                                        std::string(trim_white_space(run.reason))});
  turn_record(run.state, "question", json{{"tool", "run"}, {"what", fmt::format("run {} outside the sandbox", command)}});
  return needs_yes(run);
}

// The gate's Ask without anyone to answer.
ToolCallResult unanswered(CallRun& run, const GateDecision& d) {
  const std::string subject =
      d.kind == GateDecision::Kind::AskSecret ? fmt::format("{} {}: {}", run.call.name, d.text, d.risk) : d.text;
  turn_emit(run.state, events::Question{run.call.name, subject, std::string(trim_white_space(run.reason))});
  turn_record(run.state, "question", json{{"tool", run.call.name}, {"what", subject}});
  if (d.kind == GateDecision::Kind::AskSecret) {
    const std::string what = fmt::format("{}: {}", d.text, d.risk);
    return two_texts(run,
                     fmt::format("not run: {}, and the computer answering would read it; it needs the person's yes, "
                                 "and no one is here to give it. Do the task without it.",
                                 what),
                     "not allowed: " + what);
  }
  return needs_yes(run);
}

// The plan tool: the steps become the task's plan as shown to the host.
tools::ToolReply plan_reply(CallRun& run) {
  events::Plan plan;
  if (auto it = run.args.find("steps"); it != run.args.end() && it->is_array())
    for (const json& item : *it) {
      if (!item.is_object()) continue;
      auto step = item.find("step"), state = item.find("state");
      if (step == item.end() || state == item.end() || !step->is_string() || !state->is_string()) continue;
      const std::string& s = state->get_ref<const std::string&>();
      if (s != "now" && s != "next" && s != "done") continue;
      plan.steps.push_back(PlanStep{step->get<std::string>(), s});
    }
  json steps = json::array();
  for (const PlanStep& s : plan.steps) steps.push_back(json{{"step", s.step}, {"state", s.state}});
  turn_record(run.state, "plan", json{{"steps", std::move(steps)}});
  turn_emit(run.state, std::move(plan));
  return tools::ToolReply{"plan updated", "updated the plan", {}, true};
}

}  // namespace

Task<Dispatched> gate_and_dispatch(CallRun& run) {
  Dispatched d;
  if ((d.ended = pre_tool_use_hooks(run))) co_return d;
  // The never list expands globs and the gate resolves paths: both touch the
  // file system, so they run on the blocking pool.
  if (run_call_wants_outside(run.call.name, run.args)) {
    const std::string command(trim_white_space(string_argument(run.args, "command")));
    auto read_command = [&command] { return command_never_run_reason(command); };
    const CommandVerdict verdict = co_await run_blocking(read_command);
    d.ended = outside_road(run, verdict);
    co_return d;
  }
  GateInput in;
  in.mode = run.state.options.mode;
  in.sandbox = run.tools.commands.settings.runs_in_sandbox;
  in.files = &run.tools.files;
  auto decide = [&in, &run] {
    in.home = home_folder_resolved();
    return tool_gate_check(in, run.call.name, run.args, run.reason);
  };
  const GateDecision decision = co_await run_blocking(decide);
  // Saved permission rules would be asked here; there are none in this build.
  switch (decision.kind) {
    case GateDecision::Kind::Run: break;
    case GateDecision::Kind::Refuse:
      d.ended = two_texts(run, "not run: " + decision.text, "not allowed: " + tools::rozadu_words_for_person(decision.text));
      co_return d;
    case GateDecision::Kind::Ask:
    case GateDecision::Kind::AskSecret:
      if (!someone_can_answer(run)) {
        d.ended = unanswered(run, decision);
        co_return d;
      }
      break;
  }
  // No checkpoint store exists yet, so no snapshot is taken before a change.
  turn_record(run.state, "tool_call",
              json{{"step", run.step}, {"id", run.call.id}, {"tool", run.call.name}, {"arguments", run.args}});
  d.reply = co_await dispatch_tool(run);
  co_return d;
}

Task<tools::ToolReply> dispatch_tool(CallRun& run) {
  const std::string& name = run.call.name;
  TaskTools& t = run.tools;
  const json& args = run.args;
  tools::ToolReply reply;
  if (name == "run") {
    reply = co_await run_tool(run);
  } else if (name == "read") {
    auto work = [&] { return tools::read_tool_run(t.files, args); };
    reply = co_await run_blocking(work);
  } else if (name == "search") {
    auto work = [&] { return search::search_tool_run(t.search, args); };
    reply = co_await run_blocking(work);
  } else if (name == "edit") {
    auto work = [&] { return edit_call_run(t.files, args); };
    reply = co_await run_blocking(work);
  } else if (name == "write") {
    auto work = [&] { return write_call_run(t.files, args); };
    reply = co_await run_blocking(work);
  } else if (name == "apply_patch") {
    auto work = [&] { return tools::apply_patch_call_run(t.files, args); };
    tools::PatchRun p = co_await run_blocking(work);
    reply = tools::ToolReply{std::move(p.text), std::move(p.title), std::move(p.changes), p.ok};
  } else if (name == "plan") {
    reply = plan_reply(run);
  } else {
    reply = tool_reply_from_text(fmt::format("there's no tool {}", name));
  }
  co_return reply;
}

}  // namespace tovrin::agent::runner
