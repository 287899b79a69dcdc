// Stage 8 and the dispatch of the runner: the PreToolUse hooks, the way
// outside the sandbox, the gate's decision with the saved permissions, the
// PermissionRequest hooks and the card, and each tool by name.
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/snapshots/store.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/run/never.hpp"
#include "cli/agent/hooks/background.hpp"
#include "cli/agent/hooks/tool_events.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/wait.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/runner/arguments.hpp"
#include "cli/agent/runner/bookkeeping.hpp"
#include "cli/agent/runner/card_texts.hpp"
#include "cli/agent/runner/call.hpp"
#include "cli/agent/runner/fetch_tool.hpp"
#include "cli/agent/runner/file_tools.hpp"
#include "cli/agent/runner/gate.hpp"
#include "cli/agent/runner/kept.hpp"
#include "cli/agent/runner/mcp_call.hpp"
#include "cli/agent/runner/outside_road.hpp"
#include "cli/agent/permissions/matching.hpp"
#include "cli/agent/runner/package_sites.hpp"
#include "cli/agent/runner/texts.hpp"
#include "cli/agent/tools/patch.hpp"
#include "cli/agent/tools/read.hpp"
#include "cli/agent/runner/file_notes.hpp"

namespace tovrin::agent::runner {
namespace {

// Git's hooks folder as the task's start found it, relative to the project,
// when it lies inside the project; none otherwise.
std::optional<std::string> project_hooks_folder(const RunFilesWatch& watch) {
  if (!watch.hooks_dir) return std::nullopt;
  const std::filesystem::path rel = watch.hooks_dir->lexically_relative(watch.folder);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel.generic_string();
}

using tovrin::json::Json;


// The calls that may change the project's files: the editing tools and commands
// (not the stopping of a background command).
ToolCallResult needs_yes(CallRun& run) {
  return call_not_run(run, "not run: needs a yes", "not run: it needs the person's yes, and no one is here to give it",
                      TaskOutcome::needs_yes);
}

// A run asking to go outside the sandbox: the refusals first, then the
// PermissionRequest hooks; only the person's "o" lets it out, which no hook and
// no saved rule can give. `verdict` is the never list's reading of the command.
Task<Dispatched> outside_road(CallRun& run, const CommandVerdict& verdict) {
  Dispatched d;
  const std::string command(trim_white_space(string_argument(run.args, "command")));
  std::optional<std::string> refusal;
  if (verdict.is_never()) refusal = verdict.reason;
  else if (run.state.options.mode == TaskMode::plan) refusal = "plan mode runs nothing outside the sandbox";
  else if (background_call_wanted(run.args)) refusal = "a command in the background never runs outside the sandbox";
  if (refusal) {
    turn_record(run.state, "outside", Json{{"command", command}, {"refused", *refusal}});
    d.ended = call_not_run(run, "not allowed: " + tools::rozadu_words_for_person(*refusal), "not run: " + *refusal);
    co_return d;
  }
  const std::string why_argument(trim_white_space(string_argument(run.args, "why")));
  const std::string why = why_argument.empty() ? card_reason_text(run.reason) : why_argument;
  OutsideAsked asked = co_await ask_and_run_outside(run, command, why);
  if (asked.ended) d.ended = std::move(asked.ended);
  else d.reply = std::move(asked.reply);
  d.stop = asked.stop;
  co_return d;
}

// The question a call's card asks, told to the host and recorded; gives its subject.
std::string announce_question(CallRun& run, const GateDecision& d) {
  const std::string subject =
      d.kind == GateDecision::Kind::AskSecret ? fmt::format("{} {}: {}", run.call.name, d.text, d.risk) : d.text;
  turn_emit(run.state, events::Question{run.call.name, subject, card_reason_text(run.reason)});
  question_record(run.state, run.call.name, subject);
  return subject;
}

// The gate's ask without anyone to answer.
ToolCallResult unanswered(CallRun& run, const GateDecision& d) {
  const std::string subject = announce_question(run, d);
  if (d.kind == GateDecision::Kind::AskSecret) {
    const std::string what = fmt::format("{}: {}", d.text, d.risk);
    return call_not_run(run, "not allowed: " + what,
                        fmt::format("not run: {}, and the computer answering would read it; it needs the person's "
                                    "yes, and no one is here to give it. Do the task without it.",
                                    what));
  }
  // A helper's call never waits for a later answer: the helper's job ends with it.
  if (!run.state.helper_call)
    if (std::optional<ToolCallResult> waits = turn_wait_answer_record(run.state, run.call, run.reason, run.step, subject)) {
      turn_emit(run.state, events::ToolResult{run.call.id, run.call.name, false, waits->label});
      return *waits;
    }
  if (run.call.name == "fetch")
    fetch_record_for_call(run.state, run.step, run.args, "asked", "it needs your yes, and no one was here");
  return needs_yes(run);
}

// The card to show for a call: a change's or a command's card names the rule
// that asks every time, when one does, and an MCP card says it as its note;
// other cards stay as they are.
CallCard card_with_rule(CallCard card, std::optional<std::string> rule) {
  if (!rule) return card;
  if (auto* change = std::get_if<card::Change>(&card)) change->every_time = std::move(*rule);
  else if (auto* command = std::get_if<card::Command>(&card)) command->every_time = std::move(*rule);
  else if (auto* mcp = std::get_if<card::Mcp>(&card)) mcp->risk = std::move(*rule);
  return card;
}

// The card of an asking decision: a reach card for a secret-looking file or
// place, else the call's own card, which names the rule that asks every time.
// Reads the files a change names.
CallCard decision_card(const CallRun& run, const GateDecision& d, bool sandbox) {
  if (d.kind == GateDecision::Kind::AskWithCard && d.card) return *d.card;
  if (d.kind == GateDecision::Kind::AskSecret) {
    std::optional<std::string> command;
    if (auto it = run.args.find("command"); it != run.args.end() && it->is_string()) command = it->get<std::string>();
    return card::Reach{d.text, d.risk, std::move(command), card_reason_text(run.reason)};
  }
  CallCard c = tool_call_record(run.call.name, run.args, run.reason, run.tools.files, sandbox);
  return card_with_rule(std::move(c), d.kind == GateDecision::Kind::AskAlways ? std::optional(d.risk) : std::nullopt);
}

// The person's answer on the host's card, with the Notification hooks around
// the wait. Nothing when the call goes on to run; else the result that ends it.
Task<std::optional<ToolCallResult>> ask_on_card(CallRun& run, const GateDecision& d, bool sandbox) {
  using K = CardAnswer::Kind;
  // A card that asks every time takes no "always" and no yes to every edit;
  // the fetch card offers its site's "always" itself.
  const bool every_time = card_asks_every_time(d);
  // A card that asks every time offers no "always" either, so the host shows none.
  auto build = [&run, &d, sandbox, every_time] {
    CallCard card = decision_card(run, d, sandbox);
    return every_time ? card_without_always(std::move(card)) : card;
  };
  const CallCard asked = co_await run_blocking(build);
  const CallCard shown = card_with_hook_note(run.state.card_hook_note, asked);
  std::function<Task<CardAnswer>()> wait = [&run, &shown] { return run.tools.card_asker(shown); };
  std::string subject = call_subject_text(shown);
  CardAnswer answer = co_await hooks::hook_notification<CardAnswer>(run.state, std::move(subject), std::move(wait));
  if ((answer.kind == K::EveryEdit || answer.kind == K::Always) && (every_time || card_refuses_always(shown)))
    answer.kind = K::Yes;
  // A call stopped while its card waited was answered by the stop, not by the person.
  if (!run.stop.stopped())
    turn_record(run.state, "answer", Json{{"tool", run.call.name}, {"answer", card_answer_text(answer)}});
  const AnswerEffect effect = card_answer_effect(answer, asked, run.call.name, run.args, sandbox);
  if (effect.runs) {
    if (effect.secret_allowed) run.tools.files.yes_for_call = true;
    if (effect.every_edit && !every_time) run.tools.every_edit = true;
    if (effect.rule && !every_time) {
      std::string rule = *effect.rule;
      co_await turn_add_permission_rule(run.state, run.tools, std::move(rule));
    }
    secret_read_after_yes(run.state, asked);
    if (run.call.name == "fetch")
      run.state.fetch.yes_note = answer.kind == K::Always ? "you said yes, and always for its site" : "you said yes";
    co_return std::nullopt;
  }
  if (answer.kind == K::No) {
    // Only a no is the fetch's "asked" record; a stop, words or an "o" are no answer to its question.
    if (run.call.name == "fetch") fetch_record_for_call(run.state, run.step, run.args, "asked", effect.line);
    mark_unanswered_refused(run.tools.skills);
    note_refused_command(run.state, run.call.name, run.args);
    if (effect.no_words) note_no_reason(run.state, *effect.no_words);
  }
  if (effect.stops_task) co_return ToolCallResult{effect.text, effect.line, TaskOutcome::stopped};
  if (effect.ended_event)
    turn_emit(run.state, events::ToolResult{run.call.id, run.call.name, effect.ended_ok,
                                            answer.kind == K::No ? std::string("you said no") : effect.line});
  co_return ToolCallResult{effect.text, effect.line, std::nullopt};
}

// What a PreToolUse hook's decision does to the gate's. `ask_reason` is
// `ask_reason_text` of the gate's decision, worked out on the blocking pool
// beside the gate (it builds the call's card, which reads the changed file).
GateDecision hook_permission_answer_texts(CallRun& run, const hooks::PreToolUseHooks& pre, GateDecision gate,
                                          const std::optional<std::string>& ask_reason) {
  using Kind = GateDecision::Kind;
  const std::string& name = run.call.name;
  if (pre.decision == hooks::OutcomeDecision::ask && gate.kind == Kind::Run) {
    const std::string words = call_target_text(name, run.args);
    if ((name == "run" && !stop_argument_text(run.args)) || name == "mcp" || name == "edit" || name == "write" ||
        name == "apply_patch")
      return GateDecision{Kind::Ask, fmt::format("{} {}", name, words), {}};
    if (name == "read" || name == "search") {
      if (run.state.card_hook_note == "A hook of yours asks first.") run.state.card_hook_note.reset();
      return GateDecision{Kind::AskSecret, words, "a hook of yours asks first"};
    }
    // No card will show it: the hook's note goes with the refusal.
    run.state.card_hook_note.reset();
    return GateDecision{Kind::Refuse, "a hook of the person's asks first, and this call has no card to ask on", {}};
  }
  if (pre.decision == hooks::OutcomeDecision::allow && gate.kind != Kind::Run) {
    if (ask_reason) {
      turn_emit(run.state, turn_note_info("a hook of yours said yes, which doesn't stand for yours here: " + *ask_reason));
      return gate;
    }
    turn_emit(run.state, turn_note_info(fmt::format("a hook of yours said yes to {}, as your “always” could",
                                                    call_target_text(name, run.args))));
    turn_record(run.state, "hook_answered", Json{{"event", "PreToolUse"}, {"tool", name}, {"answer", "yes"}});
    return GateDecision{};
  }
  return gate;
}

// PermissionRequest before a card: a result when the hooks ended the call,
// true when a hook's yes stands for the person's.
struct PermissionHooks {
  std::optional<ToolCallResult> ended;
  bool allowed = false;
};
Task<PermissionHooks> permission_request(CallRun& run, const GateDecision& gate, bool sandbox) {
  hooks::HookCallView view = hooks::mcp_call_names(run.call.name, run.args);
  Json fields{{"tool_name", view.name}, {"tool_input", std::move(view.input)}};
  const std::string_view event = "PermissionRequest";
  std::optional<std::string> subject = view.name;
  hooks::HookOutcome outcome = co_await hooks::run_event_hooks(run.state, event, std::move(subject), std::move(fields));
  PermissionHooks out;
  if (outcome.stopped) {
    out.ended = hooks::hook_stop_texts(run.state, run.call.id, run.call.name, *outcome.stopped);
  } else if (outcome.blocked) {
    out.ended = hook_said_no(run, *outcome.blocked);
  } else if (outcome.decision == hooks::OutcomeDecision::allow) {
    // Every card the gate prepares asks every time here, the fetch card too.
    const bool every_time = gate.kind != GateDecision::Kind::Ask || run.state.card_hook_note.has_value();
    // The reason builds the call's card, which reads the changed file: on the blocking pool.
    auto reason_of = [&run, &gate, sandbox] {
      return ask_reason_text(run.call.name, run.args, run.reason, gate, run.tools.files, sandbox);
    };
    // An if, not a conditional expression: g++ 12 mishandles a co_await inside one.
    std::optional<std::string> reason;
    if (every_time) reason = "this card asks you every time";
    else reason = co_await run_blocking(reason_of);
    if (reason) {
      turn_emit(run.state, turn_note_info("a hook of yours said yes, which doesn't stand for yours here: " + *reason));
    } else {
      turn_emit(run.state, turn_note_info(fmt::format("a hook of yours said yes to {}, as your “always” could", gate.text)));
      turn_record(run.state, "hook_answered",
                  Json{{"event", "PermissionRequest"}, {"tool", run.call.name}, {"answer", "yes"}});
      out.allowed = true;
    }
  }
  co_return out;
}

// The reply the plan tool gives: the text for the model and the person's line; ok, no changes.
tools::ToolReply plan_outcome(std::string content, std::string summary) {
  return tools::ToolReply{std::move(content), std::move(summary), {}, true};
}

// The plan tool: the call moves the states of the plan in force, if any.
tools::ToolReply plan_reply(CallRun& run) {
  plan_call(run.state, run.args);
  return plan_outcome("plan updated", "updated the plan");
}

// The tools that only look (read, search), run where they may block.
tools::ToolReply look_tool_run(CallRun& run) {
  if (run.call.name == "read") return tools::read_tool_run(run.tools.files, run.args);
  run.tools.search.kept_from_agent = search_kept_by_rules(run.tools);
  return search::search_tool_run(run.tools.search, run.args);
}

}  // namespace

ToolCallResult hook_said_no(CallRun& run, const std::string& reason, bool shown) {
  turn_record(run.state, "hook_answered",
              Json{{"event", "PermissionRequest"}, {"tool", run.call.name}, {"answer", "no"}});
  if (shown) turn_emit(run.state, events::ToolResult{run.call.id, run.call.name, false, "not run: a hook of yours said no"});
  return ToolCallResult{"not run: a hook of the person's said no: " + reason, "not run: a hook said no", std::nullopt};
}

// What the search leaves out: the files a read rule of the person's asks
// about or refuses, as the task's rules stand when the call starts.
std::function<bool(const std::filesystem::path&)> search_kept_by_rules(const TaskTools& t) {
  permissions::SearchPermissionContext context{t.files.project, {}, t.files.added_folders};
  for (const auto* list : {&t.rules.ask, &t.rules.deny})
    for (const permissions::PermissionRule& rule : *list)
      if (rule.kind == permissions::RuleKind::read) context.patterns.push_back(rule.text);
  if (context.patterns.empty()) return {};
  return [context = std::move(context)](const std::filesystem::path& file) {
    return permissions::path_matches_any_pattern(context, file);
  };
}

Task<Dispatched> gate_and_dispatch(CallRun& run) {
  Dispatched d;
  // PreToolUse: the hooks may stop the task, refuse the call, change it, say yes or ask first.
  hooks::CardLine card_line = [](std::string_view tool, const Json& args) { return call_target_text(tool, args); };
  hooks::CallWantsOutside asks_outside = [](std::string_view tool, const Json& args) {
    return run_call_wants_outside(tool, args);
  };
  // Named first: g++ 12 mishandles temporaries handed to an awaited coroutine.
  std::string pre_id = run.call.id, pre_tool = run.call.name;
  Json pre_args = run.args;
  hooks::PreToolUseHooks pre = co_await hooks::hook_pre_tool_use(run.state, std::move(pre_id), std::move(pre_tool),
                                                                 std::move(pre_args), std::move(asks_outside), std::move(card_line));
  if (pre.answered) {
    d.ended = std::move(pre.answered);
    co_return d;
  }
  if (pre.arguments != run.args && run.call.name != "mcp") {
    // A hook changed the call: whether it may change files (so takes the
    // checkpoint before it) is read off the call that runs, not the one asked.
    run.args = std::move(pre.arguments);
    auto classify = [&run] { return call_may_change_files(run.call.name, run.args); };
    run.changes_files = run.call.name == "run" ? co_await run_blocking(classify) : classify();
  } else {
    run.args = std::move(pre.arguments);
  }
  run.hook_note = run.state.card_hook_note;
  // An mcp call has its server started before the gate, which reads its tools' marks.
  std::optional<McpClientSet> mcp_view;
  if (run.call.name == "mcp") {
    if (std::optional<ToolCallResult> ended = co_await mcp_before_gate(run)) {
      d.ended = std::move(ended);
      co_return d;
    }
    if (run.state.mcp_clients) mcp_view = mcp_marks_view(*run.state.mcp_clients);
    run.changes_files = call_may_change_files(run.call.name, run.args, mcp_view ? &*mcp_view : nullptr);
  }
  // The never list expands globs and the gate resolves paths: both touch the
  // file system, so they run on the blocking pool.
  if (run_call_wants_outside(run.call.name, run.args) && !co_await package_sites_note(run)) {
    const std::string command(trim_white_space(string_argument(run.args, "command")));
    auto read_command = [&command] { return command_never_run_reason(command); };
    const CommandVerdict verdict = co_await run_blocking(read_command);
    co_return co_await outside_road(run, verdict);
  }
  GateInput in;
  in.mode = run.state.options.mode;
  in.sandbox = run.tools.commands.settings.runs_in_sandbox;
  in.every_edit = run.tools.every_edit;
  in.files = &run.tools.files;
  in.rules = &run.tools.rules;
  in.package_sites = package_sites_allowed(run.state);
  in.fetch.fetched = &run.state.fetch.kept;
  in.fetch.secret_read = run.state.secret_read;
  if (run.state.checkpoints.checkpoint_store) in.undo_store = run.state.checkpoints.checkpoint_store->store;
  in.stopped = [stop = run.stop] { return stop.stopped(); };
  if (run.state.memory_notes) in.notes = &*run.state.memory_notes;
  if (mcp_view) in.mcp = &*mcp_view;
  in.secret_read = run.state.secret_read;
  if (run.state.helper_call) in.kind_tools = &run.state.helper_call->kind_tools;
  in.hooks_folder = project_hooks_folder(run.state.run_files.watch);
  // A read or a search the gate lets run, with no hook's decision to weigh,
  // runs in the same trip to the blocking pool as the gate's check, its
  // "tool_call" record written there just before it.
  const bool runs_with_gate =
      pre.decision == hooks::OutcomeDecision::none && (run.call.name == "read" || run.call.name == "search");
  std::optional<tools::ToolReply> ran;
  // A PreToolUse hook's yes to a call the gate asks about needs the reason it
  // can't stand, if any; it reads files as the gate does, so it comes in the same trip.
  std::optional<std::string> ask_reason;
  const bool hook_said_yes = pre.decision == hooks::OutcomeDecision::allow;
  auto decide = [&in, &run, runs_with_gate, &ran, hook_said_yes, &ask_reason] {
    in.home = home_folder_resolved();
    GateDecision gate = tool_gate_check(in, run.call.name, run.args, run.reason);
    if (hook_said_yes && gate.kind != GateDecision::Kind::Run)
      ask_reason = ask_reason_text(run.call.name, run.args, run.reason, gate, run.tools.files, in.sandbox);
    if (runs_with_gate && gate.kind == GateDecision::Kind::Run) {
      record_tool_call_here(run, run.args);
      ran = look_tool_run(run);
    }
    return gate;
  };
  GateDecision gate = co_await run_blocking(decide);
  const GateDecision decision = hook_permission_answer_texts(run, pre, std::move(gate), ask_reason);
  switch (decision.kind) {
    case GateDecision::Kind::Run: break;
    case GateDecision::Kind::Refuse:
      if (run.call.name == "fetch") fetch_record_for_call(run.state, run.step, run.args, "blocked", decision.text);
      d.ended = call_not_run(run, "not allowed: " + tools::rozadu_words_for_person(decision.text), "not run: " + decision.text);
      co_return d;
    case GateDecision::Kind::Ask:
    case GateDecision::Kind::AskSecret:
    case GateDecision::Kind::AskAlways:
    case GateDecision::Kind::AskWithCard: {
      PermissionHooks hooked = co_await permission_request(run, decision, in.sandbox);
      if (hooked.ended) {
        d.ended = std::move(hooked.ended);
        co_return d;
      }
      if (hooked.allowed) break;
      if (!run.tools.card_asker) {
        d.ended = unanswered(run, decision);
        co_return d;
      }
      (void)announce_question(run, decision);
      std::optional<ToolCallResult> answered = co_await ask_on_card(run, decision, in.sandbox);
      if (answered) {
        d.ended = std::move(answered);
        co_return d;
      }
      break;
    }
  }
  if (run.changes_files) co_await checkpoint_before_change(run.state);
  Json recorded_args = run.args;
  if (run.call.name == "fetch" && recorded_args.is_object() && recorded_args.contains("url") &&
      recorded_args["url"].is_string())
    recorded_args["url"] = fetch_record_address(recorded_args["url"].get<std::string>());
  if (!ran) co_await record_tool_call(run, std::move(recorded_args));
  // With skills growing from evidence, a command's run is told apart by the
  // files it wrote: the project's trees before and after it, compared.
  const bool marks_writes = run.call.name == "run" && run.state.options.skills_use && run.state.checkpoints.checkpoint_store &&
                            !background_call_wanted(run.args) && !stop_argument_text(run.args);
  std::optional<FilesMark> before_run;
  if (marks_writes) before_run = co_await turn_files_mark(run.state);
  if (ran && decision.kind == GateDecision::Kind::Run) d.reply = std::move(*ran);
  else d.reply = co_await dispatch_tool(run);
  if (marks_writes) {
    run.state.tests.last_run_wrote.clear();
    const FilesMark after_run = co_await turn_files_mark(run.state);
    const std::string* from = std::get_if<std::string>(&*before_run);
    const std::string* to = std::get_if<std::string>(&after_run);
    if (from && to && *from != *to) {
      const CheckpointStore& store = *run.state.checkpoints.checkpoint_store;
      auto changed = co_await run_blocking([&] { return checkpoint_changed_files(store, *from, *to); });
      // Lock files, compiled Python and build or cache folders are no one's to edit by hand.
      if (changed) run.state.tests.last_run_wrote = command_written_paths(*changed);
    }
  }
  d.asked_always = decision.kind == GateDecision::Kind::AskAlways;
  co_return d;
}

Task<tools::ToolReply> dispatch_tool(CallRun& run) {
  const std::string& name = run.call.name;
  TaskTools& t = run.tools;
  const Json& args = run.args;
  tools::ToolReply reply;
  if (name == "run") {
    reply = co_await run_tool(run);
  } else if (name == "read" || name == "search") {
    auto work = [&run] { return look_tool_run(run); };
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
  } else if (name == "fetch") {
    reply = co_await fetch_tool_run(run.state, args, run.stop, run.step);
  } else if (name == "mcp") {
    reply = co_await call_mcp_tool(run);
  } else {
    reply = tool_reply_from_text(fmt::format("there's no tool {}", name));
  }
  co_return reply;
}

}  // namespace tovrin::agent::runner
