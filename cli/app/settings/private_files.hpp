// Files only the person may read, the home folder's mode, and the account's
// key file `account.key`.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace tovrin::app {

/// Makes the home folder (missing parents with the system's default mode) and
/// sets the home folder itself to 0700, also when it existed. The system's
/// error without context on failure. Blocking.
Status prepare_private_home(const std::filesystem::path& home);

/// Writes `bytes` whole to `path`. Replace mode (`only_when_new` false): a
/// uniquely named temporary file beside it, synced, renamed into place, so a
/// crash leaves the old file or the new one, never a shortened one; a new
/// file gets 0600, an existing one keeps its permission bits. Only-when-new
/// mode: the same temporary file is linked into place, which fails when
/// anything exists at `path`. Open failures carry "writing {path}". Blocking.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes, bool only_when_new);

/// An Ed25519 key pair: the 32-byte secret seed and its public key.
struct AccountKeyPair {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
};

/// Where the account's key lives. `Keychain` is never produced on this platform.
enum class KeyPlace { File, Keychain, Nowhere };

/// Makes a new random account key in `account.key` (only when new, 0600, home
/// 0700) and returns its key pair; an existing key is never replaced. Blocking.
Result<AccountKeyPair> save_account_key(const std::filesystem::path& home);

/// Keeps a key the person brings: `account.key` only when new. Asking for the
/// keychain fails with "this computer has no Keychain" before touching the
/// home folder. Blocking.
Result<KeyPlace> keep_account_key(const std::filesystem::path& home, const std::array<std::uint8_t, 32>& seed,
                                  bool keychain);

/// `File` when `account.key` can be looked up (any length or mode), else
/// `Nowhere`. Never fails. Blocking.
KeyPlace account_key_place(const std::filesystem::path& home);

}  // namespace tovrin::app
