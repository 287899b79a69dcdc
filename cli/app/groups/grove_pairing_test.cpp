// The owner computer's side of pairing by code and of joining by link, driven by
// a joining side that runs its half of the exchange here.
#include "cli/app/groups/grove_pairing.hpp"

#include <gtest/gtest.h>

#include "base/encodings.hpp"
#include "base/runtime.hpp"
#include "cli/app/groups/grove_invites.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "cli/app/groups/grove_service.hpp"
#include "network/rings-core/records.hpp"
#include "testing/groups/grove_test_support.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::seeded_id;

constexpr std::uint64_t kPairNow = 1'800'000'000'000;

// The owner's computer (account 1, node 2) with "fam" and "work", a wall clock and a
// steady clock of its own.
struct PairingOwner {
  TempDir dir;
  fs::path home = dir.path() / "owner";
  std::uint64_t now = kPairNow;
  std::chrono::steady_clock::time_point steady{};
  std::vector<Joined> joins;
  GroveService service;
  PairingOwner() {
    test_support::home_with_keys(home, 1, 2);
    EXPECT_TRUE(grove_create(home, "fam", "desk", kPairNow));
    EXPECT_TRUE(grove_create(home, "work", "desk", kPairNow));
    service.home = home;
    service.clock = [this] { return now; };
    service.steady_clock = [this] { return steady; };
    service.on_join = [this](const std::string&, const Joined& j) { joins.push_back(j); };
    auto keeper = std::make_shared<AllowlistKeeper>();
    keeper->groups = {"fam"};
    keeper->allowlist = std::make_shared<net::Allowlist>();
    service.keeper = keeper;
  }
  void add_invite(const std::string& group, Issued issued) {
    GroveState state = grove_state_load(home, group).value();
    state.invites.push_back(std::move(issued));
    ASSERT_TRUE(grove_state_save(home, group, state));
  }
  std::vector<Issued> invites(const std::string& group = "fam") const {
    return grove_state_load(home, group).value().invites;
  }
};

Issued code_invite(std::string code, std::uint64_t expires) {
  Issued i;
  i.secret_sha256 = std::string(64, '0');
  i.code = std::move(code);
  i.tries_left = 3;
  i.expires_at_ms = expires;
  return i;
}

std::string pairing_message_of(const http::ServerResponse& r) {
  return json::Json::parse(r.body)["error"]["message"].get<std::string>();
}

// The joining computer's half: a start, and a finish with its proof.
struct Joiner {
  NodeId id;
  rings::PakeState state;
  Joiner(std::uint8_t node, std::string_view password, std::string_view context)
      : id(seeded_id(node)), state(rings::pake_start(rings::PakeRole::joiner, password, context)) {}
  std::string share() const { return hex_encode(state.share); }
  // The finish for an answer (PairReply or LinkReply), with the owner's proof checked.
  template <class Reply>
  std::optional<rings::PairFinish> finish_for(const Reply& reply, const NodeId& owner, std::string_view confirmed,
                                              std::string label = "laptop") {
    auto keys = rings::pake_finish(state, hex_decode_array<32>(reply.share).value(), id, owner);
    if (!keys) return std::nullopt;
    auto tag = hex_decode(reply.confirm).value();
    if (!rings::hmac_sha256_verify(keys->owner, confirmed, tag)) return std::nullopt;
    const std::string addr = "{\"id\":\"x\"}";
    return rings::PairFinish{reply.session, label, addr,
                             hex_encode(rings::hmac_sha256(keys->joiner, rings::join_proof_message(label, addr)))};
  }
};

