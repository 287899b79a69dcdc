// Scripts for the provider stand-ins: a provider's models list in its own shape,
// its error answers and redirects, served by testing/scripted_server.py.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/chat_stand_in.hpp"

namespace tovrin::testing {

/// A models list as the OpenAI-compatible providers and Anthropic answer it:
/// {"data": [{"id": "model-1", ...}, ...]} with `count` entries.
inline nlohmann::json provider_models_list(int count) {
  nlohmann::json data = nlohmann::json::array();
  for (int i = 1; i <= count; ++i)
    data.push_back({{"id", "model-" + std::to_string(i)}, {"object", "model"}, {"owned_by", "stand-in"}});
  return {{"object", "list"}, {"data", data}};
}

/// A provider's error document: {"error": {"message": …, "type": …}}.
inline nlohmann::json provider_error(const std::string& message) {
  return {{"error", {{"message", message}, {"type", "invalid_request_error"}}}};
}

/// One scripted answer with a JSON body.
inline nlohmann::json json_answer(int status, const nlohmann::json& body) { return chat_body_answer(status, body.dump()); }

/// A script of one GET route with its answers in order (the last repeats).
inline nlohmann::json provider_script(const std::string& path, const std::vector<nlohmann::json>& answers) {
  nlohmann::json route = {{"method", "GET"}, {"path", path}, {"answers", nlohmann::json(answers)}};
  return {{"routes", nlohmann::json::array({route})}};
}

}  // namespace tovrin::testing
