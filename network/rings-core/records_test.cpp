// Signed records against RFC 8032 vectors and PyNaCl-made fixtures; strict reading.
#include "network/rings-core/records.hpp"

#include <gtest/gtest.h>

#include "network/rings-core/test_seeds.hpp"

#include "base/encodings.hpp"

namespace tovrin::rings {
namespace {

template <std::size_t N>
Fixed<N> hex_fixed(std::string_view h) {
  return *hex_decode_array<N>(h);
}

Bytes hex_bytes(std::string_view h) { return *hex_decode(h); }

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const auto kp = KeyPair::from_seed(hex_fixed<32>(c.seed));
    EXPECT_EQ(hex_encode(kp.public_key()), c.pub);
    const Bytes msg = hex_bytes(c.msg);
    EXPECT_EQ(hex_encode(kp.sign(msg)), c.sig);
    EXPECT_TRUE(ed25519_verify(kp.public_key(), kp.sign(msg), msg));
    Bytes other = msg;
    other.push_back(0);
    EXPECT_FALSE(ed25519_verify(kp.public_key(), kp.sign(msg), other));
  }
}

// Fixtures from make_fixtures.py (PyNaCl): seeds 0x01.. (node) and 0x02.. (account).
constexpr std::string_view kHostQueryText =
    "iojj3XQJ8ZX9UtstPLpdcspnCb8dlBIb83SIAbQPb1wAaOXPiwEAAFjORlCalZOAaNa-J2z5EQs0AfE9PWNIuhJO--ihX9nZ-h6LFYJSbuEHDy_u3z2BYnJCaLc1GubkLTIRHFKcRwY";
constexpr std::string_view kAccountQueryText =
    "LhLfJnhSc33S2IDnSlkYJQFo5c-LAQAAgTl3Dqh9F19Wo1Rmw0x-zMuNipG07jeiXfYPW4_Js5S4oVFQPbFdAO72n2S1DREnlUZMEFEy_l6Qa5tcNbiDud3TGvt-A7G-pHicL5_kFV8VvUAKyjEDXtos_OnETFEO";
constexpr std::string_view kReceiptText =
    "AAECAwQFBgcICQoLDA0OD6qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqeAAAAAAAAAC7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7uy0AAAAAAAAAzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMwBAZDQAwAAAAAAAAJo5c-LAQAAiojj3XQJ8ZX9UtstPLpdcspnCb8dlBIb83SIAbQPb1z178oRp_9_6TnL2HkAj7nKcv5E3k9iA4yIzxAtGEUsyGQAqe0-tfeuvNjKDkOu1lew_I69ykPQKT0DO_zwSLsC";

Receipt fixture_receipt() {
  Receipt r;
  for (std::uint8_t i = 0; i < 16; ++i) r.job[i] = i;
  r.model_sha256.fill(0xaa);
  r.prompt_tokens = 120;
  r.prompt_digest.fill(0xbb);
  r.generated_tokens = 45;
  r.generated_digest.fill(0xcc);
  r.termination = 1;
  r.first_token_us = 250000;
  r.at_ms = 1700000000002;
  return r;
}

TEST(SignedRecords, MatchIndependentFixtures) {
  const auto node = KeyPair::from_seed(seed_of(1));
  const auto account = KeyPair::from_seed(seed_of(2));

  const auto query = host_query_sign({node.public_key(), 1700000000000}, node);
  EXPECT_EQ(host_query_text(query), kHostQueryText);
  EXPECT_EQ(host_query_text(query).size(), 139u);

  const Id16 id = account_id_of_key(account.public_key());
  EXPECT_EQ(hex_encode(id), "2e12df267852737dd2d880e74a591825");
  const auto aq = account_query_sign({id, 1700000000001}, account);
  EXPECT_EQ(account_query_text(aq), kAccountQueryText);
  EXPECT_EQ(account_query_text(aq).size(), 160u);

  const auto receipt = sign_receipt(fixture_receipt(), node);
  EXPECT_EQ(receipt_text(receipt), kReceiptText);
  EXPECT_TRUE(verify(receipt));
  // Deterministic: the same record signed twice gives the same text.
  EXPECT_EQ(receipt_text(sign_receipt(fixture_receipt(), node)), kReceiptText);
}

