// The UDP notes and the relay's call as bytes, and learning what a router made of the
// endpoint's socket from a relay's UDP answerer.
#include "network/net/punch.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "network/net/endpoint.hpp"
#include "network/net/relay_client.hpp"
#include "testing/script_stand_in.hpp"

namespace tovrin::net {
namespace {

namespace asio = boost::asio;
constexpr auto kPunchTestTuple = asio::experimental::as_tuple(asio::use_awaitable);

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

UdpAddr at(std::string_view text) { return *socket_addr_parse(text); }

TEST(SocketAddrText, ReadsOnlyTheFormsItWrites) {
  for (std::string good : {"1.2.3.4:5", "[::1]:65535", "[2001:db8::7]:443", "0.0.0.0:0"}) {
    auto a = socket_addr_parse(good);
    ASSERT_TRUE(a) << good;
    EXPECT_EQ(socket_addr_text(*a), good);
  }
  for (std::string bad : {"1.2.3.4", "::1:5", "[::1]5", "1.2.3.4:65536", "1.2.3.4:", "host:80", "1.2.3.4:+5",
                          "[1.2.3.4]:5x", ""}) {
    EXPECT_FALSE(socket_addr_parse(bad)) << bad;
  }
}

TEST(Notes, EachKindHasItsDocumentedBytesAndReadsBack) {
  NoteId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = std::uint8_t(i + 1);
  PunchToken token;
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = std::uint8_t(0xa0 + i);
  const std::string head("\0tvrn", 5);
  const std::string id_bytes(reinterpret_cast<const char*>(id.data()), id.size());
  const std::string token_bytes(reinterpret_cast<const char*>(token.data()), token.size());
  struct Case {
    std::string written, expected;
  };
  const std::vector<Case> cases = {
      {note_where(id), head + "\x01" + id_bytes},
      {note_here(id, at("203.0.113.7:40112")), head + "\x02" + id_bytes + "203.0.113.7:40112"},
      {note_here(id, at("[2001:db8::1]:9")), head + "\x02" + id_bytes + "[2001:db8::1]:9"},
      {note_probe(token, PunchRole::dialler, false), head + "\x03" + token_bytes + "\x01"},
      {note_probe(token, PunchRole::dialled, true), head + "\x04" + token_bytes + "\x02"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, c.expected);
    auto n = note_read(bytes_of(c.written), c.written.size());
    ASSERT_TRUE(n) << c.expected.size();
    EXPECT_EQ(std::uint8_t(n->kind), std::uint8_t(c.expected[5]));
  }
  auto here = note_read(bytes_of(cases[1].written), cases[1].written.size());
  EXPECT_EQ(here->id, id);
  EXPECT_EQ(*here->seen, at("203.0.113.7:40112"));
  auto answer = note_read(bytes_of(cases[4].written), cases[4].written.size());
  EXPECT_EQ(answer->token, token);
  EXPECT_EQ(answer->role, PunchRole::dialled);
}

TEST(Notes, AnythingElseIsNoNote) {
  NoteId id{};
  PunchToken token{};
  const std::string where = note_where(id), probe = note_probe(token, PunchRole::dialler, false);
  const std::vector<std::string> bad = {
      "",
      std::string("\0tvrn", 5),
      std::string("\1tvrn\x01", 6) + std::string(12, 'x'),  // another first byte
      where.substr(0, where.size() - 1),                   // cut short
      where + "x",                                         // one byte too many
      std::string("\0tvrn\x09", 6) + std::string(12, 'x'), // an unknown kind
      note_here(id, at("1.2.3.4:5")).substr(0, 18) + "1.2.3.4",  // no port
      probe.substr(0, probe.size() - 1) + "\x03",          // an unknown role
  };
  for (const auto& b : bad) EXPECT_FALSE(note_read(bytes_of(b), b.size())) << b.size();
  // A QUIC long header (first bit set) is never a note.
  std::string long_header = where;
  long_header[0] = char(0xc0);
  EXPECT_FALSE(is_note(bytes_of(long_header), long_header.size()));
}

TEST(PunchCall, ReadsBackExactlyWhatWasWrittenAndNothingLooser) {
  PunchCall call;
  for (std::size_t i = 0; i < call.token.size(); ++i) call.token[i] = std::uint8_t(i);
  call.answer = true;
  call.addrs = {at("192.168.1.2:4000"), at("[2001:db8::2]:4000"), at("198.51.100.9:4000")};
  const std::string written = punch_call_write(call);
  EXPECT_EQ(written.substr(16), std::string("\x01") + "192.168.1.2:4000 [2001:db8::2]:4000 198.51.100.9:4000");
  EXPECT_EQ(punch_call_read(written), call);

  PunchCall none;
  EXPECT_EQ(punch_call_read(punch_call_write(none)), none);  // a call with no address yet

  PunchCall many;
  for (int i = 0; i < 12; ++i) many.addrs.push_back(UdpAddr(asio::ip::make_address("10.0.0.1"), std::uint16_t(i + 1)));
  auto read = punch_call_read(punch_call_write(many));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->addrs.size(), kPunchAddrsMax);

