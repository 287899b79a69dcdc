// Roster signing messages, signed forms and text, checked against a PyNaCl fixture.
#include "network/rings-core/roster.hpp"

#include <gtest/gtest.h>

#include "network/rings-core/test_seeds.hpp"

namespace tovrin::rings {
namespace {

// From make_fixtures.py: account seed 0x02.., node seed 0x01...
constexpr std::string_view kHoursText =
    "v2.IiIiIiIiIiIiIiIiIiIiIgMAAABsYWKBOXcOqH0XX1ajVGbDTH7My42KkbTuN6Jd9g9bj8mzlIqI4910CfGV_VLbLTy6XXLKZwm_HZQSG_N0iAG0D29cAwAAAAAAAAACAAAAiojj3XQJ8ZX9UtstPLpdcspnCb8dlBIb83SIAbQPb1wEAAAAZGVzawIAAAB7fQoAAAAAAAAAADMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzAwAAAHBhZAAAAAALAAAAAAAAAAEDAAAAYW5uZAAAAAAAAAAAFHMPAAAAAGQUcw8AAAAAAQAAAAMAAABwYWRYAgAAEA4AAMGD7tSKeuYrqrxuFxfnwYSlBDxUjz5OiRXg7ur12_6hdkMFygGfxHPV8rL6NgASdk3Y9OgiTTJ_Y7fbKKusHAo";

Roster fixture_roster() {
  const auto owner = KeyPair::from_seed(seed_of(2));
  const auto node = KeyPair::from_seed(seed_of(1));
  Roster r;
  r.version = 2;
  r.group_id.fill(0x22);
  r.name = "lab";
  r.owner_key = owner.public_key();
  r.owner_node = node.public_key();
  r.serial = 3;
  r.members.push_back({node.public_key(), "desk", "{}", 10, std::nullopt});
  Key32 other;
  other.fill(0x33);
  r.members.push_back({other, "pad", "", 11, "ann"});
  r.issued_ms = 100;
  r.lifetime_ms = kRosterLifetimeMs;
  r.expires_ms = 100 + kRosterLifetimeMs;
  r.hours.push_back({"pad", 600, 3600});
  roster_sign(r, owner);
  return r;
}

TEST(Roster, MatchesIndependentFixture) {
  const Roster r = fixture_roster();
  EXPECT_EQ(roster_to_text(r), kHoursText);
  auto back = rings_roster_decode(kHoursText);
  ASSERT_TRUE(back);
  EXPECT_TRUE(roster_signature_valid(*back));
  EXPECT_EQ(back->members[1].friend_name, "ann");
  EXPECT_EQ(roster_to_text(*back), kHoursText);
}

TEST(Roster, DomainsAndForms) {
  Roster r = fixture_roster();
  const Bytes with_hours = roster_signing_message(r);
  EXPECT_EQ(std::string(with_hours.begin(), with_hours.begin() + 29), std::string("tovrin/grove-roster/v2/hours\0", 29));
  r.hours.clear();
  const auto owner = KeyPair::from_seed(seed_of(2));
  roster_sign(r, owner);
  const Bytes plain = roster_signing_message(r);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + 23), std::string("tovrin/grove-roster/v2\0", 23));
  // The hours form adds the count and entry between expires_ms and the signature.
  EXPECT_EQ(with_hours.size() - 29, plain.size() - 23 + 4 + 4 + 3 + 4 + 4);
  const std::string text = roster_to_text(r);
  auto back = rings_roster_decode(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->hours.empty());
  EXPECT_TRUE(roster_signature_valid(*back));

  // Member friend bytes: none is 0; "ann" is 1, 3 as u32, then the name.
  const Bytes v2 = borsh_to_bytes(SignedRosterV2{r});
  const std::string s(v2.begin(), v2.end());
  EXPECT_NE(s.find(std::string("\x01\x03\x00\x00\x00" "ann", 8)), std::string::npos);

  Roster v1 = r;
  v1.version = 1;
  v1.members[1].friend_name.reset();
  roster_sign(v1, owner);
  const std::string t1 = roster_to_text(v1);
  EXPECT_FALSE(t1.starts_with("v2."));
  auto back1 = rings_roster_decode(t1);
  ASSERT_TRUE(back1);
  EXPECT_EQ(back1->version, 1);
  EXPECT_TRUE(roster_signature_valid(*back1));
  v1.members[1].friend_name = "ann";
  EXPECT_FALSE(roster_signature_valid(v1));

  Roster empty_name = r;
  empty_name.name.clear();
  Bytes body;
  BorshWriter w(body);
  roster_body_v2_write(w, empty_name);
  EXPECT_EQ(std::string(body.begin() + 16, body.begin() + 20), std::string(4, '\0'));
}

// A version 1 body lays its members out without friends: a friend's name set
// in memory never reaches the bytes signed, while version 2 keeps it.
TEST(Roster, EachVersionLaysItsMembersOutInItsOwnLayout) {
  const Roster r = fixture_roster();
  const std::vector<RosterMemberV1> v1 = roster_members_v1(r.members);
  ASSERT_EQ(v1.size(), 2u);
  EXPECT_EQ(v1[1].node, r.members[1].node);
  EXPECT_EQ(v1[1].label, "pad");
  EXPECT_EQ(v1[1].at_ms, 11u);
  const std::vector<RosterMember> v2 = roster_members_v2(r.members);
  ASSERT_EQ(v2.size(), 2u);
  EXPECT_EQ(v2[1].friend_name, "ann");
  EXPECT_FALSE(v2[0].friend_name);

  Roster with_friend = r;
  with_friend.version = 1;
  Roster without = with_friend;
  without.members[1].friend_name.reset();
  EXPECT_EQ(roster_signing_message(with_friend), roster_signing_message(without));
  with_friend.version = 2;
  without.version = 2;
  EXPECT_NE(roster_signing_message(with_friend), roster_signing_message(without));
}

