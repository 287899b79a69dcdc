// Loading or making a 32-byte key file.
#include "network/net/node_key.hpp"

#include <sodium.h>

#include "base/files.hpp"

namespace tovrin::net {

Error key_file_wrong_size_error(std::string_view name) { return Error(std::string(name) + " is not 32 bytes"); }

Result<KeyPair> key_file_load_or_create(const std::filesystem::path& home, std::string_view name) {
  std::filesystem::path path = home / name;
  KeyPair out;
  auto read = files::read_state_file(path, 4096);
  if (read && *read) {
    std::string& bytes = **read;
    if (bytes.size() != 32) {
      sodium_memzero(bytes.data(), bytes.size());
      return std::unexpected(key_file_wrong_size_error(name));
    }
    std::memcpy(out.secret.data(), bytes.data(), 32);
    sodium_memzero(bytes.data(), bytes.size());
    out.public_key = node_id_of(out.secret);
    return out;
  }
  TOVRIN_TRY_STATUS(files::ensure_private_dir(home));
  randombytes_buf(out.secret.data(), out.secret.size());
  Status made = files::create_file_whole(
      path, std::string_view(reinterpret_cast<const char*>(out.secret.data()), out.secret.size()), 0600);
  if (!made) {
    sodium_memzero(out.secret.data(), out.secret.size());
    return std::unexpected(std::move(made).error());
  }
  out.public_key = node_id_of(out.secret);
  return out;
}

Result<SecretKey> node_key_load(const std::filesystem::path& home) {
  auto pair = TOVRIN_TRY(key_file_load_or_create(home, kNodeKeyFile));
  return pair.secret;
}

}  // namespace tovrin::net
