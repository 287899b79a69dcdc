// Reading helper kinds from their files.
#include "cli/agent/sprout/kinds.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/plugins/plugin.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/skills/skill.hpp"
#include "cli/agent/tools/front_matter.hpp"

namespace tovrin::agent::sprout {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kKindFileBytes = 262144;
constexpr std::size_t kInstructionsChars = 8000;
constexpr std::uint32_t kMostTurns = 60;

bool kind_name_valid(std::string_view name) { return agent_name_valid(name); }

// A front-matter key: ASCII letters, digits, "-" and "_", of any length.
bool key_word_valid(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The front matter's lines and the body.
struct Split {
  std::vector<std::string_view> front;
  std::string body;
};

// A front matter that is never closed leaves the whole text as the body.
Split front_matter_of(std::string_view text) {
  return {tools::front_matter_lines(text), std::string(tools::front_matter_split(text))};
}

// A key's value on its line and its continuation lines.
std::optional<std::pair<std::string, std::vector<std::string>>> front_matter_key_line(
    const std::vector<std::string_view>& front, std::string_view key) {
  for (std::size_t i = 0; i < front.size(); ++i) {
    const std::string_view line = front[i];
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::pair<std::string, std::vector<std::string>> out{std::string(trim_white_space(line.substr(key.size() + 1))), {}};
    for (std::size_t j = i + 1; j < front.size(); ++j) {
      const std::string_view next = front[j];
      if (trim_white_space(next).empty()) continue;
      if (next[0] != ' ' && next[0] != '\t') break;
      out.second.emplace_back(trim_white_space(next));
    }
    return out;
  }
  return std::nullopt;
}

std::vector<std::string> front_matter_list(const std::vector<std::string_view>& front, std::string_view key) {
  auto found = front_matter_key_line(front, key);
  if (!found) return {};
  std::vector<std::string> items;
  const auto& [value, rest] = *found;
  if (!value.empty()) {
    std::string_view v = value;
    while (v.starts_with('[')) v.remove_prefix(1);
    while (v.ends_with(']')) v.remove_suffix(1);
    std::size_t at = 0;
    while (at <= v.size()) {
      const std::size_t comma = v.find(',', at);
      items.emplace_back(trim_white_space(v.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  } else {
    for (const std::string& line : rest)
      if (line.starts_with('-')) items.emplace_back(trim_white_space(std::string_view(line).substr(1)));
  }
  std::vector<std::string> out;
  for (std::string& item : items) {
    std::string_view t = item;
    while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::optional<std::uint32_t> whole_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string stem_of(const fs::path& file) {
  const std::string name = to_valid_utf8(file.filename().native());
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

PermissionMode permission_mode_parse(const std::optional<std::string>& value) {
  if (!value) return PermissionMode::unset;
  const std::string_view mode = trim_white_space(*value);
  if (mode == "plan") return PermissionMode::plan;
  if (mode == "ask" || mode == "manual" || mode == "default") return PermissionMode::asks_first;
  return PermissionMode::unset;
}

std::variant<AgentKind, std::string> agent_kind_read(const fs::path& file, AgentKindSource source,
                                                     std::string_view plugin) {
  const std::string file_name = to_valid_utf8(file.filename().native());
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (!ec && size > kKindFileBytes)
    return fmt::format("the helper kind in {} is {} KB, more than tovrin code reads as one", file_name, size / 1024);
  Result<std::string> text = files::read_file(file, kKindFileBytes);
  // One that holds more than its size said stops the read past the limit: the same words.
  if (!text && text.error().os_errno() == EFBIG)
    return fmt::format("the helper kind in {} is {} KB, more than tovrin code reads as one", file_name,
                       (kKindFileBytes + 1) / 1024);
  if (!text) return fmt::format("the helper kind in {} couldn't be read: {}", file_name, text.error().text());
  if (!is_valid_utf8(*text)) return fmt::format("the helper kind in {} couldn't be read: it isn't UTF-8 text", file_name);
  Split split = front_matter_of(*text);
  AgentKind kind;
  std::optional<std::string> named = front_matter_value(split.front, "name");
  kind.name = named && kind_name_valid(*named) ? *named : stem_of(file);
  if (!kind_name_valid(kind.name))
    return fmt::format("the helper kind in {} has no name tovrin code can use: letters, digits, - and _", file_name);
  if (!plugin.empty()) kind.name = fmt::format("{}:{}", plugin, kind.name);
  std::optional<std::string> description = front_matter_value(split.front, "description");
  if (!description)
    return fmt::format("the helper kind {} has no description in {}, so nothing says what it's for", kind.name, file_name);
  std::string body(trim_white_space(split.body));
  kind.instructions = first_chars(body, kInstructionsChars);
  if (kind.instructions.size() < body.size()) kind.instructions += "\n(cut here, for space)";
  kind.tools = front_matter_list(split.front, "tools");
  kind.disallowed_tools = front_matter_list(split.front, "disallowedTools");
  kind.model = front_matter_value(split.front, "model");
  std::string desc = *description;
  for (std::size_t at = desc.find("\\n"); at != std::string::npos; at = desc.find("\\n", at)) desc.replace(at, 2, " ");
  kind.description = collapse_white_space(desc);
  if (kind.description.empty())
    return fmt::format("the helper kind {} has no description in {}, so nothing says what it's for", kind.name, file_name);
  std::optional<std::string> turns = front_matter_value(split.front, "maxTurns");
  std::optional<std::uint32_t> n = turns ? whole_number(*turns) : std::nullopt;
  if (n && *n >= 1) kind.max_turns = std::min(*n, kMostTurns);
  std::optional<std::string> mode = front_matter_value(split.front, "permissionMode");
  kind.permission_mode = permission_mode_parse(mode);
  static const std::vector<std::string_view> kRead = {"name",     "tools",       "model",          "color",
                                                      "maxTurns", "description", "permissionMode", "disallowedTools"};
  for (std::string_view line : split.front) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#' || line[0] == '-') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key(trim_white_space(line.substr(0, colon)));
    if (!key_word_valid(key) || std::find(kRead.begin(), kRead.end(), key) != kRead.end()) continue;
    kind.notes.push_back(key);
  }
  if (mode && kind.permission_mode == PermissionMode::unset) kind.notes.push_back("permissionMode: " + *mode);
  if (turns && !(n && *n >= 1)) kind.notes.push_back("maxTurns: " + *turns);
  kind.file = file;
  kind.source = source;
  kind.plugin = std::string(plugin);
  return kind;
}

void agent_drop_named(std::vector<AgentKind>& kinds, std::string_view name) {
  std::erase_if(kinds, [&](const AgentKind& k) { return k.name == name; });
}

AgentKindsRead agents_folder_read(const fs::path& folder, AgentKindSource source, std::string_view plugin) {
  AgentKindsRead out;
  for (const fs::path& file : markdown_files_sorted(folder)) {
    std::variant<AgentKind, std::string> read = agent_kind_read(file, source, plugin);
    if (auto* kind = std::get_if<AgentKind>(&read)) {
      // A later file of the folder with the same name replaces the earlier one here, before any
      // filter of the caller looks at what the folder holds.
      agent_drop_named(out.kinds, kind->name);
      out.kinds.push_back(std::move(*kind));
    } else {
      out.refusals.push_back(std::get<std::string>(read));
    }
  }
  return out;
}

void agents_merge(AgentKindsRead& into, AgentKindsRead folder) {
  for (std::string& r : folder.refusals) into.refusals.push_back(std::move(r));
  for (AgentKind& kind : folder.kinds) {
    agent_drop_named(into.kinds, kind.name);
    into.kinds.push_back(std::move(kind));
  }
}

AgentKindsRead agents_load(const fs::path& folder, const fs::path& root, const std::optional<fs::path>& home,
                           bool project_files, const std::function<bool(const AgentKind&)>& keep) {
  AgentKindsRead out;
  if (home) agents_merge(out, agents_folder_read(agents_folder_yours(*home), AgentKindSource::yours));
  if (!project_files) return out;
  for (const fs::path& chain : folder_chain(root, folder))
    for (const fs::path& sub : project_agent_folders(chain)) {
      AgentKindsRead read = agents_folder_read(sub, AgentKindSource::project);
      if (keep) std::erase_if(read.kinds, [&](const AgentKind& k) { return !keep(k); });
      agents_merge(out, std::move(read));
    }
  return out;
}

std::vector<std::string> agent_tool_names(bool may_edit, bool may_run) {
  std::vector<std::string> names = {"Read", "Grep", "Glob"};
  if (may_edit) names.insert(names.end(), {"Edit", "Write"});
  if (may_run) names.emplace_back("Bash");
  return names;
}

namespace {

// A description as its front-matter line: quoted when the reader would
// otherwise take it for a block's marker or strip quotes of its own.
std::string description_field(const std::string& words) {
  const bool marker = words == "|" || words == "|-" || words == "|+" || words == ">" || words == ">-" || words == ">+";
  const bool quoted = words.size() >= 2 && (words.front() == '"' || words.front() == '\'') && words.back() == words.front();
  return marker || quoted ? fmt::format("\"{}\"", words) : words;
}

}  // namespace

std::string agent_file_text(const AgentSpec& spec) {
  std::string tools;
  for (const std::string& t : agent_tool_names(spec.may_edit, spec.may_run)) tools += (tools.empty() ? "" : ", ") + t;
  const std::string model = spec.model ? collapse_white_space(*spec.model) : std::string();
  return fmt::format("---\nname: {}\ndescription: {}\ntools: {}\nmodel: {}\n---\n{}\n", spec.name,
                     description_field(collapse_white_space(spec.description)), tools, model.empty() ? std::string("inherit") : model,
                     trim_white_space(spec.instructions));
}

std::variant<fs::path, std::string> agent_make(const AgentSpec& spec, const fs::path& folder) {
  if (!kind_name_valid(spec.name)) return fmt::format("{} can't be an agent's name: letters, digits, - and _", spec.name);
  if (trim_white_space(spec.description).empty()) return std::string("an agent needs words for when to use it");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fmt::format("{} couldn't be made: {}", to_valid_utf8(folder.native()), ec.message());
  const fs::path path = folder / (spec.name + ".md");
  Status made = files::create_file_whole(path, agent_file_text(spec), files::kPublicFileMode);
  if (!made) {
    const int err = made.error().os_errno();
    if (err == EEXIST)
      return fmt::format("there's an agent {} already, in {}: e edits it", spec.name, to_valid_utf8(path.native()));
    return fmt::format("{} couldn't be written: {}", to_valid_utf8(path.native()),
                       err ? std::string(std::strerror(err)) : made.error().innermost());
  }
  return path;
}

fs::path agents_folder_yours(const fs::path& home) { return home / "agents"; }

bool agent_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

fs::path agents_folder_project(const fs::path& folder) { return folder / ".agents" / "agents"; }

AgentKindsRead plugin_agents_read(const Plugin& plugin) {
  AgentKindsRead out;
  std::error_code ec;
  if (!fs::is_directory(plugin.real_folder / "agents", ec)) return out;
  out = agents_folder_read(plugin.real_folder / "agents", AgentKindSource::plugin, plugin.name);
  std::vector<AgentKind> kept;
  for (AgentKind& kind : out.kinds) {
    const fs::path real = fs::canonical(kind.file, ec);
    const fs::path rel = ec ? fs::path("..") : real.lexically_relative(plugin.real_folder);
    if (rel.empty() || *rel.begin() == "..") {
      out.refusals.push_back(fmt::format("the helper kind {} leads out of its plugin's folder", kind.name));
      continue;
    }
    kept.push_back(std::move(kind));
  }
  out.kinds = std::move(kept);
  return out;
}

std::size_t plugin_helper_kinds_count(const Plugin& plugin) { return plugin_agents_read(plugin).kinds.size(); }

}  // namespace tovrin::agent::sprout
