// The Responses request body, its tools, path and place words.
#include "cli/app/responses/request.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/responses/chat_shapes.hpp"

namespace tovrin::app {

using tovrin::json::Json;

std::optional<std::uint64_t> json_whole_number(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto x = v.get<std::int64_t>();
    if (x < 0) return std::nullopt;
    return static_cast<std::uint64_t>(x);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

const std::string* chat_image_url(const Json& part) {
  const Json& image = member_or_null(part, "image_url");
  if (const std::string* url = tovrin::json::string_at(image, "url")) return url;
  return image.is_string() ? &image.get_ref<const std::string&>() : nullptr;
}

std::string_view base_address_authority(std::string_view base) {
  if (auto p = base.find("://"); p != std::string_view::npos) base.remove_prefix(p + 3);
  if (auto end = base.find_first_of("/?"); end != std::string_view::npos) base = base.substr(0, end);
  return base;
}

std::string_view base_address_host(std::string_view base) {
  std::string_view host = base_address_authority(base);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  return host;
}

std::string_view base_address_shown(std::string_view base) {
  std::string_view shown = base_address_authority(base);
  if (auto at = shown.rfind('@'); at != std::string_view::npos) shown.remove_prefix(at + 1);
  return shown;
}

bool base_address_ends_in_v1(std::string_view base) {
  if (auto q = base.find('?'); q != std::string_view::npos) base = base.substr(0, q);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base.ends_with("/v1");
}

std::string responses_path(std::string_view base) {
  return base_address_ends_in_v1(base) ? "/responses" : "/v1/responses";
}

bool is_openai_api_host(std::string_view base) { return base_address_host(base) == kOpenAiApiHost; }

std::string responses_place_label(std::string_view base) {
  if (is_openai_api_host(base)) return "OpenAI";
  return "the Responses API at " + std::string(base_address_shown(base));
}

bool responses_reasoning_model(std::string_view model) {
  std::string name = ascii_lower(model);
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  for (std::string_view p : {"gpt-4", "gpt-3.5", "gpt-35", "chatgpt-4o"})
    if (name.starts_with(p)) return false;
  return true;
}

ResponsesSwitches responses_switches_for(std::string_view model, std::string_view base) {
  ResponsesSwitches s;
  s.reasoning = responses_reasoning_model(model);
  s.summaries = true;
  s.cache_key = is_openai_api_host(base);
  s.replays = true;
  return s;
}

std::optional<Json> responses_tool_definition(const Json& tool) {
  auto t = chat_tool(tool);
  if (!t) return std::nullopt;
  Json def{{"type", "function"}, {"name", *t->name}, {"parameters", std::move(t->schema)}, {"strict", false}};
  if (t->description) def["description"] = *t->description;
  return def;
}

Json responses_request_body(std::string_view model, const Json& chat_body, const agent::StepRequest& request,
                            const ReplaySnapshot& snapshot, const ResponsesSwitches& switches) {
  static const Json kNoMessages = Json::array();
  const Json* messages = &kNoMessages;
  const Json* tools = nullptr;
  const Json* max_tokens = nullptr;
  const Json* effort = nullptr;
  if (chat_body.is_object()) {
    if (auto it = chat_body.find("messages"); it != chat_body.end()) messages = &*it;
    if (auto it = chat_body.find("tools"); it != chat_body.end() && it->is_array()) tools = &*it;
    if (auto it = chat_body.find("max_tokens"); it != chat_body.end()) max_tokens = &*it;
    if (auto it = chat_body.find("reasoning_effort"); it != chat_body.end() && it->is_string()) effort = &*it;
  }
  auto [instructions, items] = responses_input_items(*messages, snapshot);

  Json body = Json::object();
  body["model"] = std::string(model);
  body["input"] = std::move(items);
  body["stream"] = true;
  body["store"] = false;
  std::uint64_t limit = request.max_tokens;
  if (max_tokens) {
    if (auto n = json_whole_number(*max_tokens)) limit = *n;
  }
  body["max_output_tokens"] = std::max<std::uint64_t>(limit, 16);
  if (agent::has_non_white_space(instructions)) body["instructions"] = std::move(instructions);
  if (tools) {
    Json defs = Json::array();
    for (const auto& t : *tools)
      if (auto d = responses_tool_definition(t)) defs.push_back(std::move(*d));
    if (!defs.empty()) {
      body["tools"] = std::move(defs);
      body["tool_choice"] = "auto";
      body["parallel_tool_calls"] = true;
    }
  }
  if (switches.reasoning) {
    std::string word = effort ? effort->get<std::string>() : request.reasoning_effort;
    if (word == "none") word = "minimal";
    Json reasoning{{"effort", std::move(word)}};
    if (switches.summaries) reasoning["summary"] = "auto";
    body["reasoning"] = std::move(reasoning);
    body["include"] = Json::array({"reasoning.encrypted_content"});
  }
  if (switches.cache_key && !request.session_key.empty()) body["prompt_cache_key"] = request.session_key;
  return body;
}

}  // namespace tovrin::app
