// Signed records: Borsh layouts, signing under domain texts, text forms, strict reads.
#include "network/rings-core/records.hpp"

#include "base/encodings.hpp"

namespace tovrin::rings {
namespace {

void opt_u64(BorshWriter& w, const std::optional<std::uint64_t>& v) {
  w.option(v, [](BorshWriter& ww, std::uint64_t x) { ww.u64(x); });
}
bool opt_u64(BorshReader& r, std::optional<std::uint64_t>& v) {
  return r.option(v, [](BorshReader& rr, std::uint64_t& x) { return rr.u64(x); });
}

template <class T>
std::string text_of(const T& v) {
  return base64url_text(borsh_to_bytes(v));
}

template <class Body>
Sig64 sign_body(std::string_view domain, const Body& body, const KeyPair& key) {
  return key.sign(domain_message(domain, borsh_to_bytes(body)));
}

std::optional<Digest32> digest_of_hex(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  auto d = hex_decode_array<32>(hex);
  if (!d) return std::nullopt;
  return *d;
}

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

}  // namespace

std::uint64_t clock_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Bytes domain_message(std::string_view domain, ByteView body) {
  static constexpr std::uint8_t kZero[1] = {0};
  return bytes_join({as_bytes(domain), ByteView(kZero), body});
}

Id16 account_id_of_key(const Key32& account_key) {
  const Digest32 d = sha256(domain_message("tovrin/acct/v1", account_key));
  Id16 id{};
  std::copy_n(d.begin(), id.size(), id.begin());
  return id;
}

void write(BorshWriter& w, const HostRegistration& v) {
  w.fixed(v.account); w.fixed(v.node); w.text(v.model_id); w.fixed(v.model_sha256); w.text(v.endpoint);
  w.text(v.claim_text_1); w.text(v.claim_text_2); w.u64(v.claim_bytes); w.u8(v.claim_flag);
  w.text(v.claim_text_3); w.u64(v.at_ms);
}
bool read(BorshReader& r, HostRegistration& v) {
  return r.fixed(v.account) && r.fixed(v.node) && r.text(v.model_id) && r.fixed(v.model_sha256) &&
         r.text(v.endpoint) && r.text(v.claim_text_1) && r.text(v.claim_text_2) && r.u64(v.claim_bytes) &&
         r.u8(v.claim_flag) && r.text(v.claim_text_3) && r.u64(v.at_ms);
}
void write(BorshWriter& w, const SignedHostRegistration& v) {
  write(w, v.body); w.fixed(v.account_key); w.fixed(v.account_signature); w.fixed(v.node_signature);
}
bool read(BorshReader& r, SignedHostRegistration& v) {
  return read(r, v.body) && r.fixed(v.account_key) && r.fixed(v.account_signature) && r.fixed(v.node_signature);
}

void write(BorshWriter& w, const HostLeave& v) { w.fixed(v.node); w.text(v.text); w.u64(v.at_ms); }
bool read(BorshReader& r, HostLeave& v) { return r.fixed(v.node) && r.text(v.text) && r.u64(v.at_ms); }
void write(BorshWriter& w, const SignedHostLeave& v) { write(w, v.body); w.fixed(v.signature); }
bool read(BorshReader& r, SignedHostLeave& v) { return read(r, v.body) && r.fixed(v.signature); }

void write(BorshWriter& w, const HostQuery& v) { w.fixed(v.node); w.u64(v.at_ms); }
bool read(BorshReader& r, HostQuery& v) { return r.fixed(v.node) && r.u64(v.at_ms); }
void write(BorshWriter& w, const SignedHostQuery& v) { write(w, v.body); w.fixed(v.signature); }
bool read(BorshReader& r, SignedHostQuery& v) { return read(r, v.body) && r.fixed(v.signature); }

void write(BorshWriter& w, const Receipt& v) {
  w.fixed(v.job); w.fixed(v.model_sha256); w.u64(v.prompt_tokens); w.fixed(v.prompt_digest);
  w.u64(v.generated_tokens); w.fixed(v.generated_digest); w.u8(v.termination);
  opt_u64(w, v.first_token_us); opt_u64(w, v.generation_us); w.u64(v.at_ms);
}
bool read(BorshReader& r, Receipt& v) {
  if (!(r.fixed(v.job) && r.fixed(v.model_sha256) && r.u64(v.prompt_tokens) && r.fixed(v.prompt_digest) &&
        r.u64(v.generated_tokens) && r.fixed(v.generated_digest)))
    return false;
  if (!r.u8(v.termination)) return false;
  if (v.termination > 3) return r.fail("termination code above 3");
  return opt_u64(r, v.first_token_us) && opt_u64(r, v.generation_us) && r.u64(v.at_ms);
}
void write(BorshWriter& w, const SignedReceipt& v) { write(w, v.body); w.fixed(v.node_key); w.fixed(v.signature); }
bool read(BorshReader& r, SignedReceipt& v) { return read(r, v.body) && r.fixed(v.node_key) && r.fixed(v.signature); }

void write(BorshWriter& w, const WebLink& v) { w.fixed(v.account); w.fixed(v.nonce); w.u64(v.at_ms); }
bool read(BorshReader& r, WebLink& v) { return r.fixed(v.account) && r.fixed(v.nonce) && r.u64(v.at_ms); }
void write(BorshWriter& w, const SignedWebLink& v) { write(w, v.body); w.fixed(v.key); w.fixed(v.signature); }
bool read(BorshReader& r, SignedWebLink& v) { return read(r, v.body) && r.fixed(v.key) && r.fixed(v.signature); }

void write(BorshWriter& w, const AccountQuery& v) { w.fixed(v.account); w.u64(v.at_ms); }
bool read(BorshReader& r, AccountQuery& v) { return r.fixed(v.account) && r.u64(v.at_ms); }
void write(BorshWriter& w, const SignedAccountQuery& v) { write(w, v.body); w.fixed(v.key); w.fixed(v.signature); }
bool read(BorshReader& r, SignedAccountQuery& v) { return read(r, v.body) && r.fixed(v.key) && r.fixed(v.signature); }

void write(BorshWriter& w, const GroveInvite& v) {
  w.fixed(v.group); w.text(v.name); w.fixed(v.owner_key); w.fixed(v.owner_node); w.text(v.owner_addr);
  w.fixed(v.secret); w.u64(v.expires_at_ms);
}
bool read(BorshReader& r, GroveInvite& v) {
  return r.fixed(v.group) && r.text(v.name) && r.fixed(v.owner_key) && r.fixed(v.owner_node) &&
         r.text(v.owner_addr) && r.fixed(v.secret) && r.u64(v.expires_at_ms);
}

std::string base64url_text(ByteView bytes) { return base64_encode(bytes, Base64::UrlSafeUnpadded); }

std::optional<Bytes> base64url_bytes(std::string_view text) {
  auto b = base64_decode(text, Base64::UrlSafeUnpadded);
  if (!b) return std::nullopt;
  return std::move(*b);
}

SignedHostRegistration sign_host_registration(const HostRegistration& body, const KeyPair& account_key,
                                              const KeyPair& node_key) {
  // One encoding of the body serves both signatures.
  const Bytes encoded = borsh_to_bytes(body);
  SignedHostRegistration s{body, account_key.public_key(), {}, {}};
  s.account_signature = account_key.sign(domain_message(kDomainRegistrationAccount, encoded));
  s.node_signature = node_key.sign(domain_message(kDomainRegistrationNode, encoded));
  return s;
}

SignedHostLeave sign_host_leave(const HostLeave& body, const KeyPair& node_key) {
  return {body, sign_body(kDomainHostLeave, body, node_key)};
}
SignedHostQuery host_query_sign(const HostQuery& body, const KeyPair& node_key) {
  return {body, sign_body(kDomainHostQuery, body, node_key)};
}
SignedReceipt sign_receipt(const Receipt& body, const KeyPair& node_key) {
  return {body, node_key.public_key(), sign_body(kDomainReceipt, body, node_key)};
}
SignedWebLink sign_web_link(const WebLink& body, const KeyPair& key) {
  return {body, key.public_key(), sign_body(kDomainWebLink, body, key)};
}
SignedAccountQuery account_query_sign(const AccountQuery& body, const KeyPair& key) {
  return {body, key.public_key(), sign_body(kDomainAccountQuery, body, key)};
}

bool verify(const SignedHostRegistration& v) {
  const Bytes encoded = borsh_to_bytes(v.body);
  return ed25519_verify(v.account_key, v.account_signature, domain_message(kDomainRegistrationAccount, encoded)) &&
         ed25519_verify(v.body.node, v.node_signature, domain_message(kDomainRegistrationNode, encoded));
}
bool verify(const SignedReceipt& v) {
  return ed25519_verify(v.node_key, v.signature, domain_message(kDomainReceipt, borsh_to_bytes(v.body)));
}

std::string host_registration_text(const SignedHostRegistration& v) { return text_of(v); }
std::string host_leave_text(const SignedHostLeave& v) { return text_of(v); }
std::string host_query_text(const SignedHostQuery& v) { return text_of(v); }
std::string receipt_text(const SignedReceipt& v) { return text_of(v); }
std::string web_link_text(const SignedWebLink& v) { return text_of(v); }
std::string account_query_text(const SignedAccountQuery& v) { return text_of(v); }

std::expected<SignedReceipt, DecodeRefusal> canonical_decode_receipt(ByteView bytes) {
  return canonical_decode<SignedReceipt>(bytes);
}
std::expected<GroveInvite, DecodeRefusal> canonical_decode_invite(ByteView bytes) {
  return canonical_decode<GroveInvite>(bytes);
}

std::uint8_t termination_code(std::optional<std::string_view> text, bool aborted) {
  if (aborted || !text) return 3;
  if (*text == "stop") return 0;
  if (*text == "max_tokens") return 1;
  if (*text == "cancelled") return 2;
  return 3;
}

std::optional<Receipt> receipt_from_generation(const GenerationFacts& g) {
  auto model = digest_of_hex(g.model_sha256_hex);
  auto prompt = digest_of_hex(g.prompt_digest_hex);
  auto generated = digest_of_hex(g.generated_digest_hex);
  if (!model || !prompt || !generated) return std::nullopt;
  Receipt r;
  r.job = g.job;
  r.model_sha256 = *model;
  r.prompt_tokens = g.prompt_tokens;
  r.prompt_digest = *prompt;
  r.generated_tokens = g.generated_tokens;
  r.generated_digest = *generated;
  r.termination = termination_code(g.termination, g.aborted);
  r.first_token_us = g.first_token_us;
  r.generation_us = g.generation_us;
  r.at_ms = g.at_ms;
  return r;
}

std::string base58_encode(ByteView bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> digits;  // base-58 digits, least significant first
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58[*it]);
  return out;
}

std::optional<Bytes> base58_decode(std::string_view text) {
  while (!text.empty() && (text.front() == '<' || text.front() == '>')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '<' || text.back() == '>')) text.remove_suffix(1);
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> bytes;  // least significant first
  for (std::size_t i = ones; i < text.size(); ++i) {
    const auto pos = kBase58.find(text[i]);
    if (pos == std::string_view::npos) return std::nullopt;
    unsigned carry = static_cast<unsigned>(pos);
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace tovrin::rings
