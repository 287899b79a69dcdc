// Tool-call repair: names of other agents' tools, the call's arguments made an
// object of the tool's own fields, and calls read from text.
#include <algorithm>
#include <map>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/arguments.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/repair.hpp"

namespace tovrin::tools {
namespace {

using tovrin::json::Json;

const std::vector<std::string>& own_names() {
  static const std::vector<std::string> names = {"read", "search", "edit", "write", "apply_patch", "run",
                                                  "plan", "ask",    "mcp",  "fetch"};
  return names;
}

const std::map<std::string, std::string, std::less<>>& alias_names() {
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> m;
    auto add = [&](const char* tool, std::initializer_list<const char*> names) {
      for (const char* n : names) m.emplace(n, tool);
    };
    add("read", {"read_file", "readfile", "read_files", "read_many_files", "view", "view_file", "open", "open_file", "cat",
                 "get_file", "file_read", "repo_browser.open_file", "ls", "list", "list_dir", "list_directory",
                 "list_files", "repo_browser.print_tree"});
    add("search", {"grep", "grep_search", "rg", "ripgrep", "search_files", "search_file_content", "code_search",
                   "search_code", "repo_browser.search", "glob", "find", "find_files", "file_search"});
    add("edit", {"edit_file", "str_replace", "replace", "replace_in_file", "search_replace", "apply_edit"});
    add("write", {"write_file", "writefile", "write_to_file", "create_file", "create", "save_file", "file_write"});
    add("apply_patch", {"applypatch", "patch"});
    add("run", {"bash", "shell", "sh", "zsh", "exec", "execute", "execute_bash", "execute_command", "run_command",
                "run_shell_command", "run_terminal_cmd", "shell_command", "local_shell", "terminal", "command", "cmd",
                "container.exec"});
    add("plan", {"update_plan", "plan_update", "todo", "todos", "todowrite", "todo_write"});
    add("ask", {"question", "ask_user", "ask_question", "ask_followup_question", "askuserquestion"});
    add("fetch", {"webfetch", "web_fetch", "fetch_url", "url_fetch", "open_url", "read_url", "browse", "browser.open"});
    return m;
  }();
  return table;
}

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

std::string normalize_tool_name(std::string_view name) {
  std::string_view t = trim_white_space(name);
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!t.empty() && quote(t.front())) t.remove_prefix(1);
  while (!t.empty() && quote(t.back())) t.remove_suffix(1);
  std::string n(t);
  for (auto& c : n) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto colon = n.find(':'); colon != std::string::npos) n.resize(colon);
  std::string_view v = n;
  for (std::string_view prefix : {"functions.", "default_api.", "developer__", "tools.", "tool."})
    while (v.starts_with(prefix)) v.remove_prefix(prefix.size());
  return std::string(v);
}

std::optional<ResolvedName> resolve_tool_alias(std::string_view name, const Json* object) {
  std::string n = normalize_tool_name(name);
  if (n.empty()) return std::nullopt;
  if (contains(own_names(), n)) return ResolvedName{n, true};
  if (auto it = alias_names().find(n); it != alias_names().end()) return ResolvedName{it->second, false};
  if ((n == "text_editor" || n == "str_replace_based_edit_tool" || n == "str_replace_editor") && object &&
      object->is_object()) {
    auto cmd = object->find("command");
    if (cmd == object->end() || !cmd->is_string()) return std::nullopt;
    const std::string& c = cmd->get_ref<const std::string&>();
    if (c == "view") return ResolvedName{"read", false};
    if (c == "create" || c == "write") return ResolvedName{"write", false};
    if (c == "str_replace") return ResolvedName{"edit", false};
  }
  return std::nullopt;
}

