// One model step: the chat-shaped body, scrubbing, and the Responses and
// Messages attempt loop.
#include "cli/app/client/step.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "cli/app/anthropic/errors.hpp"
#include "cli/app/anthropic/replays.hpp"
#include "cli/app/anthropic/request.hpp"
#include "cli/app/anthropic/stream.hpp"
#include "cli/app/places/answer.hpp"
#include "cli/app/responses/errors.hpp"
#include "cli/app/responses/replays.hpp"
#include "cli/app/responses/request.hpp"
#include "cli/app/responses/stream.hpp"
#include "cli/app/settings/site.hpp"

namespace tovrin::app {
namespace {

using tovrin::json::Json;
using agent::StepFailure;
using agent::StepFailureKind;
using agent::StepResult;
using agent::Wait;

constexpr std::uint64_t kErrorBodyLimit = 65536;

Task<void> sleep_task(Wait wait) { (void)co_await sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait)); }

Task<void> alarm_flag(std::chrono::steady_clock::duration limit, std::shared_ptr<bool> fired) {
  Status slept = co_await sleep_for(limit);
  if (slept) *fired = true;
}

Task<Result<bool>> sleep_result(StepSleep sleep, Wait wait) {
  co_await sleep(wait);
  co_return true;
}

std::string hide_key(std::string words, const std::optional<std::string>& key) {
  return key ? places::words_without_key(std::move(words), *key) : words;
}

void send_event(const agent::StepRequest& request, agent::StepEvent event) {
  if (request.events && *request.events) (*request.events)(event);
}

StepFailure failure(StepFailureKind kind, std::string words) {
  StepFailure f;
  f.kind = kind;
  f.words = std::move(words);
  return f;
}

void usage_finish(const places::DirectPlace& place, agent::StepUsage& usage) {
  usage.place = place.label;
  step_cost_from_prices(direct_place_prices(place), usage);
}

// The stopped failure: with what was counted when the answer had begun.
StepFailure stopped_failure(const places::DirectPlace& place, std::optional<agent::StepAnswer> counted) {
  StepFailure f = failure(StepFailureKind::stopped, "stopped");
  if (counted) {
    usage_finish(place, counted->usage);
    f.usage = std::move(counted->usage);
  }
  return f;
}

Task<Result<http::BodyStream>> open_task(std::shared_ptr<http::Client> client, http::Request request) {
  co_return co_await client->open(std::move(request));
}


}  // namespace

bool step_stopped(const StepRun& run) { return run.stop.version() > run.seen; }

StepSleep step_sleep_real() { return [](Wait wait) { return sleep_task(wait); }; }

namespace {

// Without messages, the body holds neither them nor the tools: both are written apart.
Json chat_body_around(std::string_view model, const agent::StepRequest& request, std::optional<Json> messages) {
  Json body = Json::object();
  body["model"] = std::string(model);
  body["stream"] = true;
  if (messages) {
    body["messages"] = std::move(*messages);
    body["tools"] = Json(request.tools.list());
  }
  body["max_tokens"] = request.max_tokens;
  body["reasoning_effort"] = request.reasoning_effort;
  body["stream_options"] = Json{{"include_usage", true}};
  return body;
}

}  // namespace

Json step_chat_body(std::string_view model, const agent::StepRequest& request) {
  return chat_body_around(model, request, request.messages.json_array());
}

Json step_chat_body_rest(std::string_view model, const agent::StepRequest& request) {
  return chat_body_around(model, request, std::nullopt);
}

Json step_chat_body_with(std::string_view model, const agent::StepRequest& request,
                         const std::vector<const Json*>& messages) {
  Json array = Json::array();
  array.get_ref<Json::array_t&>().reserve(messages.size());
  for (const Json* m : messages) array.push_back(*m);
  return chat_body_around(model, request, std::move(array));
}

void scrub_chat_messages(Scrubber& scrubber, Json& body) {
  if (!body.is_object()) return;
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return;
  for (Json& m : *messages) scrub_chat_message(scrubber, m);
}

