// The request's keys are walked in byte order, so the first refused key
// decides the message; what is accepted is mapped, echoed or knowingly ignored.
#include "cli/app/proxy/responses/request.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "cli/app/proxy/chat_messages.hpp"
#include "cli/app/proxy/errors.hpp"
#include "cli/app/proxy/responses/input.hpp"
#include "base/json.hpp"

namespace tovrin::app::proxy {

namespace {

using tovrin::json::Json;

constexpr std::array<std::string_view, 22> kAcceptedKeys = {
    "model", "input", "instructions", "tools", "tool_choice", "parallel_tool_calls", "stream", "max_output_tokens",
    "temperature", "top_p", "reasoning", "text", "metadata", "include", "store", "user", "service_tier",
    "stream_options", "prompt_cache_key", "safety_identifier", "client_metadata", "access_programs"};

bool is_zero_integer(const Json& value) {
  return (value.is_number_unsigned() && value.get<std::uint64_t>() == 0) ||
         (value.is_number_integer() && value.get<std::int64_t>() == 0);
}

std::optional<Refusal400> key_refusal(const std::string& key, const Json& value) {
  for (auto accepted : kAcceptedKeys)
    if (key == accepted) return std::nullopt;
  if (key == "background") {
    if (value == false) return std::nullopt;
    return "background responses aren't supported: tovrin answers while you wait";
  }
  if (key == "truncation") {
    if (value == "disabled") return std::nullopt;
    return "truncation \"auto\" isn't supported: tovrin never drops the start of a conversation by itself";
  }
  if (key == "top_logprobs") {
    if (is_zero_integer(value)) return std::nullopt;
    return "log probabilities aren't supported by tovrin' places";
  }
  if (key == "previous_response_id" || key == "conversation")
    return key + " can't be used: tovrin keeps no earlier responses, so send the whole conversation in input";
  if (key == "prompt") return "stored prompts aren't supported: send the instructions in instructions";
  if (key == "max_tool_calls") return "max_tool_calls isn't supported: tovrin' places can't limit tool calls";
  return proxy_unsupported_words(key);
}

// The chat tool_choice, nothing when none was given, or a refusal.
std::expected<std::optional<Json>, Refusal400> convert_tool_choice(const Json* choice) {
  if (!choice) return std::nullopt;
  if (choice->is_string() && (*choice == "auto" || *choice == "none" || *choice == "required")) return *choice;
  if (!choice->is_object())
    return std::unexpected(places_unknown_words("tool_choice " + json_text(*choice)));
  const std::string type = string_field(*choice, "type");
  if (type == "function" || type == "custom") {
    const Json* name = field_of(*choice, "name");
    if (!name || !name->is_string()) return std::unexpected(std::string(kToolChoiceNamesNoTool));
    std::string chat_name = name->get<std::string>();
    const Json* space = field_of(*choice, "namespace");
    if (space && space->is_string()) chat_name = space->get<std::string>() + "__" + chat_name;
    return Json{{"type", "function"}, {"function", {{"name", std::move(chat_name)}}}};
  }
  if (type == "allowed_tools")
    return std::unexpected("tool_choice allowed_tools isn't supported: offer only the tools to use");
  return std::unexpected("tool_choice " + type + " names a tool that runs on OpenAI's servers");
}

// The conversation: the system texts and messages of "input", older thinking dropped.
std::expected<Json, Refusal400> conversation(const Json& request, ResponsesTools& tools) {
  std::vector<std::string> system_texts;
  const Json* instructions = field_of(request, "instructions");
  if (instructions && instructions->is_string() &&
      !trim_white_space(instructions->get_ref<const std::string&>()).empty())
    system_texts.push_back(instructions->get<std::string>());

  Json messages = Json::array();
  std::optional<std::size_t> chain_start;
  const Json* input = field_of(request, "input");
  if (!input) return std::unexpected("input is missing: send the conversation in input");
  if (input->is_string()) {
    messages.push_back({{"role", "user"}, {"content", *input}});
    chain_start = 0;
  } else if (input->is_array()) {
    auto start = responses_input_to_messages(*input, messages, system_texts, tools);
    if (!start) return std::unexpected(std::move(start.error()));
    chain_start = *start;
  } else {
    return std::unexpected("input must be text or a list of items");
  }
  drop_earlier_reasoning(messages, chain_start);

  if (!system_texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < system_texts.size(); ++i) {
      if (i > 0) joined += "\n\n";
      joined += system_texts[i];
    }
    messages.insert(messages.begin(), Json{{"role", "system"}, {"content", std::move(joined)}});
  }
  return messages;
}

Json echo_of(const Json& request) {
  const Json* reasoning = field_of(request, "reasoning");
  Json echo = {
      {"instructions", json_field_or(request, "instructions", nullptr)},
      {"max_output_tokens", json_field_or(request, "max_output_tokens", nullptr)},
      {"metadata", json_field_or(request, "metadata", Json::object())},
      {"parallel_tool_calls", json_field_or(request, "parallel_tool_calls", true)},
      {"reasoning", {{"effort", reasoning ? json_field_or(*reasoning, "effort", nullptr) : Json()}, {"summary", nullptr}}},
      {"temperature", json_field_or(request, "temperature", nullptr)},
      {"text", json_field_or(request, "text", Json{{"format", {{"type", "text"}}}})},
      {"tool_choice", json_field_or(request, "tool_choice", "auto")},
      {"tools", json_field_or(request, "tools", Json::array())},
      {"top_p", json_field_or(request, "top_p", nullptr)},
  };
  return echo;
}

// max_tokens, temperature and top_p, where the request's values allow them.
void copy_sampling(const Json& request, Json& chat) {
  const Json* max_output = field_of(request, "max_output_tokens");
  if (max_output && (max_output->is_number_unsigned() ||
                     (max_output->is_number_integer() && max_output->get<std::int64_t>() >= 0)))
    chat["max_tokens"] = *max_output;
  for (const char* key : {"temperature", "top_p"}) {
    const Json* value = field_of(request, key);
    if (value && value->is_number()) chat[key] = *value;
  }
}

}  // namespace

