// Short texts about a call for its card, hooks and notes.
#include "cli/agent/runner/card_texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/runner/arguments.hpp"
#include "cli/agent/tools/lines.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;

constexpr std::array<std::string_view, 13> kNoPattern = {"sh",   "rm",    "zsh",  "env",   "git",    "bash",   "node",
                                                          "ruby", "perl",  "sudo", "xargs", "python", "python3"};

}  // namespace

std::string call_target_text(std::string_view tool, const Json& args) {
  std::string text;
  if (tool == "run") {
    text = string_argument(args, "command");
  } else if (tool == "mcp") {
    text = fmt::format("{} · {}", string_argument(args, "server"), string_argument(args, "tool"));
  } else if (tool == "read") {
    // The read tool reads "path" and "paths" together, as the gate checks them:
    // a card names the "path" too, not only the items beside it.
    std::vector<std::string> paths;
    if (auto it = args.find("path"); it != args.end() && it->is_string()) paths.push_back(it->get<std::string>());
    if (auto it = args.find("paths"); it != args.end() && it->is_array())
      for (const Json& p : *it)
        if (p.is_string()) paths.push_back(p.get<std::string>());
    text = tools::join(paths, ", ");
  } else if (tool == "edit" || tool == "write") {
    text = path_argument_text(args);
  } else if (tool == "search") {
    text = fmt::format("what matches “{}”", string_argument(args, "text"));
  } else if (tool == "apply_patch") {
    text = tools::join(patch_file_paths(string_argument(args, "input")), ", ");
  } else {
    text = tovrin::json::dump_compact(args);
  }
  return first_chars(text, 200);
}

std::optional<std::string> command_allow_pattern(std::string_view command) {
  for (std::string_view chain : {"&&", "||", ";", "|", "`", "$("})
    if (command.find(chain) != std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> words = split_white_space(command);
  if (words.empty()) return std::nullopt;
  std::string_view program = words.front();
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) program = program.substr(slash + 1);
  if (program.empty()) return std::nullopt;
  for (std::string_view never : kNoPattern)
    if (program == never) return std::nullopt;
  if (program == "curl" && words.size() == 1) return std::nullopt;
  if (words.size() == 1 || words[1].starts_with('-')) return fmt::format("{} *", program);
  return fmt::format("{} {} *", program, words[1]);
}

bool card_asks_every_time(const GateDecision& decision) {
  if (decision.kind == GateDecision::Kind::AskWithCard && decision.card)
    return !std::holds_alternative<card::Fetch>(*decision.card);
  return decision.kind != GateDecision::Kind::Ask;
}

std::optional<std::string> ask_reason_text(std::string_view name, const Json& args, std::string_view reason,
                                           const GateDecision& decision, const tools::ToolContext& files,
                                           bool sandbox) {
  using Kind = GateDecision::Kind;
  switch (decision.kind) {
    case Kind::Run: return std::nullopt;
    case Kind::Refuse: return "it's refused, whoever says yes";
    case Kind::AskSecret: return "it reaches for a secret-looking file or a place outside the project, which asks you every time";
    case Kind::AskAlways: return "it asks you every time, whoever else says yes";
    case Kind::AskWithCard:
      if (decision.card && std::holds_alternative<card::Mcp>(*decision.card))
        return "this MCP tool asks you, by what its server says it can do";
      // The fetch card offers its site's "always" when it may.
      if (decision.card)
        if (const auto* fetch = std::get_if<card::Fetch>(&*decision.card))
          return fetch->always ? std::nullopt : std::optional<std::string>("your “always” couldn't answer this card");
      return "what /undo can't bring back asks you every time";
    case Kind::Ask: break;
  }
  if (name == "ask") return "tovrin code's own question is yours to answer";
  const CallCard card = tool_call_record(name, args, reason, files, sandbox);
  if (const auto* change = std::get_if<card::Change>(&card))
    if (change->lost.empty() && !change->every_time) return std::nullopt;
  if (const auto* command = std::get_if<card::Command>(&card)) {
    // The card offers "always" for its pattern.
    if (name == "run" && command->always && !command->every_time) return std::nullopt;
    return sandbox ? "your “always” couldn't answer this card" : "without a sandbox every command asks you";
  }
  return "your “always” couldn't answer this card";
}

std::string card_reason_text(std::string_view reason) {
  std::string out(trim_white_space(reason));
  const std::string mark = "\u2063helper ";
  for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at)) out.replace(at, mark.size(), "helper ");
  return out;
}

std::string_view outside_script_program(const card::Outside& card) {
  const std::vector<std::string_view> words = split_white_space(card.command);
  return words.empty() ? std::string_view(card.command) : words.front();
}

std::vector<std::string> outside_place_texts(const card::Outside& card, bool script_shown) {
  // The steps outside come first; the last ones (`runs`) run afterwards in the sandbox.
  const std::size_t outside_count = card.steps.size() - std::min(card.runs.size(), card.steps.size());
  const std::string outside =
      tools::join(std::vector<std::string>(card.steps.begin(), card.steps.begin() + std::ptrdiff_t(outside_count)), "; ");
  if (!card.downloads_only && card.package && !script_shown)
    return {fmt::format("Outside, it runs as you, with the internet and your home folder: {}", outside)};
  if (!card.downloads_only) return {"It runs as you, with the internet and your home folder."};
  if (card.runs.empty()) return {fmt::format("It only downloads, as you, with the internet, and runs nothing it fetches: {}", outside)};
  return {fmt::format("Outside, as you, with the internet, only the download: {}", outside),
          fmt::format("Then in the sandbox, with no internet, what it fetched runs: {}", tools::join(card.runs, "; "))};
}

bool is_failure_outcome_text(std::string_view text) {
  return text.starts_with("exit code ") || text.starts_with("stopped") || text.starts_with("ended by a signal");
}

}  // namespace tovrin::agent::runner
