// The offline receipt check against a checkpoint, cosignatures and proofs made
// with PyNaCl and hashlib (make_fixtures.py).
#include "network/rings-core/checkpoint.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/encodings.hpp"

namespace tovrin::rings {
namespace {

constexpr std::string_view kOrigin = "ledger.example/log";
constexpr std::string_view kLogKey = "ed4928c628d1c2c6eae90338905995612959273a5c63f93636c14614ac8737d1";
constexpr std::string_view kW1 = "ca93ac1705187071d67b83c7ff0efe8108e8ec4530575d7726879333dbdabe7c";
constexpr std::string_view kW2 = "6e7a1cdd29b0b78fd13af4c5598feff4ef2a97166e3ca6f2e4fbfccd80505bf1";
const std::string kBody = "ledger.example/log\n7\nuH2RNEnbTHLIHfQFHMX3/4q//aNa6iED3Tb97gtETN0=\n";
const std::string kLogLine =
    "\xE2\x80\x94 ledger.example/log CM3y+QUA6hNd5M9fG6SC/mlsHPpzcJjOpchdOfE6zcxRz37zZqH03GmTbdGqyz/nEzQgYou2cO6+cTM6dBkFKRfJLgM=\n";
const std::string kW1Line =
    "\xE2\x80\x94 w1.example SWeMNQAAAABlU/EAkpa+2R5wql9mR3TJJGQRg6uRAjd6LHUN1JCDt+FGIEBg08pJk4dOoVdoNn9iIjQmAS4NodntolsPv2dTDc/CCA==\n";
const std::string kW2Line =
    "\xE2\x80\x94 w2.example x9IATAAAAABlU/EFiFPVFVmGwRv8781PjXP56tmtP3E3Iv++s81zzimYEY+GxkRHxGIV35Nbyq2j70CJne81cBaE/jIdrrn1rvobDQ==\n";
constexpr std::string_view kHoldEntry =
    "010500000000000000ed0300000000000039000000032e12df267852737dd2d880e74a591825070000000000000011111111111111111111111111111111404b4c0000000000c08feecf8b010000010000008139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394a6ef1b82cda5e61d5622158be3c6637c58e91ac27cb70f5c238328a002c3de76d1a0a6818e0c8b659c5485ae7603504f1ddecbf4946971b96f824c091554050e0000000001000000002e12df267852737dd2d880e74a59182501006400000000000000";
constexpr std::string_view kHoldProof[] = {"e52d9c508c502347344d8c07ad91cbd6068afc75ff6292f062a09ca381c89e71",
                                           "67586e98fad27da0b9968bc039a1ef34c939b9b8e523a8bef89d478608c5ecf6",
                                           "78ad4b3185d9354e55982e4c29f76665338e5a310bc65e47bb89fda654ce3ca3"};
constexpr std::string_view kCampaignEntry =
    "010200000000000000ea0300000000000021000000014444444444444444444444444444444401000000000000000200000000000000010000008139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b3948978d2de1945f4ef549af37d4182434953f00143775fcc5cdb938772e5b2cc05be79b5fb346c37518078118ce2e084cbade59c8fbe9ffb091dcaba78ecb438010000000001000000002e12df267852737dd2d880e74a59182501006400000000000000";
constexpr std::string_view kCampaignProof[] = {"084fed08b978af4d7d196a7446a86b58009e636b611db16211b65a9aadff29c5",
                                               "c71a16f21f917ed84ea2caa90b0904c9179a4c9c2369a9b4ec57e11a3f25a7a2",
                                               "859bf8b0f1cade3a1f8804738ea9e50f54dc61aa63ef3832d54a79496e31e8cf"};

struct ReceiptCheck : ::testing::Test {
  NoteVerifier log = *log_note_verifier(kOrigin, *hex_decode_array<32>(kLogKey));
  std::vector<PinnedWitness> witnesses = {{"w1.example", *hex_decode_array<32>(kW1)},
                                          {"w2.example", *hex_decode_array<32>(kW2)}};
  std::string note(const std::string& sigs, const std::string& body = kBody) { return body + "\n" + sigs; }

