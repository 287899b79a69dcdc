// The direct branch of the chat route: one request straight to the person's
// server, an OpenAI-compatible provider or this computer's engine, within the
// place's time limits, with error answers and redirects in the person's words.
#include <fmt/format.h>

#include <cerrno>

#include <algorithm>
#include <iterator>
#include <memory>

#include "cli/app/places/adjust.hpp"
#include "cli/app/route/route.hpp"

namespace tovrin::app {
namespace {

using Clock = std::chrono::steady_clock;
using json::Json;
using places::DirectPlace;

constexpr std::uint64_t kErrorBodyLimit = 65536;
constexpr std::string_view kEventStream = "text/event-stream";

RouteError route_error(std::string message, std::optional<std::uint16_t> status = std::nullopt,
                       std::optional<agent::Wait> wait = std::nullopt) {
  return RouteError{std::move(message), wait, status};
}

bool event_stream(const http::Headers& headers) {
  auto type = http::find_header(headers, "Content-Type");
  if (!type || type->size() < kEventStream.size()) return false;
  if (!http::visible_header_value(*type)) return false;
  return type->substr(0, kEventStream.size()) == kEventStream;
}

// A streamed answer keeps its place's client alive (the client ends its
// transfers when it goes); the stream goes first.
struct GuardedAnswer {
  GuardedAnswer(std::shared_ptr<http::Client> c, places::DirectAnswerStream s)
      : client(std::move(c)), stream(std::move(s)) {}
  std::shared_ptr<http::Client> client;
  places::DirectAnswerStream stream;
};

Clock::duration left_of(Clock::time_point start, Clock::duration limit) {
  const Clock::duration spent = Clock::now() - start;
  return spent >= limit ? Clock::duration::zero() : limit - spent;
}

Task<RouteResult> error_answer(const DirectPlace& place, http::BodyStream stream, Clock::time_point start) {
  const int status = stream.status();
  const std::optional<agent::Wait> wait = retry_after_of(stream.headers());
  // An error body is read briefly: the quiet limit, within what is left of the step.
  const Clock::duration limit = std::min<Clock::duration>(left_of(start, place.step_time), place.quiet_wait);
  Result<std::string> body = co_await places::direct_read_body_within(stream, kErrorBodyLimit, limit);
  const std::string text = body ? std::move(*body) : std::string();
  std::string message = fmt::format("{} answered {}: {}{}", places::direct_place_words(place),
                                    places::status_words(status), places::direct_error_body(text),
                                    provider_hint_words(place, status, text));
  if (status == 429 || (status >= 502 && status <= 504))
    co_return std::unexpected(route_error(std::move(message), static_cast<std::uint16_t>(status), wait));
  co_return std::unexpected(route_error(std::move(message)));
}

Task<RouteResult> whole_answer(const DirectPlace& place, http::BodyStream stream, Clock::time_point start) {
  const std::string words = places::direct_place_words(place);
  Result<std::string> body =
      co_await places::direct_read_body_within(stream, place.answer_limit, left_of(start, place.step_time));
  if (!body) {
    if (body.error().os_errno() == ETIMEDOUT)
      co_return std::unexpected(route_error(
          fmt::format("{} took longer than {} for one step", words, places::duration_words(place.step_time))));
    co_return std::unexpected(route_error(fmt::format("{} broke off: {}", words, body.error().message())));
  }
  std::optional<std::string> events = places::direct_read_chat_answer(*body);
  if (!events)
    co_return std::unexpected(route_error(fmt::format("{} answered with something tovrin code can't read", words)));
  co_return AnswerStream::of_text(std::move(*events));
}

}  // namespace

namespace {

// The body as dump_compact writes it, the members written already in their places
// among the others, which an object keeps in the byte order of their names.
std::string direct_body_text(const Json& body, const WrittenMembers& written) {
  if (written.empty() || !body.is_object()) return json::dump_compact(body);
  // In the order of their names.
  const std::pair<std::string_view, const std::string*> kept[] = {
      {"messages", written.messages.get()}, {"tools", written.tools.get()}};
  std::string out;
  out.reserve((written.messages ? written.messages->size() : 0) + (written.tools ? written.tools->size() : 0) + 4096);
  out += '{';
  const auto member = [&](std::string_view name, std::string_view value) {
    if (out.size() > 1) out += ',';
    out += json::dump_compact(Json(name));
    out += ':';
    out += value;
  };
  std::size_t next = 0;
  const auto place_before = [&](const std::string* key) {
    for (; next < std::size(kept) && (!key || kept[next].first < *key); ++next)
      if (kept[next].second) member(kept[next].first, *kept[next].second);
  };
  for (auto it = body.begin(); it != body.end(); ++it) {
    place_before(&it.key());
    const bool written_here = std::any_of(std::begin(kept), std::end(kept), [&](const auto& k) {
      return k.second && k.first == it.key();
    });
    if (!written_here) member(it.key(), json::dump_compact(it.value()));
  }
  place_before(nullptr);
  out += '}';
  return out;
}

}  // namespace

Task<RouteResult> route_direct(DirectPlace place, Json body, WrittenMembers written) {
  if (!body.is_object()) co_return std::unexpected(route_error("the chat request to send isn't a JSON object"));
  if (place.model) body["model"] = *place.model;
  if (place.provider) places::provider_adjust_chat_body(body, *place.provider, place.facts);
  const Clock::time_point start = Clock::now();
  const std::string words = places::direct_place_words(place);
  Result<http::Request> request = places::direct_request_start(place, "POST", "/chat/completions");
  if (!request) co_return std::unexpected(route_error(request.error().text()));
  request->headers.push_back({"Content-Type", "application/json"});
  request->body = direct_body_text(body, written);

  // The answer's head, within the answer-start limit (the place's wait for its first data).
  Result<http::BodyStream> opened = std::unexpected(Error());
  const Clock::duration head_limit = left_of(start, place.first_wait);
  if (head_limit > Clock::duration::zero()) {
    auto open = place.client->open(std::move(*request));
    auto alarm = detail::alarm_after(head_limit);
    opened = co_await race_with(std::move(open), std::move(alarm), Error());
  }
  if (!opened) {
    if (opened.error().causes().empty())
      co_return std::unexpected(route_error(fmt::format("{} didn't answer within {}, so tovrin code stopped waiting for this step",
                                                        words, places::duration_words(place.first_wait))));
    co_return std::unexpected(route_error(
        fmt::format("{} can't be reached: {}", words, places::direct_connect_error_words(opened.error())), 503));
  }
  http::BodyStream stream = std::move(*opened);
  const int status = stream.status();
  if (status >= 300 && status <= 399)
    co_return std::unexpected(route_error(places::direct_redirect_words(place, stream.headers())));
  if (status < 200 || status > 299) {
    RouteResult failed = co_await error_answer(place, std::move(stream), start);
    co_return failed;
  }
  if (event_stream(stream.headers())) {
    auto guarded = std::make_shared<GuardedAnswer>(place.client, places::direct_answer_stream(
                                                                     std::move(stream), words,
                                                                     places::answer_limits_of(place), start));
    co_return AnswerStream([guarded]() { return guarded->stream.next(); },
                           [guarded]() { return guarded->stream.next_now(); });
  }
  RouteResult whole = co_await whole_answer(place, std::move(stream), start);
  co_return whole;
}

}  // namespace tovrin::app
