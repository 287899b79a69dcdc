// Relaying the engine's streamed answer to the requester, and the job's end:
// the engine's record, the measure, the signed receipt, the event and the job line.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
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

// One stream to the requester, written by three sides on one strand: the engine's
// reader writes its pieces as they come, the heartbeat writes while nothing else
// does, and a pause ends the stream with its event. The gate lets one write at a
// time; taking a free gate is a plain check, so a piece costs no hop between tasks.
using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct RelayState {
  RelayState(const Executor& ex, std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job,
             http::StreamWriter& out)
      : gate(ex, 1), service(std::move(service)), job(std::move(job)), out(out) {}
  Gate gate;
  StopSignal done;
  std::atomic<std::int64_t> heartbeat_at{0};  // steady-clock nanoseconds of the next heartbeat
  std::mutex grant_lock;
  std::optional<Grant> grant;
  std::shared_ptr<HostService> service;
  std::shared_ptr<JobContext> job;
  http::StreamWriter& out;
  // The engine reader's own: the part of a line not yet ended, and what the lines so far decided.
  std::string line_buffer;
  std::string pending;  // judged lines not yet written
  bool done_seen = false;
  bool held_back = false;

  void beat_later() {
    heartbeat_at = (Clock::now() + kHeartbeatGap).time_since_epoch().count();
  }
  bool gate_try() { return gate.try_send(boost::system::error_code{}); }
  void gate_give() { gate.try_receive([](boost::system::error_code) {}); }
};

// Takes the gate, waiting while another side writes.
Task<Status> gate_take(std::shared_ptr<RelayState> state) {
  if (state->gate_try()) co_return Status{};
  auto [ec] = co_await state->gate.async_send(boost::system::error_code{},
                                              asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("the relay has ended");
  co_return Status{};
}

// Writes with the gate held; a failed write ends the relay.
Task<bool> relay_write(std::shared_ptr<RelayState> state, std::string_view bytes) {
  auto written = co_await state->out.write(bytes);
  if (!written) state->done.request();
  co_return bool(written);
}

// Writes one last event and ends the relay.
Task<void> relay_end_with(std::shared_ptr<RelayState> state, std::string text) {
  if (!co_await gate_take(state)) co_return;
  // The result is kept in a name: GCC 12 left out a discarded `(void)co_await` of
  // this task here, and the event was never written.
  const bool written = co_await relay_write(state, text);
  (void)written;
  state->done.request();
}

// One complete line of the engine's answer: kept to go on, or held back.
void judge_line(RelayState& s, std::string_view line) {
  const std::string_view trimmed = trim_white_space(line);
  // The empty line that ends a held-back event goes with it.
  if (trimmed.empty() && s.held_back) {
    s.held_back = false;
    return;
  }
  s.held_back = false;
  if (trimmed == "data: [DONE]") {
    s.done_seen = true;
    s.held_back = true;
    // The engine has answered: its slot goes to the next job now, not once the
    // engine has closed the connection (which may follow its own bookkeeping). A
    // friend's job keeps it until the friend is charged, at the answer's end.
    if (!s.job->friend_hold) {
      std::lock_guard lock(s.grant_lock);
      s.grant.reset();
    }
    return;
  }
  const bool goes_on = s.job->tracker->job_note_stream_line(line);
  if (s.job->friend_hold && !groups::friend_hold_count_line(*s.job->friend_hold, line)) {
    s.held_back = true;
    return;
  }
  if (goes_on) s.pending += line;
  else s.held_back = true;
}

// Judges the piece's complete lines where they stand; only the part of a line the
// piece leaves unfinished is kept, to be completed by the next.
void judge(RelayState& s, std::string_view bytes) {
  if (!s.line_buffer.empty()) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      s.line_buffer += bytes;
      return;
    }
    s.line_buffer += bytes.substr(0, nl + 1);
    judge_line(s, s.line_buffer);
    s.line_buffer.clear();
    bytes.remove_prefix(nl + 1);
  }
  for (std::size_t nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n')) {
    judge_line(s, bytes.substr(0, nl + 1));
    bytes.remove_prefix(nl + 1);
  }
  s.line_buffer.assign(bytes);
}