  const std::string token(16, 'k');
  for (std::string bad : {token, token + "\x02", token + "\x00" + "1.2.3.4:5 ", token + "\x00" + " 1.2.3.4:5",
                          token + "\x00" + "1.2.3.4:5  1.2.3.4:6", token + "\x00" + "nowhere"}) {
    EXPECT_FALSE(punch_call_read(bad)) << bad.substr(16);
  }
  std::string nine = token + std::string(1, '\0');
  for (int i = 0; i < 9; ++i) nine += (i ? " " : "") + std::string("1.2.3.4:") + std::to_string(i + 1);
  EXPECT_FALSE(punch_call_read(nine));
}

TEST(PunchCall, OnlyUnicastAddressesWithAPortAreProbed) {
  EXPECT_TRUE(punch_target_ok(at("198.51.100.9:4000")));
  EXPECT_TRUE(punch_target_ok(at("[2001:db8::2]:4000")));
  for (std::string bad : {"198.51.100.9:0", "0.0.0.0:4000", "[::]:4000", "224.0.0.251:5353", "[ff02::1]:4000",
                          "255.255.255.255:4000"}) {
    EXPECT_FALSE(punch_target_ok(at(bad))) << bad;
  }
}

// The answers to the one question `asked` receives: a stranger's with the right id, the
// answerer's with another id, then the answerer's own (claiming a made-up address,
// which is believed).
Task<void> answer_badly_then_well(asio::ip::udp::socket& asked, asio::ip::udp::socket& other, UdpAddr endpoint_at,
                                  Status& out) {
  std::array<std::uint8_t, 64> buf;
  UdpAddr from;
  auto [ec, n] = co_await asked.async_receive_from(asio::buffer(buf), from, kPunchTestTuple);
  auto where = ec ? std::nullopt : note_read(buf.data(), n);
  if (!where || where->kind != NoteKind::where || from != endpoint_at) {
    out = fail("no question came");
    co_return;
  }
  NoteId wrong = where->id;
  wrong[0] ^= 1;
  const auto stranger = note_here(where->id, UdpAddr(asio::ip::make_address("198.51.100.66"), 1));
  const auto other_id = note_here(wrong, UdpAddr(asio::ip::make_address("198.51.100.67"), 1));
  const auto right = note_here(where->id, UdpAddr(asio::ip::make_address("198.51.100.20"), 31000));
  co_await other.async_send_to(asio::buffer(stranger), endpoint_at, kPunchTestTuple);
  co_await asked.async_send_to(asio::buffer(other_id), endpoint_at, kPunchTestTuple);
  co_await asked.async_send_to(asio::buffer(right), endpoint_at, kPunchTestTuple);
  out = Status{};
}

Task<void> learn_into(QuicEndpoint& ep, UdpAddr answerer, Result<UdpAddr>& out) {
  out = co_await ep.learn_outside(answerer);
}

class OutsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    rt = std::move(*Runtime::create({2, 2}));
  }
  void TearDown() override { rt->shutdown(); }
  static SecretKey key() {
    SecretKey k;
    randombytes_buf(k.data(), k.size());
    return k;
  }
  std::unique_ptr<Runtime> rt;
};

