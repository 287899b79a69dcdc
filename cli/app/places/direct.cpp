// Direct places: requests, their key headers and the words for every failure.
#include "cli/app/places/direct.hpp"

#include <cerrno>
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/text.hpp"
#include "cli/app/terminal/net_words.hpp"
#include "network/net/own_socket.hpp"

namespace tovrin::places {
namespace {

constexpr std::chrono::milliseconds kConnectLimit{10'000};

}  // namespace

std::shared_ptr<http::Client> http_client_no_redirects(Executor executor) {
  return std::make_shared<http::Client>(std::move(executor));
}

DirectPlace direct_place_new(Executor executor, std::string_view base, std::string_view label,
                             std::optional<std::string> key_env, std::optional<std::string> model) {
  DirectPlace p;
  p.base = std::string(base);
  while (!p.base.empty() && p.base.back() == '/') p.base.pop_back();
  p.label = std::string(label);
  p.key_env = std::move(key_env);
  p.model = std::move(model);
  p.client = http_client_no_redirects(std::move(executor));
  return p;
}

DirectPlace direct_place_socket(DirectPlace place, std::optional<std::string> socket_path) {
  if (!socket_path) return place;
  // The socket travels with each request; the client itself is the same kind. The
  // host name is only a name there: the socket is the one way in.
  place.socket_path = std::move(socket_path);
  place.base = std::string(net::kOwnSocketBase);
  return place;
}

DirectPlace provider_model_place(Executor executor, ProviderId provider, std::string_view model,
                                 const std::optional<ModelFacts>& facts, const ProviderKey& key) {
  DirectPlace p = direct_place_new(std::move(executor), provider_base_address(provider), provider_label(provider->id),
                                   key.from_env, std::nullopt);
  p.provider = provider;
  if (!key.from_env) p.key = key.key;
  p.dialect = openai_responses_only(provider->id, model) ? 2 : provider->dialect;
  if (facts) {
    p.facts = facts;
    p.vision = facts->pictures ? 1 : 0;
  }
  return p;
}

std::string place_url(const DirectPlace& place, std::string_view path) {
  size_t q = place.base.find('?');
  if (q == std::string::npos) return place.base + std::string(path);
  return place.base.substr(0, q) + std::string(path) + place.base.substr(q);
}

std::string direct_place_words(const DirectPlace& place) {
  if (place.provider) return fmt::format("{}'s API", provider_display_name(place.provider->id));
  constexpr std::string_view kServer = "your server";
  if (place.label.size() >= kServer.size() && std::string_view(place.label).starts_with(kServer))
    return fmt::format("your server at {}", trim_white_space(std::string_view(place.label).substr(kServer.size())));
  return "this computer's engine";
}

Result<std::optional<std::string>> place_key_from_env(const DirectPlace& place) {
  if (place.key) return place.key;
  if (!place.key_env) return std::optional<std::string>();
  auto v = env_text(place.key_env->c_str());
  std::string_view trimmed = v ? trim_white_space(*v) : std::string_view();
  if (trimmed.empty())
    return fail(fmt::format("{0} isn't set in this terminal, and {1} needs the key it holds: export {0}=… and start "
                            "tovrin code again",
                            *place.key_env, direct_place_words(place)));
  return std::optional<std::string>(std::string(trimmed));
}

void add_key_headers(http::Headers& headers, std::uint8_t dialect, std::string_view key) {
  if (dialect == 1) {
    headers.push_back({"x-api-key", std::string(key)});
    headers.push_back({"anthropic-version", "2023-06-01"});
  } else {
    headers.push_back({"Authorization", fmt::format("Bearer {}", key)});
  }
}

Result<http::Request> direct_request_start(const DirectPlace& place, std::string_view method, std::string_view path) {
  http::Request r;
  r.method = std::string(method);
  r.url = place_url(place, path);
  r.follow_redirects = false;
  r.connect_limit = kConnectLimit;
  r.unix_socket = place.socket_path;
  auto key = TOVRIN_TRY(place_key_from_env(place));
  if (key) add_key_headers(r.headers, place.dialect, *key);
  return r;
}

std::string direct_redirect_words(const DirectPlace& place, const http::Headers& headers) {
  std::string where = "another address";
  if (auto loc = http::find_header(headers, "Location"); loc && http::visible_header_value(*loc)) where = std::string(*loc);
  const std::string kept = printable_first_chars(where, 200);
  return fmt::format(
      "{} answered with a redirect to {}; tovrin code doesn't follow redirects, so nothing went there. If you trust "
      "that address, add it: /model add {}",
      direct_place_words(place), kept, kept);
}

std::string printable_first_chars(std::string_view text, std::size_t count) {
  // Every control character (C0, DEL, C1) is dropped, not turned into a space.
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8_at(text, pos);
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) continue;
    if (c == 0xFFFD) append_utf8(kept, c);  // a repaired byte run
    else kept.append(text.substr(start, pos - start));
  }
  return first_chars(kept, count);
}

