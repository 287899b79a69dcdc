// Ledger operations and entries: layouts, strict reads, log records and signing.
#include "network/rings-core/ledger.hpp"

#include <gtest/gtest.h>

#include "network/rings-core/test_seeds.hpp"

#include "base/encodings.hpp"
#include "network/rings-core/records.hpp"

namespace tovrin::rings {
namespace {

// From make_fixtures.py (PyNaCl), account seed 0x02 repeated.
constexpr std::string_view kOpenText =
    "IQAAAACBOXcOqH0XX1ajVGbDTH7My42KkbTuN6Jd9g9bj8mzlAEAAACBOXcOqH0XX1ajVGbDTH7My42KkbTuN6Jd9g9bj8mzlAB-7lq08Z9Jl6rXuZOr9ogddWG_ORiQ9yVzDoIYaAnGjM59y9hhgh9oXRrGU0QzAMJTtGFtm8_ef_0S7YQLPw0";
constexpr std::string_view kHoldText =
    "OQAAAAMuEt8meFJzfdLYgOdKWRglBwAAAAAAAAARERERERERERERERERERERQEtMAAAAAADAj-7PiwEAAAEAAACBOXcOqH0XX1ajVGbDTH7My42KkbTuN6Jd9g9bj8mzlCEyZEaMk1lpWs7Z5pv_sZBQnwHIcBdJnyzdXV7pvyyChlpU6a8MPWf9gVvXThAoBhJ001feK5to1j7ShLuCyg8";

TEST(LedgerSigning, MatchesIndependentFixtures) {
  const auto account = KeyPair::from_seed(seed_of(2));
  const SignedOp open = sign_ledger_op(OpOpen{account.public_key()}, account);
  EXPECT_EQ(ledger_op_text(open), kOpenText);
  EXPECT_EQ(ledger_op_text(open).size(), 183u);
  Bytes open_bytes;
  signed_op_write(open, open_bytes);
  EXPECT_EQ(open_bytes.size(), 137u);
  EXPECT_EQ(open.signatures.at(0).key, account.public_key());

  OpHold hold;
  hold.account = account_id_of_key(account.public_key());
  hold.nonce = 7;
  hold.hold.fill(0x11);
  hold.max = 5000000;
  hold.expires_at_ms = 1700000600000;
  const SignedOp signed_hold = sign_ledger_op(hold, account);
  EXPECT_EQ(ledger_op_text(signed_hold), kHoldText);
  EXPECT_EQ(ledger_op_message("hold", signed_hold.op).size(), 78u);
  EXPECT_EQ(ledger_op_message("open", open.op).size(), 54u);

  // The kind word is signed: a hold's bytes under another word do not verify.
  EXPECT_TRUE(ed25519_verify(account.public_key(), signed_hold.signatures[0].signature,
                             ledger_op_message("hold", signed_hold.op)));
  EXPECT_FALSE(ed25519_verify(account.public_key(), signed_hold.signatures[0].signature,
                              ledger_op_message("donate", signed_hold.op)));
}

TEST(LedgerOps, LayoutsAndRoundTrips) {
  OpDelegate d;
  d.label = "a";
  OpSettle s;
  s.legs.push_back({Id16{}, 3, true});
  OpSlash sl;
  sl.first.resize(2);
  const std::vector<std::pair<LedgerOp, std::size_t>> cases = {
      {OpOpen{}, 33},    {OpCampaign{}, 33}, {OpGrant{}, 57},   {OpHold{}, 57},  {s, 66 + 21},
      {OpRelease{}, 17}, {OpVest{}, 33},     {sl, 57 + 32},     {OpExpire{}, 33}, {OpDonate{}, 33},
      {d, 78},           {OpRevoke{}, 57},
  };
  for (const auto& [op, size] : cases) {
    const Bytes b = ledger_op_bytes(op);
    EXPECT_EQ(b.size(), size) << ledger_kind_word(ledger_op_tag(op));
    EXPECT_EQ(b[0], ledger_op_tag(op));
    auto back = ledger_op_read_strict(b);
    ASSERT_TRUE(back) << ledger_kind_word(ledger_op_tag(op));
    EXPECT_EQ(ledger_op_bytes(*back), b);
  }
  EXPECT_EQ(ledger_kind_word(3), "hold");
  EXPECT_EQ(ledger_kind_word(12), "");
}

TEST(LedgerOps, StrictReadRejections) {
  const Bytes open = ledger_op_bytes(OpOpen{});
  Bytes short_open(open.begin(), open.end() - 1);
  Bytes long_open = open;
  long_open.push_back(0);
  Bytes tag12 = open;
  tag12[0] = 12;
  OpSettle s;
  s.legs.push_back({Id16{}, 0, false});
  Bytes settle = ledger_op_bytes(s);
  settle[1 + 16 + 4 + 8 + 4 + 16 + 4] = 2;  // the leg's bool
  Bytes bad_label = ledger_op_bytes(OpDelegate{{}, 0, {}, "a", 0, 0});
  bad_label[1 + 16 + 8 + 32 + 4] = 0xC0;
  for (const Bytes& b : {short_open, long_open, tag12, settle, bad_label, Bytes{}}) {
    auto r = ledger_op_read_strict(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().words(), "command bytes do not decode");
  }
  // A forged list count fails at the end of the input without reserving for it.
  Bytes forged = ledger_op_bytes(OpSlash{});
  forged[17] = forged[18] = forged[19] = forged[20] = 0xff;
  EXPECT_FALSE(ledger_op_read_strict(forged));
}

// A list whose declared count is backed by bytes but whose second element is
// broken: what was reserved for it stays within the readers' memory bound.
TEST(LedgerOps, ListsReserveAtMostTheirMemoryBound) {
  OpSettle settle;
  settle.legs.assign(300, SettleLeg{});
  Bytes settle_bytes = ledger_op_bytes(settle);
  settle_bytes[1 + 16 + 4 + 8 + 4 + 21 + 20] = 2;  // the second leg's bool
  BorshReader settle_reader(settle_bytes);
  LedgerOp op;
  ASSERT_FALSE(ledger_op_read(settle_reader, op));
  const std::size_t legs = std::get<OpSettle>(op).legs.capacity();
  EXPECT_LE(legs * sizeof(SettleLeg), kListReserveBytes) << legs;

  LedgerEntry entry;
  entry.postings.assign(300, EntryPosting{});
  Bytes entry_bytes = ledger_entry_bytes(entry);
  entry_bytes[1 + 8 + 8 + 4 + 4 + 4 + 4 + 27] = 5;  // the second posting's party tag
  BorshReader entry_reader(entry_bytes);
  LedgerEntry read;
  ASSERT_FALSE(ledger_entry_read(entry_reader, read));
  const std::size_t postings = read.postings.capacity();
  EXPECT_LE(postings * sizeof(EntryPosting), kListReserveBytes) << postings;
}

LedgerEntry sample_entry(const LedgerOp& op) {
  LedgerEntry e;
  e.version = 1;
  e.index = 5;
  e.time_ms = 1005;
  e.op = ledger_op_bytes(op);
  e.signatures.push_back({});
  e.marks.push_back({});
  e.postings.push_back({PostingParty{0, Id16{}}, 1, std::nullopt, 100});
  e.postings.push_back({PostingParty{4, Id16{}}, 5, Id16{}, 1});
  return e;
}

TEST(LedgerEntries, RoundTripAndStrictness) {
  const LedgerEntry e = sample_entry(OpHold{});
  const Bytes b = ledger_entry_bytes(e);
  auto back = ledger_entry_read_strict(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(ledger_entry_bytes(*back), b);
  EXPECT_EQ(back->postings[1].party.tag, 4);

  Bytes extra = b;
  extra.push_back(0);
  EXPECT_EQ(ledger_entry_read_strict(extra).error().words(), "command bytes do not decode");
  EXPECT_EQ(ledger_entry_read_all(extra).error(), "Not all bytes read");
  Bytes bad_party = b;
  const std::size_t postings_at = b.size() - (1 + 16 + 1 + 1 + 8) - (1 + 1 + 1 + 16 + 8);
  bad_party[postings_at] = 5;
  EXPECT_FALSE(ledger_entry_read_strict(bad_party));

  LedgerEntry empty;
  const Bytes eb = ledger_entry_bytes(empty);
  EXPECT_EQ(eb.size(), 1 + 8 + 8 + 4 + 4 + 4 + 4u);
  EXPECT_TRUE(ledger_entry_read_strict(eb));
}

TEST(LedgerEntries, LogRecordOfEntry) {
  const Bytes hold_entry = ledger_entry_bytes(sample_entry(OpHold{}));
  auto rec = log_record_of_entry(hold_entry);
  ASSERT_TRUE(rec);
  const Bytes rb = log_record_bytes(*rec);
  ASSERT_EQ(rb.size(), 33u);
  EXPECT_EQ(rb[0], 3);
  const Digest32 d = sha256(hold_entry);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), rb.begin() + 1));
  Bytes leaf_input = {0};
  leaf_input.insert(leaf_input.end(), rb.begin(), rb.end());
  EXPECT_EQ(record_hash(rb), sha256(leaf_input));

  const Bytes camp_entry = ledger_entry_bytes(sample_entry(OpCampaign{}));
  const Bytes cb = log_record_bytes(*log_record_of_entry(camp_entry));
  ASSERT_EQ(cb.size(), 5 + camp_entry.size());
  EXPECT_EQ(cb[0], 2);
  EXPECT_EQ(cb[1] | (cb[2] << 8), static_cast<int>(camp_entry.size()));

  // A canonical entry holding a non-canonical operation is refused.
  LedgerEntry bad = sample_entry(OpHold{});
  bad.op.push_back(0);
  EXPECT_EQ(log_record_of_entry(ledger_entry_bytes(bad)).error().words(), "command bytes do not decode");
}

TEST(Reject, Words) {
  EXPECT_EQ((Reject{1}).words(), "command bytes are not the canonical encoding");
  EXPECT_EQ((Reject{8, {}, 3, 4}).words(), "bad nonce: expected 3, got 4");
  EXPECT_EQ((Reject{4, "acct"}).words(), "missing or invalid signature from acct");
  EXPECT_EQ((Reject{33}).words(),
            "a delegation needs a label of at most 32 characters, a later expiry, and a key other than the root");
}

}  // namespace
}  // namespace tovrin::rings
