// Signed records: host registration, leave and query, receipts, web links,
// account queries, the group invite, their text forms and their strict reading.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "network/rings-core/borsh.hpp"
#include "network/rings-core/crypto.hpp"

namespace tovrin::rings {

/// Why strict reading refused bytes; callers treat both alike and choose their words.
enum class DecodeRefusal { unreadable, not_canonical };

struct HostRegistration {
  Id16 account{};
  Key32 node{};
  std::string model_id;
  Digest32 model_sha256{};
  std::string endpoint;
  std::string claim_text_1;
  std::string claim_text_2;
  std::uint64_t claim_bytes = 0;
  std::uint8_t claim_flag = 0;
  std::string claim_text_3;
  std::uint64_t at_ms = 0;
};
struct SignedHostRegistration {
  HostRegistration body;
  Key32 account_key{};
  Sig64 account_signature{};
  Sig64 node_signature{};
};

struct HostLeave { Key32 node{}; std::string text; std::uint64_t at_ms = 0; };
struct SignedHostLeave { HostLeave body; Sig64 signature{}; };

struct HostQuery { Key32 node{}; std::uint64_t at_ms = 0; };
struct SignedHostQuery { HostQuery body; Sig64 signature{}; };

struct Receipt {
  Id16 job{};
  Digest32 model_sha256{};
  std::uint64_t prompt_tokens = 0;
  Digest32 prompt_digest{};
  std::uint64_t generated_tokens = 0;
  Digest32 generated_digest{};
  std::uint8_t termination = 3;  // 0 stop, 1 max_tokens, 2 cancelled, 3 other
  std::optional<std::uint64_t> first_token_us;
  std::optional<std::uint64_t> generation_us;
  std::uint64_t at_ms = 0;
};
struct SignedReceipt { Receipt body; Key32 node_key{}; Sig64 signature{}; };

struct WebLink { Id16 account{}; Id16 nonce{}; std::uint64_t at_ms = 0; };
struct SignedWebLink { WebLink body; Key32 key{}; Sig64 signature{}; };

struct AccountQuery { Id16 account{}; std::uint64_t at_ms = 0; };
struct SignedAccountQuery { AccountQuery body; Key32 key{}; Sig64 signature{}; };

/// The record a long invite text carries; it has no signature of its own.
struct GroveInvite {
  Id16 group{};
  std::string name;
  Key32 owner_key{};
  Key32 owner_node{};
  std::string owner_addr;
  Id16 secret{};
  std::uint64_t expires_at_ms = 0;
};

// Domain texts (each followed by one zero byte in a signed message).
inline constexpr std::string_view kDomainRegistrationAccount = "tovrin/host-registration/account/v1";
inline constexpr std::string_view kDomainRegistrationNode = "tovrin/host-registration/node/v1";
inline constexpr std::string_view kDomainHostLeave = "tovrin/host-leave/v1";
inline constexpr std::string_view kDomainHostQuery = "tovrin/host-query/v1";
inline constexpr std::string_view kDomainReceipt = "tovrin/receipt/v1";
inline constexpr std::string_view kDomainWebLink = "tovrin/web-link/v1";
inline constexpr std::string_view kDomainAccountQuery = "tovrin/account-query/v1";

/// Milliseconds since 1970 of a clock reading; 0 for a reading before 1970.
std::uint64_t clock_ms(std::chrono::system_clock::time_point t);
/// Whether an invite no longer works: its expiry is not later than `now_ms`.
inline bool invite_expired(const GroveInvite& invite, std::uint64_t now_ms) { return invite.expires_at_ms <= now_ms; }

/// The domain text, one zero byte, then the body bytes.
Bytes domain_message(std::string_view domain, ByteView body);
/// The first 16 bytes of SHA-256 over "tovrin/acct/v1", a zero byte and the key.
Id16 account_id_of_key(const Key32& account_key);

// Borsh bodies and signed forms. Every record has write(record, buffer) and
// read(reader, record); the signed forms are the body, then keys and signatures.
void write(BorshWriter& w, const HostRegistration& v);
void write(BorshWriter& w, const SignedHostRegistration& v);
void write(BorshWriter& w, const HostLeave& v);
void write(BorshWriter& w, const SignedHostLeave& v);
void write(BorshWriter& w, const HostQuery& v);
void write(BorshWriter& w, const SignedHostQuery& v);
void write(BorshWriter& w, const Receipt& v);
void write(BorshWriter& w, const SignedReceipt& v);
void write(BorshWriter& w, const WebLink& v);
void write(BorshWriter& w, const SignedWebLink& v);
void write(BorshWriter& w, const AccountQuery& v);
void write(BorshWriter& w, const SignedAccountQuery& v);
void write(BorshWriter& w, const GroveInvite& v);
bool read(BorshReader& r, HostRegistration& v);
bool read(BorshReader& r, SignedHostRegistration& v);
bool read(BorshReader& r, HostLeave& v);
bool read(BorshReader& r, SignedHostLeave& v);
bool read(BorshReader& r, HostQuery& v);
bool read(BorshReader& r, SignedHostQuery& v);
bool read(BorshReader& r, Receipt& v);
bool read(BorshReader& r, SignedReceipt& v);
bool read(BorshReader& r, WebLink& v);
bool read(BorshReader& r, SignedWebLink& v);
bool read(BorshReader& r, AccountQuery& v);
bool read(BorshReader& r, SignedAccountQuery& v);
bool read(BorshReader& r, GroveInvite& v);

/// A record's Borsh bytes in a fresh buffer of the encoders' starting room.
template <class T>
Bytes borsh_to_bytes(const T& v) {
  Bytes out = new_buffer();
  BorshWriter w(out);
  write(w, v);
  return out;
}

/// The strict reading: every byte used ("Not all bytes read" otherwise) and
/// encoding the result again gives the same bytes.
template <class T>
std::expected<T, DecodeRefusal> canonical_decode(ByteView bytes) {
  BorshReader r(bytes);
  T v{};
  if (!read(r, v) || !r.finish()) return std::unexpected(DecodeRefusal::unreadable);
  const Bytes again = borsh_to_bytes(v);
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()))
    return std::unexpected(DecodeRefusal::not_canonical);
  return v;
}

