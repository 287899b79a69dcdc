// What the person's message names with "@": MCP resources (@server:address),
// helper agents (@name), and the cut of a long text for the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The name a word gives after its "@": the rest of the word with every trailing
/// ",", ".", "!", ")", ":", ";" and "?" cut off. None when the word does not
/// begin with "@"; the name may be empty ("@" alone, "@,").
std::optional<std::string_view> at_word_name(std::string_view word);

/// A text is a resource address when it holds a ":" with at least one character
/// after it and the part before its first ":" is a scheme: not empty, an ASCII
/// letter first, then ASCII letters, digits, "+", "-" and ".".
bool is_resource_uri(std::string_view text);

/// One MCP resource the message names.
struct ResourceMention {
  std::string word;     // as typed, the "@" and any trailing punctuation included
  std::string server;   // the name before its first ":"
  std::string address;  // the rest
  bool operator==(const ResourceMention&) const = default;
};

/// The resources the message names as @server:address, in the order of their
/// words, for servers among `servers` (names compared byte for byte), with an
/// address `is_resource_uri` accepts; the same server and address once.
std::vector<ResourceMention> turn_message_mentions(const std::vector<std::string>& servers, std::string_view message);

/// The message's words (split at Unicode white space) without those that name
/// one of `agent_names` (an "@" word whose name equals the agent's name or the
/// part of it after its first ":"), joined by single spaces.
std::string message_without_agent_words(std::string_view message, const std::vector<std::string>& agent_names);

/// The kind `name` (trimmed) means: the first whose name equals it, else the one
/// kind whose name after its last ":" equals it (a plugin's); none otherwise.
const AgentKind* agent_kind_find(const std::vector<AgentKind>& agents, std::string_view name);

/// The task's agents the message names with "@", at most 3, in the order of
/// their words: a name that is an existing file or folder of the project is a
/// file mention and is passed over; an agent named twice (also by the part of
/// its name after the first ":") counts once. Blocking: reads the file system.
std::vector<AgentKind> message_named_agents(const TurnState& state, std::string_view message);

/// A long text cut for the model.
struct OutputCut {
  std::string text;
  std::optional<std::string> note;  // "the first {kept} of its {all} characters" when cut
};

/// The text unchanged when it has at most 60,000 bytes and 2,000 lines;
/// otherwise its whole lines from the start (each ended by one "\n"), stopping
/// before the 2,001st line and before a line that would bring the kept bytes
/// to 60,000 or more; when not even the first line fits, its longest beginning
/// of whole characters within 60,000 bytes. The note's numbers are bytes.
OutputCut tool_output_cut_note(std::string_view text);

}  // namespace tovrin::agent
