// Relaying the engine's streamed answer to the requester, and the job's end:
// the engine's record, the measure, the signed receipt, the event and the job line.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/hosting/host_job_parts.hpp"
#include "network/proto/model_list.hpp"
#include "network/rings-core/records.hpp"

namespace tovrin::app::hosting {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto kSettleWait = std::chrono::seconds(2);
constexpr auto kHeartbeatGap = std::chrono::seconds(1);
constexpr std::size_t kCoalesceLimit = 256 * 1024;

// What reaches the relay's writer, in order.
struct RelayTick {};
struct RelayPaused {};
struct RelayFailed {
  std::string message;
  std::optional<int> status;
};
struct RelayPiece {
  std::string bytes;
};
struct RelayBodyEnd {};
using RelayEvent = std::variant<RelayTick, RelayPaused, RelayFailed, RelayPiece, RelayBodyEnd>;
using RelayChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, RelayEvent)>;

// What the relay's tasks share.
struct RelayState {
  explicit RelayState(const Executor& ex) : channel(ex, 64) {}
  RelayChannel channel;
  StopSignal done;
  std::atomic<std::int64_t> heartbeat_at{0};  // steady-clock nanoseconds of the next heartbeat
  std::mutex grant_lock;
  std::optional<Grant> grant;

  void beat_later() {
    heartbeat_at = (Clock::now() + kHeartbeatGap).time_since_epoch().count();
  }
};