  template <std::size_t N>
  ReceiptProof receipt(std::string_view entry, const std::string_view (&proof)[N], std::uint64_t index) {
    ReceiptProof r;
    r.entry = *hex_decode(entry);
    for (auto h : proof) r.proof.push_back(*hex_decode_array<32>(h));
    r.log_index = index;
    r.checkpoint = note(kLogLine + kW1Line + kW2Line);
    return r;
  }
};

TEST_F(ReceiptCheck, OpensCheckpointWithCosigners) {
  auto cp = log_checkpoint_check(note(kLogLine + kW1Line + kW2Line), log, witnesses, 2);
  ASSERT_TRUE(cp) << cp.error().words();
  EXPECT_EQ(cp->checkpoint.origin, kOrigin);
  EXPECT_EQ(cp->checkpoint.tree_size, 7u);
  EXPECT_EQ(cp->cosigners, (std::vector<std::string>{"w1.example", "w2.example"}));
}

TEST_F(ReceiptCheck, ThresholdsAndWitnessCounting) {
  EXPECT_TRUE(log_checkpoint_check(note(kLogLine), log, witnesses, 0));
  auto one = log_checkpoint_check(note(kLogLine), log, witnesses, 1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().words(), "only 0 of the required 1 ranger cosignatures");

  // A repeated line counts once; an unpinned witness counts nothing.
  auto twice = log_checkpoint_open(note(kLogLine + kW1Line + kW1Line), log, witnesses);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->cosigners, std::vector<std::string>{"w1.example"});
  // A repeated line whose signature doesn't verify fails, though the first line did.
  std::string w1_bad = kW1Line;
  w1_bad[w1_bad.size() - 6] = w1_bad[w1_bad.size() - 6] == 'A' ? 'B' : 'A';
  std::string log_bad = kLogLine;
  log_bad[log_bad.size() - 6] = log_bad[log_bad.size() - 6] == 'A' ? 'B' : 'A';
  const std::uint32_t w1_key_id = note_key_id("w1.example", 0x04, witnesses[0].key);
  const std::pair<std::string, std::string> repeated_bad[] = {
      {kLogLine + kW1Line + w1_bad, fmt::format("note: invalid signature for key w1.example+{:08x}", w1_key_id)},
      {kLogLine + log_bad + kW1Line, fmt::format("note: invalid signature for key ledger.example/log+{:08x}", log.id)},
  };
  for (const auto& [sigs, words] : repeated_bad) {
    auto r = log_checkpoint_open(note(sigs), log, witnesses);
    ASSERT_FALSE(r) << sigs;
    EXPECT_EQ(r.error().words(), words);
  }
  auto unpinned = log_checkpoint_open(note(kLogLine + kW2Line), log, {witnesses[0]});
  ASSERT_TRUE(unpinned);
  EXPECT_TRUE(unpinned->cosigners.empty());

  // A witness pinned twice makes every checkpoint it cosigned ambiguous; one it
  // didn't cosign still opens.
  const std::vector<PinnedWitness> twice_pinned = {witnesses[0], witnesses[1], witnesses[0]};
  const std::uint32_t w1_id = note_key_id("w1.example", 0x04, witnesses[0].key);
  auto ambiguous = log_checkpoint_open(note(kLogLine + kW1Line + kW2Line), log, twice_pinned);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().words(), fmt::format("note: ambiguous key w1.example+{:08x}", w1_id));
  auto without = log_checkpoint_open(note(kLogLine + kW2Line), log, twice_pinned);
  ASSERT_TRUE(without) << without.error().words();
  EXPECT_EQ(without->cosigners, std::vector<std::string>{"w2.example"});

  // Two keys pinned under one name are two witnesses: both cosignatures count.
  const auto second = KeyPair::from_seed(Fixed<32>{9});
  const std::uint32_t second_id = note_key_id("w1.example", 0x04, second.public_key());
  const std::string cosigned = "cosignature/v1\ntime 1700000000\n" + kBody;
  const Sig64 s = second.sign(as_bytes(cosigned));
  std::string raw;
  for (int i = 3; i >= 0; --i) raw += static_cast<char>((second_id >> (8 * i)) & 0xff);
  for (int i = 7; i >= 0; --i) raw += static_cast<char>((std::uint64_t{1700000000} >> (8 * i)) & 0xff);
  raw.append(reinterpret_cast<const char*>(s.data()), s.size());
  const std::string second_line = "\xE2\x80\x94 w1.example " + base64_encode(raw, Base64::Standard) + "\n";
  const std::vector<PinnedWitness> renamed = {witnesses[0], {"w1.example", second.public_key()}};
  auto both = log_checkpoint_check(note(kLogLine + kW1Line + second_line), log, renamed, 2);
  ASSERT_TRUE(both) << both.error().words();
  EXPECT_EQ(both->cosigners, (std::vector<std::string>{"w1.example", "w1.example"}));
}

