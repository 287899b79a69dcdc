// Scripts for the Chat Completions model stand-in.
#include "testing/model_stand_in.hpp"

namespace tovrin::testing {

namespace model_step {

namespace {
nlohmann::json usage(std::uint64_t read, std::uint64_t written) {
  return {{"prompt_tokens", read}, {"completion_tokens", written}};
}
}  // namespace

nlohmann::json text(const std::vector<std::string>& pieces, std::uint64_t read, std::uint64_t written) {
  return {{"text", pieces}, {"finish", "stop"}, {"usage", usage(read, written)}};
}

nlohmann::json text(const std::string& whole, std::uint64_t read, std::uint64_t written) {
  return text(std::vector<std::string>{whole}, read, written);
}

nlohmann::json tool_call(const std::string& id, const std::string& name, const std::string& arguments,
                         std::uint64_t read, std::uint64_t written) {
  nlohmann::json call = {{"id", id}, {"name", name}, {"arguments", arguments}};
  return {{"tool_calls", nlohmann::json::array({call})}, {"finish", "tool_calls"}, {"usage", usage(read, written)}};
}

nlohmann::json status(int code, std::optional<std::string> retry_after) {
  nlohmann::json step = {{"status", code}};
  if (retry_after) step["retry_after"] = *retry_after;
  return step;
}

nlohmann::json slow(nlohmann::json step, std::uint64_t delay_ms) {
  step["delay_ms"] = delay_ms;
  return step;
}

}  // namespace model_step

nlohmann::json model_script(const std::vector<nlohmann::json>& steps, const std::vector<std::string>& models,
                            const nlohmann::json& routes) {
  nlohmann::json script = {{"model", {{"models", models}, {"answers", steps}}}};
  if (!routes.empty()) script["routes"] = routes;
  return script;
}

std::vector<std::string> ModelStandIn::chat_bodies() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) {
    if (r.value("path", "") == "/v1/chat/completions") out.push_back(r.value("body", ""));
  }
  return out;
}

}  // namespace tovrin::testing