// Writes the judged lines, taking the gate for them.
Task<bool> flush(std::shared_ptr<RelayState> state) {
  if (state->pending.empty()) co_return true;
  if (!co_await gate_take(state)) co_return false;
  const std::string output = std::exchange(state->pending, std::string());
  const bool ok = co_await relay_write(state, output);
  state->beat_later();
  state->gate_give();
  co_return ok;
}

// The answer's end: the slot goes back, and the job's record, receipt and [DONE] follow.
// The gate stays taken: nothing is written after it.
Task<void> body_end(std::shared_ptr<RelayState> state) {
  if (!co_await gate_take(state)) co_return;
  auto& service = state->service;
  auto& job = state->job;
  auto release = [&] {
    std::lock_guard lock(state->grant_lock);
    state->grant.reset();
  };
  if (!job->friend_hold) release();
  job->tracker->job_finish();
  std::string output;
  if (job->cls == 0) {
    job_settle_spawn(service, job);
  } else if (auto settled = co_await job_settle(service, job)) {
    output += ": tovrin-tokens " + token_ids_text(settled->ids) + "\n\n";
    output += ": tovrin-receipt " + settled->receipt + "\n\n";
  }
  release();  // a friend's, once the friend is charged
  if (state->done_seen) output += "data: [DONE]\n\n";
  if (!output.empty()) {
    const bool written = co_await relay_write(state, output);
    (void)written;
  }
  state->done.request();
}

Task<Status> engine_side_run(std::shared_ptr<RelayState> state, std::string body, JobHold hold) {
  auto sent = co_await engine_intake(state->service, std::move(hold), *state->job, std::move(body));
  IntakeOutcome& outcome = *sent;
  if (outcome.kind == IntakeOutcome::Kind::stopping) {
    std::string event = engine_error_event("the host is stopping", std::nullopt);
    co_await relay_end_with(state, std::move(event));
    co_return Status{};
  }
  if (outcome.kind == IntakeOutcome::Kind::unreachable) {
    std::string event = engine_error_event(outcome.error, std::nullopt);
    co_await relay_end_with(state, std::move(event));
    co_return Status{};
  }
  const int status = outcome.answer.status();
  if (status < 200 || status > 299) {
    std::string text;
    for (;;) {
      auto piece = co_await outcome.answer.next();
      if (!piece) text.clear();  // a body that can't be read counts as empty
      if (!piece || !*piece) break;
      text += **piece;
      if (text.size() > (1u << 20)) break;
    }
    outcome.grant.reset();
    std::string event = engine_error_event(engine_status_words(status, text), status);
    co_await relay_end_with(state, std::move(event));
    co_return Status{};
  }
  {
    std::lock_guard lock(state->grant_lock);
    state->grant = std::move(outcome.grant);
  }
  for (;;) {
    auto piece = co_await outcome.answer.next();
    if (!piece || !*piece) break;
    judge(*state, **piece);
    if (!co_await flush(state)) co_return Status{};
  }
  co_await body_end(state);
  co_return Status{};
}

Task<void> engine_side(std::shared_ptr<RelayState> state, std::string body, JobHold hold) {
  auto run = engine_side_run(state, std::move(body), std::move(hold));
  const auto ran = co_await until_stopped(std::move(run), state->done);
  (void)ran;
  state->done.request();
}

Task<void> pause_side(std::uint64_t seen, std::shared_ptr<RelayState> state) {
  auto wait = [](std::shared_ptr<HostService> service, PeerClass cls, std::uint64_t seen) -> Task<Status> {
    co_await pause_watch_wait(service, cls, seen);
    co_return Status{};
  };
  auto waiting = wait(state->service, state->job->cls, seen);
  auto paused = co_await until_stopped(std::move(waiting), state->done);
  if (!paused) co_return;
  // The gate may be the end's, which finishes the answer: then the pause writes nothing.
  auto taken = co_await until_stopped(gate_take(state), state->done);
  if (!taken) co_return;
  const std::string event = paused_event(state->job->cls);
  const bool written = co_await relay_write(state, event);
  (void)written;
  state->done.request();
}

// While nothing is written for a second, a heartbeat goes out; a write under way
// is already a sign of life.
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
    if (!state->gate_try()) continue;
    const std::string_view beat =
        state->job->tracker->board_other_reading() ? ": tovrin-heartbeat reading\n\n" : ": tovrin-heartbeat\n\n";
    const bool written = co_await relay_write(state, beat);
    (void)written;
    state->gate_give();
  }
}

