// Scrubbing secrets and personal data out of text bound for the public network
// into placeholders such as ‹SECRET_1›, and putting the values back into
// answers: whole, streamed piece by piece, in JSON and in tool-call arguments.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tovrin::app {

/// One entry of the pattern table: its label, expression and the part replaced
/// (0 the whole match, 1 the first capture group).
struct ScrubPattern {
  std::string_view label;
  std::string_view pattern;
  int group = 0;
};

/// The 21 entries in their order.
const std::vector<ScrubPattern>& scrub_patterns();

using RestoreMap = std::map<std::string, std::string>;

/// The state of one conversation or request; used by one task at a time.
struct Scrubber {
  std::vector<std::pair<std::string, std::string>> personal;  // (value, placeholder), longest first
  std::map<std::string, std::string> hidden;                   // value -> placeholder
  RestoreMap restore;                                          // placeholder -> value
  std::map<std::string, std::size_t> counts;                   // label -> last number
  std::set<std::string> personal_used;
};

/// The state of restoring one streamed text.
struct RestoreStream {
  std::string pending;
  RestoreMap restore;
};

/// A scrubber for the person's home folder and git user name (each kept only
/// when at least 3 bytes long).
Scrubber scrubber_new(std::optional<std::string> home, std::optional<std::string> git_name);
/// Replaces personal terms, then each pattern's matches, by placeholders.
std::string scrub_text(Scrubber& scrubber, std::string_view text);
/// Per label, how many distinct values were hidden (HOME and GIT_NAME once each when used).
std::map<std::string, std::size_t> scrub_summary(const Scrubber& scrubber);

/// Every known placeholder in `text` replaced by its value; others stay.
std::string restore_placeholders(const RestoreMap& restore, std::string_view text);
/// A stream restoring from the scrubber's map as it is now.
RestoreStream scrub_restorer_new(const Scrubber& scrubber);
/// What of the stream can be shown now, restored; a possible cut placeholder waits.
std::string scrub_restore_text(RestoreStream& stream, std::string_view piece);
/// At the end of the stream: whatever is pending, restored.
std::string scrub_restorer_finish(RestoreStream& stream);
/// A whole text restored as a single-piece stream.
std::string restore_whole_text(const Scrubber& scrubber, std::string_view text);
/// Restores every string inside `value` in place (object keys untouched).
void restore_json_strings(const RestoreMap& restore, nlohmann::json& value);
/// A tool call's arguments restored: as JSON when they parse (written back
/// compactly with sorted keys), else as plain text; unchanged without ‹.
std::string restore_call_arguments(const RestoreMap& restore, std::string_view arguments);
/// Restores a Chat Completions answer's message texts and tool-call arguments in place.
void restore_chat_answer(const RestoreMap& restore, nlohmann::json& answer);

/// The name an environment variable given to `--key-env`, or the person's error.
Result<std::string> check_key_env_option(std::string_view value);

}  // namespace tovrin::app
