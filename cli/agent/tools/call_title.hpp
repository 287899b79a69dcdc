// A tool call in a few words, for the person and for editors: what it is about,
// and the tool's shown name before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tovrin::tools {

/// The first line of `text` that is not blank, trimmed of white space at both
/// ends (a carriage return before its line feed dropped); cut to its first 90
/// characters and "..." when longer; empty when every line is blank. Pure.
std::string first_line_title(std::string_view text);

/// What a tool call is about ("a.rs, b.rs", "“needle”", "server · tool", the
/// command, a helper's job …); empty when its arguments say nothing.
std::string acp_tool_call_title(std::string_view tool, const json::Json& arguments);
/// The tool's shown name and the subject, trimmed ("helpers:" for sprout).
std::string tool_call_title(std::string_view tool, const json::Json& arguments);

/// What a call's `arguments` stand for when they aren't a JSON text: the value
/// as it is (a message rebuilt for the turn's request), or null (a helper's).
enum class UnreadArguments : std::uint8_t { as_given, null };
/// The titles of a model message's tool calls (Chat Completions form), in
/// order, one for each call: the tool's shown name ("sprout" shown as
/// `sprout_name`) and the subject, trimmed.
std::vector<std::string> message_tool_call_titles(const json::Json& calls, UnreadArguments unread,
                                                  std::string_view sprout_name);

}  // namespace tovrin::tools
