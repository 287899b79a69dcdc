// account.key: read as a regular file of 32 bytes, wiped before removal.
#include "base/files.hpp"
#include "cli/app/account/key_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>

#include "cli/app/settings/account_config.hpp"
#include "network/net/node_key.hpp"

namespace tovrin::app::account {
namespace {

// Reads at most `cap` bytes of a regular file of any size, never following a
// link at its name and never waiting on a pipe.
Result<std::string> read_regular(const std::filesystem::path& path, std::size_t cap) {
  const int fd = TOVRIN_TRY(files::open_regular(path, std::numeric_limits<std::size_t>::max(), true));
  std::string bytes(cap, '\0');
  std::size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd, bytes.data() + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      sodium_memzero(bytes.data(), bytes.size());
      return fail(Error::from_errno(err));
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

// The process's keys taken from a system keychain, by entry name, under "key cache".
struct KeyCache {
  std::mutex lock;
  std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> pairs;
};
KeyCache g_key_cache;

// One walk of the list: the pairs under `name` are wiped and dropped, the others keep their order.
void key_cache_retain(std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>>& pairs, std::string_view name) {
  std::erase_if(pairs, [&](auto& entry) {
    if (entry.first != name) return false;
    sodium_memzero(entry.second.data(), entry.second.size());
    return true;
  });
}

}  // namespace

Result<std::string> read_account_key_bytes(const std::filesystem::path& home) {
  return read_regular(home / "account.key", 33);
}

Status load_account_secret(const std::filesystem::path& home, std::array<std::uint8_t, 32>& secret) {
  rings::wipe_key32(secret);
  auto bytes = read_account_key_bytes(home);
  if (!bytes) return fail(std::string(kNoKeyYet));
  if (bytes->size() != 32) {
    sodium_memzero(bytes->data(), bytes->size());
    return fail(net::account_key_wrong_size_error());
  }
  std::copy(bytes->begin(), bytes->end(), secret.begin());
  sodium_memzero(bytes->data(), bytes->size());
  return {};
}

Result<rings::KeyPair> load_account_keypair(const std::filesystem::path& home) {
  rings::Fixed<32> seed{};
  TOVRIN_TRY_STATUS(load_account_secret(home, seed));
  rings::KeyPair pair = rings::KeyPair::from_seed(seed);
  rings::wipe_key32(seed);
  return pair;
}

rings::KeyPair keypair_from_secret(const std::array<std::uint8_t, 32>& seed) { return rings::KeyPair::from_seed(seed); }

Status remove_path(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(Error::from_errno(errno));
  return {};
}

Status key_file_wipe(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  // Only a regular file at the name itself is overwritten: a link is never
  // followed to write zeros into what it points at, and a pipe is never waited on.
  if (!S_ISREG(st.st_mode)) return remove_path(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  // The zeros go over the key's own bytes, not into a truncated file's new blocks.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error::from_errno(EINVAL));
  }
  const std::string zeros(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < zeros.size()) {
    ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(Error::from_errno(err));
    }
    done += std::size_t(n);
  }
  ::fsync(fd);
  ::close(fd);
  return remove_path(path);
}

Status erase_account_key(const std::filesystem::path& home) {
  if (auto config = load_account_config(home)) key_cache_forget(keychain_entry_name(config->account, config->device));
  return key_file_wipe(home / "account.key");
}

std::optional<std::array<std::uint8_t, 32>> key32_from_hex(const Result<std::vector<std::uint8_t>>& decoded) {
  if (!decoded || decoded->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

std::string prefix8(std::string_view text) { return std::string(text.substr(0, 8)); }

std::string keychain_entry_name(std::string_view account, bool device) {
  return device ? std::string(account) + "/device" : std::string(account);
}

void key_cache_forget(std::string_view name) {
  std::lock_guard lock(g_key_cache.lock);
  key_cache_retain(g_key_cache.pairs, name);
}

std::string_view key_place_words(int place) {
  switch (place) {
    case 0: return "in a file only you can read";
    case 1: return "in the macOS Keychain";
    default: return "not on this computer";
  }
}

}  // namespace tovrin::app::account
