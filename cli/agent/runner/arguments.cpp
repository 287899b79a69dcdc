// The runner's reading of a call's arguments.
#include "cli/agent/runner/arguments.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/run/never.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;

}  // namespace

bool call_only_looks(std::string_view tool, const Json& args) {
  if (tool == "read" || tool == "search") return true;
  // Arguments that are not an object hold no "tool" key either.
  return tool == "mcp" && !(args.is_object() && args.contains("tool"));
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

std::string path_argument_text(const Json& args) { return string_argument(args, "path"); }

}  // namespace tovrin::agent::runner
