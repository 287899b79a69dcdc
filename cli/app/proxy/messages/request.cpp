#include "cli/app/proxy/messages/request.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "cli/app/proxy/errors.hpp"
#include "cli/app/proxy/chat_messages.hpp"
#include "cli/app/proxy/json_fields.hpp"
#include "cli/app/proxy/text_parts.hpp"

namespace tovrin::app::proxy {

namespace {

using Json = nlohmann::json;

std::unexpected<std::string> refuse(std::string message) {
  return std::unexpected(std::move(message));
}

std::string string_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A name written into a message as a JSON string, quotes and escapes included;
// "" when the value is not a string.
std::string quoted(const Json& value) { return quoted_text(string_or_empty(value)); }

constexpr std::string_view kBetasOff = "Set CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS=1, as tovrin code claude does";

// The refusal of one top-level key with a non-null value, if it is refused.
std::optional<std::string> top_key_refusal(const std::string& key, const Json& value) {
  static constexpr std::array<std::string_view, 16> kKnown = {
      "model",       "messages", "system",       "stream",        "max_tokens", "stop_sequences",
      "temperature", "top_p",    "top_k",        "tools",         "tool_choice", "thinking",
      "output_config", "metadata", "service_tier", "cache_control"};
  for (auto known : kKnown)
    if (key == known) return std::nullopt;
  if (key == "speed") {
    if (value == "standard") return std::nullopt;
    return "fast mode runs only on Anthropic's servers";
  }
  if (key == "container") return "a container runs on Anthropic's servers, so tovrin' places can't use one";
  if (key == "mcp_servers")
    return "mcp_servers can't be used: that connector runs on Anthropic's servers, so add the servers to Claude Code "
           "instead";
  if (key == "inference_geo")
    return "inference_geo can't be used: where a request runs is chosen in tovrin, with --group";
  if (key == "context_management")
    return "context_management can't be used: tovrin' places don't clear old tool results by themselves. " +
           std::string(kBetasOff);
  return proxy_unsupported_words(key);
}

// A tool_result block: its tool message goes out at once, its pictures wait
// for the user message.
MessagesChecked<void> tool_result_to_chat(const Json& block, Json& messages, Json& pictures) {
  const Json& id = field_or_null(block, "tool_use_id");
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) return refuse("a tool_result has no tool_use_id");
  const Json& content = field_or_null(block, "content");
  std::string text;
  if (content.is_string()) {
    text = content.get<std::string>();
  } else if (content.is_array()) {
    bool first = true;
    for (const auto& item : content) {
      const std::string type = string_field(item, "type");
      if (type == "image") {
        auto part = messages_picture_part(field_or_null(item, "source"));
        if (!part) return refuse(std::move(part).error());
        pictures.push_back(std::move(*part));
      } else if (type == "text") {
        if (!first) text += '\n';
        first = false;
        text += string_field(item, "text");
      } else {
        return refuse("a tool result can't hold a " + type + " block for tovrin' places");
      }
    }
  } else if (!content.is_null()) {
    return refuse("a tool result's content must be text or a list of blocks");
  }
  if (field_or_null(block, "is_error") == true) text = "Error: " + text;
  messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(text)}});
  return {};
}

struct Conversation {
  Json messages = Json::array();
  std::optional<std::size_t> last_fresh_user;  // index of the person's latest own turn
};

MessagesChecked<void> user_to_chat(const Json& content, Conversation& conv) {
  if (content.is_string()) {
    conv.messages.push_back({{"role", "user"}, {"content", content}});
    conv.last_fresh_user = conv.messages.size() - 1;
    return {};
  }
  if (!content.is_array()) return refuse("a message's content must be text or a list of blocks");
  Json parts = Json::array();
  Json pictures = Json::array();
  bool own = false;
  bool has_result = false;
  for (const auto& block : content) {
    const std::string type = string_field(block, "type");
    if (type == "text") {
      parts.push_back({{"type", "text"}, {"text", string_field(block, "text")}});
      own = true;
    } else if (type == "image") {
      auto part = messages_picture_part(field_or_null(block, "source"));
      if (!part) return refuse(std::move(part).error());
      parts.push_back(std::move(*part));
      own = true;
    } else if (type == "document") {
      return refuse("documents (PDFs) aren't supported by tovrin' places: send their text instead");
    } else if (type == "tool_result") {
      has_result = true;
      auto done = tool_result_to_chat(block, conv.messages, pictures);
      if (!done) return done;
    } else {
      return refuse("a user message can't hold a " + type + " block for tovrin' places");
    }
  }
  for (auto& picture : pictures) parts.push_back(std::move(picture));
  if (parts.empty()) return {};
  conv.messages.push_back({{"role", "user"}, {"content", parts_to_content(std::move(parts))}});
  if (own && !has_result) conv.last_fresh_user = conv.messages.size() - 1;
  return {};
}

