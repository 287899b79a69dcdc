// The guarded answer stream and the whole-answer reader.
#include "cli/app/places/answer.hpp"

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/json.hpp"
#include "cli/app/places/direct.hpp"

namespace tovrin::places {
namespace {

using Clock = std::chrono::steady_clock;
using json::Json;

// A chunk's failure in the person's words.
Result<std::optional<std::string>> in_words(Result<std::optional<std::string>> got, const std::string& words) {
  if (!got) return fail(fmt::format("{} broke off: {}", words, direct_connect_error_words(got.error())));
  return got;
}

// The next chunk, with a failure already in the person's words.
Task<Result<std::optional<std::string>>> next_chunk(ChunkSource& body, const std::string& words) {
  co_return in_words(co_await body(), words);
}

// Chunks taken one after another without waiting before the stream waits once (a
// stop or a cancellation is heard while it waits).
constexpr std::uint32_t kNowRun = 16;

}  // namespace

AnswerLimits answer_limits_of(const DirectPlace& p) {
  return {p.answer_limit, p.line_limit, p.first_wait, p.quiet_wait, p.step_time};
}

DirectAnswerStream::DirectAnswerStream(ChunkSource body, std::string words, AnswerLimits limits, Clock::time_point sent)
    : body_(std::move(body)), words_(std::move(words)), limits_(limits), sent_(sent) {}

DirectAnswerStream::DirectAnswerStream(http::BodyStream body, std::string words, AnswerLimits limits,
                                       Clock::time_point sent)
    : DirectAnswerStream(ChunkSource(), std::move(words), limits, sent) {
  auto owned = std::make_shared<http::BodyStream>(std::move(body));
  body_ = [owned]() { return owned->next(); };
  now_ = [owned]() { return owned->next_now(); };
}

DirectAnswerStream::DirectAnswerStream(ChunkSource body, ChunkNow now, std::string words, AnswerLimits limits,
                                       Clock::time_point sent)
    : DirectAnswerStream(std::move(body), std::move(words), limits, sent) {
  now_ = std::move(now);
}

Error DirectAnswerStream::message_after_wait(bool step_end) const {
  if (step_end)
    return Error(fmt::format("{} went on past {} for one step, so tovrin code stopped it", words_,
                             duration_words(limits_.step_time)));
  if (!last_data_)
    return Error(fmt::format("{} sent nothing within {}, so tovrin code stopped waiting for this step", words_,
                             duration_words(limits_.first_wait)));
  return Error(fmt::format("{} sent nothing for {}, so tovrin code stopped waiting for this step", words_,
                           duration_words(limits_.quiet_wait)));
}

DirectAnswerStream::Deadline DirectAnswerStream::deadline() const {
  const Clock::time_point step_end = sent_ + limits_.step_time;
  const Clock::time_point wait_end = last_data_ ? *last_data_ + limits_.quiet_wait : sent_ + limits_.first_wait;
  const bool step_first = step_end <= wait_end;
  return Deadline{step_first ? step_end : wait_end, step_first};
}

std::optional<Result<std::optional<std::string>>> DirectAnswerStream::next_now() {
  if (finished_) return std::optional<std::string>();
  // Past the deadline `next` says which limit passed; a long run of chunks taken so
  // waits once, so a stop or a cancellation is heard.
  if (!now_ || taken_now_ >= kNowRun || Clock::now() >= deadline().at) return std::nullopt;
  auto now = now_();
  if (!now) return std::nullopt;
  ++taken_now_;
  return took(in_words(std::move(*now), words_), false);
}

Task<Result<std::optional<std::string>>> DirectAnswerStream::next() {
  if (auto now = next_now()) co_return std::move(*now);
  if (finished_) co_return std::optional<std::string>();
  taken_now_ = 0;
  const Deadline d = deadline();
  const Clock::duration left = d.at - Clock::now();
  // The alarm's error stays empty until the alarm wins: no words are made per chunk.
  Result<std::optional<std::string>> got = std::unexpected(Error());
  if (left > Clock::duration::zero()) {
    auto chunk = next_chunk(body_, words_);
    auto alarm = detail::alarm_after(left);
    got = co_await race_with(std::move(chunk), std::move(alarm), Error());
  }
  co_return took(std::move(got), d.step_first);
}

Result<std::optional<std::string>> DirectAnswerStream::took(Result<std::optional<std::string>> got, bool step_first) {
  if (!got) {
    finished_ = true;
    if (got.error().causes().empty()) return std::unexpected(message_after_wait(step_first));
    return got;
  }
  if (!*got) {
    finished_ = true;
    return got;
  }
  const std::string& chunk = **got;
  received_ += chunk.size();
  const void* lf = chunk.empty() ? nullptr : ::memrchr(chunk.data(), '\n', chunk.size());
  if (lf) since_line_feed_ = chunk.size() - (static_cast<const char*>(lf) - chunk.data()) - 1;
  else since_line_feed_ += chunk.size();
  if (received_ > limits_.answer_limit) {
    finished_ = true;
    return fail(fmt::format("{} sent more than {} for one step, so tovrin code stopped reading it", words_,
                            kb_words(limits_.answer_limit)));
  }
  if (since_line_feed_ > limits_.line_limit) {
    finished_ = true;
    return fail(fmt::format("{} sent a line longer than {}, so tovrin code stopped reading it", words_,
                            kb_words(limits_.line_limit)));
  }
  last_data_ = Clock::now();
  return got;
}

std::optional<std::string> direct_read_chat_answer(std::string_view bytes) {
  // A key given twice keeps its later value, as the stream reader and most readers take it.
  auto answer = json::parse_strict(bytes, json::RepeatedKey::keep_last);
  if (!answer || !answer->is_object()) return std::nullopt;
  auto choices = answer->find("choices");
  if (choices == answer->end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json& choice = (*choices)[0];
  Json message = choice.is_object() && choice.contains("message") ? choice["message"] : Json(nullptr);
  Json delta = Json::object();
  if (message.is_object()) {
    for (const char* key : {"content", "reasoning_content", "reasoning"})
      if (auto it = message.find(key); it != message.end() && it->is_string()) delta[key] = *it;
    if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
      Json list = Json::array();
      for (size_t i = 0; i < calls->size(); ++i) {
        // A call that is not an object can carry no index: it becomes one holding only it.
        Json call = (*calls)[i].is_object() ? (*calls)[i] : Json::object();
        call["index"] = i;
        list.push_back(std::move(call));
      }
      delta["tool_calls"] = std::move(list);
    }
  }
  Json finish = choice.is_object() && choice.contains("finish_reason") ? choice["finish_reason"] : Json(nullptr);
  Json usage = answer->contains("usage") ? (*answer)["usage"] : Json(nullptr);
  Json event = {{"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})},
                {"usage", std::move(usage)}};
  return fmt::format("data: {}\n\ndata: [DONE]\n\n", json::dump_compact(event));
}

DirectAnswerStream direct_answer_stream(http::BodyStream body, std::string words, AnswerLimits limits,
                                        std::chrono::steady_clock::time_point sent) {
  return DirectAnswerStream(std::move(body), std::move(words), limits, sent);
}

}  // namespace tovrin::places
