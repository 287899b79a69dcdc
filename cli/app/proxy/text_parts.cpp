#include "cli/app/proxy/text_parts.hpp"

#include "cli/app/proxy/json_fields.hpp"

namespace tovrin::app::proxy {
namespace {

using Json = nlohmann::json;

// The element's "type" when it is an object holding a text there, else "".
std::string_view tp_type(const Json& element) {
  if (!element.is_object()) return {};
  const auto it = element.find("type");
  if (it == element.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The element's member as a view into the request, "" when it isn't a text.
std::string_view tp_member(const Json& element, const char* key) {
  const auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

bool is_text_part_type(std::string_view type) {
  return type == "text" || type == "input_text" || type == "output_text";
}

std::vector<std::string_view> system_block_text(const Json& blocks, std::optional<std::string>& refusal) {
  std::vector<std::string_view> out;
  if (!blocks.is_array()) return out;
  out.reserve(blocks.size());
  for (const Json& block : blocks) {
    const std::string_view type = tp_type(block);
    if (type != "text") {
      refusal = "a system prompt can hold only text blocks, not " + quoted_text(type);
      break;
    }
    out.push_back(tp_member(block, "text"));
  }
  return out;
}

std::vector<std::string_view> instruction_part_text(const Json& parts, std::string_view role,
                                                    std::optional<std::string>& refusal) {
  std::vector<std::string_view> out;
  if (!parts.is_array()) return out;
  out.reserve(parts.size());
  for (const Json& part : parts) {
    const std::string_view type = tp_type(part);
    if (!is_text_part_type(type)) {
      refusal = "a " + std::string(role) + " message can hold only text, not " + quoted_text(type);
      break;
    }
    out.push_back(tp_member(part, "text"));
  }
  return out;
}

std::vector<std::string_view> assistant_part_text(const Json& parts, std::optional<std::string>& refusal) {
  std::vector<std::string_view> out;
  if (!parts.is_array()) return out;
  out.reserve(parts.size());
  for (const Json& part : parts) {
    const std::string_view type = tp_type(part);
    if (is_text_part_type(type)) {
      out.push_back(tp_member(part, "text"));
    } else if (type == "refusal") {
      out.push_back(tp_member(part, "refusal"));
    } else {
      refusal = "an assistant message can't hold " + quoted_text(type) + " for tovrin' places";
      break;
    }
  }
  return out;
}

std::string join_texts(const std::vector<std::string_view>& texts, std::string_view between) {
  std::size_t size = 0;
  for (const auto t : texts) size += t.size() + between.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += between;
    out += texts[i];
  }
  return out;
}

}  // namespace tovrin::app::proxy
