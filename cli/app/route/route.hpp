// The chat route: one Chat Completions request sent to the place chosen for
// it (the public network, a private group, or a direct place: the person's
// server, an OpenAI-compatible provider, this computer's engine) and its
// answer handed back as a stream of Server-Sent Events bytes, or one error in
// the person's words.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/http_types.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/tools/pictures.hpp"
#include "cli/app/places/answer.hpp"
#include "cli/app/places/direct.hpp"

namespace tovrin::http {
class BodyStream;
}

namespace tovrin::app {

namespace central {
class ServerClient;
}
namespace groups {
struct RoutingState;
}

/// The public network, reached through the central server's client. Without a
/// client the public network can't be reached from here.
struct PublicRoute {
  std::shared_ptr<central::ServerClient> client;
};

/// A private group, by its name, with its opened routing state. Without one
/// the group can't be reached from here.
struct GroupRoute {
  std::string name;
  std::shared_ptr<groups::RoutingState> grove;
};

/// Where one chat request goes.
using RoutePlace = std::variant<PublicRoute, GroupRoute, places::DirectPlace>;

/// The answer of a request that began well: its body as Server-Sent Events
/// text, chunk by chunk in order. A failure mid-answer (a passed limit, a
/// broken connection) is its one error, in the person's words; after the end
/// or an error every `next` gives nothing. Move-only; owned by the caller and
/// polled by one task; dropping it closes the connection.
class AnswerStream {
 public:
  explicit AnswerStream(places::ChunkSource source);
  /// `now` gives a chunk that is already there without waiting (as `next_now`).
  AnswerStream(places::ChunkSource source, places::ChunkNow now);
  /// A stream of one chunk holding `text`.
  static AnswerStream of_text(std::string text);
  AnswerStream(AnswerStream&&) noexcept = default;
  AnswerStream& operator=(AnswerStream&&) noexcept = default;

  /// The next chunk; nothing at the end; the stream's error.
  Task<Result<std::optional<std::string>>> next();
  /// What `next` would give when it is there without waiting; none when it would wait
  /// (or the stream can't tell). After a run of chunks given so it gives none, so a
  /// caller that waits then hears a stop even while every chunk is already there.
  std::optional<Result<std::optional<std::string>>> next_now();

 private:
  places::ChunkSource source_;
  places::ChunkNow now_;
  bool ended_ = false;
};

/// A request that failed before its answer began.
struct RouteError {
  std::string message;                       // whole sentences for the person
  std::optional<agent::Wait> retry_after;    // the wait the place asked for (a direct place's 429, 502-504)
  std::optional<std::uint16_t> status;       // what the caller classifies the failure by
};

using RouteResult = std::expected<AnswerStream, RouteError>;

/// A private group computer's answer as an `AnswerStream`.
AnswerStream box_answer_stream(places::ChunkSource source);
/// An HTTP response body as an `AnswerStream`, its data chunk by chunk; `owner`
/// (when given) lives as long as the stream, for the client the body came through.
AnswerStream box_response_stream(http::BodyStream body, std::shared_ptr<const void> owner = {});
/// Every chunk of `stream` joined in order, or the first error, which ends the
/// reading. No size limit of its own.
Task<Result<std::string>> read_whole_body(AnswerStream& stream);

/// Sends one Chat Completions request to `place`. `session_key` is the
/// conversation's affinity key, `hold_micros` the most the request may cost
/// on the public network, `for_helper` whether it belongs to a helper's step.
/// `body` is the request already built (and scrubbed for the public network).
/// Never retries and never moves to another place. Cancelling the awaiting
/// task abandons the request (nothing is left running).
/// `written`, when given, holds members of the body written once by the caller
/// as json::dump_compact writes them ("messages" "[...]", "tools" "[...]");
/// `body` then holds every other member.
struct WrittenMembers {
  std::shared_ptr<const std::string> messages;
  std::shared_ptr<const std::string> tools;
  bool empty() const { return !messages && !tools; }
};
Task<RouteResult> chat_route_request(std::optional<std::string> session_key, std::uint64_t hold_micros,
                                     RoutePlace place, json::Json body, bool for_helper, WrittenMembers written = {});

/// The order a later attempt tries the computers serving its model in: the
/// list rotated left by the attempt's number `n` (0 for the first attempt),
/// less one when this computer serves the model too (`own`), modulo the
/// list's length; the first attempts past this computer's keep the order.
template <class T>
std::vector<T> group_attempt_rotation(std::vector<T> candidates, std::uint64_t n, bool own) {
  const std::uint64_t o = own ? 1 : 0;
  if (n > o && !candidates.empty()) {
    const auto shift = static_cast<std::ptrdiff_t>((n - o) % candidates.size());
    std::rotate(candidates.begin(), candidates.begin() + shift, candidates.end());
  }
  return candidates;
}

/// The private-group branch of the route: a task's first attempt goes to the
/// group's pool; its later attempts, run side by side, are spread over the
/// computers serving the model, each starting from another one.
Task<RouteResult> route_private_group(std::optional<std::string> session_key, std::shared_ptr<groups::RoutingState> grove,
                                      json::Json body, bool for_helper);

/// A private group's failure before any answer: 413 for the pool's refusal of
/// a step too large for every computer's window, else 503.
RouteError route_group_failure(std::string message);

/// The direct branch of the route: one request straight to the place, within
/// its time limits; every failure before the answer in the person's words.
Task<RouteResult> route_direct(places::DirectPlace place, json::Json body, WrittenMembers written = {});

/// The message for a request to the public network that carries a picture.
inline constexpr std::string_view kNoPicturesMessage = tools::kPublicNetworkReason;

/// Whether a request's "messages" hold, at any depth, an object whose "type"
/// is "image_url" or a string beginning "data:image/".
bool json_has_image_url_part(const json::Json& messages);

/// The "/error/message" string of an error body, trimmed; none when the body
/// isn't JSON, the pointer leads to no string, or the string is blank.
std::optional<std::string> api_error_message(std::string_view body);
/// `api_error_message`, else the body (invalid UTF-8 replaced) cut to its
/// first 300 characters.
std::string api_error_text(std::string_view body);

/// The wait an answer's headers ask for: "retry-after-ms" (milliseconds), else
/// "retry-after" (seconds), each a finite, non-negative decimal number;
/// never longer than 60 seconds; none for a date or anything else.
std::optional<agent::Wait> retry_after_of(const http::Headers& headers);

/// The longest wait a place may ask for.
inline constexpr agent::Wait kLongestAskedWait = std::chrono::seconds(60);

/// Advice to append to an error answer's words for a provider's usual
/// refusals; empty for a place without a provider and for other statuses.
std::string provider_hint_words(const places::DirectPlace& place, int status, std::string_view body);

}  // namespace tovrin::app
