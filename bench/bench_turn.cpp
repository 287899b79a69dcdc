// The step loop's own cost per step: a model that answers at once with one tool
// call, a runner that answers at once, and a conversation that grows by two
// messages a step (3,000 steps unless told). Time and memory per step are
// compared between the first and the last tenth of the steps, per byte of the
// request each step sends.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/model_watch.hpp"
#include "cli/agent/turn/loop.hpp"
#include "cli/agent/turn/state.hpp"

namespace {

using namespace tovrin;
using namespace tovrin::agent;
using Clock = std::chrono::steady_clock;

long rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Answers every step at once with one call, the last with text; keeps when each
// call came and how many bytes its messages held.
class InstantModel : public ModelClient {
 public:
  explicit InstantModel(std::uint32_t steps) : steps_(steps) {}
  std::string_view name() const override { return "bench"; }
  Task<StepResult> call(StepRequest request, const ModelHandle&) override {
    const std::uint32_t n = ++calls_;
    at.push_back(Clock::now());
    std::size_t bytes = 0;
    for (const auto& m : request.messages)
      if (const std::string* c = m.is_object() ? json::string_at(m, "content") : nullptr) bytes += c->size() + 32;
    request_bytes.push_back(bytes);
    rss.push_back(rss_kib());
    return answer(n >= steps_, n);
  }
  Task<std::string> settle(std::uint64_t) override { co_return std::string(); }
  Task<PictureSight> model_sees_pictures() override { co_return PictureSight::no; }

  std::vector<Clock::time_point> at;
  std::vector<std::size_t> request_bytes;
  std::vector<long> rss;

 private:
  static Task<StepResult> answer(bool last, std::uint32_t n) {
    StepAnswer a;
    a.usage.read = 10;
    if (last) {
      a.text = "done";
    } else {
      a.calls.push_back(ToolCall{"", "read", "{\"path\":\"src/file" + std::to_string(n % 50) + ".c\"}"});
      a.finish = FinishReason::tool_calls;
    }
    co_return a;
  }
  std::uint32_t steps_;
  std::uint32_t calls_ = 0;
};

class InstantRunner : public ToolCallRunner {
 public:
  Task<ToolCallResult> run_tool_call(TurnState&, const ToolCall&, std::string_view, std::uint32_t& unreadable,
                                     std::vector<std::string>&, StopSignal, std::uint32_t) override {
    unreadable = 0;
    co_return ToolCallResult{"line one of the file\nline two of the file\n", "src/file.c", std::nullopt};
  }
};

Task<Result<TaskOutcome>> loop(TurnState* state, std::shared_ptr<ModelClient> client) {
  co_return co_await turn_step_loop(*state, std::move(client), StopSignal{});
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t steps = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 3'000;
  auto rt = Runtime::create();
  if (!rt || steps < 100) return 1;
  const std::size_t w = steps / 10;  // the first and the last tenth of the steps are compared
  TaskOptions options;
  options.budget_micro_credits = UINT64_MAX / 2;
  options.max_steps = steps + 1;
  std::string last_error;  // told when the task ends before its steps
  TurnState state("bench", "/tmp", "bench", options, [&last_error](Event e) {
    if (const auto* note = std::get_if<events::Note>(&e); note && note->level == "error") last_error = note->message;
  });
  state.window = 4'000'000'000u;
  // The summary point at its highest share of the window: at the usual one (twice the piece
  // limit) the conversation is summarised after about 2,300 steps, and this model answers the
  // summary with another call.
  state.options.summary_point = 95;
  state.answer_tokens = 1'000;
  state.step_prices = {0, 0};
  state.tool_runner = std::make_shared<InstantRunner>();
  state.messages.push_back(nlohmann::json{{"role", "user"}, {"content", "read every file"}});
  auto model = std::make_shared<InstantModel>(steps);
  const auto start = Clock::now();
  Result<TaskOutcome> outcome = (*rt)->block_on(loop(&state, model));
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  if (!outcome || *outcome != TaskOutcome::done || model->at.size() != steps) {
    std::fprintf(stderr, "bench_turn: the task ended (%s) after %zu of %u steps: %s\n",
                 !outcome ? outcome.error().text().c_str() : std::string(task_outcome_key(*outcome)).c_str(),
                 model->at.size(), steps, last_error.c_str());
    return 1;
  }

  // Seconds per step per KiB of request, over the first and the last tenth of the steps.
  const auto window = [&](std::size_t from) {
    const double seconds = std::chrono::duration<double>(model->at[from + w] - model->at[from]).count();
    double kib = 0;
    for (std::size_t i = from; i < from + w; ++i) kib += static_cast<double>(model->request_bytes[i]) / 1024.0;
    return std::pair<double, double>{seconds / static_cast<double>(w), seconds / kib};
  };
  const auto [early_step, early_kib] = window(0);
  const auto [late_step, late_kib] = window(steps - w - 1);
  const double early_mem = static_cast<double>(model->rss[w] - model->rss[0]) / static_cast<double>(w);
  const double late_mem = static_cast<double>(model->rss[steps - 1] - model->rss[steps - w - 1]) / static_cast<double>(w);
  std::printf("bench_turn: %u steps in %.1f s; per step %.1f µs early, %.1f µs late; per KiB of request %.2f µs early, "
              "%.2f µs late (ratio %.2f); peak RSS growth %.1f KiB a step early, %.1f late, %ld MiB at the end\n",
              steps, total, early_step * 1e6, late_step * 1e6, early_kib * 1e6, late_kib * 1e6, late_kib / early_kib,
              early_mem, late_mem, model->rss.back() / 1024);
  return 0;
}
