// Documents in the shape of the public model catalog service, for its stand-in:
// providers by id, each with name, env, api, doc and models.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tovrin::testing {

/// One service model: tool calls, text in and out, a window and prices.
inline nlohmann::json catalog_service_model(const std::string& name, const std::string& date, int context,
                                            double input_price, double output_price) {
  return {{"id", name},
          {"name", name},
          {"family", "gpt"},
          {"attachment", false},
          {"reasoning", false},
          {"tool_call", true},
          {"release_date", date},
          {"last_updated", date},
          {"open_weights", false},
          {"modalities", {{"input", {"text"}}, {"output", {"text"}}}},
          {"limit", {{"context", context}, {"output", 8192}}},
          {"cost", {{"input", input_price}, {"output", output_price}, {"cache_read", 0.1}}}};
}

/// One service provider holding `models` (an object: id to model).
inline nlohmann::json catalog_service_provider(const std::string& name, const nlohmann::json& models) {
  return {{"id", name},
          {"name", name},
          {"env", {"KEY"}},
          {"npm", "@stand-in/provider"},
          {"api", nullptr},
          {"doc", "http://127.0.0.1/doc"},
          {"models", models}};
}

}  // namespace tovrin::testing
