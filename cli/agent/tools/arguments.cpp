// The check every tool call's arguments meet before it goes further: the
// shape of an mcp call, numbers and yes/no words written as text, the fields a
// tool needs; and the hints and examples the model is shown.
#include "cli/agent/tools/arguments.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/read.hpp"
#include "cli/agent/tools/repair.hpp"

namespace tovrin::tools {
namespace {

using tovrin::json::Json;

struct Hint {
  std::string_view tool, takes, example;
};
constexpr Hint kHints[] = {
    {"read", "path, or paths (up to 5), and from and lines for part of a long file",
     R"({"path": "src/main.rs"}, or {"paths": ["src/a.py", "src/b.py"]})"},
    {"write", "path and content, and append: true to add a part to the file's end",
     R"({"path": "notes.md", "content": "the whole file"})"},
    {"edit", "path, old and new, and all: true to change every copy",
     R"({"path": "src/a.py", "old": "the exact lines now", "new": "what replaces them"})"},
    {"apply_patch", "input, the whole patch",
     "{\"input\": \"*** Begin Patch\n*** Update File: src/a.py\n@@\n-old line\n+new line\n*** End Patch\"}"},
    {"search", "text, and in to narrow it, or names: true for file names",
     R"({"text": "fn parse"}, or {"text": "config", "names": true} for file names, or {"text": "parse", "defs": true} for definitions)"},
    {"run", "command, and timeout in seconds; outside and why to run it once outside the sandbox",
     R"({"command": "cargo test"})"},
    {"plan", "steps, each with step and state", R"({"steps": [{"step": "find every use", "state": "now"}]})"},
    {"ask", "question, and choices", R"({"question": "Which file?", "choices": ["a.py", "b.py"]})"},
    {"fetch", "url, a whole web address, and from to read on in a long page",
     R"({"url": "https://en.cppreference.com/w/cpp/container/vector"})"},
    {"mcp", "server, to list its tools; and tool and arguments to call one",
     R"({"server": "github"} to list its tools, then {"server": "github", "tool": "get_issue", "arguments": {"number": 7}})"},
};

const Hint* hint_of(std::string_view tool) {
  for (const Hint& h : kHints)
    if (h.tool == tool) return &h;
  return nullptr;
}

// A "stop" that names a background command: its number, or a text such as 1,
// bg1 or run:bg1 in any case.
bool stop_names_background_command(const Json& args) {
  const std::optional<std::string> stop = stop_argument_text(args);
  return stop && read_run_output_ref(*stop).has_value();
}

// Digits (one leading "+" allowed) that fit 64 bits without sign.
std::optional<std::uint64_t> whole_number_text(std::string_view text) {
  text = trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

void mend_numbers_and_flags(Json& args) {
  for (const char* key : {"from", "lines", "timeout", "context"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    if (auto n = whole_number_text(it->get_ref<const std::string&>())) *it = *n;
  }
  for (const char* key : {"all", "names", "background", "defs", "outside", "append"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    const std::string_view t = trim_white_space(it->get_ref<const std::string&>());
    *it = t == "1" || t == "yes" || t == "true";
  }
}

std::vector<std::string> required_fields(std::string_view tool, const Json& args) {
  if (tool == "mcp") return {"server"};
  if (tool == "run") return stop_names_background_command(args) ? std::vector<std::string>{} : std::vector<std::string>{"command"};
  if (tool == "ask") return {"question"};
  if (tool == "edit") return {"path", "old", "new"};
  if (tool == "plan") return {"steps"};
  if (tool == "write") return {"path", "content"};
  if (tool == "fetch") return {"url"};
  if (tool == "search") return {"text"};
  if (tool == "apply_patch") return {"input"};
  return {};
}

// Absent or null; for most fields also an empty array or a blank text.
bool field_missing(const Json& args, const std::string& key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return true;
  if (key == "content" || key == "new" || key == "old") return false;
  if (it->is_array()) return it->empty();
  if (it->is_string()) return trim_white_space(it->get_ref<const std::string&>()).empty();
  return false;
}

std::string joined_with_and(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " and ") + n;
  return out;
}

}  // namespace

std::optional<std::string> stop_argument_text(const Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find("stop");
  if (it == arguments.end()) return std::nullopt;
  std::string text;
  if (it->is_number_integer() || it->is_number_unsigned()) {
    text = it->dump();
  } else if (it->is_string()) {
    text = std::string(trim_white_space(it->get<std::string>()));
    if (text.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (auto id = read_run_output_ref(text)) return id;
  if (it->is_string()) return text;
  return std::nullopt;
}

std::string tool_arguments_example(std::string_view tool) {
  const Hint* h = hint_of(tool);
  return h ? std::string(h->example) : std::string();
}

std::string tool_arguments_hint(std::string_view tool, const std::vector<std::string>& available) {
  bool offered = std::find(available.begin(), available.end(), tool) != available.end();
  if (const Hint* h = hint_of(tool); h && offered) return fmt::format("{} takes {}; for example {}.", h->tool, h->takes, h->example);
  return fmt::format("The tools are {}.", join(available, ", "));
}

std::string parse_tool_arguments(std::string_view text) {
  auto repaired = repair_json_arguments(text);
  if (auto* reason = std::get_if<std::string>(&repaired)) return *reason;
  return "they aren't a JSON object";
}

std::string unreadable_arguments_text(std::string_view tool, std::string_view arguments,
                                      const std::vector<std::string>& available) {
  return fmt::format("your call's arguments aren't valid JSON, and couldn't be repaired: {}. {} Write the call again.",
                     parse_tool_arguments(arguments), tool_arguments_hint(tool, available));
}

void mcp_arguments_repair(Json& args) {
  if (auto tool = args.find("tool");
      tool != args.end() && (tool->is_null() || (tool->is_string() && trim_white_space(tool->get_ref<const std::string&>()).empty())))
    args.erase(tool);
  if (auto inner = args.find("arguments"); inner != args.end()) {
    if (inner->is_null()) {
      args.erase(inner);
    } else if (inner->is_string()) {
      const std::string_view text = trim_white_space(inner->get_ref<const std::string&>());
      std::optional<Json> parsed = json::parse_or_none(text);
      if (parsed && parsed->is_object()) *inner = std::move(*parsed);
      else if (text.empty()) args.erase(inner);
    }
  }
  std::vector<std::string> strays;
  for (auto it = args.begin(); it != args.end(); ++it)
    if (it.key() != "server" && it.key() != "tool" && it.key() != "arguments") strays.push_back(it.key());
  if (strays.empty() || !args.contains("tool") || args.contains("arguments")) return;
  Json moved = Json::object();
  for (const std::string& key : strays) {
    moved[key] = std::move(args[key]);
    args.erase(key);
  }
  args["arguments"] = std::move(moved);
}

std::optional<std::string> check_tool_arguments(std::string_view tool, Json& args) {
  if (!args.is_object()) return std::string("the arguments must be a JSON object");
  if (tool == "mcp") mcp_arguments_repair(args);
  mend_numbers_and_flags(args);
  std::vector<std::string> missing;
  for (const std::string& key : required_fields(tool, args))
    if (field_missing(args, key)) missing.push_back(key);
  if (!missing.empty())
    return fmt::format("{} needs {}; for example {}", tool, joined_with_and(missing), tool_arguments_example(tool));
  if (tool == "read" && field_missing(args, "path") && field_missing(args, "paths"))
    return fmt::format("read needs a path or paths; for example {}", tool_arguments_example("read"));
  return std::nullopt;
}

}  // namespace tovrin::tools
