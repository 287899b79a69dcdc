// What each step sends the model.
#include "cli/agent/turn/shaped.hpp"

namespace tovrin::agent {

namespace {

bool is_turn_key(std::string_view key) {
  return key == "tovrin_part" || key == "tovrin_step" || key == "tovrin_label" || key == "tovrin_pieces" ||
         key == "tovrin_pictures";
}

json::Json message_for_model(const json::Json& message) {
  if (!message.is_object()) return message;
  bool has_own = false;
  for (auto it = message.begin(); it != message.end() && !has_own; ++it) has_own = is_turn_key(it.key());
  if (!has_own) return message;
  json::Json out = json::Json::object();
  for (auto it = message.begin(); it != message.end(); ++it)
    if (!is_turn_key(it.key())) out[it.key()] = it.value();
  return out;
}

}  // namespace

std::vector<PromptSection> turn_prompt_sections(const TurnState& state, TaskMode) { return state.prompt_sections; }

std::string turn_system_prompt(const TurnState& state) {
  std::string prompt;
  for (const PromptSection& section : state.prompt_sections) {
    if (!prompt.empty()) prompt += "\n\n";
    prompt += section.text;
  }
  return prompt;
}

std::vector<std::string> turn_tools_for_mode(const TurnState& state) {
  std::vector<std::string> names;
  for (const json::Json& tool : state.tool_definitions) {
    const json::Json* function = tool.is_object() ? json::member_at(tool, "function") : nullptr;
    const std::string* name = function && function->is_object() ? json::string_at(*function, "name") : nullptr;
    if (name) names.push_back(*name);
  }
  return names;
}

StepRequest shaped_build_messages(const TurnState& state, std::uint64_t credits_left) {
  StepRequest request;
  request.messages.reserve(state.messages.size() + 1);
  request.messages.push_back(json::Json{{"role", "system"}, {"content", turn_system_prompt(state)}});
  for (const json::Json& message : state.messages) request.messages.push_back(message_for_model(message));
  request.tools = state.tool_definitions;
  request.session_key = state.session_key;
  request.reasoning_effort = state.effort_override.value_or(state.effort);
  request.hold_micros = credits_left;
  request.max_tokens = state.answer_tokens;
  return request;
}

}  // namespace tovrin::agent
