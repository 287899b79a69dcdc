// Locking the account key under a passphrase, the recovery file's text, and
// reading a passphrase from the environment or the terminal.
#include "cli/app/account/recovery.hpp"

#include <argon2.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/encodings.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/account/key_store.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "network/rings-core/crypto.hpp"
#include "network/rings-core/records.hpp"

namespace tovrin::app::account {
namespace {

using Key = std::array<std::uint8_t, 32>;

// Wipes a derived key however the scope is left.
struct Wiped {
  Key& key;
  ~Wiped() { rings::wipe_key32(key); }
};

std::size_t recovery_scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string associated_data(const RecoveryFile& file) {
  std::string ad = fmt::format("tovrin/recovery/v{}", file.version);
  ad += '\0';
  ad += file.account;
  ad += '\0';
  ad += file.gateway;
  return ad;
}

std::string account_of_secret(const Key& secret) {
  const rings::KeyPair pair = keypair_from_secret(secret);
  const rings::Id16 id = rings::account_id_of_key(pair.public_key());
  return hex_encode(std::span<const std::uint8_t>(id.data(), id.size()));
}

Result<Kdf> kdf_read(const json::ObjectReader& r) {
  Kdf kdf;
  kdf.name = TOVRIN_TRY(r.required<std::string>("name"));
  kdf.memory_kib = TOVRIN_TRY(r.required<std::uint32_t>("memory_kib"));
  kdf.passes = TOVRIN_TRY(r.required<std::uint32_t>("passes"));
  kdf.lanes = TOVRIN_TRY(r.required<std::uint32_t>("lanes"));
  kdf.salt = TOVRIN_TRY(r.required<std::string>("salt"));
  return kdf;
}

std::string lower_first(std::string text) {
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::mutex env_lock;
std::optional<std::string> env_passphrase;
bool env_taken = false;

}  // namespace

Status derive_passphrase_key(std::string_view passphrase, const Kdf& kdf, Key& key) {
  rings::wipe_key32(key);
  if (kdf.name != "argon2id") return fail(fmt::format("this recovery file uses {}, which this tovrin can't open", kdf.name));
  const char* reason = nullptr;
  if (kdf.memory_kib < 8 || std::uint64_t(kdf.memory_kib) < 8 * std::uint64_t(kdf.lanes))
    reason = "memory cost is too small";
  else if (kdf.passes < 1) reason = "time cost is too small";
  else if (kdf.lanes < 1) reason = "not enough threads";
  else if (kdf.lanes >= 16'777'216) reason = "too many threads";
  if (reason) return fail(fmt::format("the file's key settings: {}", reason));
  auto salt = groups::rings_hex_decode(kdf.salt);
  if (!salt) return fail("the file's salt is damaged");
  const int rc = argon2_hash(kdf.passes, kdf.memory_kib, kdf.lanes, passphrase.data(), passphrase.size(),
                             salt->data(), salt->size(), key.data(), key.size(), nullptr, 0, Argon2_id,
                             ARGON2_VERSION_13);
  if (rc != ARGON2_OK) {
    rings::wipe_key32(key);
    return fail(fmt::format("deriving the key: {}", lower_first(argon2_error_message(rc))));
  }
  return {};
}

Result<RecoveryFile> lock_account_key(const Key& secret, std::string_view passphrase, std::string gateway,
                                      std::optional<std::string> country, std::uint64_t made_ms) {
  if (recovery_scalar_count(passphrase) < kPassphraseMin)
    return fail(fmt::format("a passphrase needs at least {} characters", kPassphraseMin));
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce{};
  randombytes_buf(salt.data(), salt.size());
  randombytes_buf(nonce.data(), nonce.size());
  RecoveryFile file;
  file.account = account_of_secret(secret);
  file.gateway = std::move(gateway);
  file.country = std::move(country);
  file.made_ms = made_ms;
  file.kdf.salt = groups::rings_hex_encode(salt);
  file.nonce = groups::rings_hex_encode(nonce);
  // The locking key lives here alone, wiped however the scope is left.
  Key key{};
  Wiped wipe{key};
  TOVRIN_TRY_STATUS(derive_passphrase_key(passphrase, file.kdf, key));
  const std::string ad = associated_data(file);
  std::array<std::uint8_t, 32 + crypto_aead_chacha20poly1305_IETF_ABYTES> sealed{};
  unsigned long long sealed_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, secret.data(), secret.size(),
                                                reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                                nullptr, nonce.data(), key.data()) != 0)
    return fail("locking the key");
  file.sealed = groups::rings_hex_encode(std::span<const std::uint8_t>(sealed.data(), sealed_len));
  return file;
}