TEST(SignedRecords, ReceiptStrictReading) {
  const Bytes bytes = *base64url_bytes(kReceiptText);
  auto r = canonical_decode_receipt(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.prompt_tokens, 120u);
  EXPECT_EQ(r->body.first_token_us, 250000u);
  EXPECT_FALSE(r->body.generation_us);
  EXPECT_TRUE(verify(*r));

  Bytes extra = bytes;
  extra.push_back(0);
  EXPECT_EQ(canonical_decode_receipt(extra).error(), DecodeRefusal::unreadable);
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, bytes.size() - 1})
    EXPECT_EQ(canonical_decode_receipt(ByteView(bytes).first(cut)).error(), DecodeRefusal::unreadable) << cut;

  Bytes term4 = bytes;
  term4[128] = 4;  // the termination byte follows the 128-byte fixed part
  EXPECT_FALSE(canonical_decode_receipt(term4));
  Bytes marker2 = bytes;
  marker2[129] = 2;  // first_token_us marker
  EXPECT_FALSE(canonical_decode_receipt(marker2));

  EXPECT_FALSE(base64url_bytes(std::string(kReceiptText) + "="));
  // A 104-byte query's last character carries two unused bits; set, they are refused.
  std::string loose(kHostQueryText);
  ASSERT_EQ(loose.back(), 'Y');
  loose.back() = 'Z';
  EXPECT_FALSE(base64url_bytes(loose));
  EXPECT_TRUE(base64url_bytes(kReceiptText));
}

TEST(SignedRecords, OptionalFieldBytes) {
  Receipt r = fixture_receipt();
  r.first_token_us.reset();
  const Bytes absent = borsh_to_bytes(r);
  EXPECT_EQ(absent.size(), 128u + 1 + 1 + 1 + 8);
  EXPECT_EQ(absent[129], 0);
  r.first_token_us = 7;
  const Bytes present = borsh_to_bytes(r);
  EXPECT_EQ(present.size(), absent.size() + 8);
  EXPECT_EQ(present[129], 1);
  EXPECT_EQ(present[130], 7);
}

TEST(SignedRecords, RegistrationLeaveAndLinkRoundTrip) {
  const auto node = KeyPair::from_seed(seed_of(1));
  const auto account = KeyPair::from_seed(seed_of(2));
  HostRegistration reg;
  reg.account = account_id_of_key(account.public_key());
  reg.node = node.public_key();
  reg.model_id = "qwen";
  reg.endpoint = "{\"id\":\"x\"}";
  reg.claim_text_1 = "Q4";
  reg.claim_text_2 = "Qwen3-8B";
  reg.claim_bytes = 5027783488;
  reg.claim_flag = 1;
  reg.claim_text_3 = "c";
  reg.at_ms = 9;
  const auto signed_reg = sign_host_registration(reg, account, node);
  EXPECT_TRUE(verify(signed_reg));
  const Bytes body = borsh_to_bytes(reg);
  const Bytes all = borsh_to_bytes(signed_reg);
  EXPECT_EQ(all.size(), body.size() + 32 + 64 + 64);
  auto back = canonical_decode<SignedHostRegistration>(all);
  ASSERT_TRUE(back);
  EXPECT_EQ(borsh_to_bytes(*back), all);
  EXPECT_EQ(*base64url_bytes(host_registration_text(signed_reg)), all);
  // The two domains differ, so the node signature is no account signature.
  EXPECT_NE(signed_reg.account_signature, signed_reg.node_signature);

  const auto leave = sign_host_leave({node.public_key(), "bye", 5}, node);
  const Bytes leave_bytes = borsh_to_bytes(leave);
  EXPECT_EQ(leave_bytes.size(), borsh_to_bytes(leave.body).size() + 64);
  EXPECT_TRUE(canonical_decode<SignedHostLeave>(leave_bytes));
  EXPECT_TRUE(ed25519_verify(node.public_key(), leave.signature,
                             domain_message(kDomainHostLeave, borsh_to_bytes(leave.body))));

  const auto link = sign_web_link({reg.account, Id16{}, 3}, account);
  EXPECT_TRUE(canonical_decode<SignedWebLink>(*base64url_bytes(web_link_text(link))));

  for (const Bytes& empty : {Bytes{}}) {
    EXPECT_FALSE(canonical_decode<SignedHostRegistration>(empty));
    EXPECT_FALSE(canonical_decode<SignedHostLeave>(empty));
    EXPECT_FALSE(canonical_decode<SignedHostQuery>(empty));
    EXPECT_FALSE(canonical_decode<SignedReceipt>(empty));
    EXPECT_FALSE(canonical_decode<SignedWebLink>(empty));
    EXPECT_FALSE(canonical_decode<SignedAccountQuery>(empty));
    EXPECT_FALSE(canonical_decode<GroveInvite>(empty));
  }
}

TEST(SignedRecords, InviteRefusesBadTextAndForgedLength) {
  GroveInvite inv{Id16{}, "lab", Key32{}, Key32{}, "{}", Id16{}, 42};
  const Bytes bytes = borsh_to_bytes(inv);
  EXPECT_EQ(canonical_decode_invite(bytes)->name, "lab");
  Bytes bad_utf8 = bytes;
  bad_utf8[20] = 0xff;  // first byte of the name
  EXPECT_FALSE(canonical_decode_invite(bad_utf8));
  Bytes forged = bytes;
  forged[16] = forged[17] = forged[18] = forged[19] = 0xff;  // a 4 GiB name
  EXPECT_EQ(canonical_decode_invite(forged).error(), DecodeRefusal::unreadable);
}