/// URL-safe base64 without padding of the bytes.
std::string base64url_text(ByteView bytes);
/// Decodes a record text strictly (no padding, zero trailing bits, URL alphabet).
std::optional<Bytes> base64url_bytes(std::string_view text);

// Signing (pure; any thread).
SignedHostRegistration sign_host_registration(const HostRegistration& body, const KeyPair& account_key,
                                              const KeyPair& node_key);
SignedHostLeave sign_host_leave(const HostLeave& body, const KeyPair& node_key);
SignedHostQuery host_query_sign(const HostQuery& body, const KeyPair& node_key);
SignedReceipt sign_receipt(const Receipt& body, const KeyPair& node_key);
SignedWebLink sign_web_link(const WebLink& body, const KeyPair& key);
SignedAccountQuery account_query_sign(const AccountQuery& body, const KeyPair& key);

/// Whether each signature of the record verifies under its domain and key.
bool verify(const SignedHostRegistration& v);
bool verify(const SignedReceipt& v);

// Text forms.
std::string host_registration_text(const SignedHostRegistration& v);
std::string host_leave_text(const SignedHostLeave& v);
std::string host_query_text(const SignedHostQuery& v);
std::string receipt_text(const SignedReceipt& v);
std::string web_link_text(const SignedWebLink& v);
std::string account_query_text(const SignedAccountQuery& v);

// Strict readers.
std::expected<SignedReceipt, DecodeRefusal> canonical_decode_receipt(ByteView bytes);
std::expected<GroveInvite, DecodeRefusal> canonical_decode_invite(ByteView bytes);

/// The receipt `termination` code for an engine's termination text.
std::uint8_t termination_code(std::optional<std::string_view> text, bool aborted);

/// What the engine reports for one generation, as hosting hands it over.
struct GenerationFacts {
  Id16 job{};
  std::string model_sha256_hex;
  std::uint64_t prompt_tokens = 0;
  std::string prompt_digest_hex;
  std::uint64_t generated_tokens = 0;
  std::string generated_digest_hex;
  std::optional<std::string> termination;
  bool aborted = false;
  std::optional<std::uint64_t> first_token_us;
  std::optional<std::uint64_t> generation_us;
  std::uint64_t at_ms = 0;
};
/// The receipt body of a generation, or nothing when a digest is not 64 hex digits.
std::optional<Receipt> receipt_from_generation(const GenerationFacts& g);

/// Base58 with the Bitcoin alphabet (the invite link only).
std::string base58_encode(ByteView bytes);
/// Decodes base58 after removing '<' and '>' at either end; nothing on a bad character.
std::optional<Bytes> base58_decode(std::string_view text);

}  // namespace tovrin::rings
