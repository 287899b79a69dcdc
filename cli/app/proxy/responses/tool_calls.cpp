// A whole tool call of the answer as one Responses item: a function call or a
// custom tool call, under its own name inside its namespace.
#include "base/json.hpp"
#include "cli/app/proxy/json_fields.hpp"
#include "cli/app/proxy/responses/writer.hpp"

namespace tovrin::app::proxy {

using tovrin::json::Json;

std::string function_call_arguments(std::string_view arguments) {
  if (Json::accept(arguments)) return std::string(arguments);
  if (auto object = arguments_object(arguments)) return ::tovrin::json::dump_compact(*object);
  return std::string(arguments);
}

std::string custom_tool_input(std::string_view arguments) {
  if (auto object = arguments_object(arguments)) {
    auto input = object->find("input");
    if (input != object->end() && input->is_string()) return input->get<std::string>();
  }
  return std::string(arguments);
}

std::vector<SseEvent> tool_call_item(ResponsesWriter& writer, const pieces::ToolCall& call) {
  std::vector<SseEvent> events;
  writer.close_open_item(events);
  const std::uint64_t index = writer.output_.size();

  Json item = {{"name", call.name}};
  if (auto found = writer.namespaced_.find(call.name); found != writer.namespaced_.end()) {
    item["name"] = found->second.second;
    item["namespace"] = found->second.first;
  }
  item["call_id"] = writer.new_id("call_");
  const bool custom = writer.custom_tools_.contains(call.name);
  const std::string text = custom ? custom_tool_input(call.arguments) : function_call_arguments(call.arguments);
  const char* text_key = custom ? "input" : "arguments";
  const std::string item_id = writer.new_id(custom ? "ctc_" : "fc_");
  item["id"] = item_id;
  item["type"] = custom ? "custom_tool_call" : "function_call";

  Json opening = item;
  opening["status"] = "in_progress";
  opening[text_key] = "";
  item["status"] = "completed";
  item[text_key] = text;

  const std::string kind = custom ? "response.custom_tool_call_input" : "response.function_call_arguments";
  events.push_back(
      writer.responses_event("response.output_item.added", {{"item", std::move(opening)}, {"output_index", index}}));
  events.push_back(
      writer.responses_event(kind + ".delta", {{"delta", text}, {"item_id", item_id}, {"output_index", index}}));
  events.push_back(
      writer.responses_event(kind + ".done", {{text_key, text}, {"item_id", item_id}, {"output_index", index}}));
  events.push_back(writer.responses_event("response.output_item.done", {{"item", item}, {"output_index", index}}));
  writer.output_.push_back(std::move(item));
  return events;
}

}  // namespace tovrin::app::proxy
