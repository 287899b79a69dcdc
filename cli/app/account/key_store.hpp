// The account key: loading `account.key` for signing, erasing it when the person
// leaves, the words for where a key lives, and small operations on 32-byte keys.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "network/rings-core/crypto.hpp"

namespace tovrin::app::account {

/// The words for a missing or unreadable `account.key`.
inline constexpr std::string_view kNoKeyYet =
    "no account yet: run `tovrin init`, or take one back with `tovrin account recover <file>`";

/// The secret key in `account.key` (a regular file of exactly 32 bytes, the
/// Ed25519 seed), read into `secret`, the one place it is kept (left all zero
/// on failure): kNoKeyYet when it can't be read, "account.key is not 32 bytes"
/// for any other length. The caller wipes it. Blocking.
Status load_account_secret(const std::filesystem::path& home, std::array<std::uint8_t, 32>& secret);
/// This computer's key pair from `account.key`, read as `load_account_secret`
/// reads it. Blocking.
Result<rings::KeyPair> load_account_keypair(const std::filesystem::path& home);

/// The bytes of `account.key` (a regular file, not a link), at most 33 of
/// them: enough to tell a 32-byte key from any other length. The caller wipes
/// them. Blocking.
Result<std::string> read_account_key_bytes(const std::filesystem::path& home);

/// The key pair of a 32-byte seed. Pure.
rings::KeyPair keypair_from_secret(const std::array<std::uint8_t, 32>& seed);

/// Overwrites the file with as many zero bytes as it holds, then removes it; a
/// file that can't be examined counts as gone. Blocking.
Status key_file_wipe(const std::filesystem::path& path);
/// Forgets the key cache's entries for the configured account (when config.json
/// loads), then wipes `account.key`. Blocking.
Status erase_account_key(const std::filesystem::path& home);
/// Removes a file; the system's error when that fails. Blocking.
Status remove_path(const std::filesystem::path& path);

/// A 32-byte key from a hexadecimal decoding, only when it gave exactly 32 bytes.
std::optional<std::array<std::uint8_t, 32>> key32_from_hex(const Result<std::vector<std::uint8_t>>& decoded);
/// The first 8 bytes of an account or key text (all of it when shorter). Pure.
std::string prefix8(std::string_view text);

/// The name a system keychain would keep the key under: the account text, with
/// "/device" after it on a device. Pure.
std::string keychain_entry_name(std::string_view account, bool device);
/// Drops every cached key kept under `name`. Nothing on this platform adds to
/// the cache. Any thread.
void key_cache_forget(std::string_view name);

/// Where a key lives, in words: "in a file only you can read", "in the macOS
/// Keychain" or "not on this computer". `place` is 0, 1 or 2 in that order.
std::string_view key_place_words(int place);

}  // namespace tovrin::app::account
