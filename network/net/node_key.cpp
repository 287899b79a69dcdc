// Loading or making a 32-byte key file.
#include "network/net/node_key.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.hpp"

namespace tovrin::net {

Error key_file_wrong_size_error(std::string_view name) { return Error(std::string(name) + " is not 32 bytes"); }

Error account_key_wrong_size_error() { return key_file_wrong_size_error("account.key"); }

namespace {

// A new random key in the file, made once whatever else starts at the same
// time: a process that loses the race to make the file gets the winner's key.
Result<std::string> key_file_made(const std::filesystem::path& home, std::string_view name) {
  // A folder that can't be made or set private is the system's own error.
  if (Status dir = files::ensure_private_dir(home); !dir) return fail(dir.error().innermost());
  SecretKey fresh{};
  randombytes_buf(fresh.data(), fresh.size());
  auto made = files::create_once(home / name, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()),
                                 files::kPrivateFileMode, 4096);
  sodium_memzero(fresh.data(), fresh.size());
  if (!made) return std::unexpected(std::move(made).error());
  return std::move(made->bytes);
}

}  // namespace

Result<KeyPair> key_file_load_or_create(const std::filesystem::path& home, std::string_view name) {
  auto there = files::read_state_file(home / name, 4096);
  if (!there && there.error().os_errno() == EFBIG) return std::unexpected(key_file_wrong_size_error(name));
  if (!there) return std::unexpected(std::move(there).error().context(fmt::format("reading {}", (home / name).string())));
  std::string bytes = *there ? std::move(**there) : TOVRIN_TRY(key_file_made(home, name));
  if (bytes.size() != 32) {
    sodium_memzero(bytes.data(), bytes.size());
    return std::unexpected(key_file_wrong_size_error(name));
  }
  KeyPair out;
  std::memcpy(out.secret.data(), bytes.data(), 32);
  sodium_memzero(bytes.data(), bytes.size());
  out.public_key = node_id_of(out.secret);
  return out;
}

Result<KeyPair> load_node_key(const std::filesystem::path& home) { return key_file_load_or_create(home, kNodeKeyFile); }

std::optional<rings::KeyPair> receipt_key_load(const std::filesystem::path& home) {
  auto read = files::read_state_file(home / kNodeKeyFile, 4096);
  if (!read || !*read) return std::nullopt;
  std::string& bytes = **read;
  std::optional<rings::KeyPair> out;
  if (bytes.size() == 32) {
    rings::Fixed<32> seed{};
    std::memcpy(seed.data(), bytes.data(), 32);
    out = rings::KeyPair::from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
  }
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

Result<SecretKey> node_key_load(const std::filesystem::path& home) {
  auto pair = TOVRIN_TRY(load_node_key(home));
  return pair.secret;
}

}  // namespace tovrin::net
