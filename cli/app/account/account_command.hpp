// `tovrin account` and the pieces of it other commands share: the delegation of
// spending to a key, a daily limit in millionths, a device's list line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/commands/records.hpp"
#include "network/rings-core/borsh.hpp"

namespace tovrin::app::account {

/// `tovrin account …`; prints on standard output.
Task<Status> account_command(std::filesystem::path home, AccountCommand command, bool json);
/// `account recovery` and `account recover`.
Task<Status> recovery_command(std::filesystem::path home, AccountCommand::Recovery args, bool json);
Task<Status> recover_command(std::filesystem::path home, AccountCommand::Recover args, bool json);

/// `tovrin web`: a one-time sign-in link for the web site.
Task<Status> web_command(std::filesystem::path home, Web web, bool json);
/// The site without its trailing "/"s, "/s/", the code. Pure.
std::string web_link_url(std::string_view site, std::string_view code);

/// Lets `key` spend for the client's account (a delegate operation) and gives
/// its ledger index; "tovrin's server refused: {}" with the post's words.
Task<Result<std::uint64_t>> client_delegate_key(central::ServerClient& client, std::string label, rings::Key32 key,
                                                std::uint64_t daily_cap, std::uint64_t expires_at_ms);
/// Takes `key` off the account (a revoke operation); the same errors.
Task<Result<std::uint64_t>> client_revoke_key(central::ServerClient& client, rings::Key32 key);
/// The key's first 8 characters, two spaces, the device in words. Pure.
std::string device_list_line(const central::DeviceView& device, const std::optional<std::string>& own_key_hex);
/// The keychain step on a platform without one: config.json must read, then
/// account.key must be a 32-byte file; then "this computer has no Keychain". Blocking.
Status account_key_to_keychain(const std::filesystem::path& home);

}  // namespace tovrin::app::account
