// Ed25519 and SHA-256 through libsodium.
#include "network/rings-core/crypto.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace tovrin::rings {
namespace {

void ensure_sodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) {
    std::fputs("libsodium could not start\n", stderr);
    std::abort();
  }
}

}  // namespace

KeyPair KeyPair::from_seed(const Fixed<32>& seed) {
  ensure_sodium();
  KeyPair kp;
  crypto_sign_seed_keypair(kp.public_.data(), kp.secret_.data(), seed.data());
  return kp;
}

KeyPair::KeyPair(const KeyPair& other) : public_(other.public_), secret_(other.secret_) {}

KeyPair& KeyPair::operator=(const KeyPair& other) {
  public_ = other.public_;
  secret_ = other.secret_;
  return *this;
}

KeyPair::~KeyPair() { sodium_memzero(secret_.data(), secret_.size()); }

Sig64 KeyPair::sign(ByteView message) const {
  Sig64 sig{};
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data()) != 0) {
    std::fputs("signature operation failed\n", stderr);
    std::abort();
  }
  return sig;
}

bool ed25519_verify(const Key32& key, const Sig64& sig, ByteView message) {
  ensure_sodium();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

bool ed25519_key_valid(const Key32& key) {
  ensure_sodium();
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

Digest32 sha256(ByteView data) {
  Digest32 d{};
  crypto_hash_sha256(d.data(), data.data(), data.size());
  return d;
}

void wipe_key32(Fixed<32>& key) { sodium_memzero(key.data(), key.size()); }

}  // namespace tovrin::rings
