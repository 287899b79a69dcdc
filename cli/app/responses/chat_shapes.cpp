#include "cli/app/responses/chat_shapes.hpp"
#include "base/json.hpp"

namespace tovrin::app {

using tovrin::json::Json;

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::optional<ChatTool> chat_tool(const Json& tool) {
  if (!tool.is_object()) return std::nullopt;
  const Json* f = &tool;
  if (auto it = tool.find("function"); it != tool.end()) f = &*it;
  if (!f->is_object()) return std::nullopt;
  auto name = f->find("name");
  if (name == f->end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
  ChatTool out;
  out.name = &*name;
  if (auto p = f->find("parameters"); p != f->end() && p->is_object()) {
    out.schema = *p;
    if (!out.schema.contains("type")) out.schema["type"] = "object";
  } else {
    out.schema = Json{{"type", "object"}, {"properties", Json::object()}};
  }
  if (auto d = f->find("description"); d != f->end() && d->is_string() && !d->get_ref<const std::string&>().empty())
    out.description = &*d;
  return out;
}

}  // namespace tovrin::app
