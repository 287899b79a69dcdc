// A model client for unit tests that answers from a script in the process:
// each call takes the next scripted reply, records the request it was given,
// and honours the model handle's stop like a real step.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/agent/model.hpp"
#include "cli/agent/model_watch.hpp"

namespace tovrin::testing {

/// One scripted reply: an answer or a failure. With `streams_until_stopped` the
/// call keeps "streaming" until the step is stopped (or the handle goes) and
/// then ends `stopped` with `usage_so_far`.
struct ScriptedReply {
  std::variant<agent::StepAnswer, agent::StepFailure> result;
  bool streams_until_stopped = false;
  std::optional<agent::StepUsage> usage_so_far;
};

/// An answer with text only, finished with Stop.
ScriptedReply scripted_text(std::string text, agent::StepUsage usage = {});
/// An answer with tool calls (id, name, arguments), finished with ToolCalls.
ScriptedReply scripted_calls(std::vector<agent::ToolCall> calls, std::string text = {}, agent::StepUsage usage = {});
/// A failure of the given kind and words; `wait` for a rate-limited place.
ScriptedReply scripted_failure(agent::StepFailureKind kind, std::string words,
                               std::optional<agent::Wait> wait = std::nullopt);
/// A call that streams until the person stops it.
ScriptedReply scripted_until_stopped(std::optional<agent::StepUsage> usage_so_far = std::nullopt);

class ScriptedModelClient : public agent::ModelClient {
 public:
  explicit ScriptedModelClient(std::vector<ScriptedReply> replies, std::string name = "stub");

  std::string_view name() const override { return name_; }
  /// Takes the next reply when the task first runs; with none left the step
  /// fails "the script has no reply for call N". A step stopped before it runs
  /// ends `stopped`.
  Task<agent::StepResult> call(agent::StepRequest request, const agent::ModelHandle& handle) override;
  Task<std::string> settle(std::uint64_t entry) override;
  Task<agent::PictureSight> model_sees_pictures() override;
  /// What `model_sees_pictures` answers from now on (unknown at first).
  void set_picture_sight(agent::PictureSight sight);

  /// Every request the client was given, in order.
  std::vector<agent::StepRequest> requests() const;
  std::size_t calls() const;

 private:
  static Task<agent::StepResult> run(ScriptedModelClient* self, agent::StepRequest request, agent::ModelWatch stop,
                                     std::uint64_t seen);

  const std::string name_;
  mutable std::mutex lock_;  // guards replies_, next_ and requests_
  agent::PictureSight sight_ = agent::PictureSight::unknown;  // guarded by lock_
  std::vector<ScriptedReply> replies_;
  std::size_t next_ = 0;
  std::vector<agent::StepRequest> requests_;
};

}  // namespace tovrin::testing
