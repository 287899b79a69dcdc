// The eight providers whose APIs the person reaches with a key of their own: the
// fixed table, typed names, base addresses, where a key is found, and the short
// sentences that say where a provider's requests go.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/place_key.hpp"

namespace tovrin::places {

/// One row of the provider table, built into the program.
struct Provider {
  std::string_view id;  // its display name is provider_display_name (base/place_key) of the id
  std::string_view api_base;   // no trailing "/"
  std::string_view base_env;   // a variable that may name another base address
  std::span<const std::string_view> key_envs;  // tried in order; at least one
  std::string_view key_page;
  std::uint8_t reasoning_style = 0;  // 0 plain, 1 OpenRouter, 2 Mistral, 3 Anthropic
  std::uint8_t dialect = 0;          // 0 Chat Completions, 1 Anthropic Messages
  bool completion_tokens = false;    // max_tokens goes as max_completion_tokens
  bool stream_usage = true;          // stream_options may stay in the request
};

/// A provider is named by a reference to its row.
using ProviderId = const Provider*;

/// The eight rows in table order: anthropic, openai, google, openrouter,
/// deepseek, groq, mistral, xai.
std::span<const Provider> provider_table();

/// A key found for a provider: never empty, trimmed; `from_env` names the
/// variable it came from, none for the key kept by `tovrin code connect`.
struct ProviderKey {
  std::string key;
  std::optional<std::string> from_env;
};

/// Where kept provider keys live. One per home folder; the places of a session
/// and the commands hold one.
class ProviderKeyStore {
 public:
  virtual ~ProviderKeyStore() = default;
  /// The kept key, trimmed; none when missing or blank; an error naming the
  /// file when something is there that can't be read as one. Blocking.
  virtual Result<std::optional<std::string>> read(std::string_view id) const = 0;
  /// Keeps the key in place of any earlier one; the system's words on failure. Blocking.
  virtual Status write(std::string_view id, std::string_view key) const = 0;
  /// Takes a kept key away: true when a file was removed, false when none was kept. Blocking.
  virtual Result<bool> remove(std::string_view id) const = 0;
  /// Where keys are kept, as the person is shown it (~ for the home folder).
  virtual std::string where() const = 0;
};

/// Trimmed (Unicode white space), ASCII letters lower-cased, compared with the
/// ids exactly. "gemini", "claude" and "grok" name none.
ProviderId provider_from_name(std::string_view name);
/// The display name when `text` is exactly an id, else the text unchanged: the
/// one table of the names is base/place_key's, which the screens' words read too.
using ::tovrin::provider_display_name;
/// "anthropic, openai, google, openrouter, deepseek, groq, mistral or xai".
std::string provider_ids_words();
/// The error for a provider name `provider_from_name` doesn't know: "tovrin code
/// knows no provider {name}: {provider_ids_words}", the name as the person gave it.
std::string provider_unknown_words(std::string_view name);
/// The base-address variable when it is valid text of at least 7 bytes starting
/// "http://" or "https://" (trailing "/" removed), else the built-in base.
std::string provider_base_address(ProviderId provider);
/// The first of the key variables set to a non-blank value, trimmed; else none.
std::optional<ProviderKey> provider_key_from_env(ProviderId provider);
/// The first of the key variables set to a non-blank value, else the key
/// store's key for the id, else none; the store's error when its file can't
/// be read. Blocking (the store reads a file).
Result<std::optional<ProviderKey>> provider_key_find(ProviderId provider, const ProviderKeyStore& store);
/// A provider with the key `provider_key_find` found for it.
struct ProviderKeyFound {
  ProviderId provider;
  ProviderKey key;
};
/// The providers, in the provider table's order, for which a key is found (in
/// the environment or the store), each with what was found; a store whose file
/// can't be read finds nothing for the providers it would answer. Blocking.
std::vector<ProviderKeyFound> providers_with_keys(const ProviderKeyStore& store);
/// "sent to {display name}, under your key" for an id (base/place_key).
using ::tovrin::sent_under_key_words;
/// The long form naming the base-address variable when it moved the base, else
/// `sent_under_key_words`.
std::string provider_sent_words(ProviderId provider);
/// The provider and its key for a provider place's name, or the person's words
/// for an unknown provider or a missing key.
Result<std::pair<ProviderId, ProviderKey>> provider_place_key(std::string_view name, const ProviderKeyStore& store);
/// "PROVIDER/MODEL": the provider before the first "/" and the trimmed, non-empty
/// model text after it; else none.
std::optional<std::pair<ProviderId, std::string>> provider_model_from_text(std::string_view text);

/// "provider {}" and "your server {}": the place labels of the direct kinds.
std::string provider_label(std::string_view id);
std::string your_server_label(std::string_view name);

/// An environment variable as valid UTF-8 text, or none when unset or not text.
std::optional<std::string> env_text(const char* name);

}  // namespace tovrin::places
