// The private home folder and the account key, made once and never replaced.
#include "cli/app/settings/private_files.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/files.hpp"
#include "network/net/node_key.hpp"

namespace tovrin::app {

Status prepare_private_home(const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  if (::chmod(home.c_str(), files::kPrivateDirMode) != 0) return fail(Error::from_errno(errno));
  return {};
}

mode_t settings_file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return files::kPrivateFileMode;
}

Result<AccountKeypair> save_account_key(const std::filesystem::path& home) {
  TOVRIN_TRY_STATUS(prepare_private_home(home));
  if (sodium_init() < 0) return fail("the cryptography library could not start");
  AccountKeypair pair;
  randombytes_buf(pair.seed.data(), pair.seed.size());
  auto kept = files::create_once(home / "account.key",
                                 std::string_view(reinterpret_cast<const char*>(pair.seed.data()), pair.seed.size()),
                                 files::kPrivateFileMode, 4096);
  sodium_memzero(pair.seed.data(), pair.seed.size());
  if (!kept) return std::unexpected(std::move(kept).error());
  std::string& bytes = kept->bytes;
  const bool whole = bytes.size() == pair.seed.size();
  if (whole) std::memcpy(pair.seed.data(), bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  if (!whole) return fail(net::account_key_wrong_size_error());
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> full{};
  crypto_sign_seed_keypair(pair.public_key.data(), full.data(), pair.seed.data());
  sodium_memzero(full.data(), full.size());
  return pair;
}

Result<KeyPlace> keep_account_key(const std::filesystem::path& home, const std::array<std::uint8_t, 32>& seed,
                                  bool keychain) {
  if (keychain) return fail("this computer has no Keychain");
  TOVRIN_TRY_STATUS(prepare_private_home(home));
  std::string_view bytes(reinterpret_cast<const char*>(seed.data()), seed.size());
  TOVRIN_TRY_STATUS(files::create_file_whole(home / "account.key", bytes, files::kPrivateFileMode));
  return KeyPlace::File;
}

KeyPlace account_key_place(const std::filesystem::path& home) {
  // Through a link at the name: one that leads nowhere holds no key.
  struct stat st {};
  return ::stat((home / "account.key").c_str(), &st) == 0 ? KeyPlace::File : KeyPlace::Nowhere;
}

}  // namespace tovrin::app
