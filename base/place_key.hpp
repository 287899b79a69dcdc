// A place key's form, as every layer reads it: the places the person reaches
// directly ("this computer", one of their servers, a provider's API with their
// key) against the public network and the private groups.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrin {

/// The provider's id of a "provider NAME" key: NAME trimmed of white space,
/// when it is not empty and holds no ASCII space; else nothing. Pure.
std::optional<std::string> place_label_provider(std::string_view key);

/// Whether the key is a place the person reaches directly (this computer, one
/// of their servers, a provider's API with their key): exactly "this
/// computer", "your server" or "provider"; "your server NAME" with NAME not
/// blank; "provider NAME" with NAME trimmed, not empty and without an ASCII
/// space. False for the public network and every private group. Pure.
bool place_label_is_valid(std::string_view key);

/// A provider's display name by its id, compared byte for byte: anthropic
/// "Anthropic", openai "OpenAI", google "Google", openrouter "OpenRouter",
/// deepseek "DeepSeek", groq "Groq", mistral "Mistral", xai "xAI"; any other
/// text comes back unchanged. Pure.
std::string provider_display_name_tui(std::string_view id);

/// The place's label: "public network", "private group NAME" (NAME as
/// written), "your server · NAME" (trimmed), a provider's display name, or the
/// key itself for every other key. Pure.
std::string place_label_words(std::string_view key);

}  // namespace tovrin
