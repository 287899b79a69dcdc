// Function, custom and namespaced tools become chat function tools; tools that
// run on OpenAI's own servers are refused with what to do instead.
#include "cli/app/proxy/responses/tools.hpp"

#include "base/text.hpp"
#include "cli/app/proxy/errors.hpp"
#include "cli/app/proxy/json_fields.hpp"
#include "base/json.hpp"

namespace tovrin::app::proxy {

namespace {

using tovrin::json::Json;

Json custom_tool_schema() {
  return {{"type", "object"},
          {"properties", {{"input", {{"type", "string"}, {"description", "The tool's input, as free text."}}}}},
          {"required", Json::array({"input"})},
          {"additionalProperties", false}};
}

bool chat_name_taken(const Json& chat_tools, const std::string& name) {
  for (const auto& tool : chat_tools) {
    const Json* function = field_of(tool, "function");
    if (function && string_field(*function, "name") == name) return true;
  }
  return false;
}

std::expected<void, Refusal400> namespace_to_chat(const Json& tool, const ToolNamespace* within,
                                                  ResponsesTools& tools) {
  const std::string name = string_field(tool, "name");
  if (name.empty()) return std::unexpected("a namespace of tools has no name");
  if (within) return std::unexpected("the namespace " + name + " is inside another, which isn't supported");
  const ToolNamespace context{name, string_field(tool, "description")};
  const Json* members = field_of(tool, "tools");
  if (!members || !members->is_array()) return {};
  for (const auto& member : *members) {
    auto converted = responses_tool_to_chat(member, &context, tools);
    if (!converted) return converted;
  }
  return {};
}

// The custom tool's description with its grammar paragraph, or a refusal.
std::expected<void, Refusal400> describe_custom_format(const Json& tool, const std::string& chat_name,
                                                       std::string& description) {
  const Json* format = field_of(tool, "format");
  const Json* type = format ? field_of(*format, "type") : nullptr;
  if (!type || !type->is_string() || *type == "text") return {};
  if (*type == "grammar") {
    const Json* syntax = field_of(*format, "syntax");
    description += "\n\nIts input is free text in this ";
    description += syntax && syntax->is_string() ? syntax->get<std::string>() : std::string("formal");
    description += " grammar:\n";
    description += string_field(*format, "definition");
    return {};
  }
  return std::unexpected("the custom tool " + chat_name +
                         " has an input format tovrin can't describe: " + type->get<std::string>());
}

std::expected<void, Refusal400> function_to_chat(const Json& tool, bool custom, const ToolNamespace* within,
                                                 ResponsesTools& tools) {
  const std::string name = string_field(tool, "name");
  if (name.empty()) return std::unexpected(std::string(kToolHasNoName));
  const std::string chat_name = within ? within->name + "__" + name : name;
  const Json* deferred = field_of(tool, "defer_loading");
  if (deferred && *deferred == true)
    return std::unexpected("the tool " + chat_name +
                           " is deferred (defer_loading), which needs OpenAI's tool search: offer it whole");
  if (chat_name_taken(tools.chat_tools, chat_name)) return std::unexpected("two tools are named " + chat_name);

  std::string description = string_field(tool, "description");
  if (within && !trim_white_space(within->description).empty())
    description += "\n\nPart of " + within->name + ": " + within->description;

  Json parameters;
  if (custom) {
    auto described = describe_custom_format(tool, chat_name, description);
    if (!described) return described;
    tools.custom_tools.insert(chat_name);
    parameters = custom_tool_schema();
  } else {
    const Json* given = field_of(tool, "parameters");
    parameters = given && given->is_object() ? *given : Json{{"type", "object"}, {"properties", Json::object()}};
  }
  if (within) tools.namespaced[chat_name] = {within->name, name};

  Json function = {{"name", chat_name}, {"description", std::move(description)}, {"parameters", std::move(parameters)}};
  const Json* strict = field_of(tool, "strict");
  if (strict && strict->is_boolean()) function["strict"] = *strict;
  tools.chat_tools.push_back({{"type", "function"}, {"function", std::move(function)}});
  return {};
}

}  // namespace

std::expected<void, Refusal400> responses_tool_to_chat(const Json& tool, const ToolNamespace* within,
                                                       ResponsesTools& tools) {
  const Json* type = field_of(tool, "type");
  const std::string kind = type && type->is_string() ? type->get<std::string>() : std::string("function");
  if (kind == "namespace") return namespace_to_chat(tool, within, tools);
  if (kind == "function" || kind == "custom") return function_to_chat(tool, kind == "custom", within, tools);
  if (kind == "web_search" || kind == "web_search_preview")
    return std::unexpected("the " + kind +
                           " tool runs on OpenAI's servers, and tovrin' places can't search the web: in Codex, "
                           "web_search = \"disabled\" turns it off (tovrin code codex sets it)");
  return std::unexpected("the " + kind +
                         " tool runs on OpenAI's servers or is defined by them, so tovrin' places can't use it: "
                         "offer function and custom tools");
}

}  // namespace tovrin::app::proxy