TEST_F(OutsideTest, TheRelaysAnswererTellsTheEndpointWhereItsSocketComesFromAndItIsPublished) {
  testing::ScriptStandIn relay("relay_stand_in.py");
  setenv("TOVRIN_RELAYS", relay.base_url().c_str(), 1);
  auto r = rt->block_on([&]() -> Task<Result<std::string>> {
    auto bound = co_await net_endpoint_start(key(), {}, RelayMode::tovrin, false);
    NetEndpoint ep = TOVRIN_CO_TRY(std::move(bound));
    co_await net_endpoint_online_wait(ep);
    // Online means the answer came (or the tries ran out): no wait beyond it.
    const UdpAddr mine(asio::ip::make_address("127.0.0.1"), ep.local_addrs().front().port());
    EXPECT_EQ(ep.quic().outside_addrs(), std::vector<UdpAddr>{mine});
    auto addr = ep.addr();
    EXPECT_NE(std::find(addr.direct.begin(), addr.direct.end(), mine), addr.direct.end());
    auto again = co_await ep.quic().learn_outside(UdpAddr(asio::ip::make_address("127.0.0.1"), relay.port()));
    UdpAddr seen = TOVRIN_CO_TRY(std::move(again));
    ep.close();
    co_return socket_addr_text(seen) + " " + socket_addr_text(mine);
  }());
  unsetenv("TOVRIN_RELAYS");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->substr(0, r->find(' ')), r->substr(r->find(' ') + 1));
}

// An answerer of the test's own: the question's id comes to it; an answer from any
// other address, or with another id, is not taken.
TEST_F(OutsideTest, OnlyTheAnswererAskedIsBelieved) {
  auto r = rt->block_on([&]() -> Task<Result<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    QuicOptions o;
    o.secret = key();
    o.ipv6.reset();
    auto ep = TOVRIN_CO_TRY(QuicEndpoint::bind(ex, o));
    const auto loopback = asio::ip::make_address("127.0.0.1");
    asio::ip::udp::socket asked(ex, UdpAddr(loopback, 0)), other(ex, UdpAddr(loopback, 0));
    const UdpAddr endpoint_at(loopback, ep.local_addrs().front().port());
    Status answered = fail("not answered");
    Result<UdpAddr> learned = fail("not asked");
    std::vector<Task<void>> both;
    both.push_back(answer_badly_then_well(asked, other, endpoint_at, answered));
    both.push_back(learn_into(ep, asked.local_endpoint(), learned));
    co_await join_all(std::move(both));
    TOVRIN_CO_TRY_STATUS(std::move(answered));
    UdpAddr seen = TOVRIN_CO_TRY(std::move(learned));
    EXPECT_EQ(ep.outside_addrs(), std::vector<UdpAddr>{seen});
    // Nobody answers at all: the three tries run out.
    asio::ip::udp::socket silent(ex, UdpAddr(loopback, 0));
    auto unanswered = co_await ep.learn_outside(silent.local_endpoint());
    EXPECT_FALSE(unanswered);
    if (!unanswered) {
      EXPECT_EQ(unanswered.error().text(),
                "the relay's UDP answerer at " + socket_addr_text(silent.local_endpoint()) + " didn't answer");
    }
    ep.close();
    co_return socket_addr_text(seen);
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "198.51.100.20:31000");
}

}  // namespace
}  // namespace tovrin::net
