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
namespace {

Status write_all_and_sync(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno));
    if (n == 0) return fail(Error::from_errno(EIO));
    p += n;
    left -= size_t(n);
  }
  while (::fsync(fd) != 0)
    if (errno != EINTR) return fail(Error::from_errno(errno));
  return {};
}

// Writes a fresh 0600 temporary file beside `path` and links it to `path`,
// which succeeds only when nothing is there: the file appears whole or not at all.
Status create_new_whole(const std::filesystem::path& path, std::string_view bytes) {
  std::string pattern = path.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return fail(Error::from_errno(errno).context("writing " + path.string()));
  ::fchmod(fd, files::kPrivateFileMode);
  Status written = write_all_and_sync(fd, bytes);
  ::close(fd);
  int link_errno = 0;
  if (written && ::link(pattern.c_str(), path.c_str()) != 0) link_errno = errno;
  ::unlink(pattern.c_str());
  if (!written) return written;
  if (link_errno != 0) return fail(Error::from_errno(link_errno).context("writing " + path.string()));
  return {};
}

}  // namespace

Status prepare_private_home(const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  if (::chmod(home.c_str(), files::kPrivateDirMode) != 0) return fail(Error::from_errno(errno));
  return {};
}

Status write_private_file(const std::filesystem::path& path, std::string_view bytes, bool only_when_new) {
  if (only_when_new) return create_new_whole(path, bytes);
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
