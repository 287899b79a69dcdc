// The runner of one looking helper's tool call.
#include "cli/agent/run/sprout_call.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/run/never.hpp"
#include "cli/agent/sandbox/permission_words.hpp"
#include "cli/agent/tools/arguments.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/read.hpp"
#include "cli/agent/tools/rows.hpp"

namespace tovrin::agent {
namespace {

using tovrin::json::Json;

const std::vector<std::string> kHelperTools = {"read", "search", "run"};
constexpr std::string_view kSecretReason = "it usually holds secrets";

SproutCallOutcome answered(std::string content, std::string summary, bool ok) {
  return {std::move(content), std::move(summary), ok, {}};
}

std::vector<std::string> read_paths_of(const Json& args) {
  std::vector<std::string> out;
  if (auto it = args.find("paths"); it != args.end() && it->is_array()) {
    for (const auto& p : *it)
      if (p.is_string()) out.push_back(p.get<std::string>());
  } else if (auto path = args.find("path"); path != args.end() && path->is_string()) {
    out.push_back(path->get<std::string>());
  }
  return out;
}

// A read call's "paths" lose the white space around them and their leading "./"
// pieces before anything reads or compares them.
void tidy_read_paths(Json& args) {
  auto it = args.find("paths");
  if (it == args.end() || !it->is_array()) return;
  std::vector<std::string> given;
  for (const Json& p : *it)
    if (p.is_string()) given.push_back(p.get<std::string>());
  std::vector<std::string> tidied = tools::strip_dot_slash(given);
  std::size_t next = 0;
  for (Json& p : *it)
    if (p.is_string()) p = std::move(tidied[next++]);
}

// The paths a read that went well was given: a non-empty `paths` array's texts, else `path`.
std::vector<std::string> files_read_of(const Json& args) {
  if (auto it = args.find("paths"); it != args.end() && it->is_array() && !it->empty()) return read_paths_of(args);
  if (auto path = args.find("path"); path != args.end() && path->is_string()) return {path->get<std::string>()};
  return {};
}

struct Question {
  CardQuestion card;
  std::string what;  // the record's line
};

Question command_question(const std::string& command, std::uint32_t helper, std::optional<std::string> rule_line) {
  CardQuestion card{CardQuestion::Kind::Command, command, {}, fmt::format("helper {} needs it for its job", helper),
                    std::move(rule_line), std::nullopt};
  return {std::move(card), "run " + command};
}

Question reading_question(std::string_view tool, std::string path, std::string reason, std::uint32_t helper,
                          std::optional<std::string> command) {
  std::string what = fmt::format("{} {}", tool, path);
  CardQuestion card{CardQuestion::Kind::Reading, std::move(path), std::move(reason),
                    fmt::format("helper {} needs it for its job", helper), std::nullopt, std::move(command)};
  return {std::move(card), std::move(what)};
}

std::string deny_text(const PermissionVerdict& v) { return "not run: " + permission_refusal_words(v.rule); }

// Works out the question for a run call, or the refusal.
std::variant<std::optional<Question>, SproutCallOutcome> run_question(const SproutCallInputs& in, const std::string& command) {
  CommandVerdict verdict = command_never_run_reason(command);
  if (verdict.is_never()) return sprout_result_from_text("not run: " + verdict.reason);
  if (verdict.kind == CommandVerdict::Kind::MayChange)
    return sprout_result_from_text(
        "not run: a sprout only looks, so a command that may change files is the rozadu's to run. Say in your report "
        "if one is needed.");
  std::optional<Question> question;
  if (in.host->rules) {
    if (auto v = in.host->rules(PermissionRequest{command, {}, {}})) {
      if (v->decision == PermissionDecision::Deny) return sprout_result_from_text(deny_text(*v));
      if (v->decision == PermissionDecision::Ask)
        question = command_question(command, in.helper, permission_ask_words(v->rule));
    }
  }
  const tools::ToolContext& ctx = in.workspace->tools;
  if (auto place = task_secret_place_reason(ctx, command, home_folder_resolved())) {
    question = reading_question("run", place->path, place->reason, in.helper, command);
  } else if (!in.workspace->commands.settings.runs_in_sandbox) {
    question = command_question(command, in.helper, std::nullopt);
  }
  return question;
}

std::variant<std::optional<Question>, SproutCallOutcome> read_question(const SproutCallInputs& in, const Json& args) {
  const tools::ToolContext& ctx = in.workspace->tools;
  std::vector<std::string> paths = read_paths_of(args);
  std::optional<Question> question;
  if (in.host->rules) {
    tools::RulePaths lists = tools::rule_paths_of(ctx, paths);
    if (auto v = in.host->rules(
            PermissionRequest{std::nullopt, std::move(lists.project), std::move(lists.added_folder)})) {
      if (v->decision == PermissionDecision::Deny) return sprout_result_from_text(deny_text(*v));
      if (v->decision == PermissionDecision::Ask)
        question = reading_question("read", paths.empty() ? std::string() : paths.front(),
                                    std::string(kPermissionAsksRead), in.helper, std::nullopt);
    }
  }
  if (auto secret = tools::first_secret_path(paths, ctx))
    question = reading_question("read", *secret, std::string(kSecretReason), in.helper, std::nullopt);
  return question;
}

Task<SproutCallOutcome> run_command(SproutCallInputs& in, const Json& args) {
  auto command_it = args.find("command");
  std::string command = command_it != args.end() && command_it->is_string() ? command_it->get<std::string>() : "";
  ToolOutcome outcome = co_await run_shell_command(run_time_limit(args), in.workspace->commands, command, in.stop);
  in.workspace->tools.kept_outputs[in.step] = outcome.output;
  co_return answered(command_result_text(outcome, in.step),
                     fmt::format("ran {}: {}, {} s", command, exit_words_or_text(outcome.exit_code),
                                 one_decimal(outcome.seconds)),
                     outcome.exit_code && *outcome.exit_code == 0);
}

}  // namespace

std::string person_said_no_text(std::string_view words) {
  return words.empty() ? std::string("not run: the person said no") : "not run: the person said no: " + std::string(words);
}

std::string card_answer_text(const CardAnswer& answer) {
  auto quoted = [](const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  switch (answer.kind) {
    case CardAnswer::Kind::Yes: return "Yes";
    case CardAnswer::Kind::EveryEdit: return "EveryEdit";
    case CardAnswer::Kind::Always: return "Always";
    case CardAnswer::Kind::No: return "No(" + quoted(answer.words) + ")";
    case CardAnswer::Kind::Stop: return "Stop";
    case CardAnswer::Kind::Raise: return fmt::format("Raise({})", answer.raise);
    case CardAnswer::Kind::Words: return "Words(" + quoted(answer.words) + ")";
    case CardAnswer::Kind::Outside: return "Outside";
  }
  return "Yes";
}

SproutCallOutcome sprout_result_from_text(std::string text) {
  auto [whole, summary] = first_line_split(std::move(text));
  return {std::move(whole), std::move(summary), false, {}};
}

Task<SproutCallOutcome> run_sprout_tool_call(SproutCallInputs in) {
  static const SproutHost kNobody;
  if (!in.host) in.host = &kNobody;
  if (!in.record) in.record = [](std::string_view, Json) {};
  const tools::ToolCall& call = in.call;
  Result<Json> parsed = tovrin::json::parse_strict(call.arguments, tovrin::json::RepeatedKey::keep_last);
  if (!parsed)
    co_return sprout_result_from_text(tools::unreadable_arguments_text(call.name, call.arguments, kHelperTools));
  Json args = std::move(*parsed);
  if (call.name != "read" && call.name != "search" && call.name != "run")
    co_return sprout_result_from_text(fmt::format(
        "there's no tool {} for a sprout: it can read, search and run commands that only read. It can't change files "
        "or start a sprout.",
        call.name));
  if (auto complaint = tools::check_tool_arguments(call.name, args)) co_return sprout_result_from_text(*complaint);
  if (call.name == "read") tidy_read_paths(args);
  if (call.name == "run") {
    auto background = args.find("background");
    if ((background != args.end() && background->is_boolean() && background->get<bool>()) || args.contains("stop"))
      co_return sprout_result_from_text("not run: a sprout doesn't start commands in the background");
    auto outside = args.find("outside");
    if (outside != args.end() && outside->is_boolean() && outside->get<bool>())
      co_return sprout_result_from_text(
          "not run: a sprout runs nothing outside the sandbox. Say in your report if a command needs to.");
  }
  std::string label = call.name + tovrin::json::dump_compact(args);
  if (auto seen = in.repeats->find(label); seen != in.repeats->end()) {
    ++*in.repeat_count;
    co_return answered(fmt::format("The same {} as at step {}: its result is above. Use it, or answer.", call.name,
                                   seen->second),
                       fmt::format("the same as step {}", seen->second), true);
  }

  // The question's look-ups read the file system (the home folder and the read
  // paths made canonical), so they are worked out on the blocking pool.
  std::variant<std::optional<Question>, SproutCallOutcome> checked = std::optional<Question>{};
  if (call.name == "run") {
    auto command_it = args.find("command");
    const std::string command =
        command_it != args.end() && command_it->is_string() ? command_it->get<std::string>() : "";
    checked = co_await run_blocking([&in, &command] { return run_question(in, command); });
  } else if (call.name == "read") {
    checked = co_await run_blocking([&in, &args] { return read_question(in, args); });
  }
  if (auto* refused = std::get_if<SproutCallOutcome>(&checked)) co_return std::move(*refused);
  std::optional<Question> question = std::move(std::get<std::optional<Question>>(checked));

  bool yes = false;
  if (question) {
    in.record("helper_question", Json{{"step", in.step}, {"tool", call.name}, {"what", question->what}});
    if (!in.host->asker)
      co_return sprout_result_from_text(
          "not run: it needs the person's yes, and no one is here to give it. Do the job without it.");
    PersonAsker asker = in.host->asker;
    CardAnswer answer = co_await asker(question->card);
    in.record("helper_answer", Json{{"step", in.step}, {"tool", call.name}, {"answer", card_answer_text(answer)}});
    switch (answer.kind) {
      case CardAnswer::Kind::Yes:
      case CardAnswer::Kind::EveryEdit:
      case CardAnswer::Kind::Always:
      case CardAnswer::Kind::Raise:
        yes = true;
        break;
      case CardAnswer::Kind::No: {
        std::string_view words = trim_white_space(answer.words);
        co_return sprout_result_from_text(person_said_no_text(words));
      }
      case CardAnswer::Kind::Stop:
        in.stop.request();
        co_return sprout_result_from_text(std::string(kPersonStoppedText));
      case CardAnswer::Kind::Words:
        co_return answered("The person answered: " + answer.words, "the person answered: " + answer.words, true);
      case CardAnswer::Kind::Outside:
        co_return sprout_result_from_text("not run: a sprout runs nothing outside the sandbox");
    }
    if (question->card.kind == CardQuestion::Kind::Reading && question->card.reason == kSecretReason)
      in.record("secret_read", Json{{"file", question->card.subject}});
  }

  Json call_line{{"step", in.step}, {"id", call.id}, {"tool", call.name}, {"arguments", args}};
  if (in.record_on_disk)
    (void)co_await run_blocking([&] { return in.record_on_disk("helper_tool_call", std::move(call_line)); });
  else
    in.record("helper_tool_call", std::move(call_line));
  ToolsWorkspace& ws = *in.workspace;
  ws.tools.yes_for_call = yes;
  SproutCallOutcome result;
  if (call.name == "run") {
    result = co_await run_command(in, args);
  } else {
    tools::ToolReply reply;
    if (call.name == "search") {
      ws.search.tools = &ws.tools;
      ws.search.kept_from_agent = in.host->kept_from_search;
      reply = co_await run_blocking([&] { return search::search_tool_run(ws.search, args); });
    } else {
      reply = co_await run_blocking([&] { return tools::read_tool_run(ws.tools, args); });
    }
    result = answered(std::move(reply.text), std::move(reply.summary), reply.ok);
  }
  ws.tools.yes_for_call = false;
  if (result.ok) {
    (*in.repeats)[label] = in.step;
    if (call.name == "read") result.read_paths = files_read_of(args);
  }
  co_return result;
}

}  // namespace tovrin::agent
