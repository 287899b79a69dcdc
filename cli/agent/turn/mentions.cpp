// What the person's message names with "@", and the cut of a long text.
#include "cli/agent/turn/mentions.hpp"

#include <algorithm>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::agent {

namespace {

constexpr std::size_t kMostNamedAgents = 3;
constexpr std::size_t kCutBytes = 60'000;
constexpr std::size_t kCutLines = 2'000;

bool trailing_mark(char c) {
  return c == ',' || c == '.' || c == '!' || c == ')' || c == ':' || c == ';' || c == '?';
}

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Whether an "@" word names the agent: its whole name, or the part after its first ":".
bool names_agent(std::string_view name, std::string_view agent) {
  if (name == agent) return true;
  const std::size_t colon = agent.find(':');
  return colon != std::string_view::npos && name == agent.substr(colon + 1);
}

// The longest beginning of the text made of whole characters that has at
// most `limit` bytes.
std::string whole_chars_within(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    (void)decode_utf8_at(text, pos);
    if (pos > limit) break;
    end = pos;
  }
  return std::string(text.substr(0, end));
}

// The lines of a text: each without its "\n" (and a "\r" before it); no line
// after a last line end.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::optional<std::string_view> at_word_name(std::string_view word) {
  if (!word.starts_with('@')) return std::nullopt;
  std::string_view name = word.substr(1);
  while (!name.empty() && trailing_mark(name.back())) name.remove_suffix(1);
  return name;
}

bool is_resource_uri(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
  const std::string_view scheme = text.substr(0, colon);
  const char first = scheme.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  return std::all_of(scheme.begin(), scheme.end(), scheme_char);
}

std::vector<ResourceMention> turn_message_mentions(const std::vector<std::string>& servers, std::string_view message) {
  std::vector<ResourceMention> mentions;
  if (servers.empty()) return mentions;
  for (std::string_view word : split_white_space(message)) {
    const std::optional<std::string_view> name = at_word_name(word);
    if (!name) continue;
    const std::size_t colon = name->find(':');
    if (colon == std::string_view::npos) continue;
    ResourceMention mention{std::string(word), std::string(name->substr(0, colon)),
                            std::string(name->substr(colon + 1))};
    if (std::find(servers.begin(), servers.end(), mention.server) == servers.end()) continue;
    if (!is_resource_uri(mention.address)) continue;
    const bool seen = std::any_of(mentions.begin(), mentions.end(), [&](const ResourceMention& m) {
      return m.server == mention.server && m.address == mention.address;
    });
    if (!seen) mentions.push_back(std::move(mention));
  }
  return mentions;
}

std::string message_without_agent_words(std::string_view message, const std::vector<std::string>& agent_names) {
  std::string out;
  for (std::string_view word : split_white_space(message)) {
    const std::optional<std::string_view> name = at_word_name(word);
    const bool drop = name && !name->empty() && std::any_of(agent_names.begin(), agent_names.end(), [&](const auto& a) {
                        return names_agent(*name, a);
                      });
    if (drop) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

const AgentKind* agent_kind_find(const std::vector<AgentKind>& agents, std::string_view name) {
  name = trim_white_space(name);
  for (const AgentKind& agent : agents)
    if (agent.name == name) return &agent;
  // A plugin's kind may go by its own name alone, while no other plugin's kind has it.
  const AgentKind* only = nullptr;
  for (const AgentKind& agent : agents) {
    const std::size_t colon = agent.name.rfind(':');
    if (colon == std::string::npos || std::string_view(agent.name).substr(colon + 1) != name) continue;
    if (only) return nullptr;
    only = &agent;
  }
  return only;
}

std::vector<AgentKind> message_named_agents(const TurnState& state, std::string_view message) {
  std::vector<AgentKind> found;
  if (state.agents.empty()) return found;
  for (std::string_view word : split_white_space(message)) {
    if (found.size() >= kMostNamedAgents) break;
    const std::optional<std::string_view> name = at_word_name(word);
    if (!name || name->empty()) continue;
    const auto resolved = tools::resolve_project_path(state.workspace, *name);
    std::error_code ec;
    if (const auto* path = std::get_if<std::filesystem::path>(&resolved); path && std::filesystem::exists(*path, ec))
      continue;  // a file or folder of the project: a file mention
    const bool again =
        std::any_of(found.begin(), found.end(), [&](const AgentKind& a) { return names_agent(*name, a.name); });
    if (again) continue;
    if (const AgentKind* agent = agent_kind_find(state.agents, *name)) found.push_back(*agent);
  }
  return found;
}

OutputCut tool_output_cut_note(std::string_view text) {
  const std::size_t all = text.size();
  const std::vector<std::string_view> lines = text_lines(text);
  if (all <= kCutBytes && lines.size() <= kCutLines) return {std::string(text), std::nullopt};
  std::string kept;
  for (std::size_t i = 0; i < lines.size() && i < kCutLines; ++i) {
    if (kept.size() + lines[i].size() >= kCutBytes) break;
    kept.append(lines[i]);
    kept += '\n';
  }
  if (kept.empty()) kept = whole_chars_within(text, kCutBytes);
  std::string note =
      fmt::format("the first {} of its {} characters", digits_with_commas(kept.size()), digits_with_commas(all));
  return {std::move(kept), std::move(note)};
}

}  // namespace tovrin::agent