// White space around a list's text, of any kind, is no part of it: each
// form reads as the bare text does. White space inside is damage.
TEST(Roster, ReadsATextWithWhiteSpaceAroundItAsTheText) {
  const std::string hours(kHoursText);
  Roster v1 = fixture_roster();
  v1.version = 1;
  v1.hours.clear();
  v1.members[1].friend_name.reset();
  roster_sign(v1, KeyPair::from_seed(seed_of(2)));
  const std::string plain = roster_to_text(v1);
  for (const std::string& text : {hours, plain})
    for (const std::string& around : {std::string(" "), std::string("\r\n"), std::string("\t\u3000"),
                                      std::string("\u00a0\u2028")}) {
      auto back = rings_roster_decode(around + text + around);
      ASSERT_TRUE(back) << around << text;
      EXPECT_EQ(roster_to_text(*back), text);
    }
  EXPECT_FALSE(rings_roster_decode(hours.substr(0, 40) + " " + hours.substr(40)));
}

TEST(Roster, RefusesDamagedTexts) {
  const std::string good(kHoursText);
  for (const std::string& bad : {good + "A", good.substr(0, good.size() - 2), std::string("v2."), std::string(""),
                                 good.substr(3), "v2." + good.substr(3) + "="})
    EXPECT_FALSE(rings_roster_decode(bad)) << bad;
  // The refusal says which reading failed.
  EXPECT_EQ(rings_roster_decode("not a roster").error(), "it isn't URL-safe base64");
  EXPECT_EQ(rings_roster_decode("v2.AAAA").error(), "its bytes don't read as a roster");
  EXPECT_EQ(rings_roster_decode(good.substr(3)).error(), "its bytes don't read as a roster");
  // A forged member count fails at the end of the input.
  Roster r = fixture_roster();
  Bytes bytes = borsh_to_bytes(SignedRosterHours{r});
  const std::size_t count_at = 16 + 4 + 3 + 32 + 32 + 8;
  bytes[count_at] = bytes[count_at + 1] = bytes[count_at + 2] = bytes[count_at + 3] = 0xff;
  EXPECT_EQ(canonical_decode_roster_hours(bytes).error(), DecodeRefusal::unreadable);
}

TEST(Roster, ReaderWords) {
  const Roster r = fixture_roster();
  Bytes body;
  BorshWriter w(body);
  roster_body_v2_write(w, r);
  Roster out;
  BorshReader cut(ByteView(body).first(body.size() - 1));
  EXPECT_FALSE(roster_body_v2_read(cut, out));
  EXPECT_EQ(cut.error(), "Unexpected length of input");
  Bytes bad_friend = body;
  // The first member's friend marker follows its node, label, addr and at_ms.
  const std::size_t marker = 16 + 4 + 3 + 32 + 32 + 8 + 4 + 32 + 4 + 4 + 4 + 2 + 8;
  ASSERT_EQ(bad_friend[marker], 0);
  bad_friend[marker] = 2;
  BorshReader tag(bad_friend);
  EXPECT_FALSE(roster_body_v2_read(tag, out));
  EXPECT_EQ(tag.error(), "Unexpected variant tag: 2");
}

TEST(Roster, EverySignedFormRoundTrips) {
  Roster r = fixture_roster();
  const Bytes hours = borsh_to_bytes(SignedRosterHours{r});
  r.hours.clear();
  const Bytes plain = borsh_to_bytes(SignedRosterV2{r});
  r.version = 1;
  r.members[1].friend_name.reset();
  const Bytes v1 = borsh_to_bytes(SignedRosterV1{r});
  struct Case {
    const Bytes& bytes;
    std::expected<Roster, DecodeRefusal> (*read)(ByteView);
  };
  const Case cases[] = {{hours, canonical_decode_roster_hours}, {plain, canonical_decode_roster_v2},
                        {v1, canonical_decode_roster_v1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(c.read(c.bytes));
    Bytes longer = c.bytes;
    longer.push_back(0);
    EXPECT_FALSE(c.read(longer));
    EXPECT_FALSE(c.read(ByteView(c.bytes).first(c.bytes.size() - 1)));
  }
  // Each form is refused by the others' readers.
  EXPECT_FALSE(canonical_decode_roster_v1(plain));
  EXPECT_FALSE(canonical_decode_roster_v2(hours));
  EXPECT_FALSE(canonical_decode_roster_hours(v1));
}

TEST(Roster, NewGroup) {
  const Roster r = roster_new(Id16{}, "lab", Key32{}, {Key32{}, "me", "", 5, "x"}, 1000);
  EXPECT_EQ(r.version, 2);
  EXPECT_EQ(r.serial, 1u);
  EXPECT_EQ(r.expires_ms, 1000 + 259'200'000u);
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_FALSE(r.members[0].friend_name);
  EXPECT_TRUE(r.hours.empty());
}

}  // namespace
}  // namespace tovrin::rings
