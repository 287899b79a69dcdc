// The text that stands for one content part of a chat message, and a message's
// content as transcript text. (git's raw tree records are read in snapshots.)
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tovrin::agent {

/// "[the picture]" for an image_url part, a text part's text, else nothing.
std::optional<std::string> content_part_text(const json::Json& part);

/// A message's "content" as transcript text: a string as it is, an array's
/// part texts one per line, anything else empty.
std::string message_content_text(const json::Json& content);

/// A text of at most 2,000 characters as it is; a longer one as its first
/// 2,000 characters and " (and N more characters)".
std::string room_text_cut(std::string_view text);

/// Chat messages as a transcript for a model that reads what happened: one
/// entry a message with its speaker in brackets ("[The person]: ", "[The
/// agent]: ", "[The agent called NAME]: " per call, "[NAME gave back]: "),
/// each entry's text cut by `room_text_cut`, joined by blank lines. Other
/// roles, and messages that aren't objects, give no entry.
std::string sprout_transcript_text(std::span<const json::Json> messages);

}  // namespace tovrin::agent