Task<Status> relay_push(std::shared_ptr<RelayState> state, RelayEvent event) {
  auto [ec] = co_await state->channel.async_send(boost::system::error_code{}, std::move(event),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("the relay has ended");
  co_return Status{};
}

// Pushes an event unless the relay has ended.
Task<void> relay_send(std::shared_ptr<RelayState> state, RelayEvent event) {
  auto push = relay_push(state, std::move(event));
  (void)co_await until_stopped(std::move(push), state->done);
}

Task<Status> engine_side_run(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job,
                             std::shared_ptr<RelayState> state, std::string body, JobHold hold) {
  auto sent = co_await engine_intake(service, std::move(hold), *job, std::move(body));
  IntakeOutcome& outcome = *sent;
  if (outcome.kind == IntakeOutcome::Kind::stopping) {
    RelayEvent event = RelayFailed{"the host is stopping", std::nullopt};
    co_await relay_send(state, std::move(event));
    co_return Status{};
  }
  if (outcome.kind == IntakeOutcome::Kind::unreachable) {
    RelayEvent event = RelayFailed{outcome.error, std::nullopt};
    co_await relay_send(state, std::move(event));
    co_return Status{};
  }
  const int status = outcome.answer.status();
  if (status < 200 || status > 299) {
    std::string text;
    for (;;) {
      auto piece = co_await outcome.answer.next();
      if (!piece || !*piece) break;
      text += **piece;
      if (text.size() > (1u << 20)) break;
    }
    outcome.grant.reset();
    RelayEvent event = RelayFailed{engine_status_words(status, text), status};
    co_await relay_send(state, std::move(event));
    co_return Status{};
  }
  {
    std::lock_guard lock(state->grant_lock);
    state->grant = std::move(outcome.grant);
  }
  for (;;) {
    auto piece = co_await outcome.answer.next();
    if (!piece || !*piece) break;
    RelayEvent event = RelayPiece{std::move(**piece)};
    co_await relay_send(state, std::move(event));
    if (state->done.stopped()) co_return Status{};
  }
  RelayEvent end = RelayBodyEnd{};
  co_await relay_send(state, std::move(end));
  co_return Status{};
}

Task<void> engine_side(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job,
                       std::shared_ptr<RelayState> state, std::string body, JobHold hold) {
  auto run = engine_side_run(service, job, state, std::move(body), std::move(hold));
  (void)co_await until_stopped(std::move(run), state->done);
}

Task<void> pause_side(std::shared_ptr<HostService> service, std::uint8_t cls, std::uint64_t seen,
                      std::shared_ptr<RelayState> state) {
  auto wait = [](std::shared_ptr<HostService> service, std::uint8_t cls, std::uint64_t seen) -> Task<Status> {
    co_await pause_watch_wait(service, cls, seen);
    co_return Status{};
  };
  auto waiting = wait(service, cls, seen);
  auto paused = co_await until_stopped(std::move(waiting), state->done);
  if (paused) {
    RelayEvent event = RelayPaused{};
    co_await relay_send(state, std::move(event));
  }
}

Task<void> heartbeat_side(std::shared_ptr<RelayState> state) {
  while (!state->done.stopped()) {
    const auto at = Clock::time_point(Clock::duration(state->heartbeat_at.load()));
    const auto now = Clock::now();
    if (at > now) {
      auto nap = sleep_for(at - now);
      auto slept = co_await until_stopped(std::move(nap), state->done);
      if (!slept) co_return;
      continue;
    }
    state->beat_later();
    RelayEvent tick = RelayTick{};
    co_await relay_send(state, std::move(tick));
  }
}

// The writer's side: judges the engine's lines and writes to the requester.
struct RelayWriter {
  std::shared_ptr<HostService> service;
  std::shared_ptr<JobContext> job;
  std::shared_ptr<RelayState> state;
  http::StreamWriter& out;
  std::string line_buffer;
  bool done_seen = false;
  bool held_back = false;

  std::string pending;  // judged lines not yet written

  // Ends the relay: whatever it returns, the other tasks stop.
  Task<void> run() {
    for (;;) {
      auto [ec, event] = co_await state->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (auto* piece = std::get_if<RelayPiece>(&event)) {
        judge(piece->bytes);
        // Pieces that are already there go out with this one, in one write.
        if (state->channel.ready() && pending.size() < kCoalesceLimit) continue;
        if (!co_await flush()) co_return;
        continue;
      }
      if (!co_await flush()) co_return;
      if (std::holds_alternative<RelayTick>(event)) {
        const std::string_view beat =
            job->tracker->other_reading() ? ": tovrin-heartbeat reading\n\n" : ": tovrin-heartbeat\n\n";
        if (!co_await write(beat)) co_return;
      } else if (std::holds_alternative<RelayPaused>(event)) {
        const std::string text = paused_event(job->cls);
        (void)co_await write(text);
        co_return;
      } else if (auto* failed = std::get_if<RelayFailed>(&event)) {
        const std::string text = engine_error_event(failed->message, failed->status);
        (void)co_await write(text);
        co_return;
      } else {
        co_await body_end();
        co_return;
      }
    }
  }

  Task<bool> write(std::string_view bytes) {
    auto written = co_await out.write(bytes);
    co_return bool(written);
  }

  Task<bool> flush() {
    if (pending.empty()) co_return true;
    const std::string output = std::exchange(pending, std::string());
    const bool ok = co_await write(output);
    state->beat_later();
    co_return ok;
  }

  // Takes the piece's complete lines out of the line buffer and keeps those that go on.
  void judge(const std::string& bytes) {
    line_buffer += bytes;
    std::size_t start = 0;
    for (std::size_t nl = line_buffer.find('\n', start); nl != std::string::npos; nl = line_buffer.find('\n', start)) {
      const std::string_view line(line_buffer.data() + start, nl + 1 - start);
      start = nl + 1;
      const std::string_view trimmed = trim_white_space(line);
      // The empty line that ends a held-back event goes with it.
      if (trimmed.empty() && held_back) {
        held_back = false;
        continue;
      }
      held_back = false;
      if (trimmed == "data: [DONE]") {
        done_seen = true;
        held_back = true;
        continue;
      }
      const bool goes_on = job->tracker->note_stream_line(line);
      if (job->friend_hold && !groups::friend_hold_count_line(*job->friend_hold, line)) {
        held_back = true;
        continue;
      }
      if (goes_on) pending += line;
      else held_back = true;
    }
    line_buffer.erase(0, start);
  }

  Task<void> body_end() {
    {
      std::lock_guard lock(state->grant_lock);
      state->grant.reset();
    }
    job->tracker->finish();
    std::string output;
    if (job->cls == 0) {
      job_settle_spawn(service, job);
    } else if (auto settled = co_await job_settle(service, job)) {
      output += ": tovrin-tokens " + token_ids_text(settled->ids) + "\n\n";
      output += ": tovrin-receipt " + settled->receipt + "\n\n";
    }
    if (done_seen) output += "data: [DONE]\n\n";
    if (!output.empty()) (void)co_await write(output);
  }
};

Task<void> writer_side(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job,
                       std::shared_ptr<RelayState> state, http::StreamWriter& out) {
  RelayWriter writer{service, job, state, out, {}, false, false, {}};
  co_await writer.run();
  state->done.request();
  state->channel.close();
}

std::optional<rings::Receipt> receipt_build(const JobContext& job, const TakenJob& taken) {
  rings::GenerationFacts facts;
  std::copy(job.id.begin(), job.id.end(), facts.job.begin());
  const Generation& g = taken.generation;
  facts.model_sha256_hex = g.model_sha256;
  facts.prompt_tokens = g.prompt_tokens;
  facts.prompt_digest_hex = g.prompt_digest;
  facts.generated_tokens = g.generated_tokens;
  facts.generated_digest_hex = g.generated_digest;
  facts.termination = g.termination;
  facts.aborted = taken.aborted;
  facts.first_token_us = g.first_token_us;
  facts.generation_us = g.generation_us;
  facts.at_ms = g.at_ms;
  return rings::receipt_from_generation(facts);
}

// A friend's job done: what it didn't use goes back to its hours, and what it
// used to the friends' counts.
Task<void> friend_job_settle(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job,
                             const TakenJob& taken) {
  groups::FriendUsage usage;
  usage.model_sha = taken.generation.model_sha256;
  usage.prompt_tokens = taken.generation.prompt_tokens;
  usage.completion_tokens = taken.generation.generated_tokens;
  std::shared_ptr<groups::FriendHold> hold = job->friend_hold;
  auto settled = co_await run_blocking(
      [&] { return groups::friends_usage_note(*hold, proto::compiled_model_list(), usage); });
  if (!settled || !(settled->used_s > 0)) co_return;
  const std::string label = hold->label();
  const double amount = settled->used_s;
  auto counter = service->counter;
  co_await run_blocking([&] { counter->counts_add(label, amount); });
}

}  // namespace

