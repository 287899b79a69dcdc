// Sealed lines (XChaCha20-Poly1305 under a 32-byte key, "~" and standard base64)
// and the sealed sign-in store: one sealed file per sign-in under its own key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovrin::app {

using SealKey = std::array<std::uint8_t, 32>;

/// The sealed form of `text`: "~" and standard base64 without padding of a
/// fresh 24-byte nonce, the ciphertext and the 16-byte tag. Any thread.
std::string seal_line(const SealKey& key, std::string_view text);
/// The sealed form of the pieces' text, one after another (the same line as
/// `seal_line` of them joined), made without joining them. Any thread.
std::string seal_line_pieces(const SealKey& key, std::span<const std::string_view> pieces);
/// The plain text of a sealed line, or nothing when it is not one, fails
/// authentication or is not UTF-8. Any thread.
std::optional<std::string> open_line(const SealKey& key, std::string_view line);

/// `text` sealed under the process-wide key (cli/app/secrets/sealing_key.hpp), or
/// unchanged when none is set.
std::string seal_line_if_keyed(std::string_view text);
/// The same of the pieces' text: sealed without joining them, or joined when
/// no key is set.
std::string seal_line_pieces_if_keyed(std::span<const std::string_view> pieces);

/// Sets every byte of a key copy to zero.
void wipe_key32(SealKey& key);

/// Where sign-ins are kept: `signins.key` in the home folder and `code/signins`.
struct SigninStore {
  std::filesystem::path key_file;
  std::filesystem::path folder;
  /// The store of the given tovrin home folder.
  static SigninStore in_home(const std::filesystem::path& home);
};

/// The store's key: read from `key_file` (exactly 32 bytes, else the error
/// "signins.key isn't 32 bytes"), or nothing when it cannot be read and
/// `make` is false; with `make`, created new with mode 0600 (a racing
/// process's key wins). Blocking file I/O.
Result<std::optional<SealKey>> signin_key(const std::filesystem::path& key_file, bool make);

/// The file name of a sign-in: its store name when that is one plain file name
/// (no "/", no NUL, no leading ".", at most 200 bytes), else the hex SHA-256 of
/// it, so a name from a project's files never becomes a path.
std::string signin_file_name(std::string_view name);

/// The kept text of a sign-in (under its file name, else under the hashed name
/// an earlier store gave every sign-in), or nothing (no key, no file, or it
/// won't open).
std::optional<std::string> signin_load(const SigninStore& store, std::string_view name);
/// Seals `text` and replaces the sign-in's file through a temporary file.
/// Errors are texts for the person.
Status signin_keep(const SigninStore& store, std::string_view name, std::string_view text);
/// Removes the sign-in's file (and one an earlier store kept); whether one was there.
Result<bool> signin_forget(const SigninStore& store, std::string_view name);
/// How the store describes itself to the person.
std::string_view signin_describe();

}  // namespace tovrin::app