void scrub_chat_message(Scrubber& scrubber, Json& m) {
  auto scrub_string = [&](Json& value) {
    if (value.is_string()) value = scrub_text(scrubber, value.get_ref<const std::string&>());
  };
  if (!m.is_object()) return;
  if (auto c = m.find("content"); c != m.end()) {
    if (c->is_string()) {
      scrub_string(*c);
    } else if (c->is_array()) {
      for (Json& part : *c)
        if (part.is_object())
          if (auto t = part.find("text"); t != part.end()) scrub_string(*t);
    }
  }
  for (const char* key : {"reasoning_content", "reasoning"})
    if (auto r = m.find(key); r != m.end()) scrub_string(*r);
  if (auto calls = m.find("tool_calls"); calls != m.end() && calls->is_array()) {
    static const Json::json_pointer kArguments("/function/arguments");
    for (Json& call : *calls)
      if (call.is_object() && call.contains(kArguments)) scrub_string(call.at(kArguments));
  }
}

bool step_for_helper(std::string_view key) {
  const auto dot = key.rfind('.');
  if (dot == std::string_view::npos) return false;
  return key.substr(dot + 1).starts_with("sprout");
}

StepFailure step_route_failure(std::string message, std::optional<std::uint16_t> status,
                               std::optional<Wait> retry_after) {
  StepFailure f;
  f.words = std::move(message);
  if (!status) {
    f.kind = f.words.find("not enough credits") != std::string::npos ? StepFailureKind::no_credits
                                                                      : StepFailureKind::other;
    return f;
  }
  switch (*status) {
    case 402: f.kind = StepFailureKind::no_credits; break;
    case 403:
    case 451: f.kind = StepFailureKind::refused; break;
    case 429:
    case 502:
    case 503:
    case 504:
      if (retry_after) {
        f.kind = StepFailureKind::busy_for;
        f.wait = std::min<Wait>(*retry_after, kMostProviderWait);
      } else {
        f.kind = StepFailureKind::busy;
      }
      break;
    default: f.kind = StepFailureKind::other; break;
  }
  return f;
}

Wait step_retry_wait(std::optional<Wait> delay, int retry) {
  Wait wait = std::chrono::seconds(retry <= 1 ? 2 : retry == 2 ? 5 : 10);
  if (delay) wait = *delay;
  if (wait < Wait::zero()) wait = Wait::zero();
  return std::min<Wait>(wait, kMostProviderWait);
}

std::string step_retry_notice(std::string_view words, Wait wait, int retry) {
  return fmt::format("{}; trying again in {} ({} of {})", words, wait_words(wait), retry, kStepRetries);
}

std::optional<PlacePrices> direct_place_prices(const places::DirectPlace& place) {
  return place.facts ? place.facts->prices : std::nullopt;
}

