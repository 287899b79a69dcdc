// This computer's node key: a 32-byte Ed25519 seed in a file of its own in the home
// folder, made once on first use and only read afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "network/net/quic.hpp"
#include "network/rings-core/crypto.hpp"

namespace tovrin::net {

/// The node key file's name in the home folder.
inline constexpr std::string_view kNodeKeyFile = "node.key";

struct KeyPair {
  SecretKey secret{};
  NodeId public_key{};
};

/// Reads the 32-byte key file `name` in `home`, or, when there is none, makes the
/// folder (0700) and a new random key in a new file (0600, never replacing one).
/// Processes that start together on a new home all get the one key that was
/// made first. Blocking file work: call it off the async threads.
Result<KeyPair> key_file_load_or_create(const std::filesystem::path& home, std::string_view name);
/// This computer's node key pair (the node id is its public key), made on first
/// use as `key_file_load_or_create` makes it. Blocking.
Result<KeyPair> load_node_key(const std::filesystem::path& home);
/// This computer's node secret key.
Result<SecretKey> node_key_load(const std::filesystem::path& home);
/// The key this computer signs its receipts with (node.key in `home`), when
/// that file holds exactly 32 bytes; none otherwise, and none is ever made.
/// Blocking.
std::optional<rings::KeyPair> receipt_key_load(const std::filesystem::path& home);
/// "{name} is not 32 bytes".
Error key_file_wrong_size_error(std::string_view name);
/// "account.key is not 32 bytes", for the account key's loaders.
Error account_key_wrong_size_error();

}  // namespace tovrin::net
