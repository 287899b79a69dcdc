// A place key's form, as every layer reads it: the places the person reaches
// directly ("this computer", one of their servers, a provider's API with their
// key) against the public network and the private groups.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrin {

/// A place label read back: its kind, in the order of a session's places, and
/// the name of a group, a server or a provider (trimmed, never empty).
struct PlaceLabel {
  enum class Kind { Public, Group, ThisComputer, Server, Provider };
  Kind kind = Kind::Public;
  std::string name;
  bool operator==(const PlaceLabel&) const = default;
};

/// The place a label names, compared byte for byte and tried in this order:
/// exactly "this computer", exactly "Dozovo", a server (`place_parse_your_server`),
/// a provider (`place_label_provider`), then "grove NAME" with NAME trimmed and
/// not empty; else nothing. The label as a whole is not trimmed. Pure. Every
/// layer reads labels with it, so one grammar holds everywhere.
std::optional<PlaceLabel> place_parse_label(std::string_view label);

/// Whether the label names a place of that kind (`place_parse_label`). Pure.
bool place_label_is(std::string_view label, PlaceLabel::Kind kind);

/// The server's name of a "your server NAME" key (NAME trimmed, not blank),
/// else nothing. Pure.
std::optional<std::string> place_parse_your_server(std::string_view key);

/// The provider's id of a "provider NAME" key: NAME trimmed of white space,
/// when it is not empty and holds no ASCII space; else nothing. Pure.
std::optional<std::string> place_label_provider(std::string_view key);

/// Whether the key is a place the person reaches directly (this computer, one
/// of their servers, a provider's API with their key): exactly "this
/// computer", "your server" or "provider"; "your server NAME" with NAME not
/// blank; "provider NAME" with NAME trimmed, not empty and without an ASCII
/// space. False for the public network and every private group. Pure.
bool place_label_is_valid(std::string_view key);

/// Who sees the prompts at a place tovrin can't look into: the words for a
/// person's server whose models carry no note of their own.
inline constexpr std::string_view kNoReachWords = "tovrin can't see where it runs or who reads it";

/// A provider's display name by its id, compared byte for byte: anthropic
/// "Anthropic", openai "OpenAI", google "Google", openrouter "OpenRouter",
/// deepseek "DeepSeek", groq "Groq", mistral "Mistral", xai "xAI"; any other
/// text comes back unchanged. Pure.
std::string provider_display_name(std::string_view id);

/// "sent to {display name}, under your key" for a provider's id (any other
/// text is shown as given): where a provider's requests go when its base
/// address is the table's own. Pure.
std::string sent_under_key_words(std::string_view id);

/// The place's label: "public network", "private group NAME" (NAME as
/// written), "your server · NAME" (trimmed), a provider's display name, or the
/// key itself for every other key. Pure.
std::string place_label_words(std::string_view key);

}  // namespace tovrin