TEST(SignedRecords, TerminationAndGeneration) {
  struct Case {
    std::optional<std::string_view> text;
    bool aborted;
    std::uint8_t code;
  };
  const Case cases[] = {{"stop", false, 0},   {"max_tokens", false, 1}, {"cancelled", false, 2},
                        {"length", false, 3}, {"STOP", false, 3},       {std::nullopt, false, 3},
                        {"stop", true, 3}};
  for (const auto& c : cases) EXPECT_EQ(termination_code(c.text, c.aborted), c.code);

  GenerationFacts g;
  g.model_sha256_hex = std::string(64, 'a');
  g.prompt_digest_hex = std::string(64, 'b');
  g.generated_digest_hex = std::string(64, 'c');
  g.termination = "stop";
  ASSERT_TRUE(receipt_from_generation(g));
  EXPECT_EQ(receipt_from_generation(g)->termination, 0);
  g.prompt_digest_hex = std::string(62, 'b');
  EXPECT_FALSE(receipt_from_generation(g));
}

TEST(SignedRecords, ClockAndInviteExpiry) {
  EXPECT_EQ(clock_ms(std::chrono::system_clock::time_point{} - std::chrono::seconds(5)), 0u);
  EXPECT_EQ(clock_ms(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(7)), 7u);
  GroveInvite inv;
  inv.expires_at_ms = 100;
  EXPECT_TRUE(invite_expired(inv, 100));
  EXPECT_FALSE(invite_expired(inv, 99));
}

// Every record: bytes read back to the same bytes; one more or one fewer byte is refused.
template <class T>
void round_trips(const T& value, const char* what) {
  const Bytes bytes = borsh_to_bytes(value);
  auto back = canonical_decode<T>(bytes);
  ASSERT_TRUE(back) << what;
  EXPECT_EQ(borsh_to_bytes(*back), bytes) << what;
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(canonical_decode<T>(longer).error(), DecodeRefusal::unreadable) << what;
  EXPECT_EQ(canonical_decode<T>(ByteView(bytes).first(bytes.size() - 1)).error(), DecodeRefusal::unreadable) << what;
  EXPECT_FALSE(canonical_decode<T>(Bytes{})) << what;
}

TEST(SignedRecords, EveryRecordRoundTrips) {
  const auto key = KeyPair::from_seed(seed_of(9));
  HostRegistration reg;
  reg.model_id = "m";
  reg.claim_text_3 = "\u00e9";
  Receipt rec = fixture_receipt();
  rec.generation_us = 5;
  round_trips(reg, "HostRegistration");
  round_trips(sign_host_registration(reg, key, key), "SignedHostRegistration");
  round_trips(HostLeave{{}, "bye", 1}, "HostLeave");
  round_trips(sign_host_leave({{}, "", 2}, key), "SignedHostLeave");
  round_trips(HostQuery{{}, 3}, "HostQuery");
  round_trips(host_query_sign({{}, 3}, key), "SignedHostQuery");
  round_trips(rec, "Receipt");
  round_trips(sign_receipt(rec, key), "SignedReceipt");
  round_trips(WebLink{{}, {}, 4}, "WebLink");
  round_trips(sign_web_link({{}, {}, 4}, key), "SignedWebLink");
  round_trips(AccountQuery{{}, 5}, "AccountQuery");
  round_trips(account_query_sign({{}, 5}, key), "SignedAccountQuery");
  round_trips(GroveInvite{{}, "lab", {}, {}, "{}", {}, 6}, "GroveInvite");
  EXPECT_EQ(borsh_to_bytes(HostQuery{}).size(), 40u);
  EXPECT_EQ(borsh_to_bytes(SignedHostQuery{}).size(), 104u);
  EXPECT_EQ(borsh_to_bytes(AccountQuery{}).size(), 24u);
  EXPECT_EQ(borsh_to_bytes(SignedAccountQuery{}).size(), 120u);
}

TEST(Base58, RoundTripAndAngleBrackets) {
  const Bytes b = {0, 0, 1, 2, 255};
  const std::string t = base58_encode(b);
  EXPECT_EQ(t.substr(0, 2), "11");
  EXPECT_EQ(*base58_decode(t), b);
  EXPECT_EQ(*base58_decode("<" + t + ">"), b);
  EXPECT_EQ(base58_encode(as_bytes("hello world")), "StV1DL6CwTryKyV");
  EXPECT_FALSE(base58_decode("0OIl"));
}

}  // namespace
}  // namespace tovrin::rings