// The job's receipt from the engine's record, signed with this computer's node key;
// none when a digest isn't 32 bytes.
std::optional<rings::SignedReceipt> receipt_build(const JobContext& job, const TakenJob& taken,
                                                  const rings::KeyPair& node_key) {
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
  const std::optional<rings::Receipt> body = rings::receipt_from_generation(facts);
  if (!body) return std::nullopt;
  return rings::sign_receipt(*body, node_key);
}

// A friend's job done: what it didn't use goes back to its hours, and what it
// used to the friends' counts and to give-and-take.
Task<void> friend_job_settle(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job,
                             const TakenJob& taken) {
  groups::FriendUsage usage;
  usage.model_sha = taken.generation.model_sha256;
  usage.prompt_tokens = taken.generation.prompt_tokens;
  usage.completion_tokens = taken.generation.generated_tokens;
  std::shared_ptr<groups::FriendHold> hold = job->friend_hold;
  std::shared_ptr<JobCounter> counter = service->counter;
  co_await run_blocking(
      [&] { (void)groups::friends_usage_note(*hold, *counter, proto::compiled_model_list(), usage); });
}

// The relay of one job: the engine's answer copied to the peer as it comes,
// beside the pause watch and the heartbeat; ends when all three have.
Task<void> relay_engine_answer(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job,
                               std::uint64_t pause_seen, std::string body, JobHold hold, http::StreamWriter& out) {
  auto state = std::make_shared<RelayState>(co_await asio::this_coro::executor, service, job, out);
  state->beat_later();
  std::vector<Task<void>> sides;
  sides.push_back(engine_side(state, std::move(body), std::move(hold)));
  sides.push_back(pause_side(pause_seen, state));
  sides.push_back(heartbeat_side(state));
  co_await join_all(std::move(sides));
  state->gate.close();
}

}  // namespace

http::ServerResponse answer_stream_response(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job,
                                            std::string body, JobHold hold) {
  const std::uint64_t seen = job->pause_seen;
  auto shared_hold = std::make_shared<JobHold>(std::move(hold));
  auto shared_body = std::make_shared<std::string>(std::move(body));
  return http::sse_response([service, job, seen, shared_hold, shared_body](http::StreamWriter& out) -> Task<void> {
    co_await relay_engine_answer(service, job, seen, std::move(*shared_body), std::move(*shared_hold), out);
  });
}

Task<std::optional<Settled>> job_settle(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job) {
  auto taken = co_await service->book->wait_for_job(job->id_text, kSettleWait);
  if (!taken) co_return std::nullopt;
  // An aborted job is neither measured nor charged: a friend's hold goes back whole.
  if (!taken->aborted) {
    service->counter->count_measure_note(job->fit, taken->generation.prompt_tokens);
    if (job->friend_hold) co_await friend_job_settle(service, job, *taken);
  }
  if (job->cls == 0 || !service->node_key) co_return std::nullopt;
  const std::optional<rings::SignedReceipt> signed_receipt = receipt_build(*job, *taken, *service->node_key);
  if (!signed_receipt) co_return std::nullopt;
  const Generation& g = taken->generation;
  if (service->events) {
    const std::uint64_t ms = (g.first_token_us.value_or(0) + g.generation_us.value_or(0)) / 1000;
    host_event::Job event{g.prompt_tokens, g.generated_tokens, ms};
    const std::uint64_t at = unix_now_ms();
    auto events = service->events;
    co_await run_blocking([&] { events->host_event_append(event, at); });
  }
  if (service->job_lines) {
    const std::string how = taken->aborted ? "aborted" : outside_line(g.termination.value_or("?"));
    const std::string line = fmt::format("  job {}… {} in + {} out tokens · {} · receipt signed\n",
                                         job->id_text.substr(0, 8), g.prompt_tokens, g.generated_tokens, how);
    (void)!::write(2, line.data(), line.size());
  }
  co_return Settled{rings::receipt_text(*signed_receipt), g.generated_ids};
}

void job_settle_spawn(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job) {
  auto settle = [](std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job) -> Task<void> {
    (void)co_await job_settle(std::move(service), std::move(job));
  };
  boost::asio::co_spawn(service->executor, settle(service, job), boost::asio::detached);
}

}  // namespace tovrin::app::hosting