TEST_F(ReceiptCheck, CheckpointFailuresSayTheirWords) {
  struct Case {
    std::string text;
    std::string words;
  };
  std::string bad_sig = kLogLine;
  bad_sig[bad_sig.size() - 6] = bad_sig[bad_sig.size() - 6] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {note(kW1Line), "checkpoint is not signed by the log"},
      {note(kLogLine, "ledger.example/log\n012\nuH2RNEnbTHLIHfQFHMX3/4q//aNa6iED3Tb97gtETN0=\n"), ""},
      {kBody + kLogLine, "note: malformed note"},
      {note("x\n"), "note: malformed note"},
      {note(""), "note: malformed note"},
      {note("\xE2\x80\x94 other.example AAAAAAAA\n"), "note: note has no verifiable signatures"},
  };
  for (const auto& c : cases) {
    auto r = log_checkpoint_open(c.text, log, witnesses);
    ASSERT_FALSE(r) << c.text;
    if (!c.words.empty()) {
      EXPECT_EQ(r.error().words(), c.words) << c.text;
    }
  }
  // A body whose origin is not the pinned log's, though signed by its key.
  const auto log_key = KeyPair::from_seed(Fixed<32>{5});
  const auto other = *log_note_verifier("other.example/log", log_key.public_key());
  const auto signed_by_other = [&](const std::string& body) {
    const Sig64 s = log_key.sign(as_bytes(body));
    std::string raw;
    for (int i = 3; i >= 0; --i) raw += static_cast<char>((other.id >> (8 * i)) & 0xff);
    raw.append(reinterpret_cast<const char*>(s.data()), s.size());
    return body + "\n\xE2\x80\x94 other.example/log " + base64_encode(raw, Base64::Standard) + "\n";
  };
  const std::string root = "uH2RNEnbTHLIHfQFHMX3/4q//aNa6iED3Tb97gtETN0=\n";
  EXPECT_TRUE(log_checkpoint_open(signed_by_other("other.example/log\n12\n" + root), other, {}));
  for (const std::string& body : {"ledger.example/log\n12\n" + root, "other.example/log\n012\n" + root})
    EXPECT_EQ(log_checkpoint_open(signed_by_other(body), other, {}).error().words(), "malformed checkpoint text")
        << body;

  auto tampered = log_checkpoint_open(note(bad_sig), log, witnesses);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().words(), fmt::format("note: invalid signature for key ledger.example/log+{:08x}", log.id));
  EXPECT_FALSE(log_note_verifier("bad name", Key32{}));
  EXPECT_TRUE(log_note_verifier(std::string(255, 'o'), Key32{}));
  EXPECT_FALSE(log_note_verifier(std::string(256, 'o'), Key32{}));
}

TEST(CheckpointBody, CanonicalSizeAndExtensions) {
  const std::string root = "uH2RNEnbTHLIHfQFHMX3/4q//aNa6iED3Tb97gtETN0=";
  EXPECT_TRUE(checkpoint_body_parse("o\n0\n" + root + "\n"));
  EXPECT_EQ(checkpoint_body_parse("o\n1\n" + root + "\nx\ny\n")->extensions, "x\ny");
  for (const std::string& bad : std::vector<std::string>{"o\n012\n" + root + "\n", "o\n+1\n" + root + "\n", "o\n1\n" + root,
                                "o\n1\n" + root + "\n\n", "\n1\n" + root + "\n", std::string("o\n1\nAAAA\n"),
                                "o\n18446744073709551616\n" + root + "\n"})
    EXPECT_FALSE(checkpoint_body_parse(bad)) << bad;
}

TEST_F(ReceiptCheck, ReceiptsVerify) {
  auto hold = receipt_check_offline(receipt(kHoldEntry, kHoldProof, 5), log, witnesses, 2);
  ASSERT_TRUE(hold) << hold.error().words();
  EXPECT_EQ(hold->index, 5u);
  auto camp = receipt_check_offline(receipt(kCampaignEntry, kCampaignProof, 2), log, witnesses, 2);
  ASSERT_TRUE(camp) << camp.error().words();
}

