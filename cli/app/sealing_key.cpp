// The set-once sealing key and opening sealed lines with libsodium's
// XChaCha20-Poly1305 (IETF) AEAD, no associated data.
#include "cli/app/sealing_key.hpp"

#include <sodium.h>

#include <atomic>
#include <mutex>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace tovrin::app {
namespace {

constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
static_assert(kNonceBytes == 24);

// Written once under `g_key_once`; `g_key_ready` publishes it to lock-free readers.
std::once_flag g_key_once;
SealingKey g_key{};
std::atomic<bool> g_key_ready{false};

void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace

void sealing_key_init(const SealingKey& key) {
  std::call_once(g_key_once, [&] {
    g_key = key;
    g_key_ready.store(true, std::memory_order_release);
  });
}

bool sealing_key_ready() { return g_key_ready.load(std::memory_order_acquire); }

std::optional<std::string> open_sealed_line(const SealingKey& key, std::string_view line) {
  if (!line.starts_with('~')) return std::nullopt;
  auto bytes = base64_decode(line.substr(1), Base64::StandardUnpadded);
  if (!bytes || bytes->size() < kNonceBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES) return std::nullopt;
  ensure_sodium();
  const unsigned char* nonce = bytes->data();
  const unsigned char* sealed = bytes->data() + kNonceBytes;
  const size_t sealed_len = bytes->size() - kNonceBytes;
  std::string text(sealed_len - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long text_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(text.data()), &text_len, nullptr,
                                                 sealed, sealed_len, nullptr, 0, nonce, key.data()) != 0)
    return std::nullopt;
  text.resize(size_t(text_len));
  if (to_valid_utf8(text) != text) return std::nullopt;
  return text;
}

std::string seal_line(const SealingKey& key, std::string_view text) {
  ensure_sodium();
  std::vector<std::uint8_t> out(kNonceBytes + text.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  randombytes_buf(out.data(), kNonceBytes);
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &sealed_len,
                                             reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr,
                                             0, nullptr, out.data(), key.data());
  out.resize(kNonceBytes + size_t(sealed_len));
  return "~" + base64_encode(std::span<const std::uint8_t>(out), Base64::StandardUnpadded);
}

std::optional<std::string> open_line_if_sealed(std::string_view line) {
  if (!line.starts_with('~')) return std::string(line);
  if (!sealing_key_ready()) return std::nullopt;
  return open_sealed_line(g_key, line);
}

Result<SealingKey> read_sealing_key_file(const std::filesystem::path& path) {
  auto bytes = files::read_file_nofollow(path, 64);
  if (!bytes && bytes.error().os_errno() == EFBIG) return fail(path.filename().string() + " is not 32 bytes");
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (bytes->size() != 32) return fail(path.filename().string() + " is not 32 bytes");
  SealingKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace tovrin::app
