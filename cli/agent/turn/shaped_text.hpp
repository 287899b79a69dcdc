// The text that stands for one content part of a chat message, and a message's
// content as transcript text. (git's raw tree records are read in snapshots.)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tovrin::agent {

/// "[the picture]" for an image_url part, a text part's text, else nothing.
std::optional<std::string> content_part_text(const json::Json& part);

/// A message's "content" as transcript text: a string as it is, an array's
/// part texts one per line, anything else empty.
std::string content_text(const json::Json& content);

}  // namespace tovrin::agent
