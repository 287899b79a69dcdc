#include "cli/agent/tools/call_title.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/text.hpp"
#include "cli/agent/tools/patch.hpp"

namespace tovrin::tools {

std::string first_line_title(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty()) {
      std::string cut = ::tovrin::first_chars(line, 90);
      return cut.size() < line.size() ? cut + "..." : cut;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

namespace {

std::string title_member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const json::Json* v = json::member_at(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string title_joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

std::string acp_tool_call_title(std::string_view tool, const json::Json& a) {
  if (tool == "run") return title_member(a, "command");
  if (tool == "ask") return "a question for you";
  if (tool == "mcp") {
    const std::string t = title_member(a, "tool");
    if (!trim_white_space(t).empty()) return title_member(a, "server") + " \u00b7 " + t;
    return title_member(a, "server");
  }
  if (tool == "read") {
    std::vector<std::string> paths;
    const json::Json* list = a.is_object() ? json::member_at(a, "paths") : nullptr;
    if (list && list->is_array() && !list->empty()) {
      for (const json::Json& p : *list)
        if (p.is_string() && !trim_white_space(p.get_ref<const std::string&>()).empty()) paths.push_back(p.get<std::string>());
    } else if (std::string p = title_member(a, "path"); !trim_white_space(p).empty()) {
      paths.push_back(p);
    }
    return title_joined(paths);
  }
  if (tool == "plan") return "the plan";
  if (tool == "fetch") return first_line_title(title_member(a, "url"));
  if (tool == "search") return "\u201c" + title_member(a, "text") + "\u201d";
  if (tool == "sprout") {
    const json::Json* jobs = a.is_object() ? json::member_at(a, "jobs") : nullptr;
    if (jobs && jobs->is_array() && jobs->size() >= 2) return fmt::format("{} jobs", jobs->size());
    if (const json::Json* job = a.is_object() ? json::member_at(a, "job") : nullptr; job && job->is_string())
      return first_line_title(job->get<std::string>());
    if (jobs && jobs->is_array() && !jobs->empty() && (*jobs)[0].is_string())
      return first_line_title((*jobs)[0].get<std::string>());
    return {};
  }
  if (tool == "apply_patch") return title_joined(patch_file_paths(title_member(a, "input")));
  return title_member(a, "path");
}

namespace {

std::string title_with_name(std::string_view sprout_name, std::string_view tool, const json::Json& arguments) {
  const std::string name(tool == "sprout" ? sprout_name : tool);
  return std::string(trim_white_space(name + " " + acp_tool_call_title(tool, arguments)));
}

}  // namespace

std::string tool_call_title(std::string_view tool, const json::Json& arguments) {
  return title_with_name("helpers:", tool, arguments);
}

std::vector<std::string> message_tool_call_titles(const json::Json& calls, UnreadArguments unread,
                                                  std::string_view sprout_name) {
  std::vector<std::string> titles;
  if (!calls.is_array()) return titles;
  for (const json::Json& call : calls) {
    const json::Json* function = call.is_object() ? json::member_at(call, "function") : nullptr;
    const bool has_function = function && function->is_object();
    const std::string* name = has_function ? json::string_at(*function, "name") : nullptr;
    const json::Json* given = has_function ? json::member_at(*function, "arguments") : nullptr;
    json::Json arguments;
    if (unread == UnreadArguments::as_given) {
      // Arguments that aren't a JSON text are taken as they are (null when absent).
      arguments = given ? *given : json::Json();
      if (arguments.is_string())
        if (std::optional<json::Json> parsed = json::parse_or_none(arguments.get_ref<const std::string&>()))
          arguments = std::move(*parsed);
    } else if (given && given->is_string()) {
      // Read as the request's form reads it: the two differ only where the text isn't JSON.
      if (std::optional<json::Json> parsed = json::parse_or_none(given->get_ref<const std::string&>()))
        arguments = std::move(*parsed);
    }
    titles.push_back(title_with_name(sprout_name, name ? *name : std::string(), arguments));
  }
  return titles;
}

}  // namespace tovrin::tools
