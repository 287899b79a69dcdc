// The recovery file: the account's secret key locked under a passphrase the
// person chooses (Argon2id, then ChaCha20-Poly1305 bound to the file's own
// version, account and server), and reading that passphrase.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovrin::app::account {

/// How the locking key is derived from the passphrase.
struct Kdf {
  std::string name = "argon2id";
  std::uint32_t memory_kib = 65536;
  std::uint32_t passes = 3;
  std::uint32_t lanes = 1;
  std::string salt;  // hexadecimal
};

struct RecoveryFile {
  std::uint32_t version = 1;
  std::string account;
  std::string gateway;
  std::optional<std::string> country;
  std::uint64_t made_ms = 0;
  Kdf kdf;
  std::string nonce;   // 24 hexadecimal digits
  std::string sealed;  // the key and its tag, hexadecimal
};

inline constexpr std::size_t kPassphraseMin = 12;

/// Locks a 32-byte secret key: a fresh salt and nonce, the key derived from the
/// passphrase (at least 12 characters). Pure but for the random bytes; slow.
Result<RecoveryFile> lock_account_key(const std::array<std::uint8_t, 32>& secret, std::string_view passphrase,
                                      std::string gateway, std::optional<std::string> country,
                                      std::uint64_t made_ms);
/// The secret key of a file whose passphrase is given, checked against its account.
Result<std::array<std::uint8_t, 32>> unlock_account_key(const RecoveryFile& file, std::string_view passphrase);
/// The 32-byte locking key of a passphrase under the file's settings, derived
/// into `key`, the one place it is kept (all zero when deriving fails): the
/// caller wipes it when done. Slow.
Status derive_passphrase_key(std::string_view passphrase, const Kdf& kdf, std::array<std::uint8_t, 32>& key);

/// The file's bytes: two-space indent, keys in their fixed order, no final newline.
std::string recovery_file_json(const RecoveryFile& file);
/// Reads a file's text: keys in any order, unknown ones skipped, every key but
/// `country` required, repeated keys refused.
Result<RecoveryFile> recovery_file_read(std::string_view text);
/// `out` when given, else "tovrin-recovery-<first 8 of account>.json" here.
std::filesystem::path recovery_file_path(const std::optional<std::string>& out, std::string_view account);

/// Takes TOVRIN_PASSPHRASE out of this process's environment (so no program it
/// starts inherits it), keeping its value for `read_passphrase`. Idempotent.
void take_passphrase_from_environment();
/// Whether a passphrase came from the environment.
bool passphrase_from_environment();
/// The passphrase: TOVRIN_PASSPHRASE's value unchanged when it was set to valid
/// text, else one line typed at the terminal with echo off (`prompt` on
/// standard error after seven spaces), its trailing CR and LF removed. Blocking.
Result<std::string> read_passphrase(std::string_view prompt);

}  // namespace tovrin::app::account