std::optional<std::string> api_error_message(std::string_view body) {
  // Keys other than `error` and its `message` are passed over whatever they hold;
  // either given twice is the repeated-key mark, which reads as no message.
  auto doc = json::parse_strict(body, json::RepeatedKey::mark);
  if (!doc) return std::nullopt;
  const json::Json::json_pointer ptr("/error/message");
  if (!doc->contains(ptr)) return std::nullopt;
  const json::Json& m = doc->at(ptr);
  if (!m.is_string()) return std::nullopt;
  const std::string clean = outside_line(m.get_ref<const std::string&>());
  std::string_view t = trim_white_space(clean);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string direct_error_body(std::string_view body) {
  const std::string text = to_valid_utf8(body.substr(0, 2000));
  if (auto m = api_error_message(text)) return *m;
  return first_chars(outside_line(text), 300);
}

std::string api_error_text(std::string_view body) {
  if (auto m = api_error_message(body)) return *m;
  return first_chars(outside_line(body), 300);
}

std::string kb_words(std::uint64_t n) {
  if (n < 1048576) return fmt::format("{} KB", n / 1024);
  return fmt::format("{} MB", n / 1048576);
}

std::string status_words(int status) {
  std::string_view reason = http::reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

// Counted in whole seconds: a limit of 120.5 s is "2 minutes"; below a second, in ms.
std::string duration_words(std::chrono::milliseconds d) {
  const auto seconds = d.count() / 1000;
  if (seconds >= 120 && seconds % 60 == 0) return fmt::format("{} minutes", seconds / 60);
  if (seconds == 60) return "a minute";
  if (seconds != 0) return fmt::format("{} s", seconds);
  return fmt::format("{} ms", d.count());
}

NetFailure connect_error_kind(const Error& error) {
  if (const HttpFailure* f = error.http_failure()) return f->kind;
  // A failure from elsewhere than the HTTP client is told by its innermost
  // cause: the system's error number, else the words it failed with.
  if (error.causes().empty()) return NetFailure::Other;
  const Cause& innermost = error.causes().back();
  switch (innermost.os_errno) {
    case ETIMEDOUT: return NetFailure::TimedOut;
    case ECONNREFUSED: return NetFailure::NothingListening;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return NetFailure::Closed;
    default: break;
  }
  const std::string_view words = innermost.message;
  if (words.find("lookup address") != std::string_view::npos ||
      words.find("nodename nor servname") != std::string_view::npos)
    return NetFailure::NameNotFound;
  if (words.find("connection closed before message completed") != std::string_view::npos) return NetFailure::Closed;
  return NetFailure::Other;
}

std::string direct_connect_error_words(const Error& error) {
  if (const HttpFailure* f = error.http_failure()) return app::direct_connect_error_words(*f);
  // A failure from the system rather than the HTTP client gets the same words.
  HttpFailure failure;
  failure.kind = connect_error_kind(error);
  failure.detail = error.causes().empty() ? std::string("the request failed") : error.innermost();
  return app::direct_connect_error_words(failure);
}

Task<Result<std::string>> direct_read_body(http::BodyStream& body, std::uint64_t limit) {
  std::string buffer;
  for (;;) {
    auto chunk = co_await body.next();
    if (!chunk) co_return fail(direct_connect_error_words(chunk.error()));
    if (!*chunk) co_return buffer;
    if ((*chunk)->size() > limit - buffer.size()) {
      buffer.clear();
      buffer.shrink_to_fit();
      co_return fail(fmt::format("it sent more than {}", kb_words(limit)));
    }
    buffer += **chunk;
  }
}

Task<Result<std::string>> direct_read_body_within(http::BodyStream& body, std::uint64_t limit,
                                                  std::chrono::steady_clock::duration within) {
  if (within <= std::chrono::steady_clock::duration::zero()) co_return std::unexpected(timeout_error(within));
  Task<Result<std::string>> read = direct_read_body(body, limit);
  co_return co_await race_with(std::move(read), detail::alarm_after(within), timeout_error(within));
}

Task<Result<json::Json>> direct_get_json(const DirectPlace& place, std::string path, std::chrono::milliseconds limit) {
  auto request = direct_request_start(place, "GET", path);
  if (!request) co_return std::unexpected(std::move(request).error());
  request->total_limit = limit;
  const std::string words = direct_place_words(place);
  auto opened = co_await place.client->open(std::move(*request));
  if (!opened) co_return fail(fmt::format("{} didn't answer: {}", words, direct_connect_error_words(opened.error())));
  http::BodyStream stream = std::move(*opened);
  const int status = stream.status();
  if (status >= 300 && status <= 399) co_return fail(direct_redirect_words(place, stream.headers()));
  auto body = co_await direct_read_body(stream, kJsonLimit);
  if (!body) co_return fail(fmt::format("{} broke off: {}", words, body.error().message()));
  if (status >= 200 && status <= 299) {
    auto doc = json::parse_strict(*body);
    if (!doc) co_return fail(fmt::format("{} answered with something that isn't JSON", words));
    co_return std::move(*doc);
  }
  co_return fail(fmt::format("{} answered {}: {}", words, status_words(status), direct_error_body(*body)));
}

namespace {

// Where a masking mark begins at `at` ("*", "•", "…" or "..."), its length; else 0.
std::size_t mask_mark_at(std::string_view word, std::size_t at) {
  for (std::string_view mark : {std::string_view("*"), std::string_view("\u2022"), std::string_view("\u2026"),
                                std::string_view("...")})
    if (word.substr(at, mark.size()) == mark) return mark.size();
  return 0;
}

// Whether `word` is the key with some of it masked, as providers quote it
// ("sk-abc1****wxyz"): at least one mark, and every unmasked piece, 4 bytes
// in all at least, a piece of the key.
bool masked_key_word(std::string_view word, std::string_view key) {
  bool masked = false;
  std::size_t shown = 0, piece_start = 0;
  for (std::size_t at = 0; at <= word.size();) {
    const std::size_t mark = at < word.size() ? mask_mark_at(word, at) : 0;
    if (mark == 0 && at < word.size()) {
      ++at;
      continue;
    }
    const std::string_view piece = word.substr(piece_start, at - piece_start);
    if (!piece.empty() && key.find(piece) == std::string_view::npos) return false;
    shown += piece.size();
    if (at == word.size()) break;
    masked = true;
    at += mark;
    piece_start = at;
  }
  return masked && shown >= 4;
}

bool word_edge(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || std::string_view("\"'`()[]{}<>,;").find(c) != std::string_view::npos;
}

}  // namespace

std::string words_without_key(std::string words, std::string_view key) {
  if (key.size() < 4) return words;
  for (std::size_t at = words.find(key); at != std::string::npos; at = words.find(key, at))
    words.replace(at, key.size(), "(your key)");
  // A key quoted with part of it masked still shows the rest: the word goes too.
  std::string out;
  for (std::size_t at = 0; at < words.size();) {
    if (word_edge(words[at])) {
      out += words[at++];
      continue;
    }
    std::size_t end = at;
    while (end < words.size() && !word_edge(words[end])) ++end;
    const std::string_view word = std::string_view(words).substr(at, end - at);
    std::size_t cut = word.size();  // a sentence's stop or colon after the word stays
    while (cut > 0 && (word[cut - 1] == '.' || word[cut - 1] == ':') && !word.substr(0, cut).ends_with("..."))
      --cut;
    if (masked_key_word(word.substr(0, cut), key)) {
      out += "(your key)";
      out += word.substr(cut);
    } else {
      out += word;
    }
    at = end;
  }
  return out;
}

}  // namespace tovrin::places