http::ServerResponse answer_stream_response(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job,
                                            std::string body, JobHold hold) {
  const std::uint64_t seen = pause_version(*service, job->cls);
  auto shared_hold = std::make_shared<JobHold>(std::move(hold));
  auto shared_body = std::make_shared<std::string>(std::move(body));
  return http::sse_response([service, job, seen, shared_hold, shared_body](http::StreamWriter& out) -> Task<void> {
    auto state = std::make_shared<RelayState>(co_await asio::this_coro::executor);
    state->beat_later();
    std::vector<Task<void>> sides;
    sides.push_back(writer_side(service, job, state, out));
    sides.push_back(engine_side(service, job, state, std::move(*shared_body), std::move(*shared_hold)));
    sides.push_back(pause_side(service, job->cls, seen, state));
    sides.push_back(heartbeat_side(state));
    co_await join_all(std::move(sides));
  });
}

Task<std::optional<Settled>> job_settle(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job) {
  auto taken = co_await service->book->wait_for_job(job->id_text, kSettleWait);
  if (!taken) co_return std::nullopt;
  if (!taken->aborted) service->counter->measure_note(job->fit, taken->generation.prompt_tokens);
  if (job->friend_hold) co_await friend_job_settle(service, job, *taken);
  if (job->cls == 0 || !service->node_key) co_return std::nullopt;
  auto body = receipt_build(*job, *taken);
  if (!body) co_return std::nullopt;
  const rings::SignedReceipt signed_receipt = rings::sign_receipt(*body, *service->node_key);
  const Generation& g = taken->generation;
  if (service->events) {
    const std::uint64_t ms = (g.first_token_us.value_or(0) + g.generation_us.value_or(0)) / 1000;
    host_event::Job event{g.prompt_tokens, g.generated_tokens, ms};
    const std::uint64_t at = host_now_ms();
    auto events = service->events;
    co_await run_blocking([&] { events->append(event, at); });
  }
  if (service->job_lines) {
    const std::string how = taken->aborted ? "aborted" : outside_line(g.termination.value_or("?"));
    const std::string line = fmt::format("  job {}… {} in + {} out tokens · {} · receipt signed\n",
                                         job->id_text.substr(0, 8), g.prompt_tokens, g.generated_tokens, how);
    (void)!::write(2, line.data(), line.size());
  }
  co_return Settled{rings::receipt_text(signed_receipt), g.generated_ids};
}

void job_settle_spawn(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job) {
  auto settle = [](std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job) -> Task<void> {
    (void)co_await job_settle(std::move(service), std::move(job));
  };
  boost::asio::co_spawn(service->executor, settle(service, job), boost::asio::detached);
}

}  // namespace tovrin::app::hosting
