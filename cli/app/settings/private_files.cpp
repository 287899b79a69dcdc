// Writing private files whole: a temporary file beside the target, synced,
// then renamed (replace) or linked (only when new) into place.
#include "cli/app/settings/private_files.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files.hpp"

namespace tovrin::app {

Status prepare_private_home(const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  if (::chmod(home.c_str(), files::kPrivateDirMode) != 0) return fail(Error::from_errno(errno));
  return {};
}

Status write_private_file(const std::filesystem::path& path, std::string_view bytes, bool only_when_new) {
  // Linked into place only when nothing has the name: whole or not at all.
  if (only_when_new) return files::create_file_whole(path, bytes, files::kPrivateFileMode);
  mode_t mode = files::kPrivateFileMode;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return files::write_file_atomic(path, bytes, mode);
}

Result<AccountKeyPair> save_account_key(const std::filesystem::path& home) {
  TOVRIN_TRY_STATUS(prepare_private_home(home));
  if (sodium_init() < 0) return fail("the cryptography library could not start");
  AccountKeyPair pair;
  randombytes_buf(pair.seed.data(), pair.seed.size());
  std::string_view bytes(reinterpret_cast<const char*>(pair.seed.data()), pair.seed.size());
  Status written = write_private_file(home / "account.key", bytes, true);
  if (!written) {
    sodium_memzero(pair.seed.data(), pair.seed.size());
    return std::unexpected(std::move(written).error());
  }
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
  TOVRIN_TRY_STATUS(write_private_file(home / "account.key", bytes, true));
  return KeyPlace::File;
}

KeyPlace account_key_place(const std::filesystem::path& home) {
  struct stat st {};
  return ::lstat((home / "account.key").c_str(), &st) == 0 ? KeyPlace::File : KeyPlace::Nowhere;
}

}  // namespace tovrin::app
