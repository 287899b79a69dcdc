// Other agents' field names and shapes made the tools' own.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/repair.hpp"
#include "base/json.hpp"

namespace tovrin::tools {
namespace {

using tovrin::json::Json;

struct Alias {
  const char* tool;
  const char* field;
  std::vector<const char*> forms;
};

const std::vector<Alias>& alias_table() {
  static const std::vector<Alias> table = {
      {"mcp", "server", {"servername", "mcpserver", "servers"}},
      {"mcp", "tool", {"toolname", "function", "method"}},
      {"mcp", "arguments", {"args", "params", "parameters", "input", "toolinput", "toolarguments"}},
      {"fetch", "url", {"uri", "link", "address", "href", "page", "id"}},
      {"ask", "question", {"prompt", "text", "message", "query"}},
      {"ask", "choices", {"options", "answers"}},
      {"plan", "steps", {"plan", "todos", "items", "tasks"}},
      {"run", "command", {"cmd", "script", "commands", "bash", "shell"}},
      {"run", "timeout", {"timeoutseconds", "timeoutsecs", "seconds"}},
      {"run", "why", {"justification", "reason"}},
      {"apply_patch", "input", {"patch", "diff", "content", "text", "patchtext"}},
      {"write", "path", {"filepath", "file", "filename", "targetfile", "absolutepath", "relativepath"}},
      {"write", "content", {"contents", "text", "data", "body", "filetext", "code", "filecontent", "filecontents"}},
      {"edit", "path", {"filepath", "file", "filename", "targetfile", "absolutepath", "relativepath"}},
      {"edit", "old", {"oldstring", "oldstr", "oldtext", "search", "find", "original", "before"}},
      {"edit", "new", {"newstring", "newstr", "newtext", "replace", "replacement", "after"}},
      {"edit", "all", {"replaceall", "global"}},
      {"search", "text", {"pattern", "query", "regex", "search", "q", "keyword", "term", "searchterm"}},
      {"search", "in", {"path", "dir", "directory", "folder", "include", "glob", "filepattern"}},
      {"read", "path", {"filepath", "file", "filename", "targetfile", "absolutepath", "relativepath", "dir", "directory",
                        "folder", "dirpath"}},
      {"read", "paths", {"files", "filepaths"}},
      {"read", "from", {"offset", "startline", "start", "linestart", "line", "fromline"}},
      {"read", "lines", {"limit", "count", "numlines", "maxlines"}},
  };
  return table;
}

bool form_in(std::string_view key, const std::vector<const char*>& forms) {
  std::string f = squash_field_name(key);
  return std::any_of(forms.begin(), forms.end(), [&](const char* x) { return f == x; });
}

std::optional<std::string> first_key_among(const Json& args, const std::vector<const char*>& forms) {
  for (auto& [k, v] : args.items())
    if (form_in(k, forms)) return k;
  return std::nullopt;
}

std::optional<std::uint64_t> non_negative_int(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

void field_aliases(std::string_view tool, Json& args, std::vector<std::string>& notes) {
  for (const auto& a : alias_table()) {
    if (tool != a.tool || args.contains(a.field)) continue;
    std::vector<std::string> found;
    for (auto& [k, v] : args.items())
      if (form_in(k, a.forms)) found.push_back(k);
    if (found.size() != 1) continue;
    Json value = std::move(args[found[0]]);
    args.erase(found[0]);
    args[a.field] = std::move(value);
    notes.push_back(fmt::format("{} as {}", found[0], a.field));
  }
}

bool value_asks_outside(std::string_view t) { return t.find("escalat") != std::string_view::npos || t == "true"; }

void run_rules(Json& args, std::vector<std::string>& notes) {
  static const std::vector<std::string> shells = {"bash", "sh", "zsh", "/bin/bash", "/bin/sh", "/bin/zsh"};
  static const std::vector<std::string> flags = {"-c", "-lc", "-ic"};
  if (auto it = args.find("command"); it != args.end() && it->is_array() &&
                                      std::all_of(it->begin(), it->end(), [](const Json& w) { return w.is_string(); })) {
    std::vector<std::string> words = it->get<std::vector<std::string>>();
    bool wrapped = words.size() == 3 && std::find(shells.begin(), shells.end(), words[0]) != shells.end() &&
                   std::find(flags.begin(), flags.end(), words[1]) != flags.end();
    *it = wrapped ? words[2] : shell_words_line(words);
    notes.emplace_back("the command's words as one line");
  }
  if (auto key = first_key_among(args, {"timeoutms", "timeoutmilliseconds"}); key && !args.contains("timeout")) {
    if (auto ms = non_negative_int(args[*key])) {
      args.erase(*key);
      args["timeout"] = *ms / 1000 + (*ms % 1000 != 0);
      notes.push_back(*key + " as timeout, in seconds");
    }
  }
  if (auto key = first_key_among(args, {"sandboxpermissions", "withescalatedpermissions", "escalated", "escalate"});
      key && !args.contains("outside")) {
    Json v = args[*key];
    args.erase(*key);
    if ((v.is_boolean() && v.get<bool>()) || (v.is_string() && value_asks_outside(v.get<std::string>())))
      args["outside"] = true;
    notes.push_back(*key + " as outside");
  }
  if (auto key = first_key_among(args, {"workdir", "cwd", "workingdirectory", "directory"}); key) {
    auto cmd = args.find("command");
    if (args[*key].is_string() && cmd != args.end() && cmd->is_string()) {
      std::string folder(trim_white_space(args[*key].get<std::string>()));
      args.erase(*key);
      cmd = args.find("command");
      if (!folder.empty() && folder != "." && folder != "./") {
        *cmd = "cd " + shell_word_shown(folder) + " && " + cmd->get<std::string>();
        notes.push_back(*key + " as a cd before the command");
      }
    }
  }
}

std::optional<std::int64_t> range_bound(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= INT64_MAX) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

void read_rules(Json& args, std::vector<std::string>& notes) {
  if (auto key = first_key_among(args, {"endline", "lineend", "toline", "end"}); key && !args.contains("lines")) {
    auto from = args.contains("from") ? non_negative_int(args["from"]) : std::nullopt;
    auto end = non_negative_int(args[*key]);
    if (from && end && *end >= *from) {
      args.erase(*key);
      args["lines"] = *end + 1 - *from;
      notes.push_back(*key + " as lines");
    }
  }
  if (auto key = first_key_among(args, {"viewrange", "range", "linerange"}); key && args[*key].is_array()) {
    auto [first, second] = range_bounds_of(args[*key]);
    if (first && *first > 0) {
      args.erase(*key);
      args["from"] = *first;
      if (second && *second >= *first) args["lines"] = *second - *first + 1;
      notes.push_back(*key + " as from and lines");
    }
  }
}

void plan_rules(Json& args, std::vector<std::string>& notes) {
  auto steps = args.find("steps");
  if (steps == args.end() || !steps->is_array() || steps->empty()) return;
  static const std::map<std::string, std::string> states = {
      {"todo", "next"},    {"pending", "next"}, {"not_started", "next"},   {"doing", "now"},  {"active", "now"},
      {"started", "now"},  {"in_progress", "now"}, {"complete", "done"}, {"completed", "done"}, {"finished", "done"}};
  bool changed = false;
  for (auto& step : *steps) {
    if (!step.is_object()) continue;
    for (auto [field, forms] : {std::pair{"step", std::vector<const char*>{"content", "title", "text", "task", "description", "name"}},
                                std::pair{"state", std::vector<const char*>{"status"}}}) {
      if (step.contains(field)) continue;
      if (auto key = first_key_among(step, forms)) {
        Json v = std::move(step[*key]);
        step.erase(*key);
        step[field] = std::move(v);
        changed = true;
      }
    }
    if (auto st = step.find("state"); st != step.end() && st->is_string()) {
      std::string s = st->get<std::string>();
      for (auto& c : s) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto m = states.find(s); m != states.end()) {
        *st = m->second;
        changed = true;
      }
    }
  }
  if (changed) notes.emplace_back("the steps' fields as step and state");
}

void search_rules(std::string_view written, Json& args, std::vector<std::string>& notes) {
  static const std::vector<std::string> names_tools = {"file_search", "find_files", "glob", "find"};
  if (std::find(names_tools.begin(), names_tools.end(), written) != names_tools.end() && !args.contains("names"))
    args["names"] = true;
  auto folder = first_key_among(args, {"path", "dir", "directory", "folder"});
  auto glob = first_key_among(args, {"include", "glob", "filepattern"});
  if (folder && glob && args[*folder].is_string() && args[*glob].is_string() && !args.contains("in")) {
    std::string f = args[*folder].get<std::string>();
    while (f.ends_with('/')) f.pop_back();
    std::string g = args[*glob].get<std::string>();
    args.erase(*folder);
    args.erase(*glob);
    args["in"] = f + "/**/" + g;
    notes.push_back(*folder + " and " + *glob + " as in");
  }
}

}  // namespace

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> range_bounds_of(const Json& range) {
  if (!range.is_array() || range.empty()) return {std::nullopt, std::nullopt};
  return {range_bound(range[0]), range.size() > 1 ? range_bound(range[1]) : std::nullopt};
}

std::string squash_field_name(std::string_view name) {
  std::string out;
  for (char c : name)
    if (c != '-' && c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string shell_quote_word(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string shell_word_shown(std::string_view word) {
  static constexpr std::string_view safe = "_./=:@%+,-";
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || safe.find(c) != std::string_view::npos;
  });
  return plain ? std::string(word) : shell_quote_word(word);
}

std::string shell_words_line(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const auto& w : words) quoted.push_back(shell_word_shown(w));
  return join(quoted, " ");
}

std::vector<std::string> repair_tool_fields(std::string_view tool, std::string_view written_name, Json& args) {
  std::vector<std::string> notes;
  static const std::vector<std::string_view> known = {"run", "ask", "mcp", "read", "edit", "plan", "write", "fetch",
                                                      "search", "apply_patch"};
  if (!args.is_object() || std::find(known.begin(), known.end(), tool) == known.end()) return notes;
  field_aliases(tool, args, notes);
  if (tool == "run") run_rules(args, notes);
  else if (tool == "read") read_rules(args, notes);
  else if (tool == "plan") plan_rules(args, notes);
  else if (tool == "search") search_rules(written_name, args, notes);
  else if (tool == "edit") {
    if (auto key = first_key_among(args, {"expectedreplacements"}); key && !args.contains("all")) {
      auto n = non_negative_int(args[*key]);
      if (n && *n > 1) {
        args.erase(*key);
        args["all"] = true;
        notes.push_back(*key + " as all");
      }
    }
  }
  return notes;
}

}  // namespace tovrin::tools
