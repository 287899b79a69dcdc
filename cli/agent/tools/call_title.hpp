// A tool call in a few words, for the person and for editors: what it is about,
// and the tool's shown name before it.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tovrin::tools {

/// What a tool call is about ("a.rs, b.rs", "“needle”", "server · tool", the
/// command, a helper's job …); empty when its arguments say nothing.
std::string tool_call_subject(std::string_view tool, const json::Json& arguments);
/// The tool's shown name and the subject, trimmed ("helpers:" for sprout).
std::string tool_call_title(std::string_view tool, const json::Json& arguments);

}  // namespace tovrin::tools