std::vector<std::string> repair_tool_call(ToolCall& call, const std::vector<std::string>& offered, bool cut_off) {
  std::vector<std::string> notes;
  std::optional<Json> working;
  // As JSON allows (and as the runner reads them), a repeated key keeps its later value.
  if (auto parsed = tovrin::json::parse_strict(call.arguments, tovrin::json::RepeatedKey::keep_last);
      parsed && parsed->is_object()) {
    working = std::move(*parsed);
  } else if (!cut_off) {
    auto repaired = repair_json_arguments(call.arguments);
    if (auto* r = std::get_if<RepairedJson>(&repaired)) {
      working = std::move(r->object);
      if (!r->fixes.empty()) notes.push_back("its arguments repaired: " + join(r->fixes, ", "));
    } else if (auto res = resolve_tool_alias(call.name, nullptr);
               res && res->tool == "apply_patch" && call.arguments.find("*** Begin Patch") != std::string::npos) {
      std::string text(trim_white_space(call.arguments));
      if (auto s = tovrin::json::parse_strict(text); s && s->is_string()) text = s->get<std::string>();
      working = Json{{"input", text}};
      notes.emplace_back("its patch written as plain text");
    }
  }
  std::string written = normalize_tool_name(call.name);
  auto resolved = resolve_tool_alias(call.name, working ? &*working : nullptr);
  if (working && resolved && contains(offered, resolved->tool)) {
    Json converted = *working;
    auto field_notes = repair_tool_fields(resolved->tool, written, converted);
    Json checked = converted;
    if (resolved->own || !check_tool_arguments(resolved->tool, checked)) {
      if (call.name != resolved->tool) {
        notes.push_back("the tool " + call.name + " taken as " + resolved->tool);
        call.name = resolved->tool;
      }
      if (!field_notes.empty()) notes.push_back("its fields: " + join(field_notes, ", "));
      working = std::move(converted);
    }
  } else if (!working && resolved && resolved->own && contains(offered, resolved->tool) && call.name != resolved->tool) {
    notes.push_back("the tool " + call.name + " taken as " + resolved->tool);
    call.name = resolved->tool;
  }
  if (!notes.empty() && working) call.arguments = tovrin::json::dump_compact(*working);
  return notes;
}

bool tool_name_known_after_repair(std::string_view name, const Json& arguments, const std::vector<std::string>& offered) {
  ToolCall call{"", std::string(name), tovrin::json::dump_compact(arguments)};
  repair_tool_call(call, offered, false);
  return contains(offered, call.name);
}

std::optional<std::pair<std::string, Json>> tool_call_from_object(const Json& object, const std::vector<std::string>& tools) {
  if (!object.is_object()) return std::nullopt;
  std::optional<std::string> name;
  for (const char* k : {"name", "tool", "tool_name", "function"})
    if (auto it = object.find(k); it != object.end() && it->is_string()) {
      name = it->get<std::string>();
      break;
    }
  if (!name) {
    auto p = Json::json_pointer("/function/name");
    if (object.contains(p) && object.at(p).is_string()) name = object.at(p).get<std::string>();
  }
  if (!name) return std::nullopt;
  std::optional<Json> args;
  for (const char* k : {"arguments", "parameters", "args", "input", "tool_input", "params"})
    if (auto it = object.find(k); it != object.end()) {
      args = *it;
      break;
    }
  if (!args) {
    auto p = Json::json_pointer("/function/arguments");
    if (object.contains(p)) args = object.at(p);
  }
  bool from_rest = !args;
  if (args && args->is_string()) {
    auto r = repair_json_arguments(args->get<std::string>());
    if (!std::holds_alternative<RepairedJson>(r)) return std::nullopt;
    args = std::get<RepairedJson>(r).object;
  }
  if (from_rest) {
    Json rest = object;
    for (const char* k : {"name", "tool", "tool_name", "function", "type", "id"}) rest.erase(k);
    args = std::move(rest);
  }
  ToolCall call{"", *name, tovrin::json::dump_compact(*args)};
  repair_tool_call(call, tools, false);
  if (!contains(tools, call.name)) return std::nullopt;
  if (from_rest) {
    auto parsed = tovrin::json::parse_strict(call.arguments, tovrin::json::RepeatedKey::keep_last);
    if (!parsed || !parsed->is_object() || check_tool_arguments(call.name, *parsed)) return std::nullopt;
  }
  return std::pair{*name, *args};
}

std::optional<StoredToolCall> tool_call_from_record(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = v.find("id"), name = v.find("name");
  if (id == v.end() || name == v.end() || !id->is_string() || !name->is_string()) return std::nullopt;
  auto args = v.find("arguments");
  return ToolCall{id->get<std::string>(), name->get<std::string>(),
                  args != v.end() && args->is_string() ? args->get<std::string>() : std::string("{}")};
}

void chat_tool_arguments_repair(Json& request) {
  if (!request.is_object()) return;
  auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array()) return;
  auto pointer = Json::json_pointer("/function/arguments");
  for (auto& m : *messages) {
    if (!m.is_object()) continue;
    auto calls = m.find("tool_calls");
    if (calls == m.end() || !calls->is_array()) continue;
    for (auto& c : *calls) {
      if (!c.is_object() || !c.contains(pointer) || !c.at(pointer).is_string()) continue;
      std::string text = c.at(pointer).get<std::string>();
      // Any JSON value stands as written, one with a repeated key included: the
      // caller wrote it so, and the answering side reads it as JSON does.
      if (Json::accept(text)) continue;
      auto r = repair_json_arguments(text);
      c.at(pointer) = std::holds_alternative<RepairedJson>(r)
                          ? tovrin::json::dump_compact(std::get<RepairedJson>(r).object)
                          : tovrin::json::dump_compact(Json{{"unreadable_arguments", text}});
    }
  }
}

}  // namespace tovrin::tools
