// The person's drops of tool results, the next step's parts, and what a task carries.
#include "cli/agent/turn/context_commands.hpp"
#include "cli/agent/turn/run.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/memory/keep.hpp"
#include "cli/agent/tools/beneath.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/tools/rows.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/context_map.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/small.hpp"
#include "cli/agent/turn/switch_model.hpp"

namespace tovrin::agent {
namespace {

// The step a result shows: its message's "tovrin_step" when that is a number, else the list's.
std::uint32_t drop_shown_step(const TurnState& state, const ResultRecord& result) {
  if (result.message_index < state.messages.size()) {
    const json::Json& m = state.messages[result.message_index];
    if (m.is_object())
      if (auto it = m.find("tovrin_step"); it != m.end() && it->is_number_integer()) {
        const std::int64_t step = it->get<std::int64_t>();
        if (step >= 0 && step <= std::int64_t(UINT32_MAX)) return static_cast<std::uint32_t>(step);
      }
  }
  return result.step;
}

void drop_record(TurnState& state, std::string_view what, const ResultRecord& result, std::uint32_t step) {
  turn_record(state, "shaped",
              json::Json{{"what", what}, {"id", result.call_id}, {"step", step}, {"label", result.label}});
}

// The paths a read call named: its "paths", else its "path".
void carry_read_paths(const json::Json& args, std::set<std::string>& out) {
  std::vector<std::string> given;
  if (auto paths = args.find("paths"); paths != args.end() && paths->is_array()) {
    for (const json::Json& p : *paths)
      if (p.is_string()) given.push_back(p.get<std::string>());
  } else if (auto path = args.find("path"); path != args.end() && path->is_string()) {
    given.push_back(path->get<std::string>());
  }
  for (std::string& p : tools::strip_dot_slash(given)) {
    if (p.empty() || p.find(':') != std::string::npos) continue;
    out.emplace(std::move(p));
  }
}

}  // namespace

std::vector<PromptPart> turn_next_step_parts(const TurnState& state) {
  const StepRequest request = shaped_build_messages(state, turn_credits_left(state), shaped_pinned_text(state));
  return turn_context_parts(state, request);
}

std::string clear_context_words(std::uint32_t step, std::size_t count) {
  if (count == 0) return fmt::format("step {}'s results were already out of what the model reads", step);
  if (count == 1) return fmt::format("step {}'s result is out of what the next step reads", step);
  return fmt::format("step {}'s {} results are out of what the next step reads", step, count);
}

ShapedAnswer shaped_drop_command(TurnState& state, std::string_view id) {
  std::size_t index = state.pieces.size();
  for (std::size_t i = 0; i < state.pieces.size(); ++i)
    if (state.pieces[i].call_id == id) {
      index = i;
      break;
    }
  if (index == state.pieces.size()) return std::unexpected("that result isn't in what the next step reads");
  ResultRecord& result = state.pieces[index];
  const std::uint32_t step = drop_shown_step(state, result);
  auto kept = state.put_back_store.find(std::string(id));
  if (kept == state.put_back_store.end()) {
    if (result.cleared)
      return std::unexpected("tovrin code cleared that result already, to keep the context small; it can run it again");
    shaped_clear_result(state, index, step);
    drop_record(state, "drop", state.pieces[index], step);
    return fmt::format("step {}'s result is out of what the next step reads: x again puts it back", step);
  }
  auto [kept_step, former] = std::move(kept->second);
  state.put_back_store.erase(kept);
  if (!former)
    return std::unexpected(
        fmt::format("step {}'s result can't come back: a summary took its place; tovrin code can run it again", kept_step));
  result.cleared = false;
  result.cleared_note_measure.reset();
  if (result.message_index < state.messages.size()) {
    json::Json& message = state.messages.edit(result.message_index);
    if (message.is_object()) message["content"] = std::move(*former);
  }
  drop_record(state, "back", result, kept_step);
  return fmt::format("step {}'s result is back in what the next step reads", kept_step);
}

ShapedAnswer shaped_drop_result(TurnState& state, std::string_view key) {
  if (key.size() < 5 || !key.starts_with("call:"))
    return std::unexpected(std::string(kOnlyResultsDrop));
  return shaped_drop_command(state, key.substr(5));
}

ShapedAnswer context_key_file(const TurnState& state, std::string_view key) {
  if (key.starts_with("pin:")) return std::string(key.substr(4));
  if (key.find(':') == std::string_view::npos) return std::string(trim_white_space(key));
  for (const ContextMapPart& part : context_map_entries(state, turn_next_step_parts(state))) {
    if (part.key != key) continue;
    if (!part.path) return std::unexpected(fmt::format("{} holds no file to pin", outside_line(key)));
    return *part.path;
  }
  return std::unexpected("that part isn't in what the next step reads");
}

ShapedAnswer context_file_check(const TurnState& state, std::string_view text, std::string_view verb) {
  std::string_view name = trim_white_space(text);
  while (name.starts_with("@")) name.remove_prefix(1);
  if (name.empty()) return std::unexpected("name a file in the project");
  const std::string shown = outside_line(name);
  auto resolved = tools::resolve_project_path(state.workspace, name);
  const auto* path = std::get_if<std::filesystem::path>(&resolved);
  if (!path) return std::unexpected(fmt::format("{} is outside the project, so it wasn't {}", shown, verb));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(*path, ec)))
    return std::unexpected(fmt::format("{} isn't a file here, so it wasn't {}", shown, verb));
  if (tools::secret_file_name(*path))
    return std::unexpected(
        fmt::format("{} usually holds secrets, so it wasn't {}: tovrin code asks before reading it", shown, verb));
  auto bytes = tools::read_beneath(state.workspace, *path);
  if (!bytes) return std::unexpected(fmt::format("{} couldn't be read", shown));
  if (std::string_view(*bytes).substr(0, 8192).find('\0') != std::string_view::npos)
    return std::unexpected(fmt::format("{} isn't text, so it wasn't {}", shown, verb));
  return tools::path_shown_in_project(state.workspace, *path);
}

