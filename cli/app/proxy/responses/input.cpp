// The item walk keeps thinking until an assistant message or call takes it,
// and pictures from tool outputs until the outputs in a row have ended.
#include "cli/app/proxy/responses/input.hpp"

#include "base/json.hpp"
#include "cli/app/proxy/chat_messages.hpp"
#include "cli/app/proxy/json_fields.hpp"
#include "cli/app/proxy/text_parts.hpp"

namespace tovrin::app::proxy {

namespace {

using tovrin::json::Json;

struct InputItemsState {
  std::string pending_reasoning;
  Json pending_pictures = Json::array();
  std::optional<std::size_t> last_user_index;
};

void push_pending_pictures(InputItemsState& state, Json& messages) {
  if (state.pending_pictures.empty()) return;
  messages.push_back({{"role", "user"}, {"content", std::move(state.pending_pictures)}});
  state.pending_pictures = Json::array();
}

std::expected<Json, Refusal400> user_part(const Json& part) {
  const std::string type = string_field(part, "type");
  if (is_text_part_type(type)) return Json{{"type", "text"}, {"text", string_field(part, "text")}};
  if (type == "input_image") return responses_image_part(part);
  if (type == "input_audio") return std::unexpected("audio isn't supported by tovrin' places");
  if (type == "input_file")
    return std::unexpected("files (input_file) aren't supported by tovrin' places: send their text as input_text");
  return std::unexpected("a content part of type " + quoted_type(part) + " isn't supported");
}

std::expected<void, Refusal400> user_message(const Json& item, Json& messages, InputItemsState& state) {
  const Json* content = field_of(item, "content");
  Json message_content;
  if (content && content->is_string()) {
    message_content = *content;
  } else if (content && content->is_array()) {
    Json parts = Json::array();
    for (const auto& part : *content) {
      auto converted = user_part(part);
      if (!converted) return std::unexpected(std::move(converted.error()));
      parts.push_back(std::move(*converted));
    }
    message_content = parts_to_content(std::move(parts));
  } else {
    return std::unexpected("a user message's content must be text or a list of parts");
  }
  messages.push_back({{"role", "user"}, {"content", std::move(message_content)}});
  state.last_user_index = messages.size() - 1;
  return {};
}

std::expected<void, Refusal400> assistant_message(const Json& item, Json& messages, InputItemsState& state) {
  const Json* content = field_of(item, "content");
  std::string text;
  if (content && content->is_string()) {
    text = content->get<std::string>();
  } else if (content && content->is_array()) {
    std::optional<std::string> refusal;
    const auto texts = assistant_part_text(*content, refusal);
    if (refusal) return std::unexpected(std::move(*refusal));
    text = join_texts(texts, "");
  } else if (content) {
    return std::unexpected("an assistant message's content must be text or a list of parts");
  }
  Json message = {{"role", "assistant"}, {"content", std::move(text)}};
  if (!state.pending_reasoning.empty()) {
    message["reasoning_content"] = std::move(state.pending_reasoning);
    state.pending_reasoning.clear();
  }
  messages.push_back(std::move(message));
  return {};
}

std::expected<void, Refusal400> system_message(const Json& item, const std::string& role, Json& messages,
                                               std::vector<std::string>& system_texts) {
  const Json* content = field_of(item, "content");
  std::string text;
  if (content && content->is_string()) {
    text = content->get<std::string>();
  } else if (content && content->is_array()) {
    std::optional<std::string> refusal;
    const auto texts = instruction_part_text(*content, role, refusal);
    if (refusal) return std::unexpected(std::move(*refusal));
    text = join_texts(texts, "\n");
  } else {
    return std::unexpected("a " + role + " message's content must be text");
  }
  if (messages.empty())
    system_texts.push_back(std::move(text));
  else
    add_system_text(messages, std::move(text));
  return {};
}

std::expected<void, Refusal400> message_item(const Json& item, Json& messages, std::vector<std::string>& system_texts,
                                             InputItemsState& state) {
  const Json* role = field_of(item, "role");
  const std::string name = role && role->is_string() ? role->get<std::string>() : std::string();
  if (role && role->is_string()) {
    if (name == "user") return user_message(item, messages, state);
    if (name == "assistant") return assistant_message(item, messages, state);
    if (name == "system" || name == "developer") return system_message(item, name, messages, system_texts);
  }
  return std::unexpected("a message from " + json_text(name) +
                         " isn't supported: the roles are user, assistant, system and developer");
}

// The texts of a list's elements that have a string "text", one per line.
std::string texts_of(const Json* list) {
  std::string text;
  if (!list || !list->is_array()) return text;
  bool first = true;
  for (const auto& element : *list) {
    const Json* part = field_of(element, "text");
    if (!part || !part->is_string()) continue;
    if (!first) text += '\n';
    first = false;
    text += part->get_ref<const std::string&>();
  }
  return text;
}

std::expected<void, Refusal400> reasoning_item(const Json& item, InputItemsState& state) {
  std::string text = texts_of(field_of(item, "content"));
  if (text.empty()) text = texts_of(field_of(item, "summary"));
  if (text.empty()) {
    if (!string_field(item, "encrypted_content").empty())
      return std::unexpected(
          "a reasoning item holds only encrypted thinking from another provider, which tovrin' places can't read");
    return {};
  }
  if (!state.pending_reasoning.empty()) state.pending_reasoning += '\n';
  state.pending_reasoning += text;
  return {};
}

std::expected<void, Refusal400> tool_call_item_input(const Json& item, const std::string& kind, Json& messages,
                                                     InputItemsState& state) {
  const std::string name = string_field(item, "name");
  const std::string space = string_field(item, "namespace");
  const std::string chat_name = space.empty() ? name : space + "__" + name;
  std::string arguments;
  if (kind == "function_call") {
    const Json* given = field_of(item, "arguments");
    arguments = given && given->is_string() ? given->get<std::string>() : std::string("{}");
  } else {
    arguments = json_text(Json{{"input", string_field(item, "input")}});
  }
  const std::string call_id = string_field(item, "call_id");
  if (call_id.empty()) return std::unexpected("a " + kind + " item has no call_id");

  if (messages.empty() || !messages.back().is_object() || messages.back().value("role", Json()) != "assistant")
    messages.push_back({{"role", "assistant"}, {"content", ""}});
  Json& target = messages.back();
  Json call = {{"id", call_id}, {"type", "function"}, {"function", {{"name", chat_name}, {"arguments", arguments}}}};
  auto calls = target.find("tool_calls");
  if (calls != target.end() && calls->is_array())
    calls->push_back(std::move(call));
  else
    target["tool_calls"] = Json::array({std::move(call)});
  if (!state.pending_reasoning.empty()) {
    auto old = target.find("reasoning_content");
    if (old != target.end() && old->is_string() && !old->get_ref<const std::string&>().empty())
      *old = old->get<std::string>() + "\n" + state.pending_reasoning;
    else
      target["reasoning_content"] = state.pending_reasoning;
    state.pending_reasoning.clear();
  }
  return {};
}

std::expected<void, Refusal400> tool_output_item(const Json& item, const std::string& kind, Json& messages,
                                                 InputItemsState& state) {
  const std::string call_id = string_field(item, "call_id");
  if (call_id.empty()) return std::unexpected("a " + kind + " item has no call_id");
  const Json* output = field_of(item, "output");
  std::string text;
  Json pictures = Json::array();
  if (output && output->is_string()) {
    text = output->get<std::string>();
  } else if (output && output->is_array()) {
    bool first = true;
    for (const auto& part : *output) {
      const std::string type = string_field(part, "type");
      if (type == "input_image") {
        auto picture = responses_image_part(part);
        if (!picture) return std::unexpected(std::move(picture.error()));
        pictures.push_back(std::move(*picture));
        continue;
      }
      if (!is_text_part_type(type))
        return std::unexpected("a tool's output can't hold " + quoted_type(part) + " for tovrin' places");
      if (!first) text += '\n';
      first = false;
      text += string_field(part, "text");
    }
  } else if (output) {
    return std::unexpected("a tool's output must be text or a list of parts");
  }
  messages.push_back({{"role", "tool"}, {"tool_call_id", call_id}, {"content", std::move(text)}});
  for (auto& picture : pictures) state.pending_pictures.push_back(std::move(picture));
  return {};
}

std::expected<void, Refusal400> additional_tools(const Json& item, ResponsesTools& tools) {
  const Json* list = field_of(item, "tools");
  if (!list || !list->is_array()) return {};
  for (const auto& tool : *list) {
    auto converted = responses_tool_to_chat(tool, nullptr, tools);
    if (!converted) return converted;
  }
  return {};
}

std::expected<void, Refusal400> one_item(const Json& item, const std::string& kind, Json& messages,
                                         std::vector<std::string>& system_texts, ResponsesTools& tools,
                                         InputItemsState& state) {
  if (kind == "message") return message_item(item, messages, system_texts, state);
  if (kind == "reasoning") return reasoning_item(item, state);
  if (kind == "function_call" || kind == "custom_tool_call") return tool_call_item_input(item, kind, messages, state);
  if (kind == "function_call_output" || kind == "custom_tool_call_output")
    return tool_output_item(item, kind, messages, state);
  if (kind == "additional_tools") return additional_tools(item, tools);
  if (kind == "item_reference")
    return std::unexpected("item_reference can't be used: tovrin keeps no earlier items, so send each item whole");
  return std::unexpected("input items of type " + kind + " aren't supported by tovrin' places");
}

}  // namespace

std::expected<nlohmann::json, Refusal400> responses_image_part(const nlohmann::json& part) {
  const std::string url = string_field(part, "image_url");
  if (url.empty()) return std::unexpected("a picture by file_id needs OpenAI's file store: send it as an image_url");
  if (!url.starts_with("data:"))
    return std::unexpected(
        "a picture must be in the request (a data: URL): tovrin' places don't fetch pictures from the web");
  Json image = {{"url", url}};
  const Json* detail = field_of(part, "detail");
  if (detail && detail->is_string()) image["detail"] = *detail;
  return Json{{"type", "image_url"}, {"image_url", std::move(image)}};
}

std::expected<std::optional<std::size_t>, Refusal400> responses_input_to_messages(
    const nlohmann::json& items, nlohmann::json& messages, std::vector<std::string>& system_texts,
    ResponsesTools& tools) {
  InputItemsState state;
  for (const auto& item : items) {
    const Json* type = field_of(item, "type");
    std::string kind;
    if (type && type->is_string())
      kind = type->get<std::string>();
    else if (item.is_object() && item.contains("role"))  // a role of null is a message of no role
      kind = "message";
    else
      return std::unexpected("an input item has no type");
    if (kind != "function_call_output" && kind != "custom_tool_call_output") push_pending_pictures(state, messages);
    auto done = one_item(item, kind, messages, system_texts, tools, state);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  push_pending_pictures(state, messages);
  if (!state.pending_reasoning.empty())
    messages.push_back(
        {{"role", "assistant"}, {"content", ""}, {"reasoning_content", std::move(state.pending_reasoning)}});
  return state.last_user_index;
}

}  // namespace tovrin::app::proxy
