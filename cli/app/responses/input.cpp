// The conversation in Chat Completions shape as Responses input items: one pass
// over the messages (replays put back where they fit), then one pass pairing
// every call with exactly one output after it.
#include <algorithm>
#include <unordered_set>

#include "base/text.hpp"
#include "base/json.hpp"
#include "cli/app/responses/chat_shapes.hpp"
#include "cli/app/responses/request.hpp"

namespace tovrin::app {

using tovrin::json::Json;
using tovrin::json::string_at;
using agent::chat_content_text;
using agent::has_non_white_space;

namespace {


Json text_message(std::string_view role, std::string text) {
  return Json{{"type", "message"},
              {"role", role},
              {"content", Json::array({Json{{"type", "input_text"}, {"text", std::move(text)}}})}};
}

std::vector<Json> input_parts(const Json& content) {
  std::vector<Json> parts;
  for (const auto& p : content)
    if (auto part = responses_input_part(p)) parts.push_back(std::move(*part));
  return parts;
}

Json tool_output(const Json& content) {
  if (content.is_string()) {
    const auto& s = content.get_ref<const std::string&>();
    return s.empty() ? Json("(empty)") : Json(s);
  }
  if (!content.is_array()) return "(empty)";
  std::vector<Json> parts = input_parts(content);
  if (parts.empty()) return "(empty)";
  const bool all_text = std::all_of(parts.begin(), parts.end(), [](const Json& p) {
    const std::string* t = string_at(p, "type");
    return t && *t == "input_text";
  });
  if (!all_text) return Json(std::move(parts));
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += parts[i]["text"].get_ref<const std::string&>();
  }
  return joined;
}

std::string call_arguments_text(const Json& function) {
  if (!function.is_object()) return "{}";
  auto it = function.find("arguments");
  if (it == function.end()) return "{}";
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    return has_non_white_space(s) ? s : "{}";
  }
  if (it->is_object()) return it->dump(-1, ' ', false, Json::error_handler_t::replace);
  return "{}";
}

std::vector<std::string> message_call_ids(const Json& message) {
  std::vector<std::string> ids;
  auto calls = message.find("tool_calls");
  if (calls == message.end() || !calls->is_array()) return ids;
  for (const auto& c : *calls)
    if (const std::string* id = string_at(c, "id")) ids.push_back(*id);
  return ids;
}

void assistant_items(const Json& message, const ReplaySnapshot& snapshot, std::vector<Json>& out) {
  const Json& content = member_or_null(message, "content");
  std::string text = chat_content_text(content);
  if (const auto* kept = replay_kept_answer(snapshot, responses_replay_dialect(), message_call_ids(message),
                                            trim_white_space_end(text))) {
    out.insert(out.end(), kept->begin(), kept->end());
    return;
  }
  if (has_non_white_space(text)) {
    out.push_back(Json{{"type", "message"},
                       {"role", "assistant"},
                       {"content", Json::array({Json{{"type", "output_text"}, {"text", std::move(text)}}})}});
  }
  auto calls = message.find("tool_calls");
  if (calls == message.end() || !calls->is_array()) return;
  for (const auto& c : *calls) {
    const std::string* id = string_at(c, "id");
    if (!id || id->empty()) continue;
    const Json& f = member_or_null(c, "function");
    const std::string* name = string_at(f, "name");
    out.push_back(Json{{"type", "function_call"},
                       {"call_id", *id},
                       {"name", name ? *name : std::string()},
                       {"arguments", call_arguments_text(f)}});
  }
}

std::string output_text(const Json& output) {
  if (output.is_string()) return output.get<std::string>();
  return chat_content_text(output);
}

std::vector<Json> pair_calls(std::vector<Json> items) {
  std::vector<Json> out;
  out.reserve(items.size());
  std::vector<std::string> called;
  std::unordered_set<std::string> called_set;
  std::unordered_set<std::string> answered;
  std::size_t first_open = 0;  // calls before this index of `called` are all answered
  auto close_open_calls = [&] {
    for (std::size_t i = first_open; i < called.size(); ++i) {
      if (answered.insert(called[i]).second) out.push_back(responses_missing_output(called[i]));
    }
    first_open = called.size();
  };
  for (auto& item : items) {
    const std::string* type = string_at(item, "type");
    if (type && *type == "function_call") {
      if (const std::string* id = string_at(item, "call_id")) {
        called.push_back(*id);
        called_set.insert(*id);
      }
      out.push_back(std::move(item));
    } else if (type && *type == "function_call_output") {
      const std::string* id = string_at(item, "call_id");
      const std::string c = id ? *id : std::string();
      if (called_set.contains(c) && !answered.contains(c)) {
        answered.insert(c);
        out.push_back(std::move(item));
      } else {
        out.push_back(text_message("user", "(the result of an earlier call, " + c + ":) " + output_text(item["output"])));
      }
    } else {
      close_open_calls();
      out.push_back(std::move(item));
    }
  }
  close_open_calls();
  return out;
}

}  // namespace

Json responses_missing_output(std::string_view call_id) {
  return Json{{"type", "function_call_output"}, {"call_id", call_id}, {"output", "no result was kept for this call"}};
}

std::optional<Json> responses_input_part(const Json& part) {
  if (!part.is_object()) return std::nullopt;
  const std::string* type = string_at(part, "type");
  if (!type || *type == "text" || *type == "input_text") {
    const std::string* text = string_at(part, "text");
    if (!text || !has_non_white_space(*text)) return std::nullopt;
    return Json{{"type", "input_text"}, {"text", *text}};
  }
  if (*type == "image_url") {
    const std::string* url = chat_image_url(part);
    if (!url) return std::nullopt;
    return Json{{"type", "input_image"}, {"image_url", *url}};
  }
  if (*type == "input_image") return part;
  return std::nullopt;
}

std::pair<std::string, std::vector<Json>> responses_input_items(const Json& messages, const ReplaySnapshot& snapshot) {
  std::vector<std::string> instructions;
  std::vector<Json> items;
  if (messages.is_array()) {
    items.reserve(messages.size());
    for (const auto& message : messages) {
      if (!message.is_object()) continue;
      const std::string* role = string_at(message, "role");
      const Json& content = member_or_null(message, "content");
      if (role && (*role == "system" || *role == "developer")) {
        std::string text = chat_content_text(content);
        if (items.empty()) {
          instructions.push_back(std::move(text));
        } else if (has_non_white_space(text)) {
          items.push_back(text_message("developer", std::move(text)));
        }
      } else if (role && *role == "tool") {
        const std::string* id = string_at(message, "tool_call_id");
        items.push_back(Json{{"type", "function_call_output"},
                             {"call_id", id ? *id : std::string()},
                             {"output", tool_output(content)}});
      } else if (role && *role == "assistant") {
        assistant_items(message, snapshot, items);
      } else {
        std::vector<Json> parts;
        if (content.is_string()) {
          if (has_non_white_space(content.get_ref<const std::string&>()))
            parts.push_back(Json{{"type", "input_text"}, {"text", content}});
        } else if (content.is_array()) {
          parts = input_parts(content);
        }
        if (!parts.empty())
          items.push_back(Json{{"type", "message"}, {"role", "user"}, {"content", std::move(parts)}});
      }
    }
  }
  std::string joined;
  for (const auto& t : instructions) {
    if (!has_non_white_space(t)) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += t;
  }
  return {std::move(joined), pair_calls(std::move(items))};
}

}  // namespace tovrin::app
