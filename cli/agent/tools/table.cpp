// The tool table offered to the model.
#include "cli/agent/tools/table.hpp"
#include "base/json.hpp"

#include <cstdio>
#include <cstdlib>

namespace tovrin::tools {
namespace {

using tovrin::json::Json;

Json typed(const char* type) { return Json{{"type", type}}; }
Json described(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}
Json string_array() { return Json{{"type", "array"}, {"items", typed("string")}}; }

ToolSpec read_def() {
  Json p;
  p["path"] = typed("string");
  Json paths = string_array();
  paths["maxItems"] = 5;
  p["paths"] = paths;
  p["from"] = typed("integer");
  p["lines"] = typed("integer");
  return function_tool("read",
                       "Read files or list a folder. Give `path`, or up to 5 `paths` at once. Lines come numbered; "
                       "for more of a long file, give `from` (a line number) and `lines`.",
                       p, {});
}

ToolSpec search_def() {
  Json p;
  p["text"] = typed("string");
  p["in"] = typed("string");
  p["names"] = typed("boolean");
  p["defs"] = typed("boolean");
  p["context"] = typed("integer");
  return function_tool(
      "search",
      "Search the project's files for a regular expression; file names when `names` is true; the names of "
      "functions, classes and types when `defs` is true, each with its line and first line. `in` narrows it to a "
      "folder or a pattern such as `*.rs`; `context` adds that many lines around each match. Ignores what git "
      "ignores.",
      p, {"text"});
}

ToolSpec edit_def() {
  Json p;
  p["path"] = typed("string");
  p["old"] = typed("string");
  p["new"] = typed("string");
  p["all"] = typed("boolean");
  return function_tool(
      "edit",
      "Replace `old` with `new` in a file you've read. Copy `old` from the file as it is, spaces included, without "
      "the line numbers read shows. It must match exactly one place; add lines around it to make it unique, or set "
      "`all` to change every copy. Gives back the changed lines.",
      p, {"path", "old", "new"});
}

ToolSpec write_def() {
  Json p;
  p["path"] = typed("string");
  p["content"] = typed("string");
  p["append"] = typed("boolean");
  return function_tool(
      "write",
      "Write a whole file: a new one, or one you've read. `content` is the file's text, without line numbers. A "
      "file longer than 400 lines goes in parts of at most 400 lines: write the first part, then each next part "
      "with `append` true, which adds it to the end.",
      p, {"path", "content"});
}

ToolSpec patch_def() {
  Json p;
  p["input"] = typed("string");
  return function_tool("apply_patch",
                       "Change files with one patch, of files you've read:\n*** Begin Patch\n*** Update File: "
                       "path\n@@ a line just above the change\n kept line\n-removed line\n+added line\n*** Add File: "
                       "path\n+each line\n*** Delete File: path\n*** End Patch\nSeveral files and places can go in "
                       "one patch.",
                       p, {"input"});
}

ToolSpec run_def() {
  Json p;
  p["command"] = typed("string");
  p["timeout"] = described("integer", "seconds; 120 unless set, at most 600");
  p["background"] = typed("boolean");
  p["stop"] = described("string", "a background command's id, to end it");
  p["outside"] = typed("boolean");
  p["why"] = described("string", "with outside: why it must run outside the sandbox");
  return function_tool(
      "run",
      "Run a shell command in the project folder. It can write only in the project, not in .git, and reach no "
      "network beyond this computer. Gives back the exit code, the time and the output's start and end. For one "
      "that keeps running, a dev server or a watcher, set `background`: it gives back an id such as bg1 at once, "
      "`read` run:bg1 shows its newest output, and `stop` with the id ends it. For one that needs the internet, "
      "installing packages say, set `outside` and say `why`: the person is asked, and it runs once outside the "
      "sandbox.",
      p, {"command"});
}

ToolSpec plan_def() {
  Json state = typed("string");
  state["enum"] = Json::array({"next", "now", "done"});
  Json item;
  item["type"] = "object";
  item["properties"] = Json{{"step", typed("string")}, {"state", state}};
  item["required"] = string_array_value({"step", "state"});
  Json p;
  p["steps"] = Json{{"type", "array"}, {"items", item}};
  return function_tool("plan", "Keep a short plan: each step with its state, next, now or done.", p, {"steps"});
}

ToolSpec ask_def() {
  Json p;
  p["question"] = typed("string");
  p["choices"] = string_array();
  return function_tool("ask", "Ask the person a question, with choices if there are any.", p, {"question"});
}

}  // namespace

ToolSpec function_tool(std::string_view name, std::string_view description, nlohmann::json properties,
                       const std::vector<std::string>& required) {
  Json parameters;
  parameters["type"] = "object";
  parameters["properties"] = properties.is_null() ? Json::object() : std::move(properties);
  parameters["required"] = string_array_value(required);
  Json function;
  function["name"] = std::string(name);
  function["description"] = std::string(description);
  function["parameters"] = std::move(parameters);
  return Json{{"type", "function"}, {"function", std::move(function)}};
}

nlohmann::json string_array_value(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

std::vector<ToolSpec> tool_definitions(const std::vector<std::string>& names) {
  std::vector<ToolSpec> out;
  for (const auto& name : names) {
    if (name == "read") out.push_back(read_def());
    else if (name == "search") out.push_back(search_def());
    else if (name == "edit") out.push_back(edit_def());
    else if (name == "write") out.push_back(write_def());
    else if (name == "apply_patch") out.push_back(patch_def());
    else if (name == "run") out.push_back(run_def());
    else if (name == "plan") out.push_back(plan_def());
    else if (name == "ask") out.push_back(ask_def());
    else {
      std::fprintf(stderr, "internal error: entered unreachable code: no definition for %s\n", name.c_str());
      std::abort();
    }
  }
  return out;
}

std::optional<std::string> strip_matching_quotes(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  char q = text.front();
  if (q != '"' && q != '\'' && q != '`') return std::nullopt;
  if (text.back() != q) return std::nullopt;
  return std::string(text.substr(1, text.size() - 2));
}

}  // namespace tovrin::tools
