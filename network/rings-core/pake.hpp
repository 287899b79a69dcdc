// The pairing key exchange: two computers that share only a short secret (a
// pairing code, or a link's secret) agree on keys without sending it, over
// ristretto255 in the shape of SPAKE2, and prove the keys with HMAC-SHA256 tags.
// Also the link's id and context, which both sides compute from a link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "network/rings-core/borsh.hpp"

namespace tovrin::rings {

enum class PakeRole : std::uint8_t { joiner = 0, owner = 1 };

/// What a start gives and its finish takes; kept in memory only. Its secret
/// scalars are wiped when it is destroyed.
struct PakeState {
  PakeRole role = PakeRole::joiner;
  Fixed<32> x{};      // random scalar
  Fixed<32> w{};      // scalar from the password and the context
  Fixed<32> share{};  // this side's message
  PakeState() = default;
  PakeState(const PakeState&) = default;
  PakeState& operator=(const PakeState&) = default;
  ~PakeState();
};

/// The keys of a finished exchange.
struct PakeKeys {
  Fixed<32> joiner{};  // the joining computer proves itself with it
  Fixed<32> owner{};   // the owner's computer proves itself with it
  Fixed<32> seal{};    // kept with a pending pairing; not used yet
};

/// This side's share from the password (white space around it dropped) and the
/// context. Never fails; any thread.
PakeState pake_start(PakeRole role, std::string_view password, std::string_view context);
/// The keys from the peer's share and the two node ids (the same order on both
/// sides); nothing when the share isn't a canonical ristretto255 element or the
/// shared element is the identity. Pure.
std::optional<PakeKeys> pake_finish(const PakeState& state, const Fixed<32>& peer_share, const Fixed<32>& joiner_id,
                                    const Fixed<32>& owner_id);

/// HMAC-SHA256 under a 32-byte key.
Fixed<32> hmac_sha256(const Fixed<32>& key, ByteView message);
inline Fixed<32> hmac_sha256(const Fixed<32>& key, std::string_view message) {
  return hmac_sha256(key, ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}
/// Whether `tag` is exactly 32 bytes and the tag of `message`, compared in
/// constant time.
bool hmac_sha256_verify(const Fixed<32>& key, ByteView message, ByteView tag);
inline bool hmac_sha256_verify(const Fixed<32>& key, std::string_view message, ByteView tag) {
  return hmac_sha256_verify(key, ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), tag);
}

/// What the owner's answer to a link start proves: "link", a zero byte, the group's name.
std::string link_confirm_message(std::string_view group);
/// What a joining computer's finish proves: "join", 0, label, 0, addr.
std::string join_proof_message(std::string_view label, std::string_view addr);
/// What the owner's final answer proves: "roster", 0, the roster's text.
std::string roster_proof_message(std::string_view roster_text);

/// The 4 bytes that name a link in its start: BLAKE3 in key-derivation mode with
/// the context "tovrin 2026-10 link id" over the 16-byte secret, cut to 4.
Fixed<4> link_id(const Fixed<16>& secret);
/// The exchange's context of a link: "link <owner id in hex> <expiry minute>".
std::string link_context(const Fixed<32>& owner_id, std::uint64_t expires_at_ms);

}  // namespace tovrin::rings