Result<Key> unlock_account_key(const RecoveryFile& file, std::string_view passphrase) {
  auto nonce = groups::rings_hex_decode(file.nonce);
  if (!nonce || nonce->size() != crypto_aead_chacha20poly1305_IETF_NPUBBYTES)
    return fail("the file's nonce is damaged");
  auto sealed = groups::rings_hex_decode(file.sealed);
  if (!sealed) return fail("the file's locked key is damaged");
  // The locking key lives here alone, wiped however the scope is left.
  Key key{};
  Wiped wipe{key};
  TOVRIN_TRY_STATUS(derive_passphrase_key(passphrase, file.kdf, key));
  const std::string ad = associated_data(file);
  std::vector<std::uint8_t> opened(sealed->size());
  unsigned long long opened_len = 0;
  const bool ok = sealed->size() >= crypto_aead_chacha20poly1305_IETF_ABYTES &&
                  crypto_aead_chacha20poly1305_ietf_decrypt(
                      opened.data(), &opened_len, nullptr, sealed->data(), sealed->size(),
                      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nonce->data(), key.data()) == 0;
  if (!ok) return fail("that passphrase doesn't open this file (or the file was changed)");
  Key secret{};
  const bool whole = opened_len == secret.size();
  if (whole) std::copy_n(opened.begin(), secret.size(), secret.begin());
  sodium_memzero(opened.data(), opened.size());
  if (!whole) return fail("the file holds no key");
  if (account_of_secret(secret) != file.account) {
    sodium_memzero(secret.data(), secret.size());
    return fail("the key inside isn't the file's account's");
  }
  return secret;
}

std::string recovery_file_json(const RecoveryFile& file) {
  json::OrderedJson kdf;
  kdf["name"] = file.kdf.name;
  kdf["memory_kib"] = file.kdf.memory_kib;
  kdf["passes"] = file.kdf.passes;
  kdf["lanes"] = file.kdf.lanes;
  kdf["salt"] = file.kdf.salt;
  json::OrderedJson v;
  v["tovrin_recovery"] = file.version;
  v["account"] = file.account;
  v["gateway"] = file.gateway;
  v["country"] = file.country ? json::OrderedJson(*file.country) : json::OrderedJson(nullptr);
  v["made_ms"] = file.made_ms;
  v["kdf"] = std::move(kdf);
  v["nonce"] = file.nonce;
  v["sealed"] = file.sealed;
  return json::dump_pretty(v);
}

Result<RecoveryFile> recovery_file_read(std::string_view text) {
  // A key the file doesn't name is passed over whatever it holds, given twice too;
  // a named key given twice is refused where it is read.
  const json::Json value = TOVRIN_TRY(json::parse_strict(text, json::RepeatedKey::mark));
  const auto r = TOVRIN_TRY(json::ObjectReader::open(value));
  RecoveryFile file;
  file.version = TOVRIN_TRY(r.required<std::uint32_t>("tovrin_recovery"));
  file.account = TOVRIN_TRY(r.required<std::string>("account"));
  file.gateway = TOVRIN_TRY(r.required<std::string>("gateway"));
  file.country = TOVRIN_TRY(r.optional<std::string>("country"));
  file.made_ms = TOVRIN_TRY(r.required<std::uint64_t>("made_ms"));
  file.kdf = TOVRIN_TRY(kdf_read(TOVRIN_TRY(r.object("kdf"))));
  file.nonce = TOVRIN_TRY(r.required<std::string>("nonce"));
  file.sealed = TOVRIN_TRY(r.required<std::string>("sealed"));
  return file;
}

std::filesystem::path recovery_file_path(const std::optional<std::string>& out, std::string_view account) {
  if (out) return *out;
  return fmt::format("tovrin-recovery-{}.json", prefix8(account));
}

void take_passphrase_from_environment() {
  std::lock_guard lock(env_lock);
  if (env_taken) return;
  env_taken = true;
  if (const char* value = std::getenv("TOVRIN_PASSPHRASE")) {
    std::string text = value;
    if (to_valid_utf8(text) == text) env_passphrase = std::move(text);
    ::unsetenv("TOVRIN_PASSPHRASE");
  }
}

bool passphrase_from_environment() {
  take_passphrase_from_environment();
  std::lock_guard lock(env_lock);
  return env_passphrase.has_value();
}

Result<std::string> read_passphrase(std::string_view prompt) {
  take_passphrase_from_environment();
  {
    std::lock_guard lock(env_lock);
    if (env_passphrase) return *env_passphrase;
  }
  if (!::isatty(STDIN_FILENO)) return fail("no terminal to type a passphrase in (TOVRIN_PASSPHRASE works for scripts)");
  const std::string shown = "       " + std::string(prompt);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return fail("couldn't read the terminal's settings");
  termios quiet = saved;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  // A passphrase is never read while the terminal would show it.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fputc('\n', stderr);
    return fail("couldn't turn off the terminal's echo");
  }
  std::string line;
  int failed = 0;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = errno;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fputc('\n', stderr);
  if (failed) return fail(Error::from_errno(failed).context("reading the passphrase"));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace tovrin::app::account
