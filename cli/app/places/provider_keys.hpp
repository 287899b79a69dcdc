// Adding a provider key: its shape, the free check against the provider's model
// list, and keeping it in the key store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/places/catalog.hpp"
#include "cli/app/places/providers.hpp"

namespace tovrin::places {

/// None when the typed key may be a key, else the words why not.
std::optional<std::string> provider_key_shape_check(std::string_view key);

/// What the check request found.
struct KeyCheck {
  std::optional<std::uint64_t> models;  // set when the provider took the key
  int status = 0;                       // the answer's status; 0 when none came
  std::string words;                    // the failure in the person's words
  /// The provider turned the key down: its answer was 401 or 403.
  bool refused() const { return status == 401 || status == 403; }
  /// Nothing is kept: the provider answered and its words say it refused
  /// (the refused-key words, or its own message of another status). A
  /// connection refused is no answer from the provider and never counts.
  bool keeps_nothing() const { return status != 0 && !models && words.find("refused") != std::string::npos; }
};

/// The models-list address the key is checked at: "/models" after the base
/// (Anthropic's "/v1/models" unless the base already ends in "/v1").
std::string provider_check_address(ProviderId provider, std::string_view base);
/// GET the provider's model list with the key (no redirects, 10 s to connect,
/// 20 s in all). Once a status came, a body that can't be read or isn't JSON
/// counts as JSON null. The key appears in no message.
Task<KeyCheck> provider_key_check(ProviderId provider, std::string base, std::string key);
/// The check at `provider_base_address`: the number of models, or the words of
/// the failure (for doctor).
Task<Result<std::uint64_t>> provider_check_key(ProviderId provider, std::string key);

/// Checks the key's shape, checks it with the provider and keeps it, giving
/// "kept your {} key in {}: {}"; a refused key ("…; nothing was kept") and a
/// key of the wrong shape are errors and nothing is kept. A key that could not
/// be checked is kept, and the words say so.
Task<Result<std::string>> provider_key_add(ProviderId provider, std::string base, std::string key,
                                           const ProviderKeyStore& store);

/// /connect PROVIDER inside a code session: the provider by name, the key added
/// at its base address, then "{}; /model lists its models, and /model {}/{}
/// moves the task there" with the model it starts with (empty when none).
Task<Result<std::string>> provider_connect(std::string name, std::string key, const ProviderKeyStore& store,
                                           const Catalog& catalog);

}  // namespace tovrin::places
