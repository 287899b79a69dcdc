// Ed25519 keys from a 32-byte seed, signing and checking, and SHA-256, over libsodium.
#pragma once

#include <string_view>

#include "network/rings-core/borsh.hpp"

namespace tovrin::rings {

/// An Ed25519 key pair derived from its 32-byte seed (the form key files hold).
/// The secret half is wiped when the pair is destroyed. Copyable (each copy
/// wipes itself); any thread.
class KeyPair {
 public:
  static KeyPair from_seed(const Fixed<32>& seed);
  KeyPair(const KeyPair& other);
  KeyPair& operator=(const KeyPair& other);
  ~KeyPair();

  const Key32& public_key() const { return public_; }
  /// The deterministic Ed25519 signature of `message` (RFC 8032).
  Sig64 sign(ByteView message) const;

 private:
  KeyPair() = default;
  Key32 public_{};
  Fixed<64> secret_{};  // libsodium's form: seed then public key
};

/// Whether `sig` is a valid Ed25519 signature of `message` under `key`.
bool ed25519_verify(const Key32& key, const Sig64& sig, ByteView message);
/// Whether `key` is the encoding of a point on the curve (a usable public key).
bool ed25519_key_valid(const Key32& key);

Digest32 sha256(ByteView data);
inline Digest32 sha256(std::string_view data) { return sha256(as_bytes(data)); }

/// Sets every byte of a 32-byte key to zero in a way the compiler keeps.
void wipe_key32(Fixed<32>& key);

}  // namespace tovrin::rings
