// The context map: each part of what the step sends, the call behind it, and
// what is new since the previous step.
#include "cli/agent/tools/patch.hpp"
#include "cli/agent/turn/context_map.hpp"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"

#include "cli/agent/model.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/prompt_sections.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

namespace {

using FoundCall = MemoCall;

FoundCall found_call(const json::Json& call, std::string id) {
  FoundCall found;
  found.id = std::move(id);
  const json::Json* function = json::member_at(call, "function");
  if (!function || !function->is_object()) return found;
  if (const std::string* name = json::string_at(*function, "name")) found.tool = *name;
  if (const json::Json* args = json::member_at(*function, "arguments")) {
    found.arguments = *args;
    if (args->is_string()) {
      Result<json::Json> parsed = json::parse_strict(args->get_ref<const std::string&>());
      if (parsed) found.arguments = std::move(*parsed);
    }
  }
  return found;
}

// The calls message `i` made (none unless it is the assistant's), each read once.
const std::vector<MemoCall>& message_calls(const TurnState& state, std::size_t i) {
  const MessageMemo& memo = state.messages.memo(i);
  if (memo.calls) return *memo.calls;
  std::vector<MemoCall> made;
  const json::Json& m = state.messages[i];
  const std::string* role = m.is_object() ? json::string_at(m, "role") : nullptr;
  const json::Json* calls = role && *role == "assistant" ? json::member_at(m, "tool_calls") : nullptr;
  if (calls && calls->is_array())
    for (const json::Json& call : *calls)
      if (const std::string* id = call.is_object() ? json::string_at(call, "id") : nullptr)
        made.push_back(found_call(call, *id));
  memo.calls = std::move(made);
  return *memo.calls;
}

// Calls the assistant made, by id: the first call of each id, found in one walk.
std::unordered_map<std::string_view, const FoundCall*> calls_by_id(const TurnState& state) {
  std::unordered_map<std::string_view, const FoundCall*> index;
  for (std::size_t i = 0; i < state.messages.size(); ++i)
    for (const FoundCall& call : message_calls(state, i)) index.try_emplace(call.id, &call);
  return index;
}

std::optional<FoundCall> find_call(const TurnState& state, std::string_view id) {
  const auto index = calls_by_id(state);
  const auto it = index.find(id);
  if (it == index.end()) return std::nullopt;
  return *it->second;
}

std::optional<std::string> call_path(const FoundCall& call) {
  const json::Json& args = call.arguments;
  std::optional<std::string> path;
  auto text_at = [&](std::string_view key) -> std::optional<std::string> {
    const std::string* s = args.is_object() ? json::string_at(args, key) : nullptr;
    return s ? std::optional<std::string>(*s) : std::nullopt;
  };
  if (call.tool == "read") {
    const json::Json* paths = args.is_object() ? json::member_at(args, "paths") : nullptr;
    if (paths && paths->is_array())
      for (const json::Json& p : *paths)
        if (p.is_string()) {
          path = p.get<std::string>();
          break;
        }
    if (!path) path = text_at("path");
  } else if (call.tool == "write" || call.tool == "edit") {
    path = text_at("path");
  } else if (call.tool == "apply_patch") {
    if (std::optional<std::string> input = text_at("input")) {
      std::vector<std::string> paths = tools::patch_file_paths(*input);
      if (!paths.empty()) path = paths.front();
    }
  }
  if (!path || path->find(':') != std::string::npos) return std::nullopt;
  // Any white space, Unicode spaces among it, goes from both ends.
  std::string trimmed(trim_white_space(*path));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A message the turn added with the report of a helper the person named.
bool named_helper_message(const TurnState& state, const PromptPart& part) {
  if (!part.message_index || *part.message_index >= state.messages.size()) return false;
  const json::Json& m = state.messages[*part.message_index];
  const std::string* word = m.is_object() ? json::string_at(m, "tovrin_part") : nullptr;
  return word && *word == "helper";
}

}  // namespace

std::string piece_kind_word(std::string_view kind, std::optional<std::string_view> tool, bool from_message) {
  if (kind == "tools") return "tools";
  if (kind == "result" || kind == "cleared") {
    if (!tool) return kind == "result" ? "picture" : (from_message ? "map" : "other");
    if (*tool == "read") return "file";
    if (*tool == "fetch") return "web";
    return "result";
  }
  if (kind == "calls" || kind == "answer" || kind == "thinking") return "turn";
  if (kind == "summary") return "summary";
  if (kind == "pinned" || kind == "attached") return "file";
  if (kind == "notes" || kind == "project") return "rules";
  if (kind == "yours" || kind == "hooks" || kind == "skill" || kind == "context") return "yours";
  if (kind == "skills") return "skills";
  if (kind == "instructions") return "instructions";
  if (kind == "map" || kind == "outline") return from_message ? "map" : "other";
  if (kind == "rozadu") return "note";
  if (kind == "picture" || kind == "pictures") return "picture";
  if (kind == "card") return "memory";
  return "other";
}

std::optional<std::string> tool_call_path(const TurnState& state, std::string_view call_id) {
  const std::optional<FoundCall> call = find_call(state, call_id);
  return call ? call_path(*call) : std::nullopt;
}

std::optional<std::string> read_lines_text(const json::Json& arguments) {
  const json::Json* from = arguments.is_object() ? json::member_at(arguments, "from") : nullptr;
  const std::optional<std::uint64_t> start = json_count(from);
  if (!start) return std::nullopt;
  const std::optional<std::uint64_t> lines = json_count(json::member_at(arguments, "lines"));
  if (lines && *lines > 0) return fmt::format("{} to {}", *start, saturating_add(*start, *lines - 1));
  return fmt::format("from {}", *start);
}

std::vector<ContextMapPart> context_map_entries(const TurnState& state, const std::vector<PromptPart>& parts) {
  std::vector<ContextMapPart> entries;
  entries.reserve(parts.size());
  const auto index = calls_by_id(state);
  for (const PromptPart& part : parts) {
    const FoundCall* call = nullptr;
    if (part.call_id)
      if (const auto it = index.find(*part.call_id); it != index.end()) call = it->second;
    ContextMapPart entry;
    entry.key = piece_key(part);
    entry.kind = piece_kind_word(part.kind, call ? std::optional<std::string_view>(call->tool) : std::nullopt,
                                 part.message_index.has_value());
    entry.label = part.label;
    entry.tokens = part.tokens;
    entry.step = part.step;
    entry.call = part.call_id;
    entry.path = part.pin_path;
    if (!entry.path && call) entry.path = call_path(*call);
    if (call && !state.put_back_store.empty()) entry.dropped = state.put_back_store.contains(*part.call_id);
    if (call && call->tool == "read") entry.lines = read_lines_text(call->arguments);
    if (call && call->tool == "fetch" && call->arguments.is_object())
      if (const std::string* url = json::string_at(call->arguments, "url")) entry.url = *url;
    entry.pinned = part.kind == "pinned";
    entry.cleared = part.kind == "cleared" && call && !entry.dropped;
    const bool dropped = entry.dropped, cleared = entry.cleared;
    // The skills list shares the notes part with the rules files: its share is a part of its own.
    std::optional<ContextMapPart> skills;
    if (part.kind == "notes" && !state.skills.empty())
      if (const std::optional<std::string> list = prompt_skills_text(state.skills)) {
        const std::string_view text = part.text;
        if (const std::size_t at = text.find(*list); at != std::string_view::npos) {
          const std::uint64_t whole = text.empty() ? 1 : text.size();
          const std::uint64_t share = entry.tokens * (text.size() - at) / whole;
          entry.tokens -= share;
          skills = entry;
          skills->key = "sys:skills";
          skills->kind = "skills";
          std::string names;
          for (const Skill& skill : state.skills) names += (names.empty() ? "" : ", ") + skill.name;
          skills->label = "the skills: " + names;
          skills->tokens = share;
        }
      }
    entries.push_back(std::move(entry));
    if (skills) entries.push_back(std::move(*skills));
    // Each report in a sprout call's answer, or in the message of a helper the
    // person named: its title and the web pages it points to.
    const std::vector<HelperReportLinks>* reports = nullptr;
    std::string owner;
    if (call && call->tool == "sprout" && part.call_id) {
      if (const auto it = state.helper_reports.find(*part.call_id); it != state.helper_reports.end()) {
        reports = &it->second;
        owner = *part.call_id;
      }
    } else if (part.kind == "rozadu" && !state.named_helper_reports.empty() && named_helper_message(state, part)) {
      owner = text_key_hex12(part.text);
      if (const auto it = state.named_helper_reports.find(owner); it != state.named_helper_reports.end())
        reports = &it->second;
    }
    if (!reports) continue;
    for (const HelperReportLinks& report : *reports) {
      ContextMapPart r;
      r.key = fmt::format("report:{}:{}", owner, report.number);
      r.kind = "report";
      r.label = report.title;
      r.step = part.step;
      r.call = part.call_id;
      r.dropped = dropped;
      r.cleared = cleared;
      for (const auto& [words, address] : report.links) r.links.push_back(PageLink{words, address});
      entries.push_back(std::move(r));
    }
  }
  return entries;
}

events::ContextMap context_map_event(TurnState& state, std::uint32_t step, const std::vector<PromptPart>& parts,
                                     std::uint64_t room, std::uint64_t total) {
  events::ContextMap map;
  map.step = step;
  map.window = state.window;
  map.room = room;
  map.total = total;
  map.parts = context_map_entries(state, parts);
  std::unordered_set<std::string> keys;
  keys.reserve(map.parts.size());
  for (ContextMapPart& entry : map.parts) {
    entry.is_new = !state.shown_part_keys.contains(entry.key);
    keys.insert(entry.key);
  }
  state.shown_part_keys = std::move(keys);
  return map;
}

std::optional<std::string> note_lines_join(std::optional<std::string> head, const std::vector<std::string>& texts) {
  if (texts.empty()) return head;
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) joined += (i == 0 ? "" : "\n") + texts[i];
  if (head) return *head + "\n" + joined;
  return joined;
}

}  // namespace tovrin::agent
