// The home folder's mode, the mode settings files are written with, and the
// account's key file `account.key`.
#pragma once

#include <sys/types.h>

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

/// The mode a settings file is written with: an existing regular file's own
/// bits, 0600 for a new one. Blocking.
mode_t settings_file_mode(const std::filesystem::path& path);

/// An Ed25519 key pair: the 32-byte secret seed and its public key.
struct AccountKeypair {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
};

/// Where the account's key lives. `Keychain` is never produced on this platform.
enum class KeyPlace { File, Keychain, Nowhere };

/// The key pair of `account.key`, made with a new random key when there is
/// none (0600, home 0700); an existing key is never replaced. Processes that
/// start together on a new home all get the one key made first. Blocking.
Result<AccountKeypair> save_account_key(const std::filesystem::path& home);

/// Keeps a key the person brings: `account.key` only when new (an existing
/// file is an error with EEXIST, and stays as it is). Asking for the
/// keychain fails with "this computer has no Keychain" before touching the
/// home folder. Blocking.
Result<KeyPlace> keep_account_key(const std::filesystem::path& home, const std::array<std::uint8_t, 32>& seed,
                                  bool keychain);

/// `File` when `account.key` can be looked up (any length or mode; a link is
/// followed), else `Nowhere`. Never fails. Blocking.
KeyPlace account_key_place(const std::filesystem::path& home);

}  // namespace tovrin::app