MessagesChecked<void> assistant_to_chat(const Json& content, Conversation& conv) {
  std::string text;
  std::string reasoning;
  Json calls = Json::array();
  if (content.is_string()) {
    text = content.get<std::string>();
  } else if (content.is_array()) {
    for (const auto& block : content) {
      const std::string type = string_field(block, "type");
      if (type == "text") {
        text += string_field(block, "text");
      } else if (type == "thinking") {
        reasoning += string_field(block, "thinking");
      } else if (type == "tool_use") {
        const Json& input = field_or_null(block, "input");
        calls.push_back({{"id", string_field(block, "id")},
                         {"type", "function"},
                         {"function",
                          {{"name", string_field(block, "name")},
                           {"arguments", input.is_object() ? json::dump_compact(input) : std::string("{}")}}}});
      } else if (type == "redacted_thinking") {
        return refuse(
            "redacted thinking comes from Anthropic's own models, and tovrin' places can't read it: start a new "
            "conversation");
      } else if (type.starts_with("server_tool_use") || type.ends_with("_tool_result")) {
        return refuse("a " + type +
                      " block comes from a tool that runs on Anthropic's servers, which tovrin' places can't continue");
      } else {
        return refuse("an assistant message can't hold a " + type + " block for tovrin' places");
      }
    }
  } else {
    return refuse("a message's content must be text or a list of blocks");
  }
  Json message = {{"role", "assistant"}, {"content", std::move(text)}};
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  if (!reasoning.empty()) message["reasoning_content"] = std::move(reasoning);
  conv.messages.push_back(std::move(message));
  return {};
}

MessagesChecked<void> message_to_chat(const Json& message, Conversation& conv) {
  const Json& role = field_or_null(message, "role");
  const Json& content = field_or_null(message, "content");
  if (role == "user") return user_to_chat(content, conv);
  if (role == "assistant") return assistant_to_chat(content, conv);
  if (role == "system") {
    auto text = messages_system_text(content);
    if (!text) return refuse(std::move(text).error());
    if (*text) add_system_text(conv.messages, std::move(**text));
    return {};
  }
  return refuse("a message from " + quoted(role) + " isn't supported: the roles are user and assistant");
}

// Whole numbers from 0 up, as JSON integers.
bool non_negative_integer(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Everything after the conversation: stream, tools, tool choice, limits,
// sampling, effort and format, written into the chat request.
MessagesChecked<bool> settings_to_chat(const Json& request, Json& chat) {
  const bool stream = field_or_null(request, "stream") == true;
  Json tools = Json::array();
  if (const Json& given = field_or_null(request, "tools"); given.is_array()) {
    for (const auto& tool : given) {
      auto converted = messages_tool_to_chat(tool);
      if (!converted) return refuse(std::move(converted).error());
      tools.push_back(std::move(*converted));
    }
  }
  auto choice = messages_tool_choice(field_or_null(request, "tool_choice"));
  if (!choice) return refuse(std::move(choice).error());
  if (!tools.empty()) {
    if (choice->choice) chat["tool_choice"] = std::move(*choice->choice);
    if (choice->parallel) chat["parallel_tool_calls"] = *choice->parallel;
    chat["tools"] = std::move(tools);
  }
  if (const Json& v = field_or_null(request, "max_tokens"); non_negative_integer(v)) chat["max_tokens"] = v;
  if (const Json& v = field_or_null(request, "stop_sequences"); v.is_array() && !v.empty()) chat["stop"] = v;
  for (std::string_view key : {"temperature", "top_p", "top_k"})
    if (const Json& v = field_or_null(request, key); v.is_number()) chat[std::string(key)] = v;
  auto effort = messages_reasoning_effort(field_or_null(request, "thinking"), field_or_null(request, "output_config"));
  if (!effort) return refuse(std::move(effort).error());
  if (*effort) chat["reasoning_effort"] = **effort;
  auto format = messages_response_format(field_or_null(request, "output_config"));
  if (!format) return refuse(std::move(format).error());
  if (*format) chat["response_format"] = std::move(**format);
  chat["stream"] = stream;
  if (stream) chat["stream_options"] = {{"include_usage", true}};
  return stream;
}

}  // namespace