Task<StepResult> dialect_step(std::shared_ptr<const places::DirectPlace> place_ptr, Json chat_body,
                              agent::StepRequest request, StepRun run) {
  const places::DirectPlace& place = *place_ptr;
  const bool messages = place.dialect == 1;
  const agent::StepEventSink* sink = request.events && *request.events ? request.events.get() : nullptr;
  const std::string chat_model =
      chat_body.contains("model") && chat_body["model"].is_string() ? chat_body["model"].get<std::string>() : "";
  const std::string model = place.model ? *place.model : chat_model;
  const std::string label = messages ? anthropic_place_label(place.base) : responses_place_label(place.base);
  const std::string path = messages ? anthropic_path(place.base) : responses_path(place.base);
  ResponsesSwitches switches = responses_switches_for(model, place.base);
  AnthropicStepMarks marks;
  int retries = 0;
  std::optional<std::string> sent_key;  // hidden from every word the step gives back

  for (;;) {
    if (step_stopped(run)) co_return std::unexpected(stopped_failure(place, std::nullopt));

    // The attempt's body.
    Json body;
    std::vector<std::string> betas;
    if (messages) {
      ReplaySnapshot snapshot = marks.use_replays ? anthropic_replays_snapshot(request.session_key) : ReplaySnapshot{};
      AnthropicRequest built = anthropic_request_body(chat_body, model, request, snapshot, marks.thinking_allowed,
                                                      is_anthropic_api_host(place.base));
      body = std::move(built.body);
      betas = std::move(built.betas);
    } else {
      ReplaySnapshot snapshot = switches.replays ? replays_snapshot(request.session_key) : ReplaySnapshot{};
      body = responses_request_body(model, chat_body, request, snapshot, switches);
    }

    auto key = places::place_key_from_env(place);
    if (!key) co_return std::unexpected(failure(StepFailureKind::other, key.error().message()));
    sent_key = *key;

    http::Request r;
    r.method = "POST";
    r.url = places::place_url(place, path);
    r.follow_redirects = false;
    r.connect_limit = std::chrono::milliseconds(10'000);
    r.unix_socket = place.socket_path;
    if (messages) r.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
    r.headers.push_back({"accept", "text/event-stream"});
    r.headers.push_back({"user-agent", app::program_user_agent()});
    r.headers.push_back({"content-type", "application/json"});
    r.body = tovrin::json::dump_compact(body);
    if (*key) {
      if (messages) r.headers.push_back({"x-api-key", **key});
      else r.headers.push_back({"authorization", "Bearer " + **key});
    }
    if (messages && !betas.empty()) {
      std::string joined;
      for (const auto& b : betas) joined += (joined.empty() ? "" : ",") + b;
      r.headers.push_back({"anthropic-beta", joined});
    }

    // Send, until the head arrives, the answer-start limit passes or the step is stopped.
    const auto sent = std::chrono::steady_clock::now();
    auto timed_out = std::make_shared<bool>(false);
    Result<http::BodyStream> opened = std::unexpected(Error());
    {
      Task<Result<http::BodyStream>> sending = step_race_stop(open_task(place.client, std::move(r)), run);
      Task<void> limit = alarm_flag(place.first_wait, timed_out);
      Error on_limit("the answer-start limit passed");
      opened = co_await race_with(std::move(sending), std::move(limit), std::move(on_limit));
    }
    if (step_stopped(run)) co_return std::unexpected(stopped_failure(place, std::nullopt));
    if (*timed_out)
      co_return std::unexpected(failure(StepFailureKind::other,
                                        fmt::format("{} didn't answer within {}, so tovrin code stopped waiting for "
                                                    "this step",
                                                    label, wait_words(place.first_wait))));
    if (!opened)
      co_return std::unexpected(failure(
          StepFailureKind::busy,
          fmt::format("{} can't be reached: {}", label, places::direct_connect_error_words(opened.error()))));

    http::BodyStream answer = std::move(*opened);
    const int status = answer.status();
    StepNext next;
    if (status >= 300 && status <= 399) {
      co_return std::unexpected(failure(StepFailureKind::other, places::direct_redirect_words(place, answer.headers())));
    } else if (status >= 200 && status <= 299) {
      places::DirectAnswerStream stream =
          places::direct_answer_stream(std::move(answer), label, places::answer_limits_of(place), sent);
      ResponsesReader responses;
      AnthropicReader anthropic;
      std::optional<Error> broke;
      for (;;) {
        auto chunk = co_await step_race_stop(stream.next(), run);
        if (step_stopped(run)) {
          std::optional<agent::StepAnswer> counted;
          if (messages && anthropic.stream().started) counted = anthropic_stopped_answer(anthropic.stream());
          if (!messages && responses.stream().started) counted = responses_stopped_answer(responses.stream());
          co_return std::unexpected(stopped_failure(place, std::move(counted)));
        }
        if (!chunk) {
          broke = std::move(chunk).error();
          break;
        }
        if (!*chunk) break;
        const bool done = messages ? anthropic.feed(**chunk, sink) : responses.feed(**chunk, sink);
        if (done) break;
      }
      if (messages) anthropic.finish(sink);
      else responses.finish(sink);
      // A Messages answer whose stop reason came is whole even when its closing event never did.
      const bool finished = messages ? anthropic.stream().finished || anthropic.stream().stop_reason.has_value()
                                     : responses.stream().finished;
      if (broke && !finished)
        co_return std::unexpected(failure(StepFailureKind::busy, hide_key(broke->message(), sent_key)));

      if (messages) {
        const AnthropicStream& s = anthropic.stream();
        if (s.error) {
          next = anthropic_apply_outcome(anthropic_stream_error_outcome(s.error->first, s.error->second, label), marks,
                                         request.session_key, model, label);
        } else {
          StepResult done = anthropic_answer_finish(s, model, label);
          if (!done) {
            done.error().words = hide_key(std::move(done.error().words), sent_key);
            co_return done;
          }
          if (done->finish == agent::FinishReason::stop || done->finish == agent::FinishReason::tool_calls)
            anthropic_replays_remember(request.session_key, anthropic_replay_blocks(s));
          usage_finish(place, done->usage);
          co_return done;
        }
      } else {
        const ResponsesStream& s = responses.stream();
        if (s.error) {
          next = responses_apply_outcome(responses_stream_error_outcome(s.error->first, s.error->second, label),
                                         switches, request.session_key, label);
        } else {
          StepResult done = responses_answer_finish(s, chat_model, label);
          if (!done) {
            done.error().words = hide_key(std::move(done.error().words), sent_key);
            co_return done;
          }
          if (done->finish == agent::FinishReason::stop || done->finish == agent::FinishReason::tool_calls)
            replays_remember(request.session_key, responses_replay_items(s));
          usage_finish(place, done->usage);
          co_return done;
        }
      }
    } else {
      // An error answer: its body (a failed or oversized read counts as empty) and the wait it asks for.
      std::string error_body;
      {
        Task<Result<std::string>> reading = places::direct_read_body_within(answer, kErrorBodyLimit, place.quiet_wait);
        auto read = co_await step_race_stop(std::move(reading), run);
        if (step_stopped(run)) co_return std::unexpected(stopped_failure(place, std::nullopt));
        if (read) error_body = std::move(*read);
      }
      if (messages) {
        AnthropicOutcome outcome =
            anthropic_error_outcome(status, anthropic_retry_after(answer.headers()), error_body, label, body);
        next = anthropic_apply_outcome(outcome, marks, request.session_key, model, label);
      } else {
        ResponsesOutcome outcome =
            responses_error_outcome(status, responses_retry_after(answer.headers()), error_body, label, body);
        next = responses_apply_outcome(outcome, switches, request.session_key, label);
      }
    }

    // Carry out the verdict.
    next.words = hide_key(std::move(next.words), sent_key);
    if (next.notice) next.notice = hide_key(std::move(*next.notice), sent_key);
    switch (next.kind) {
      case StepNext::Kind::fail:
        co_return std::unexpected(failure(StepFailureKind::other, next.words));
      case StepNext::Kind::send_again:
        if (next.notice) send_event(request, agent::StepNotice{*next.notice});
        continue;
      case StepNext::Kind::retry_later: {
        if (retries >= kStepRetries)
          co_return std::unexpected(
              failure(StepFailureKind::busy, fmt::format("{}, {} times over", next.words, kStepRetries)));
        ++retries;
        const Wait wait = step_retry_wait(next.delay, retries);
        send_event(request, agent::StepNotice{step_retry_notice(next.words, wait, retries)});
        Task<Result<bool>> sleeping = sleep_result(run.sleep, wait);
        (void)co_await step_race_stop(std::move(sleeping), run);
        if (step_stopped(run)) co_return std::unexpected(stopped_failure(place, std::nullopt));
        continue;
      }
    }
  }
}

void step_answer_restore(const Scrubber& scrubber, agent::StepAnswer& answer) {
  answer.text = restore_placeholders(scrubber.restore, answer.text);
  answer.reasoning = restore_placeholders(scrubber.restore, answer.reasoning);
  for (auto& call : answer.calls) call.arguments = restore_call_arguments(scrubber.restore, call.arguments);
}

}  // namespace tovrin::app
