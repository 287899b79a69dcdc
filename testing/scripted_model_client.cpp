// A model client for unit tests that answers from a script in the process.
#include "testing/scripted_model_client.hpp"

#include <fmt/format.h>

namespace tovrin::testing {

using agent::StepAnswer;
using agent::StepFailure;
using agent::StepFailureKind;

ScriptedReply scripted_text(std::string text, agent::StepUsage usage) {
  StepAnswer answer;
  answer.text = std::move(text);
  answer.usage = std::move(usage);
  answer.finish = agent::FinishReason::stop;
  return ScriptedReply{std::move(answer), false, std::nullopt};
}

ScriptedReply scripted_calls(std::vector<agent::ToolCall> calls, std::string text, agent::StepUsage usage) {
  StepAnswer answer;
  answer.text = std::move(text);
  answer.calls = std::move(calls);
  answer.usage = std::move(usage);
  answer.finish = agent::FinishReason::tool_calls;
  return ScriptedReply{std::move(answer), false, std::nullopt};
}

ScriptedReply scripted_failure(StepFailureKind kind, std::string words, std::optional<agent::Wait> wait) {
  StepFailure failure;
  failure.kind = kind;
  failure.words = std::move(words);
  failure.wait = wait;
  return ScriptedReply{std::move(failure), false, std::nullopt};
}

ScriptedReply scripted_until_stopped(std::optional<agent::StepUsage> usage_so_far) {
  return ScriptedReply{StepAnswer{}, true, std::move(usage_so_far)};
}

ScriptedModelClient::ScriptedModelClient(std::vector<ScriptedReply> replies, std::string name)
    : name_(std::move(name)), replies_(std::move(replies)) {}

Task<agent::StepResult> ScriptedModelClient::call(agent::StepRequest request, const agent::ModelHandle& handle) {
  agent::ModelWatch stop = handle.watch();
  const std::uint64_t seen = stop.version();
  return run(this, std::move(request), std::move(stop), seen);
}

Task<agent::StepResult> ScriptedModelClient::run(ScriptedModelClient* self, agent::StepRequest request,
                                                 agent::ModelWatch stop, std::uint64_t seen) {
  std::optional<ScriptedReply> reply;
  std::size_t number = 0;
  {
    std::lock_guard guard(self->lock_);
    self->requests_.push_back(std::move(request));
    number = ++self->next_;
    if (number <= self->replies_.size()) reply = self->replies_[number - 1];
  }
  const auto stopped = [](std::optional<agent::StepUsage> usage) {
    return std::unexpected(StepFailure{StepFailureKind::stopped, "stopped", std::nullopt, std::move(usage)});
  };
  if (stop.version() != seen) co_return stopped(std::nullopt);
  if (!reply) {
    StepFailure none{StepFailureKind::other, fmt::format("the script has no reply for call {}", number), {}, {}};
    co_return std::unexpected(std::move(none));
  }
  if (reply->streams_until_stopped) {
    co_await stop.changed_since(seen);
    co_return stopped(reply->usage_so_far);
  }
  if (auto* failure = std::get_if<StepFailure>(&reply->result)) co_return std::unexpected(std::move(*failure));
  co_return std::get<StepAnswer>(std::move(reply->result));
}

Task<std::string> ScriptedModelClient::settle(std::uint64_t entry) {
  co_return fmt::format("entry {}: a scripted model gives no receipts", entry);
}

Task<agent::PictureSight> ScriptedModelClient::model_sees_pictures() {
  agent::PictureSight sight;
  {
    std::lock_guard lock(lock_);
    sight = sight_;
  }
  co_return sight;
}

void ScriptedModelClient::set_picture_sight(agent::PictureSight sight) {
  std::lock_guard lock(lock_);
  sight_ = sight;
}

std::vector<agent::StepRequest> ScriptedModelClient::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::size_t ScriptedModelClient::calls() const {
  std::lock_guard guard(lock_);
  return requests_.size();
}

}  // namespace tovrin::testing