MessagesChecked<std::optional<std::string>> messages_system_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  if (!value.is_array()) return refuse("system must be text or a list of text blocks");
  std::optional<std::string> refusal;
  const auto texts = system_block_text(value, refusal);
  if (refusal) return refuse(std::move(*refusal));
  return std::optional<std::string>(join_texts(texts, "\n\n"));
}

MessagesChecked<Json> messages_tool_to_chat(const Json& tool) {
  const Json& type = field_or_null(tool, "type");
  if (type.is_string() && type != "custom")
    return refuse("the " + type.get<std::string>() +
                  " tool runs on Anthropic's servers or is defined by them, so tovrin' places can't use it: offer "
                  "tools with a name, a description and an input_schema");
  const Json& name = field_or_null(tool, "name");
  if (!name.is_string() || name.get_ref<const std::string&>().empty()) return refuse(std::string(kToolHasNoName));
  const std::string& tool_name = name.get_ref<const std::string&>();
  static constexpr std::array<std::string_view, 7> kAllowed = {
      "type", "name", "description", "input_schema", "strict", "cache_control", "eager_input_streaming"};
  for (const auto& [key, value] : tool.items()) {
    bool allowed = false;
    for (auto known : kAllowed) allowed = allowed || key == known;
    if (allowed) continue;
    if (key == "defer_loading") {
      if (value == true)
        return refuse("the tool " + tool_name +
                      " is deferred (defer_loading), which needs Anthropic's tool search: " +
                      "set CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS=1, as tovrin code claude does");
    } else if (key == "allowed_callers") {
      if (value.is_array() && !value.empty())
        return refuse("the tool " + tool_name +
                      " is called from code that runs on Anthropic's servers, which tovrin' places can't do");
    } else if (!value.is_null()) {
      return refuse(proxy_unsupported_words("the tool field " + key));
    }
  }
  const Json& description = field_or_null(tool, "description");
  const Json& schema = field_or_null(tool, "input_schema");
  Json function = {{"name", tool_name},
                   {"description", string_or_empty(description)},
                   {"parameters", schema.is_object() ? schema
                                                     : Json{{"type", "object"}, {"properties", Json::object()}}}};
  if (const Json& strict = field_or_null(tool, "strict"); strict.is_boolean()) function["strict"] = strict;
  return Json{{"type", "function"}, {"function", std::move(function)}};
}

MessagesChecked<MessagesToolChoice> messages_tool_choice(const Json& value) {
  MessagesToolChoice out;
  if (value.is_null()) return out;
  if (const Json& off = field_or_null(value, "disable_parallel_tool_use"); off.is_boolean())
    out.parallel = !off.get<bool>();
  const Json& type = field_or_null(value, "type");
  if (type == "auto") {
    out.choice = "auto";
  } else if (type == "any") {
    out.choice = "required";
  } else if (type == "none") {
    out.choice = "none";
  } else if (type == "tool") {
    const Json& name = field_or_null(value, "name");
    if (!name.is_string()) return refuse(std::string(kToolChoiceNamesNoTool));
    out.choice = Json{{"type", "function"}, {"function", {{"name", name}}}};
  } else {
    return refuse(places_unknown_words("tool_choice " + quoted(type)));
  }
  return out;
}

