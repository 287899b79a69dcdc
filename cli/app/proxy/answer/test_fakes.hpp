// Test stand-ins for the proxy's streamed answers: a scripted answer body, a
// caller's side that collects (or refuses) pieces, and a place that counts the
// receipts it is asked to keep.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "cli/app/proxy/answer/writer.hpp"
#include "cli/app/proxy/state.hpp"
#include "network/rings-core/jobs.hpp"

namespace tovrin::app::proxy::testing {

/// One step of a scripted body: a pause first (when given), then the bytes,
/// or a failure.
struct BodyStep {
  std::string bytes;
  std::chrono::milliseconds pause{0};
  bool fail = false;
};

/// Gives its steps in order, then the end. `reads` counts the calls to next().
class FakeBody : public AnswerBody {
 public:
  FakeBody(std::vector<BodyStep> steps, std::shared_ptr<int> reads) : steps_(std::move(steps)), reads_(reads) {}

  Task<Result<std::optional<std::string>>> next() override {
    ++*reads_;
    if (at_ == steps_.size()) co_return std::optional<std::string>();
    BodyStep step = steps_[at_++];
    if (step.pause.count() > 0) {
      Status slept = co_await sleep_for(step.pause);
      if (!slept) co_return std::unexpected(std::move(slept).error());
    }
    if (step.fail) co_return std::unexpected(Error("the connection broke"));
    co_return std::optional<std::string>(std::move(step.bytes));
  }

 private:
  std::vector<BodyStep> steps_;
  std::size_t at_ = 0;
  std::shared_ptr<int> reads_;
};

inline std::unique_ptr<AnswerBody> body_of(std::vector<BodyStep> steps, std::shared_ptr<int> reads = nullptr) {
  if (!reads) reads = std::make_shared<int>(0);
  return std::make_unique<FakeBody>(std::move(steps), std::move(reads));
}

/// Collects what is sent; once `accept` pieces have been taken, it refuses
/// (the caller has gone).
class FakeSink : public PieceSink {
 public:
  explicit FakeSink(std::size_t accept = SIZE_MAX) : accept_(accept) {}
  Task<bool> send(std::string piece) override {
    ++sends;
    if (pieces.size() >= accept_) co_return false;
    pieces.push_back(std::move(piece));
    co_return true;
  }
  std::string joined() const {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
  }
  std::vector<std::string> pieces;
  std::size_t sends = 0;

 private:
  std::size_t accept_;
};

/// Counts the receipts it is asked to keep; `kept` changes with each.
class FakePlace : public ProxyPlace {
 public:
  Task<ForwardedAnswer> forward(const ProxyState&, nlohmann::json, std::string, std::optional<std::string>) override {
    co_return ForwardError{500, "not used here"};
  }
  Task<std::vector<std::string>> group_models() override { co_return std::vector<std::string>{}; }
  std::string server_address() const override { return "http://127.0.0.1:1"; }
  Task<void> keep_receipt(nlohmann::json summary, std::uint64_t ledger_index) override {
    {
      std::lock_guard lock(mutex_);
      summaries_.push_back(std::move(summary));
      entries_.push_back(ledger_index);
    }
    kept.update([](int& n) { ++n; });
    co_return;
  }
  std::vector<nlohmann::json> summaries() const {
    std::lock_guard lock(mutex_);
    return summaries_;
  }
  std::vector<std::uint64_t> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  Watch<int> kept{0};

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> summaries_;
  std::vector<std::uint64_t> entries_;
};

/// A state on the public network with receipts kept through `place`.
inline std::shared_ptr<ProxyState> public_state(std::shared_ptr<FakePlace> place) {
  auto state = std::make_shared<ProxyState>();
  state->place = std::move(place);
  state->receipts = ReceiptsSettings{};
  state->daily_cap_micro = 50'000'000;
  return state;
}

inline std::uint64_t spent(const ProxyState& state) {
  std::lock_guard lock(state.spend_lock);
  return state.spend.spent_micro;
}

inline rings::Settlement settlement(std::uint64_t charged, std::uint64_t ledger_index) {
  rings::Settlement s;
  s.job = "job-1";
  s.hold_ledger_index = 3;
  s.settle_ledger_index = ledger_index;
  s.prompt_tokens = 10;
  s.completion_tokens = 5;
  s.charged = charged;
  s.termination = "stop";
  s.basis = "metered";
  return s;
}

/// Waits until `place` has been asked for `count` receipts (5 s at most).
inline Task<Result<int>> receipts_reach(std::shared_ptr<FakePlace> place, int count) {
  auto reached = [count](const int& n) { return n >= count; };
  Task<Result<int>> wait = place->kept.wait_until(reached);
  Task<Result<int>> limited = with_timeout(std::move(wait), std::chrono::seconds(5));
  auto waited = co_await std::move(limited);
  co_return waited;
}

}  // namespace tovrin::app::proxy::testing
