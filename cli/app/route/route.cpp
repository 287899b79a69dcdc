// The chat route's dispatch, its answer stream and the words of error answers.
#include "cli/app/route/route.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "base/http_client.hpp"
#include "base/text.hpp"
#include "cli/app/responses/errors.hpp"
#include "cli/app/route/public_network.hpp"

namespace tovrin::app {
namespace {

using json::Json;

// A finite, non-negative decimal number (fractions and exponents allowed).
std::optional<double> header_number(std::string_view value) {
  if (!http::visible_header_value(value)) return std::nullopt;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  double number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  return number;
}

RouteError not_reached_yet(std::string message) { return RouteError{std::move(message), std::nullopt, std::nullopt}; }

}  // namespace

AnswerStream::AnswerStream(places::ChunkSource source) : source_(std::move(source)) {}

AnswerStream::AnswerStream(places::ChunkSource source, places::ChunkNow now)
    : source_(std::move(source)), now_(std::move(now)) {}

AnswerStream AnswerStream::of_text(std::string text) {
  auto left = std::make_shared<std::optional<std::string>>(std::move(text));
  return AnswerStream([left]() -> Task<Result<std::optional<std::string>>> {
    std::optional<std::string> out = std::move(*left);
    left->reset();
    co_return out;
  });
}

AnswerStream box_answer_stream(places::ChunkSource source) { return AnswerStream(std::move(source)); }

AnswerStream box_response_stream(http::BodyStream body, std::shared_ptr<const void> owner) {
  auto shared = std::make_shared<http::BodyStream>(std::move(body));
  return AnswerStream([shared, owner = std::move(owner)]() { return shared->next(); });
}

Task<Result<std::string>> read_whole_body(AnswerStream& stream) {
  std::string out;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) co_return out;
    out += **chunk;
  }
}

Task<Result<std::optional<std::string>>> AnswerStream::next() {
  if (ended_ || !source_) co_return std::optional<std::string>();
  auto got = co_await source_();
  if (!got || !*got) ended_ = true;
  co_return got;
}

std::optional<Result<std::optional<std::string>>> AnswerStream::next_now() {
  if (ended_ || !source_) return std::optional<std::string>();
  if (!now_) return std::nullopt;
  auto got = now_();
  if (got && (!*got || !**got)) ended_ = true;
  return got;
}

bool json_has_image_url_part(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().starts_with("data:image/");
  if (value.is_array()) {
    for (const Json& v : value)
      if (json_has_image_url_part(v)) return true;
    return false;
  }
  if (value.is_object()) {
    if (auto t = value.find("type"); t != value.end() && t->is_string() && *t == "image_url") return true;
    for (const auto& [key, v] : value.items())
      if (json_has_image_url_part(v)) return true;
  }
  return false;
}

std::optional<std::string> api_error_message(std::string_view body) { return places::api_error_message(body); }

std::string api_error_text(std::string_view body) { return places::api_error_text(body); }

std::optional<agent::Wait> retry_after_of(const http::Headers& headers) {
  if (auto ms = http::find_header(headers, "retry-after-ms"))
    if (auto n = header_number(*ms)) return capped_provider_wait(*n / 1000.0);
  if (auto s = http::find_header(headers, "retry-after"))
    if (auto n = header_number(*s)) return capped_provider_wait(*n);
  return std::nullopt;
}

std::string provider_hint_words(const places::DirectPlace& place, int status, std::string_view body) {
  if (!place.provider) return {};
  const places::Provider& p = *place.provider;
  switch (status) {
    case 401:
    case 403: {
      const std::string_view var = p.key_envs.empty() ? std::string_view("its variable") : p.key_envs.front();
      return fmt::format("; check its key: tovrin code connect {} keeps a new one, or set {}", p.id, var);
    }
    case 402:
    case 429: {
      const std::string text = to_valid_utf8(body);
      if (text.find("quota") == std::string::npos && text.find("credit") == std::string::npos) return {};
      return fmt::format("; the {} account has no credit left: add some, then try again",
                         places::provider_display_name(p.id));
    }
    case 404: return fmt::format("; tovrin code models {} lists the models it has", p.id);
    default: return {};
  }
}

Task<RouteResult> chat_route_request(std::optional<std::string> session_key, std::uint64_t hold_micros,
                                     RoutePlace place, Json body, bool for_helper, WrittenMembers written) {
  (void)for_helper;
  if (!written.empty() && !std::holds_alternative<places::DirectPlace>(place)) {
    // Only the direct branch writes a body around members written already.
    const auto read_back = [&body](std::string_view name, const std::shared_ptr<const std::string>& text) {
      if (!text) return;
      if (auto parsed = json::parse_strict(*text); parsed && body.is_object())
        body[std::string(name)] = std::move(*parsed);
    };
    read_back("messages", written.messages);
    read_back("tools", written.tools);
    written = {};
  }
  if (auto* public_route = std::get_if<PublicRoute>(&place)) {
    const auto messages = body.is_object() ? body.find("messages") : body.end();
    if (body.is_object() && messages != body.end() && json_has_image_url_part(*messages))
      co_return std::unexpected(not_reached_yet(std::string(kNoPicturesMessage)));
    if (public_route->client) {
      RouteResult answer = co_await route_public_network(std::move(session_key), hold_micros,
                                                         std::move(public_route->client), std::move(body));
      co_return answer;
    }
    co_return std::unexpected(not_reached_yet(
        "the public network isn't open in this session; /group or /model to move"));
  }
  if (auto* group = std::get_if<GroupRoute>(&place)) {
    if (!group->grove)
      co_return std::unexpected(not_reached_yet(fmt::format(
          "private group {} isn't open in this session; /model to move", group->name)));
    RouteResult answer = co_await route_private_group(std::move(session_key), std::move(group->grove), std::move(body),
                                                      for_helper);
    co_return answer;
  }
  places::DirectPlace direct = std::get<places::DirectPlace>(std::move(place));
  RouteResult result = co_await route_direct(std::move(direct), std::move(body), std::move(written));
  co_return result;
}

}  // namespace tovrin::app
