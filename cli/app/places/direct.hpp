// Direct places: the person's servers, a provider's API and this computer's
// engine, reached by plain HTTP from here. The record every such place is, how a
// request to one starts, and every failure in the person's words.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/places/catalog.hpp"
#include "cli/app/places/providers.hpp"

namespace tovrin::places {

/// The most one step's answer may hold, and the longest line of a streamed one.
inline constexpr std::uint64_t kAnswerLimit = 67108864;
inline constexpr std::uint64_t kLineLimit = 8388608;
/// The most a JSON document fetched from a place may hold.
inline constexpr std::uint64_t kJsonLimit = 1048576;

/// One place in use. Copies share the client.
struct DirectPlace {
  std::optional<ModelFacts> facts;
  std::string base;   // no trailing "/"
  std::string label;  // "your server NAME", "provider ID", or ""
  std::optional<std::string> key_env;  // read again at every request
  std::optional<std::string> model;
  std::optional<std::string> socket_path;
  std::optional<std::string> key;  // a kept key, never shown anywhere
  std::uint64_t answer_limit = kAnswerLimit;
  std::uint64_t line_limit = kLineLimit;
  std::chrono::milliseconds first_wait{300'000};
  std::chrono::milliseconds quiet_wait{120'000};
  std::chrono::milliseconds step_time{1'800'000};
  std::shared_ptr<http::Client> client;
  ProviderId provider = nullptr;
  std::uint8_t vision = 2;   // 0 no, 1 yes, 2 unknown
  std::uint8_t dialect = 0;  // 0 Chat Completions, 1 Anthropic Messages, 2 OpenAI Responses
};

/// A client that never follows a redirect and gives up connecting after 10 s
/// (the requests of this module ask for both; the client itself keeps none).
std::shared_ptr<http::Client> http_client_no_redirects(Executor executor);

/// A place with the given base (trailing "/" removed), label, key variable and
/// model; the common limits; a new client; vision unknown; Chat Completions.
DirectPlace direct_place_new(Executor executor, std::string_view base, std::string_view label,
                             std::optional<std::string> key_env, std::optional<std::string> model);
/// With a path, every request of the place goes over that Unix-domain socket.
DirectPlace direct_place_socket(DirectPlace place, std::optional<std::string> socket_path);
/// A provider's place for a model: its base address, its label, its key (by
/// variable name when it came from one, else the key itself), its dialect
/// (OpenAI Responses for the models that only speak it) and the catalog's facts.
DirectPlace provider_model_place(Executor executor, ProviderId provider, std::string_view model,
                                 const std::optional<ModelFacts>& facts, const ProviderKey& key);

/// The base, then the path; a query in the base stays at the end.
std::string place_url(const DirectPlace& place, std::string_view path);
/// "{}'s API", "your server at {}" or "this computer's engine".
std::string direct_place_words(const DirectPlace& place);
/// The words with every copy of the key replaced by "(your key)": a provider may
/// quote the key back in its error message, and it never reaches the person's
/// words. A word that is the key partly masked ("sk-abc1****wxyz", "sk-…wxyz")
/// goes the same way. Keys shorter than 4 bytes are left alone (they would cut
/// ordinary words).
std::string words_without_key(std::string words, std::string_view key);
/// The key of a place, or none; the person's words when its variable is unset or blank.
Result<std::optional<std::string>> place_key_from_env(const DirectPlace& place);
/// The headers that carry a key: "x-api-key" with "anthropic-version" for the
/// Anthropic Messages dialect (1), else "Authorization: Bearer".
void add_key_headers(http::Headers& headers, std::uint8_t dialect, std::string_view key);
/// A request ready to send: the address, the method, the key headers, no
/// redirects, 10 s to connect, and the place's socket. A missing key is an
/// error and nothing is sent.
Result<http::Request> direct_request_start(const DirectPlace& place, std::string_view method, std::string_view path);

/// The message for a 3xx answer: the Location (or "another address") twice,
/// the second time after /model add.
std::string direct_redirect_words(const DirectPlace& place, const http::Headers& headers);
/// The first `count` characters of the text with every control character
/// (C0, DEL, C1) dropped, not replaced; invalid UTF-8 repaired.
std::string printable_first_chars(std::string_view text, std::size_t count);
/// An error answer's /error/message, trimmed, or its first 300 characters.
std::string direct_error_body(std::string_view body);
/// /error/message of a JSON body, trimmed, when not empty; other keys are passed
/// over whatever they hold, and `error` or `message` given twice gives none.
std::optional<std::string> api_error_message(std::string_view body);
/// `api_error_message`, else the body (invalid UTF-8 replaced, control
/// characters dropped) cut to its first 300 characters. Pure.
std::string api_error_text(std::string_view body);
/// "{} KB" below 1 MiB, else "{} MB", rounded down.
std::string kb_words(std::uint64_t bytes);
/// "404 Not Found", or the number and "<unknown status code>".
std::string status_words(int status);
/// "30 minutes", "a minute", "45 s", "300 ms".
std::string duration_words(std::chrono::milliseconds duration);

/// The person's words for a failed request: "nothing is listening there
/// (connection refused); is it running?" and the like.
std::string direct_connect_error_words(const Error& error);
/// The kind of a failed request: the HTTP client's when it says, else read
/// from the innermost cause: its system error (timed out, refused, closed),
/// else its words (a name not found, a connection closed), else Other. Pure.
NetFailure connect_error_kind(const Error& error);

/// GET one JSON document (at most 1 MiB) within `limit` for the whole exchange;
/// every failure is one message in the person's words.
Task<Result<json::Json>> direct_get_json(const DirectPlace& place, std::string path, std::chrono::milliseconds limit);
/// The whole body of an answer up to `limit` bytes (exactly the limit passes);
/// "it sent more than {}" past it, or the words of a broken connection.
Task<Result<std::string>> direct_read_body(http::BodyStream& body, std::uint64_t limit);
/// `direct_read_body` within `within` of time: past it, the time-out error
/// (`timeout_error`, ETIMEDOUT) and the body is left unread. A limit of zero or
/// less has passed already.
Task<Result<std::string>> direct_read_body_within(http::BodyStream& body, std::uint64_t limit,
                                                  std::chrono::steady_clock::duration within);

}  // namespace tovrin::places
