// The runner's reading of a call's arguments.
#include "cli/agent/runner/arguments.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/run/never.hpp"
#include "cli/agent/run/sprout_call.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/read.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;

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
  if (tool == "run") {
    std::optional<std::string> stop = stop_argument_text(args);
    if (stop && tools::read_run_output_ref(*stop)) return {};
    return {"command"};
  }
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

std::optional<std::string> check_call_arguments(std::string_view tool, Json& args) {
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

bool call_only_looks(std::string_view tool, const Json& args) {
  if (tool == "read" || tool == "search") return true;
  return tool == "mcp" && args.is_object() && !args.contains("tool");
}

bool call_may_change_files(std::string_view tool, const Json& args, const McpClientSet* mcp) {
  if (tool == "edit" || tool == "write" || tool == "apply_patch") return true;
  if (tool == "run") {
    if (stop_argument_text(args)) return false;
    return command_never_run_reason(string_argument(args, "command")).kind != CommandVerdict::Kind::ReadsOnly;
  }
  if (tool != "mcp" || !args.is_object()) return false;
  const std::string* name = json::string_at(args, "tool");
  if (!name) return false;  // it lists the server's tools
  const std::string* server = json::string_at(args, "server");
  return !(mcp && mcp_tool_read_only(*mcp, server ? *server : std::string(), *name));
}

std::chrono::seconds run_time_limit(const Json& args) {
  auto it = args.is_object() ? args.find("timeout") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_number_integer()) return std::chrono::seconds(120);
  if (it->is_number_unsigned()) return std::chrono::seconds(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, 600));
  const std::int64_t n = it->get<std::int64_t>();
  if (n < 0) return std::chrono::seconds(120);
  return std::chrono::seconds(std::clamp<std::int64_t>(n, 1, 600));
}

bool run_call_wants_outside(std::string_view tool, const Json& args) {
  if (tool != "run" || !args.is_object()) return false;
  auto outside = args.find("outside");
  if (outside == args.end() || !outside->is_boolean() || !outside->get<bool>()) return false;
  return !stop_argument_text(args).has_value();
}

bool background_call_wanted(const Json& args) {
  if (!args.is_object()) return false;
  auto bg = args.find("background");
  return bg != args.end() && bg->is_boolean() && bg->get<bool>() && !stop_argument_text(args);
}

std::string string_argument(const Json& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace tovrin::agent::runner
