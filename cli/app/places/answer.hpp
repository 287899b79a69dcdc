// Reading a Chat Completions answer from a direct place: a streamed body within
// the place's time, size and line limits, a whole answer turned into the same
// event text, and hidden values put back into JSON the model wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/runtime.hpp"
#include "cli/app/secrets/scrub.hpp"

namespace tovrin::places {

struct DirectPlace;

/// The limits of one model step.
struct AnswerLimits {
  std::uint64_t answer_limit = 67108864;
  std::uint64_t line_limit = 8388608;
  std::chrono::milliseconds first_wait{300'000};
  std::chrono::milliseconds quiet_wait{120'000};
  std::chrono::milliseconds step_time{1'800'000};
};
AnswerLimits answer_limits_of(const DirectPlace& place);

/// Where the chunks come from: the next chunk, nothing at the end, or a failure.
using ChunkSource = std::move_only_function<Task<Result<std::optional<std::string>>>()>;

/// The next chunk when it is there without waiting (as `ChunkSource` gives it); none
/// when the source would have to wait for it.
using ChunkNow = std::move_only_function<std::optional<Result<std::optional<std::string>>>()>;

/// The body of a streamed answer, chunk by chunk exactly as received. Polled by
/// one task. A passed limit, a silence too long or a broken connection ends it
/// with one message (the error of `next`); every call after the end gives nothing.
class DirectAnswerStream {
 public:
  DirectAnswerStream(ChunkSource body, std::string words, AnswerLimits limits,
                     std::chrono::steady_clock::time_point sent);
  /// `now` gives a chunk that is already there, taken without waiting for it.
  DirectAnswerStream(ChunkSource body, ChunkNow now, std::string words, AnswerLimits limits,
                     std::chrono::steady_clock::time_point sent);
  /// Over an opened answer; the stream owns it.
  DirectAnswerStream(http::BodyStream body, std::string words, AnswerLimits limits,
                     std::chrono::steady_clock::time_point sent);

  Task<Result<std::optional<std::string>>> next();
  /// What `next` gives when it is there without waiting, with the same limits; none
  /// when `next` would wait (and after a run of chunks taken so, for it to wait once).
  std::optional<Result<std::optional<std::string>>> next_now();
  std::uint64_t received() const { return received_; }

 private:
  struct Deadline {
    std::chrono::steady_clock::time_point at;
    bool step_first;  // the step's whole time ends first, not the wait for data
  };
  Deadline deadline() const;
  // A chunk as the stream hands it: the limits applied, the end or a failure kept.
  Result<std::optional<std::string>> took(Result<std::optional<std::string>> got, bool step_first);
  Error message_after_wait(bool step_end) const;
  ChunkSource body_;
  ChunkNow now_;                 // empty: every chunk is waited for
  std::uint32_t taken_now_ = 0;  // chunks taken one after another without waiting
  std::string words_;
  AnswerLimits limits_;
  std::chrono::steady_clock::time_point sent_;
  std::uint64_t received_ = 0;
  std::uint64_t since_line_feed_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_data_;
  bool finished_ = false;
};

/// The stream of an answer whose body is an event stream: its chunks exactly as
/// received, or the one message of a passed limit, a silence or a broken body.
DirectAnswerStream direct_answer_stream(http::BodyStream body, std::string words, AnswerLimits limits,
                                        std::chrono::steady_clock::time_point sent);

/// A whole (not streamed) Chat Completions answer as one streaming event and the
/// end event: "data: {…}\n\ndata: [DONE]\n\n"; nothing when it isn't one.
std::optional<std::string> direct_read_chat_answer(std::string_view bytes);

}  // namespace tovrin::places