namespace {

void shaped_file_record(TurnState& state, std::string_view what, const std::string& path) {
  turn_record(state, "shaped", json::Json{{"what", what}, {"path", path}});
}

// The person's file list `list` less the entry equal to `text` trimmed, or the
// refusal `missing` naming it.
ShapedAnswer shaped_list_remove(TurnState& state, std::vector<std::string>& list, std::string_view what,
                                std::string_view text, std::string_view missing, std::string_view done) {
  const std::string name(trim_white_space(text));
  auto it = std::find(list.begin(), list.end(), name);
  if (it == list.end()) return std::unexpected(fmt::format(fmt::runtime(missing), outside_line(name)));
  list.erase(it);
  shaped_file_record(state, what, name);
  return fmt::format(fmt::runtime(done), outside_line(name));
}

// The checked file appended to the person's file list `list`, unless it's
// there already (`already`) or the list holds `most` files.
ShapedAnswer shaped_list_add(TurnState& state, std::vector<std::string>& list, std::string_view what,
                             ShapedAnswer checked, std::string_view already, std::string_view done,
                             std::optional<std::size_t> most) {
  if (!checked) return checked;
  const std::string& path = *checked;
  if (std::find(list.begin(), list.end(), path) != list.end())
    return std::unexpected(fmt::format(fmt::runtime(already), outside_line(path)));
  if (most && list.size() >= *most)
    return std::unexpected(fmt::format("{} files are pinned, the most at once: unpin one first", *most));
  list.push_back(path);
  shaped_file_record(state, what, path);
  return fmt::format(fmt::runtime(done), outside_line(path));
}

ShapedAnswer shaped_map_command(TurnState& state, bool on) {
  const int where = shaped_map_state(state);
  std::string answer;
  if (on) {
    if (where == 0 || where == 1) return std::unexpected("the map is on already");
    if (where == 2) {
      if (std::optional<std::string> why = shaped_put_map_back(state)) return std::unexpected(*why);
      answer = "the map is back in what the next step reads";
    } else {
      if (state.map_given) state.map_asked = true;
      else state.options.map_wanted = true;
      answer = "a map goes with your next message, ranked by its words";
    }
  } else {
    if (where == 2 || where == 3) return std::unexpected("the map is off already");
    if (where == 1) {
      if (std::optional<std::string> why = shaped_take_map_out(state)) return std::unexpected(*why);
      answer = "the map is out of what the next step reads: m puts it back";
    } else {
      state.map_asked = false;
      if (!state.map_given) state.options.map_wanted = false;
      answer = "no map goes with your next message";
    }
  }
  turn_record(state, "shaped", json::Json{{"what", "map"}, {"on", on}});
  return answer;
}

}  // namespace