TEST(GrovePairing, ACodeLetsOneComputerInWithBothProofsChecked) {
  PairingOwner o;
  o.add_invite("fam", code_invite("042917", kPairNow + 600'000));
  Joiner j(3, " 042917\n", "fam");
  auto started = grove_pair(o.service, j.id, "fam", rings::PairStart{j.share()});
  ASSERT_EQ(started.status, 200) << started.body;
  auto reply = rings::group_message_read<rings::PairReply>(started.body).value();
  EXPECT_EQ(reply.session.size(), 32u);
  EXPECT_EQ(o.invites()[0].tries_left, 2);
  auto finish = j.finish_for(reply, seeded_id(2), "pair");
  ASSERT_TRUE(finish) << "the owner's proof checks on the joining side";
  auto done = grove_pair_finish(o.service, j.id, "fam", *finish);
  ASSERT_EQ(done.status, 200) << done.body;
  auto answer = rings::group_message_read<rings::PairDone>(done.body).value();
  auto roster = roster_text_decode(answer.roster);
  ASSERT_TRUE(roster);
  EXPECT_EQ(roster->members.back().node, j.id);
  EXPECT_EQ(roster->members.back().label, "laptop");
  EXPECT_TRUE(o.invites()[0].used);
  EXPECT_TRUE(o.service.keeper->allowlist->contains(j.id));
  ASSERT_EQ(o.joins.size(), 1u);
  EXPECT_EQ(o.joins[0].how, "code");
  // The same session again: the pairing is gone.
  EXPECT_EQ(pairing_message_of(grove_pair_finish(o.service, j.id, "fam", *finish)),
            "that pairing ended: start again");
}

TEST(GrovePairing, TheStartsRefusals) {
  PairingOwner o;
  o.add_invite("fam", code_invite("042917", kPairNow + 600'000));
  Joiner j(3, "042917", "fam");
  // Three starts spend the tries (a malformed share spends one too); the fourth finds none.
  auto bad_share = grove_pair(o.service, j.id, "fam", rings::PairStart{"zz"});
  EXPECT_EQ(bad_share.status, 400);
  EXPECT_EQ(pairing_message_of(bad_share), "malformed share");
  EXPECT_EQ(pairing_message_of(grove_pair(o.service, j.id, "fam", rings::PairStart{std::string(64, 'f')})),
            "that share isn't usable");
  EXPECT_EQ(grove_pair(o.service, j.id, "fam", rings::PairStart{j.share()}).status, 200);
  auto spent = grove_pair(o.service, j.id, "fam", rings::PairStart{j.share()});
  EXPECT_EQ(spent.status, 410);
  EXPECT_EQ(pairing_message_of(spent),
            "no pairing code is open for this private group: make one with tovrin group invite");
  // An ended code, a group that isn't here, one this computer doesn't own.
  o.add_invite("work", code_invite("111111", kPairNow));
  EXPECT_EQ(grove_pair(o.service, j.id, "work", rings::PairStart{j.share()}).status, 410);
  auto missing = grove_pair(o.service, j.id, "nope", rings::PairStart{j.share()});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(pairing_message_of(missing), "no such private group here");
  EXPECT_FALSE(fs::exists(o.home / "groves" / "nope.lock"));
  TempDir other;
  const fs::path member = other.path() / "m";
  test_support::home_with_keys(member, 5, 6);
  ASSERT_TRUE(grove_state_save(member, "fam", grove_state_load(o.home, "fam").value()));
  GroveService at_member = o.service;
  at_member.home = member;
  EXPECT_EQ(pairing_message_of(grove_pair(at_member, j.id, "fam", rings::PairStart{j.share()})),
            "this computer does not own that private group");
}

TEST(GrovePairing, TheFinishsRefusalsEachEndThePairing) {
  PairingOwner o;
  o.add_invite("fam", code_invite("042917", kPairNow + 600'000));
  auto start = [&](Joiner& j) {
    auto r = grove_pair(o.service, j.id, "fam", rings::PairStart{j.share()});
    EXPECT_EQ(r.status, 200) << r.body;
    return rings::group_message_read<rings::PairReply>(r.body).value();
  };
  struct Case {
    const char* what;
    std::string password;
    std::uint8_t finisher;
    std::string path_group;
    int seconds_later;
    bool mangle;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another computer finishes", "042917", 4, "fam", 0, false, 410, "that pairing ended: start again"},
      {"another group's path", "042917", 3, "work", 0, false, 410, "that pairing ended: start again"},
      {"a minute later", "042917", 3, "fam", 60, false, 410, "that pairing ended: start again"},
      {"a wrong code", "042916", 3, "fam", 0, false, 403, "the code didn't match"},
      {"a proof that isn't hexadecimal", "042917", 3, "fam", 0, true, 403, "the code didn't match"},
  };
  for (const auto& c : cases) {
    // Each case starts with a fresh code (a new one closes the earlier ones).
    GroveState state = grove_state_load(o.home, "fam").value();
    state.invites = {code_invite("042917", kPairNow + 600'000)};
    ASSERT_TRUE(grove_state_save(o.home, "fam", state));
    Joiner j(3, c.password, "fam");
    auto reply = start(j);
    auto keys = rings::pake_finish(j.state, hex_decode_array<32>(reply.share).value(), j.id, seeded_id(2)).value();
    rings::PairFinish finish{reply.session, "laptop", "{}",
                             hex_encode(rings::hmac_sha256(keys.joiner, rings::join_proof_message("laptop", "{}")))};
    if (c.mangle) finish.confirm = "not hex";
    o.steady += std::chrono::seconds(c.seconds_later);
    auto answer = grove_pair_finish(o.service, seeded_id(c.finisher), c.path_group, finish);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    EXPECT_EQ(pairing_message_of(answer), c.message) << c.what;
    // Whatever went wrong, the rightful computer can't finish it afterwards.
    EXPECT_EQ(grove_pair_finish(o.service, j.id, "fam", finish).status, 410) << c.what;
    EXPECT_FALSE(grove_state_load(o.home, "fam").value().invites[0].used) << c.what;
  }
  EXPECT_TRUE(o.joins.empty());
}

TEST(GrovePairing, TwoComputersWithOneCodeOnlyTheFirstFinishJoins) {
  PairingOwner o;
  o.add_invite("fam", code_invite("042917", kPairNow + 600'000));
  Joiner a(3, "042917", "fam"), b(4, "042917", "fam");
  auto ra = rings::group_message_read<rings::PairReply>(
      grove_pair(o.service, a.id, "fam", rings::PairStart{a.share()}).body).value();
  auto rb = rings::group_message_read<rings::PairReply>(
      grove_pair(o.service, b.id, "fam", rings::PairStart{b.share()}).body).value();
  EXPECT_EQ(grove_pair_finish(o.service, a.id, "fam", *a.finish_for(ra, seeded_id(2), "pair")).status, 200);
  auto late = grove_pair_finish(o.service, b.id, "fam", *b.finish_for(rb, seeded_id(2), "pair", "other"));
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(pairing_message_of(late), "that pairing code was already used");
  // A member pairing again replaces its entry.
  o.add_invite("fam", code_invite("555555", kPairNow + 600'000));
  Joiner again(3, "555555", "fam");
  auto r = rings::group_message_read<rings::PairReply>(
      grove_pair(o.service, again.id, "fam", rings::PairStart{again.share()}).body).value();
  auto done = grove_pair_finish(o.service, again.id, "fam", *again.finish_for(r, seeded_id(2), "pair", "renamed"));
  ASSERT_EQ(done.status, 200) << done.body;
  auto roster = roster_text_decode(rings::group_message_read<rings::PairDone>(done.body).value().roster).value();
  EXPECT_EQ(std::count_if(roster.members.begin(), roster.members.end(),
                          [&](const rings::RosterMember& m) { return m.node == again.id; }),
            1);
  EXPECT_EQ(roster.members.back().label, "renamed");
}

TEST(GrovePairing, ALinkIsMadeWholeMinutedAndClearsEndedInvites) {
  PairingOwner o;
  using namespace std::chrono_literals;
  o.add_invite("fam", code_invite("000001", kPairNow - 1));
  o.add_invite("fam", code_invite("000002", kPairNow + 600'000));
  Issued used = code_invite("000003", kPairNow + 600'000);
  used.used = true;
  o.add_invite("fam", used);
  struct Case {
    std::chrono::nanoseconds life;
    bool ok;
  };
  const Case cases[] = {{59s, false}, {86'400s + 1ns, false}, {60s, true}, {86'400s, true}};
  for (const auto& c : cases) {
    auto made = link_make(o.home, "fam", c.life, std::nullopt, kPairNow);
    EXPECT_EQ(bool(made), c.ok) << c.life.count();
    if (!made) {
      EXPECT_EQ(made.error().text(), "a link lasts from a minute to 24 hours: --hours 1 to 24");
    }
  }
  // 10:00:30 plus an hour ends at 11:00:00.
  const std::uint64_t half_past = kPairNow / 60'000 * 60'000 + 30'000;
  auto made = link_make(o.home, "fam", 1h, std::string("bob"), half_past).value();
  EXPECT_EQ(made.expires_at_ms, half_past - 30'000 + 3'600'000);
  EXPECT_EQ(made.owner, seeded_id(2));
  const auto invites = o.invites();
  ASSERT_EQ(invites.size(), 5u) << "the ended code is gone; the open and the used codes and three links stay";
  EXPECT_EQ(invites[0].code, "000002");
  EXPECT_EQ(invites[1].code, "000003");
  EXPECT_TRUE(invites[1].used);
  const Issued& link = invites.back();
  EXPECT_EQ(link.link, hex_encode(made.secret));
  EXPECT_EQ(link.secret_sha256, hex_encode(rings::sha256(rings::ByteView(made.secret))));
  EXPECT_EQ(link.tries_left, 3);
  EXPECT_EQ(link.friend_name, "bob");
  EXPECT_FALSE(link.code);
  EXPECT_EQ(link_make(o.home, "fam", 1h, std::string("b b"), kPairNow).error().text(),
            "a friend's name uses letters, digits, '-' and '_', at most 32 of them");
}

TEST(GrovePairing, ALinkLetsOneComputerInAndClosesTheCodeMadeWithIt) {
  PairingOwner o;
  using namespace std::chrono_literals;
  auto made = link_make(o.home, "fam", 1h, std::string("bob"), kPairNow).value();
  ASSERT_TRUE(grove_invite_make(o.home, "fam", std::nullopt, made.secret));
  const std::string id = hex_encode(rings::link_id(made.secret));
  const std::string context = rings::link_context(made.owner, made.expires_at_ms);
  Joiner j(3, hex_encode(made.secret), context);
  auto started = grove_link(o.service, j.id, rings::LinkStart{id, j.share()});
  ASSERT_EQ(started.status, 200) << started.body;
  auto reply = rings::group_message_read<rings::LinkReply>(started.body).value();
  EXPECT_EQ(reply.group, "fam");
  auto finish = j.finish_for(reply, made.owner, rings::link_confirm_message("fam"));
  ASSERT_TRUE(finish);
  // A link's session can't be finished as a code's, and the reverse.
  EXPECT_EQ(pairing_message_of(grove_pair_finish(o.service, j.id, "fam", *finish)),
            "that pairing ended: start again");
  reply = rings::group_message_read<rings::LinkReply>(
              grove_link(o.service, j.id, rings::LinkStart{id, j.share()}).body).value();
  finish = j.finish_for(reply, made.owner, rings::link_confirm_message("fam"));
  auto done = grove_link_finish(o.service, j.id, *finish);
  ASSERT_EQ(done.status, 200) << done.body;
  auto answer = rings::group_message_read<rings::PairDone>(done.body).value();
  ASSERT_EQ(o.joins.size(), 1u);
  EXPECT_EQ(o.joins[0].how, "link");
  EXPECT_EQ(o.joins[0].friend_name, "bob");
  for (const Issued& i : o.invites()) EXPECT_TRUE(i.used) << "the link and the code made with it";
  EXPECT_TRUE(roster_text_decode(answer.roster));
  // Used: the next start finds nothing open.
  auto closed = grove_link(o.service, seeded_id(4), rings::LinkStart{id, j.share()});
  EXPECT_EQ(closed.status, 410);
  EXPECT_EQ(pairing_message_of(closed),
            "that link isn't open: it was used, it ran out, or its owner's computer closed it. Ask for a new link");
}

TEST(GrovePairing, TheLinksStartsAndFinishsRefusals) {
  PairingOwner o;
  using namespace std::chrono_literals;
  auto made = link_make(o.home, "fam", 1h, std::nullopt, kPairNow).value();
  const std::string id = hex_encode(rings::link_id(made.secret));
  Joiner j(3, hex_encode(made.secret), rings::link_context(made.owner, made.expires_at_ms));
  for (const std::string bad : {"abcdef", "abcdef0123"}) {
    auto r = grove_link(o.service, j.id, rings::LinkStart{bad, j.share()});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(pairing_message_of(r), "malformed link");
  }
  EXPECT_EQ(pairing_message_of(grove_link(o.service, j.id, rings::LinkStart{id, "12"})), "malformed share");
  EXPECT_EQ(o.invites().back().tries_left, 3) << "a malformed start spends no try";
  // A wrong secret: the proof fails at the finish.
  Joiner wrong(3, std::string(32, '0'), rings::link_context(made.owner, made.expires_at_ms));
  auto reply = rings::group_message_read<rings::LinkReply>(
                   grove_link(o.service, wrong.id, rings::LinkStart{id, wrong.share()}).body).value();
  EXPECT_FALSE(wrong.finish_for(reply, made.owner, rings::link_confirm_message("fam")))
      << "the owner's proof fails on the joining side";
  auto keys = rings::pake_finish(wrong.state, hex_decode_array<32>(reply.share).value(), wrong.id, made.owner).value();
  rings::PairFinish forged{reply.session, "laptop", "{}",
                           hex_encode(rings::hmac_sha256(keys.joiner, rings::join_proof_message("laptop", "{}")))};
  auto refused = grove_link_finish(o.service, wrong.id, forged);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(pairing_message_of(refused), "the link didn't match");
  EXPECT_EQ(pairing_message_of(grove_link_finish(o.service, wrong.id, forged)),
            "that joining ended: start again with the link");
  // Two more starts spend the three tries; the fourth finds it closed.
  EXPECT_EQ(grove_link(o.service, j.id, rings::LinkStart{id, j.share()}).status, 200);
  EXPECT_EQ(grove_link(o.service, j.id, rings::LinkStart{id, j.share()}).status, 200);
  EXPECT_EQ(grove_link(o.service, j.id, rings::LinkStart{id, j.share()}).status, 410);
}

TEST(GrovePairing, AStartUsesTheGroupThatSortsFirstAndASpokenInviteMarksTheJoin) {
  PairingOwner o;
  std::array<std::uint8_t, 16> secret{};
  secret.fill(9);
  for (const std::string group : {"work", "fam"}) {
    Issued link;
    link.secret_sha256 = hex_encode(rings::sha256(rings::ByteView(secret)));
    link.expires_at_ms = kPairNow + 3'600'000;
    link.tries_left = 3;
    link.link = hex_encode(secret);
    link.spoken = true;
    o.add_invite(group, link);
  }
  Joiner j(3, hex_encode(secret), rings::link_context(seeded_id(2), kPairNow + 3'600'000));
  auto reply = rings::group_message_read<rings::LinkReply>(
      grove_link(o.service, j.id, rings::LinkStart{hex_encode(rings::link_id(secret)), j.share()}).body).value();
  EXPECT_EQ(reply.group, "fam");
  EXPECT_EQ(o.invites("work").back().tries_left, 3);
  auto done = grove_link_finish(o.service, j.id, *j.finish_for(reply, seeded_id(2), rings::link_confirm_message("fam")));
  ASSERT_EQ(done.status, 200) << done.body;
  ASSERT_EQ(o.joins.size(), 1u);
  EXPECT_TRUE(o.joins[0].spoken);
  EXPECT_TRUE(grove_state_load(o.home, "fam").value().joins.back().spoken);
}

TEST(GrovePairing, AJoiningComputersFirstGroupFile) {
  PairingOwner o;
  auto roster = grove_roster_decode(grove_state_load(o.home, "fam").value()).value();
  GroveState state = joined_grove_state(roster, std::string(64, 'a'), "{\"id\":\"a\"}", 1234);
  EXPECT_EQ(state.roster, rings::roster_to_text(roster));
  EXPECT_EQ(state.owner_node, std::string(64, 'a'));
  EXPECT_EQ(state.owner_addr, "{\"id\":\"a\"}");
  EXPECT_EQ(state.list_since_ms, 1234u);
  EXPECT_TRUE(state.invites.empty() && state.joins.empty() && state.seen.empty());
}

TEST(GrovePairing, TheLinksTextReadsBackAndRefusesTheWrongLengthOrVersion) {
  InviteLink link;
  link.node = seeded_id(2);
  link.secret.fill(0x5a);
  link.expires_at_ms = 1'800'000'060'000;
  const std::string text = invite_link_text(link);
  ASSERT_TRUE(text.starts_with("tovrin:"));
  for (const std::string& pasted : {text, " <" + text + "> \n", "<<" + text + ">"})
    EXPECT_EQ(invite_link_read(pasted), link) << pasted;
  // Beyond 2^32 - 1 minutes the expiry is written as all ones.
  InviteLink far = link;
  far.expires_at_ms = 257'698'037'760'000;
  EXPECT_EQ(invite_link_read(invite_link_text(far))->expires_at_ms, 4'294'967'295ull * 60'000);
  auto encoded = [&](std::size_t size, std::uint8_t version) {
    std::vector<std::uint8_t> bytes(size, 7);
    bytes[0] = version;
    return "tovrin:" + rings::base58_encode(bytes);
  };
  EXPECT_TRUE(invite_link_read(encoded(53, 1)));
  for (const std::string& bad : {encoded(52, 1), encoded(54, 1), encoded(53, 2), std::string("tovrin:abc"),
                                std::string("tovrin:"), text.substr(0, text.size() - 3), text.substr(6),
                                "tovrin:" + std::string(5000, '2'), text + "0"})
    EXPECT_FALSE(invite_link_read(bad)) << bad;
}

TEST(GrovePairing, TheRoutesReadTheirBodiesAndMethodsFirst) {
  PairingOwner o;
  o.add_invite("fam", code_invite("042917", kPairNow + 600'000));
  auto rt = std::move(*Runtime::create({1, 1}));
  auto routes = grove_routes(o.service);
  struct Case {
    std::string method, path, body;
    int status;
    std::string begins;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/groves/fam/pair", "{}", 400, "the body is not a pairing's start: "},
      {"POST", "/v1/groves/fam/pair/finish", "{\"session\":\"s\"}", 400, "the body is not a pairing's finish: "},
      {"POST", "/v1/groves/link", "[1]", 400, "the body is not a link start: "},
      {"POST", "/v1/groves/link/finish", "nope", 400, "the body is not a pairing's finish: "},
      {"GET", "/v1/groves/fam/pair", "", 405, "that route takes another method"},
      {"GET", "/v1/groves/link", "", 405, "that route takes another method"},
      {"POST", "/v1/groves/link/finish", "{\"session\":\"s\",\"label\":\"l\",\"addr\":\"\",\"confirm\":\"\"}", 410,
       "that joining ended: start again with the link"},
  };
  for (const auto& c : cases) {
    auto answer = rt->block_on([&]() -> Task<Result<http::ServerResponse>> {
      http::ServerRequest request;
      request.method = c.method;
      request.target = c.path;
      request.body = c.body;
      net::RemotePeer peer{seeded_id(3)};
      co_return co_await routes->answer(std::move(request), peer);
    }());
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->status, c.status) << c.method << " " << c.path << ": " << answer->body;
    EXPECT_TRUE(pairing_message_of(*answer).starts_with(c.begins)) << c.path << ": " << answer->body;
  }
  EXPECT_EQ(o.invites()[0].tries_left, 3) << "a body that isn't a start spends no try";
  rt->shutdown();
}

}  // namespace
}  // namespace tovrin::app::groups
