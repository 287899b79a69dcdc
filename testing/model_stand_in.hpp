// A model stand-in speaking Chat Completions for tests: scripted steps (plain
// answers, tool calls, refusals by status) served one request after another by
// testing/scripted_server.py, with every request body recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/scripted_server.hpp"

namespace tovrin::testing {

/// One scripted model step, in the script's form (see scripted_server.py).
namespace model_step {

/// A streamed answer of `text` (cut into the given pieces when there are
/// several), finishing "stop", with usage of `read` and `written` tokens.
nlohmann::json text(const std::vector<std::string>& pieces, std::uint64_t read = 10, std::uint64_t written = 2);
nlohmann::json text(const std::string& whole, std::uint64_t read = 10, std::uint64_t written = 2);

/// A streamed answer holding one tool call whose arguments are `arguments`
/// as raw text (need not be valid JSON), finishing "tool_calls".
nlohmann::json tool_call(const std::string& id, const std::string& name, const std::string& arguments,
                         std::uint64_t read = 10, std::uint64_t written = 2);

/// A refusal: the status with an OpenAI-style error body, and a Retry-After
/// header when one is given.
nlohmann::json status(int code, std::optional<std::string> retry_after = std::nullopt);

/// The step answered only after `delay_ms`: a model that is slow to answer,
/// so that a task stays at work while a test looks at it.
nlohmann::json slow(nlohmann::json step, std::uint64_t delay_ms);

}  // namespace model_step

/// The script of a model stand-in serving `steps` in order (the last repeats)
/// and listing `models` at /v1/models; `routes` (the script's own form) are
/// answered besides, such as a server's GET /props.
nlohmann::json model_script(const std::vector<nlohmann::json>& steps,
                            const std::vector<std::string>& models = {"stub"},
                            const nlohmann::json& routes = nlohmann::json::array());

/// The steps a model stand-in answers helpers' requests with (their system
/// message begins "You are a sprout:" or "You write a sprout's report"), in
/// order, the last repeating; the agent's own requests keep their own steps.
struct HelperSteps {
  std::vector<nlohmann::json> steps;
};

/// The steps a model stand-in answers the drafts of new agents' instructions
/// with (their system message begins "You write the instructions of a coding
/// agent's helper"), in order, the last repeating.
struct DraftSteps {
  std::vector<nlohmann::json> steps;
};

/// A running model stand-in on 127.0.0.1.
class ModelStandIn {
 public:
  ModelStandIn(const std::vector<nlohmann::json>& steps, const HelperSteps& helpers,
               const std::vector<std::string>& models = {"stub"})
      : server_([&] {
          nlohmann::json script = model_script(steps, models);
          script["model"]["helper_answers"] = helpers.steps;
          return script;
        }()) {}
  ModelStandIn(const std::vector<nlohmann::json>& steps, const HelperSteps& helpers, const DraftSteps& drafts,
               const std::vector<std::string>& models = {"stub"})
      : server_([&] {
          nlohmann::json script = model_script(steps, models);
          script["model"]["helper_answers"] = helpers.steps;
          script["model"]["draft_answers"] = drafts.steps;
          return script;
        }()) {}
  explicit ModelStandIn(const std::vector<nlohmann::json>& steps, const std::vector<std::string>& models = {"stub"},
                        const nlohmann::json& routes = nlohmann::json::array())
      : server_(model_script(steps, models, routes)) {}

  /// "http://127.0.0.1:PORT/v1": the address a "your server" place takes.
  std::string v1_url() const { return server_.base_url() + "/v1"; }
  std::uint16_t port() const { return server_.port(); }
  /// The bodies of the chat requests received so far, as sent (text), in order.
  std::vector<std::string> chat_bodies() const;
  /// Every request recorded (see ScriptedServer::requests).
  std::vector<nlohmann::json> requests() const { return server_.requests(); }

 private:
  ScriptedServer server_;
};

}  // namespace tovrin::testing
