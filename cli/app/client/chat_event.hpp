// One Chat Completions stream event read in place: the fields the answer reader
// takes, found in one pass over the event's text without building a document.
// An event it can't be sure of (a tool call, a repeated or escaped key, a
// number that needs the floating-point reader, anything not valid JSON) is
// left to the full parse, so either way the reader sees the same values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin::app {

/// What an event says. Its strings keep their room from event to event.
struct ChatEvent {
  std::optional<std::uint64_t> cached;  // usage.prompt_tokens_details.cached_tokens, a whole number
  bool usage_object = false;            // "usage" is an object
  std::optional<std::uint64_t> prompt_tokens, completion_tokens, reasoning_tokens;
  bool error_message = false;  // error.message is a string: then `error_words` holds it
  std::string error_words;
  bool choice_object = false;  // choices[0] is an object
  bool finish = false;         // choices[0].finish_reason is a string
  std::string finish_reason;
  bool delta_object = false;  // choices[0].delta is an object
  bool content = false, reasoning_content = false, reasoning = false;  // which of these are strings
  std::string content_text, reasoning_content_text, reasoning_text;

  // The bytes before and after the delta's content text in the last event
  // read, when it had one (else `around_before` is empty): an event with the
  // same bytes around its content says what that one said but for the text,
  // so only the text is read. Kept and used by `chat_event_read` alone;
  // `clear` leaves them.
  std::string around_before, around_after;

  void clear();
};

/// Reads `payload`, valid UTF-8 that is meant to be one JSON object, into
/// `event`. False: the event must go to the full parse (nothing in `event`
/// may be used then).
bool chat_event_read(std::string_view payload, ChatEvent& event);

}  // namespace tovrin::app