std::expected<ResponsesChatRequest, Refusal400> responses_request_to_chat(const nlohmann::json& request) {
  if (!request.is_object()) return std::unexpected(std::string(kRequestNotObject));
  for (const auto& [key, value] : request.items()) {
    if (value.is_null()) continue;
    if (auto refusal = key_refusal(key, value)) return std::unexpected(std::move(*refusal));
  }
  const std::string model = string_field(request, "model");
  if (model.empty()) return std::unexpected(std::string(kModelMissing));

  ResponsesTools tools;
  const Json* offered = field_of(request, "tools");
  if (offered && offered->is_array())
    for (const auto& tool : *offered) {
      auto converted = responses_tool_to_chat(tool, nullptr, tools);
      if (!converted) return std::unexpected(std::move(converted.error()));
    }
  auto messages = conversation(request, tools);
  if (!messages) return std::unexpected(std::move(messages.error()));

  ResponsesChatRequest out;
  const Json* stream = field_of(request, "stream");
  out.stream = stream && *stream == true;
  Json& chat = out.chat;
  chat = {{"model", model}, {"messages", std::move(*messages)}, {"stream", out.stream}};

  auto choice = convert_tool_choice(field_of(request, "tool_choice"));
  if (!choice) return std::unexpected(std::move(choice.error()));
  if (!tools.chat_tools.empty()) {
    const Json* parallel = field_of(request, "parallel_tool_calls");
    if (parallel && parallel->is_boolean()) chat["parallel_tool_calls"] = *parallel;
    if (*choice) chat["tool_choice"] = std::move(**choice);
    chat["tools"] = std::move(tools.chat_tools);
  }
  copy_sampling(request, chat);

  auto effort = responses_reasoning_effort(json_field_or(request, "reasoning", nullptr));
  if (!effort) return std::unexpected(std::move(effort.error()));
  if (*effort) chat["reasoning_effort"] = **effort;
  auto format = responses_text_format(json_field_or(request, "text", nullptr));
  if (!format) return std::unexpected(std::move(format.error()));
  if (*format) chat["response_format"] = std::move(**format);
  if (out.stream) chat["stream_options"] = {{"include_usage", true}};

  out.custom_tools = std::move(tools.custom_tools);
  out.namespaced = std::move(tools.namespaced);
  out.echo = echo_of(request);
  return out;
}

std::expected<std::optional<std::string>, Refusal400> responses_reasoning_effort(const nlohmann::json& reasoning) {
  if (reasoning.is_null()) return std::nullopt;
  if (!reasoning.is_object()) return std::unexpected("reasoning must be an object");
  for (const auto& [key, value] : reasoning.items()) {
    if (value.is_null() || key == "effort" || key == "summary" || key == "generate_summary") continue;
    if (key == "context") {
      if (!value.is_string() || value == "current_turn" || value == "auto") continue;
      return std::unexpected(
          "reasoning.context all_turns isn't supported: thinking goes back only within the current chain of calls");
    }
    return std::unexpected(proxy_unsupported_words("reasoning." + key));
  }
  const Json* effort = field_of(reasoning, "effort");
  if (!effort) return std::nullopt;
  if (effort->is_string()) {
    const auto& word = effort->get_ref<const std::string&>();
    if (word == "none" || word == "minimal" || word == "low") return "low";
    if (word == "medium") return "medium";
    if (word == "high" || word == "xhigh" || word == "max") return "high";
  }
  // A word is quoted with its control characters escaped (DEL and C1 too, which
  // JSON text would leave as they are); a value of another kind is its JSON text.
  const std::string shown = effort->is_string() ? quoted_text(effort->get_ref<const std::string&>()) : json_text(*effort);
  return std::unexpected(effort_unknown_words("reasoning effort " + shown));
}

std::expected<std::optional<nlohmann::json>, Refusal400> responses_text_format(const nlohmann::json& text) {
  if (text.is_null()) return std::nullopt;
  if (!text.is_object()) return std::unexpected("text must be an object");
  for (const auto& [key, value] : text.items()) {
    if (value.is_null() || key == "format") continue;
    if (key == "verbosity") {
      if (!value.is_string() || value == "medium") continue;
      return std::unexpected("text.verbosity isn't supported: tovrin' models can't follow it, so leave it at medium");
    }
    return std::unexpected(proxy_unsupported_words("text." + key));
  }
  const Json* format = field_of(text, "format");
  if (!format) return std::nullopt;
  const std::string type = string_field(*format, "type");
  if (type == "text") return std::nullopt;
  if (type == "json_object") return Json{{"type", "json_object"}};
  if (type == "json_schema") {
    const Json* name = field_of(*format, "name");
    Json schema = {{"name", name && name->is_string() ? *name : Json("answer")},
                   {"schema", json_field_or(*format, "schema", nullptr)}};
    const Json* strict = field_of(*format, "strict");
    if (strict && strict->is_boolean()) schema["strict"] = *strict;
    return Json{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
  }
  return std::unexpected(proxy_unsupported_words("text.format " + quoted_type(*format)));
}

}  // namespace tovrin::app::proxy