ShapedAnswer shaped_context_command(TurnState& state, const ContextCommand& command) {
  using Kind = ContextCommand::Kind;
  // A file may be pinned or added before the task's first message made the tools' view.
  if (command.kind == Kind::pin || command.kind == Kind::add) turn_workspace_ready(state);
  switch (command.kind) {
    case Kind::drop: return shaped_drop_command(state, command.text);
    case Kind::pin:
      return shaped_list_add(state, state.pinned_files, "pin", context_file_check(state, command.text, "pinned"),
                             "{} is pinned already: p on it unpins it",
                             "{} is pinned: it's read again before each step until you unpin it", kMostPinnedFiles);
    case Kind::unpin:
      return shaped_list_remove(state, state.pinned_files, "unpin", command.text, "{} isn't pinned",
                                "{} is unpinned: the next step doesn't read it");
    case Kind::add:
      return shaped_list_add(state, state.added, "add", context_file_check(state, command.text, "added"),
                             "{} goes with your next message already", "{} goes with your next message", std::nullopt);
    case Kind::remove:
      return shaped_list_remove(state, state.added, "remove", command.text, "{} isn't added to your next message",
                                "{} is out of your next message");
    case Kind::map: return shaped_map_command(state, command.on);
  }
  return std::unexpected(std::string(kNotAPromptChange));
}

TaskCarry task_carry(const TurnState& state) {
  TaskCarry carry;
  std::set<std::string> read;
  for (std::size_t i = 0; i < state.messages.size(); ++i) {
    const json::Json& m = state.messages[i];
    if (!m.is_object()) continue;
    if (const std::string* part = json::string_at(m, "tovrin_part"); part && *part == "command") carry.commands = true;
    auto calls = m.find("tool_calls");
    if (calls == m.end() || !calls->is_array()) continue;
    for (const json::Json& call : *calls) {
      auto function = call.find("function");
      if (function == call.end() || !function->is_object()) continue;
      const std::string* name = json::string_at(*function, "name");
      if (name && *name == "run") carry.commands = true;
      if (!name || *name != "read") continue;
      auto arguments = function->find("arguments");
      if (arguments == function->end()) continue;
      if (arguments->is_string()) {
        // Any white space may follow the JSON, not only the kinds JSON itself allows.
        const std::string_view text = trim_white_space_end(arguments->get_ref<const std::string&>());
        if (auto parsed = json::parse_or_none(text); parsed && parsed->is_object())
          carry_read_paths(*parsed, read);
      } else if (arguments->is_object()) {
        carry_read_paths(*arguments, read);
      }
    }
  }
  carry.files_read.assign(read.begin(), read.end());
  carry.request_size = turn_request_size(state, shaped_build_messages(state, 0, shaped_pinned_text(state))).estimate;
  carry.kept_messages = state.yours.size();
  if (state.memory_notes) {
    std::vector<std::uint64_t> ids;
    (void)memory::memory_notes_text(*state.memory_notes, memory::kNotesBudgetTokens, &ids);
    carry.notes_sent = ids.size();
  }
  carry.group_notes_out = switch_group_notes_held(state);
  return carry;
}

}  // namespace tovrin::agent
