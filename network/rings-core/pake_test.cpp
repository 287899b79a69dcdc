// The pairing key exchange, its proofs and the link's id and context.
#include "network/rings-core/pake.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/encodings.hpp"

namespace tovrin::rings {
namespace {

Fixed<32> filled32(std::uint8_t b) {
  Fixed<32> f{};
  f.fill(b);
  return f;
}

struct PakeRun {
  std::optional<PakeKeys> joiner;
  std::optional<PakeKeys> owner;
};

PakeRun pake_both(std::string_view joiner_password, std::string_view owner_password, std::string_view joiner_context,
                  std::string_view owner_context, const Fixed<32>& joiner_id, const Fixed<32>& owner_id) {
  PakeState j = pake_start(PakeRole::joiner, joiner_password, joiner_context);
  PakeState o = pake_start(PakeRole::owner, owner_password, owner_context);
  return {pake_finish(j, o.share, joiner_id, owner_id), pake_finish(o, j.share, joiner_id, owner_id)};
}

TEST(Pake, BothSidesAgreeOnlyOnTheSameSecretContextAndIds) {
  const Fixed<32> a = filled32(1), b = filled32(2);
  struct Case {
    const char* what;
    std::string_view jp, op, jc, oc;
    bool swap_ids_on_owner;
    bool same;
  };
  const Case cases[] = {
      {"same inputs", "042917", "042917", "home", "home", false, true},
      {"white space around the password", " \t042917\r\n", "042917\u3000", "home", "home", false, true},
      {"other password", "042917", "042918", "home", "home", false, false},
      {"space inside counts", "042 917", "042917", "home", "home", false, false},
      {"other context", "042917", "042917", "home", "work", false, false},
      {"ids swapped on one side", "042917", "042917", "home", "home", true, false},
  };
  for (const auto& c : cases) {
    PakeState j = pake_start(PakeRole::joiner, c.jp, c.jc);
    PakeState o = pake_start(PakeRole::owner, c.op, c.oc);
    auto jk = pake_finish(j, o.share, a, b);
    auto ok = c.swap_ids_on_owner ? pake_finish(o, j.share, b, a) : pake_finish(o, j.share, a, b);
    ASSERT_TRUE(jk && ok) << c.what;
    EXPECT_EQ(jk->joiner == ok->joiner && jk->owner == ok->owner && jk->seal == ok->seal, c.same) << c.what;
    EXPECT_NE(jk->seal, jk->joiner) << c.what;
    EXPECT_NE(jk->seal, jk->owner) << c.what;
    EXPECT_NE(jk->joiner, jk->owner) << c.what;
  }
  // Another id on both sides gives other keys than these ids.
  auto first = pake_both("1", "1", "c", "c", a, b);
  auto other = pake_both("1", "1", "c", "c", a, filled32(3));
  ASSERT_TRUE(first.joiner && other.joiner && other.owner);
  EXPECT_EQ(other.joiner->owner, other.owner->owner);
  EXPECT_NE(first.joiner->owner, other.joiner->owner);
}

TEST(Pake, SharesAreFreshEachStartAndBadSharesGiveNothing) {
  PakeState one = pake_start(PakeRole::joiner, "042917", "home");
  PakeState two = pake_start(PakeRole::joiner, "042917", "home");
  EXPECT_NE(one.share, two.share);
  EXPECT_EQ(one.w, two.w);
  PakeState o = pake_start(PakeRole::owner, "042917", "home");
  Fixed<32> not_canonical{};
  not_canonical.fill(0xff);
  EXPECT_FALSE(pake_finish(o, not_canonical, filled32(1), filled32(2)));
  // A share of exactly w times the joiner's generator leaves the identity once unblinded.
  unsigned char digest[64];
  const std::string label = "tovrin/pake/v1/point/M";
  crypto_hash_sha512(digest, reinterpret_cast<const unsigned char*>(label.data()), label.size());
  Fixed<32> m{}, blinding{};
  crypto_core_ristretto255_from_hash(m.data(), digest);
  ASSERT_EQ(crypto_scalarmult_ristretto255(blinding.data(), o.w.data(), m.data()), 0);
  EXPECT_FALSE(pake_finish(o, blinding, filled32(1), filled32(2)));
  // A share made for the other role's generator (two joiners) does not agree.
  auto j1 = pake_finish(one, two.share, filled32(1), filled32(2));
  auto j2 = pake_finish(two, one.share, filled32(1), filled32(2));
  ASSERT_TRUE(j1 && j2);
  EXPECT_NE(j1->owner, j2->owner);
}

TEST(Pake, TagsAreCheckedWholeAndOnlyAtTheirLength) {
  const Fixed<32> key = filled32(7);
  const std::string message = join_proof_message("laptop", "http://127.0.0.1:8000");
  EXPECT_EQ(message, std::string("join\0laptop\0http://127.0.0.1:8000", 33));
  EXPECT_EQ(link_confirm_message("home"), std::string("link\0home", 9));
  EXPECT_EQ(roster_proof_message("v2.x"), std::string("roster\0v2.x", 11));
  const Fixed<32> tag = hmac_sha256(key, message);
  std::vector<std::uint8_t> bytes(tag.begin(), tag.end());
  EXPECT_TRUE(hmac_sha256_verify(key, message, bytes));
  EXPECT_FALSE(hmac_sha256_verify(filled32(8), message, bytes));
  EXPECT_FALSE(hmac_sha256_verify(key, "join", bytes));
  auto longer = bytes;
  longer.push_back(0);
  auto shorter = bytes;
  shorter.pop_back();
  EXPECT_FALSE(hmac_sha256_verify(key, message, longer));
  EXPECT_FALSE(hmac_sha256_verify(key, message, shorter));
  EXPECT_FALSE(hmac_sha256_verify(key, message, {}));
  // As another HMAC-SHA256 implementation computes it:
  EXPECT_EQ(hex_encode(ByteView(hmac_sha256(filled32(0x0b), "Hi There"))),
            "198a607eb44bfbc69903a0f1cf2bbdc5ba0aa3f3d9ae3c1c7a3b1696a0b68cf7");
}

TEST(Pake, TheLinksIdAndContext) {
  // Computed independently with another BLAKE3 implementation in key-derivation mode.
  struct Case {
    std::uint8_t first, step;
    const char* id;
  };
  const Case cases[] = {{0, 0, "8eb24755"}, {0, 1, "4f23f0ef"}, {0xff, 0, "5070ac4a"}};
  for (const auto& c : cases) {
    Fixed<16> secret{};
    for (int i = 0; i < 16; ++i) secret[i] = static_cast<std::uint8_t>(c.first + c.step * i);
    EXPECT_EQ(hex_encode(ByteView(link_id(secret))), c.id);
  }
  Fixed<32> owner{};
  owner.fill(0xab);
  std::string owner_hex;
  for (int i = 0; i < 32; ++i) owner_hex += "ab";
  EXPECT_EQ(link_context(owner, 1'700'000'059'999), "link " + owner_hex + " 28333334");
  EXPECT_EQ(link_context(owner, 59'999), "link " + hex_encode(ByteView(owner)) + " 0");
}

}  // namespace
}  // namespace tovrin::rings