TEST_F(ReceiptCheck, ReceiptRejectionsSayTheirWords) {
  struct Case {
    ReceiptProof r;
    std::uint64_t threshold;
    std::string words;
  };
  std::vector<Case> cases;
  auto wrong_index = receipt(kHoldEntry, kHoldProof, 4);
  cases.push_back({wrong_index, 2, "receipt does not verify"});
  auto at_size = receipt(kHoldEntry, kHoldProof, 7);
  cases.push_back({at_size, 2, "receipt does not verify"});
  auto short_proof = receipt(kHoldEntry, kHoldProof, 5);
  short_proof.proof.pop_back();
  cases.push_back({short_proof, 2, "receipt does not verify"});
  auto trailing = receipt(kHoldEntry, kHoldProof, 5);
  trailing.entry.push_back(0);
  cases.push_back({trailing, 2, "rejected: command bytes do not decode"});
  // The campaign's proof with the hold's entry: the kinds of log record differ.
  auto swapped = receipt(kHoldEntry, kCampaignProof, 2);
  cases.push_back({swapped, 2, "receipt does not verify"});
  auto few = receipt(kHoldEntry, kHoldProof, 5);
  cases.push_back({few, 3, "log: only 2 of the required 3 ranger cosignatures"});
  auto both_bad = trailing;
  both_bad.checkpoint = note(kW1Line);
  cases.push_back({both_bad, 0, "log: checkpoint is not signed by the log"});
  for (const auto& c : cases) {
    auto r = receipt_check_offline(c.r, log, witnesses, c.threshold);
    ASSERT_FALSE(r) << c.words;
    EXPECT_EQ(r.error().words(), c.words);
  }
  EXPECT_EQ((RingsError{4}).words(), "no cosigned checkpoint covers this entry yet");
  EXPECT_EQ((RingsError{3, {}, {}, "x"}).words(), "private store is corrupt: x");
  // A keeper's error carried in a log error reads in the keeper's words.
  struct KeeperCase { LogError e; const char* words; };
  for (const auto& c : std::vector<KeeperCase>{
           {{0}, "a log already exists in this directory"},
           {{1, {}, kLogRecordLimit}, "record exceeds 65535 bytes"},
           {{5, {}, 0, 0, "timestamp is after current time"}, "checkpoint: timestamp is after current time"},
           {{6, {}, 12}, "record 12 does not match the authenticated tree"},
           {{7, {}, 0, 0, "3"}, "malformed entry bundle 3"},
           {{11}, "recovered records do not reproduce the published checkpoint"}})
    EXPECT_EQ(c.e.words(), c.words);
}

// The signed-note format's own published example (golang.org/x/mod/sumdb/note):
// the key "PeterNeumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW".
TEST(SignedNote, PublishedExample) {
  const Key32 key = *hex_decode_array<32>("1a5cd907143c384c41e830c5bce12aa8817ec5649aaabf2c31388b35b2d744d6");
  const auto v = *log_note_verifier("PeterNeumann", key);
  EXPECT_EQ(v.id, 0xc74f20a3u);
  const std::string body =
      "If you think cryptography is the answer to your problem,\nthen you don't know what your problem is.\n";
  const std::string sig =
      "\n\xE2\x80\x94 PeterNeumann x08go/ZJkuBS9UG/SffcvIAQxVBtiFupLLr8pAcElZInNIuGUgYN1FFYC2pZSNXgKvqfqdngotpRZb6KE6RyyBwJnAM=\n";
  // The signature verifies; the body is no checkpoint.
  auto opened = log_checkpoint_open(body + sig, v, {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().words(), "malformed checkpoint text");
  std::string tampered = body + sig;
  tampered[0] = 'i';
  EXPECT_EQ(log_checkpoint_open(tampered, v, {}).error().words(),
            "note: invalid signature for key PeterNeumann+c74f20a3");
}

TEST(CheckpointBody, PublishedExample) {
  // The tlog-checkpoint format's example body.
  auto c = checkpoint_body_parse("example.com/behind-the-sofa\n20852163\nCsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->origin, "example.com/behind-the-sofa");
  EXPECT_EQ(c->tree_size, 20852163u);
  EXPECT_EQ(hex_encode(c->root_hash).substr(0, 8), "0ac5186a");
}

TEST(Inclusion, SingleRecordTree) {
  Digest32 h;
  h.fill(7);
  EXPECT_TRUE(inclusion_proof_check({}, 0, h, 1, h));
  EXPECT_FALSE(inclusion_proof_check({h}, 0, h, 1, h));
  EXPECT_FALSE(inclusion_proof_check({}, 0, h, 0, h));
  EXPECT_FALSE(inclusion_proof_check({}, 1, h, 1, h));
}

}  // namespace
}  // namespace tovrin::rings
