// The code command's provider words: `tovrin code connect`, `disconnect` and
// `models`, run inline by the command table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/places/providers.hpp"

namespace tovrin::places {

/// Asks for a provider's key on standard error (not echoed on a terminal) or
/// reads one line of piped input; the line trimmed, possibly empty. Blocking.
Result<std::string> provider_key_prompt(ProviderId provider);
/// The variable's name for a key from the environment, else the store's where-text.
std::string provider_key_source_text(const ProviderKey& key, const std::string& where);

/// `tovrin code connect PROVIDER`: takes a key, has the provider check it, keeps it.
Task<Status> code_connect_command(std::optional<std::string> name, std::filesystem::path home, bool json);
/// `tovrin code disconnect PROVIDER`: takes the kept key away.
Task<Status> code_disconnect(std::filesystem::path home, std::optional<std::string> word, bool json);
/// `tovrin code models [PROVIDER] [--refresh]`.
Task<Status> code_models_command(std::filesystem::path home, std::optional<std::string> name, bool refresh, bool json);

}  // namespace tovrin::places
