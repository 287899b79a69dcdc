// The path rules that go with a tool call that reaches the files they name.
#include <algorithm>

#include "cli/agent/tools/patch.hpp"
#include "cli/agent/turn/rules_part.hpp"
#include "cli/agent/turn/state.hpp"
#include "base/text.hpp"

namespace tovrin::agent {

namespace {

std::string read_rules_globs(const PathRule& rule) {
  std::string out;
  for (const std::string& g : rule.globs) {
    if (!out.empty()) out += ", ";
    out += g;
  }
  return out;
}

// The path relative to the rule's folder when it lies strictly inside it.
std::optional<std::string> read_rules_inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  const std::string& f = folder.native();
  const std::string& p = path.native();
  if (!p.starts_with(f)) return std::nullopt;
  // A folder written with its closing "/" (the root) holds what follows it.
  if (f.ends_with('/')) return p.size() > f.size() ? std::optional(p.substr(f.size())) : std::nullopt;
  if (p.size() <= f.size() + 1 || p[f.size()] != '/') return std::nullopt;
  return p.substr(f.size() + 1);
}

}  // namespace

bool PathRule::matches(std::string_view relative) const {
  return std::any_of(matcher.begin(), matcher.end(), [&](const permissions::PathGlob& g) { return g.matches(relative); });
}

std::vector<std::string> tool_call_paths(std::string_view tool, const json::Json& arguments, bool succeeded) {
  std::vector<std::string> out;
  const std::string* path = json::string_at(arguments, "path");
  if (tool == "read") {
    if (path) out.push_back(*path);
    if (const json::Json* paths = json::member_at(arguments, "paths"); paths && paths->is_array())
      for (const json::Json& p : *paths)
        if (p.is_string()) out.push_back(p.get<std::string>());
  } else if ((tool == "write" || tool == "edit") && succeeded) {
    if (path) out.push_back(*path);
  } else if (tool == "apply_patch" && succeeded) {
    if (const std::string* input = json::string_at(arguments, "input")) out = tools::patch_file_paths(*input);
  }
  return out;
}

std::optional<std::string> fit_rules_text(std::string_view text, std::uint64_t budget) {
  if (bytes_token_estimate(text.size()) <= budget) return std::string(text);
  if (budget < 60) return std::nullopt;
  std::size_t end = std::min<std::size_t>(text.size(), 3 * budget - 6);
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + " \u2026";
}

bool path_rule_in_context(const TurnState& state, std::string_view name) {
  auto it = state.rules.path_rules_sent.find(std::string(name));
  if (it == state.rules.path_rules_sent.end()) return false;
  return std::any_of(state.pieces.begin(), state.pieces.end(),
                     [&](const ResultRecord& r) { return r.call_id == it->second.first && !r.cleared; });
}

std::uint64_t path_rules_tokens_sent(const TurnState& state) {
  std::uint64_t sum = 0;
  for (const auto& [name, sent] : state.rules.path_rules_sent)
    if (std::any_of(state.pieces.begin(), state.pieces.end(),
                    [&](const ResultRecord& r) { return r.call_id == sent.first && !r.cleared; }))
      sum += sent.second;
  return sum;
}

void read_rules_for_tool_call(TurnState& state, std::string_view call_id, const std::vector<std::string>& changed,
                              const std::vector<std::filesystem::path>& files, std::string& result) {
  std::vector<std::string>& recent = state.rules.recent_files;
  for (const std::string& path : changed) {
    std::erase(recent, path);
    recent.push_back(path);
  }
  if (recent.size() > kRecentFiles) recent.erase(recent.begin(), recent.end() - kRecentFiles);
  // The result this call carries is not in the results list yet: the rules it
  // has taken already count against the next rule all the same.
  const bool call_listed = std::any_of(state.pieces.begin(), state.pieces.end(),
                                       [&](const ResultRecord& r) { return r.call_id == call_id && !r.cleared; });
  std::uint64_t this_call = 0;
  for (const PathRule& rule : state.rules.path_rules) {
    if (rule.matcher.empty()) continue;
    const bool applies = std::any_of(files.begin(), files.end(), [&](const std::filesystem::path& file) {
      auto inside = read_rules_inside(rule.base_folder, file);
      return inside && rule.matches(*inside);
    });
    if (!applies || path_rule_in_context(state, rule.name)) continue;
    const std::uint64_t used = state.rules.rules_tokens + path_rules_tokens_sent(state) + (call_listed ? 0 : this_call);
    const std::uint64_t budget = used > kRulesBudgetTokens ? 0 : kRulesBudgetTokens - used;
    const std::optional<std::string> fitted = fit_rules_text(rule.text, budget);
    if (!fitted) {
      if (state.rules.path_rules_noted.insert(rule.name).second)
        turn_emit(state, events::Note{"info", fmt::format("{}, for {}, wasn't read with this file: the rules files take "
                                                          "their 2,000 tokens already; /rules shows each",
                                                          rule.name, read_rules_globs(rule))});
      continue;
    }
    const std::uint64_t tokens = bytes_token_estimate(fitted->size());
    result += *fitted;
    this_call += tokens;
    state.rules.path_rules_sent[rule.name] = {std::string(call_id), tokens};
    turn_record(state, "rule_read", json::Json{{"rule", rule.name}, {"call", call_id}, {"tokens", tokens}});
    turn_emit(state, events::Note{"info", fmt::format("{} went with it: its rules are for {}{}", rule.name,
                                                      read_rules_globs(rule),
                                                      fitted->size() < rule.text.size()
                                                          ? ", cut to fit the rules' 2,000 tokens"
                                                          : "")});
  }
}

}  // namespace tovrin::agent