MessagesChecked<std::optional<std::string>> messages_reasoning_effort(const Json& thinking,
                                                                      const Json& output_config) {
  std::optional<std::string> effort;
  if (!thinking.is_null()) {
    const Json& type = field_or_null(thinking, "type");
    if (type == "enabled") {
      const Json& budget = field_or_null(thinking, "budget_tokens");
      const std::uint64_t tokens = non_negative_integer(budget) ? budget.get<std::uint64_t>() : 0;
      effort = tokens < 4096 ? "low" : tokens < 16384 ? "medium" : "high";
    } else if (type == "disabled") {
      effort = "low";
    } else if (type != "adaptive") {
      return refuse("thinking must be adaptive, enabled or disabled");
    }
  }
  const Json& asked = field_or_null(output_config, "effort");
  if (asked.is_null()) return effort;
  if (asked == "low" || asked == "medium") return std::optional<std::string>(asked.get<std::string>());
  if (asked == "high" || asked == "xhigh" || asked == "max") return std::optional<std::string>("high");
  return refuse(effort_unknown_words("effort " + quoted(asked)));
}

MessagesChecked<std::optional<Json>> messages_response_format(const Json& output_config) {
  if (output_config.is_null()) return std::optional<Json>();
  if (!output_config.is_object()) return refuse("output_config must be an object");
  for (const auto& [key, value] : output_config.items()) {
    if (key == "effort" || key == "format" || value.is_null()) continue;
    if (key == "task_budget")
      return refuse("a task budget can't be used: tovrin' places don't count one. " + std::string(kBetasOff));
    return refuse(proxy_unsupported_words("output_config." + key));
  }
  const Json& format = field_or_null(output_config, "format");
  if (format.is_null()) return std::optional<Json>();
  const Json& type = field_or_null(format, "type");
  if (type != "json_schema")
    return refuse(proxy_unsupported_words("output_config.format " + quoted(type)));
  return std::optional<Json>(
      Json{{"type", "json_schema"},
           {"json_schema", {{"name", "answer"}, {"schema", field_or_null(format, "schema")}, {"strict", true}}}});
}

MessagesChecked<Json> messages_picture_part(const Json& source) {
  const Json& type = field_or_null(source, "type");
  if (type == "base64") {
    const Json& media = field_or_null(source, "media_type");
    std::string url = "data:" + (media.is_string() ? media.get<std::string>() : std::string("image/png")) +
                      ";base64," + string_field(source, "data");
    return Json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}};
  }
  if (type == "url")
    return refuse("a picture must be in the request (base64): tovrin' places don't fetch pictures from the web");
  if (type == "file") return refuse("a picture by file_id needs Anthropic's file store: send it as base64");
  return refuse("a picture source of type " + quoted(type) + " isn't supported");
}

MessagesChecked<MessagesChatRequest> messages_request_to_chat(const Json& request) {
  if (!request.is_object()) return refuse(std::string(kRequestNotObject));
  for (const auto& [key, value] : request.items()) {
    if (value.is_null()) continue;
    if (auto refusal = top_key_refusal(key, value)) return refuse(std::move(*refusal));
  }
  const Json& model = field_or_null(request, "model");
  if (!model.is_string() || model.get_ref<const std::string&>().empty())
    return refuse(std::string(kModelMissing));
  const Json& messages = field_or_null(request, "messages");
  if (!messages.is_array()) return refuse("messages is missing: send the conversation in messages");
  Conversation conv;
  auto system = messages_system_text(field_or_null(request, "system"));
  if (!system) return refuse(std::move(system).error());
  if (*system) conv.messages.push_back({{"role", "system"}, {"content", std::move(**system)}});
  for (const auto& message : messages) {
    auto done = message_to_chat(message, conv);
    if (!done) return refuse(std::move(done).error());
  }
  drop_earlier_reasoning(conv.messages, conv.last_fresh_user);
  MessagesChatRequest out;
  out.chat = {{"model", model}, {"messages", std::move(conv.messages)}};
  auto stream = settings_to_chat(request, out.chat);
  if (!stream) return refuse(std::move(stream).error());
  out.stream = *stream;
  return out;
}

}  // namespace tovrin::app::proxy
