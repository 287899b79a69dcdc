// The QUIC transport between two endpoints in one process, over loopback.
#include "network/net/quic.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/as_tuple.hpp>

namespace tovrin::net {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

SecretKey quic_random_key() {
  SecretKey k;
  randombytes_buf(k.data(), k.size());
  return k;
}

UdpAddr loopback_of(const QuicEndpoint& ep) {
  return UdpAddr(asio::ip::make_address("127.0.0.1"), ep.local_addrs().front().port());
}

QuicOptions quic_options(SecretKey key, std::vector<std::string> alpns) {
  QuicOptions o;
  o.secret = key;
  o.alpns = std::move(alpns);
  o.ipv6.reset();
  return o;
}

// Reads everything until the peer's end; echoes it back reversed, then ends.
Task<void> echo_reversed(Stream s) {
  std::string got;
  auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(got), kTuple);
  if (ec != asio::error::eof) co_return;
  std::reverse(got.begin(), got.end());
  co_await asio::async_write(s, asio::buffer(got), kTuple);
  s.shutdown_write();
}

Task<void> serve_streams(Connection c) {
  for (;;) {
    auto s = co_await c.accept_stream();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_reversed(std::move(*s)), asio::detached);
  }
}

Task<void> serve_all(QuicEndpoint ep, std::shared_ptr<std::vector<NodeId>> seen) {
  for (;;) {
    auto conn = co_await ep.accept();
    if (!conn) co_return;
    seen->push_back(conn->peer());
    asio::co_spawn(co_await asio::this_coro::executor, serve_streams(*conn), asio::detached);
  }
}

Task<Result<std::string>> exchange(Connection c, std::string text) {
  auto s = co_await c.open_stream();
  if (!s) co_return std::unexpected(s.error());
  auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(text), kTuple);
  if (wec) co_return fail("write: " + wec.message());
  s->shutdown_write();
  std::string got;
  auto [ec, n] = co_await asio::async_read(*s, asio::dynamic_buffer(got), kTuple);
  if (ec && ec != asio::error::eof) co_return fail("read: " + ec.message());
  co_return got;
}

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override { rt = std::move(*Runtime::create({2, 2})); }
  void TearDown() override { rt->shutdown(); }
  std::unique_ptr<Runtime> rt;
};

TEST_F(QuicTest, DialsByNodeIdAndBothSidesKnowWhoTheOtherIs) {
  SecretKey server_key = quic_random_key(), client_key = quic_random_key();
  auto r = rt->block_on([&]() -> Task<Result<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto server = TOVRIN_CO_TRY(QuicEndpoint::bind(ex, quic_options(server_key, {"tovrin/test/1"})));
    auto client = TOVRIN_CO_TRY(QuicEndpoint::bind(ex, quic_options(client_key, {})));
    auto seen = std::make_shared<std::vector<NodeId>>();
    asio::co_spawn(ex, serve_all(server, seen), asio::detached);
    auto dialled = co_await with_timeout(client.dial(node_id_of(server_key), loopback_of(server), "tovrin/test/1"),
                                         std::chrono::seconds(10));
    auto conn = TOVRIN_CO_TRY(std::move(dialled));
    EXPECT_EQ(conn.peer(), node_id_of(server_key));
    EXPECT_EQ(conn.alpn(), "tovrin/test/1");
    auto got = co_await exchange(conn, "hello there");
    EXPECT_EQ(seen->size(), 1u);
    if (!seen->empty()) {
      EXPECT_EQ(seen->front(), node_id_of(client_key));
    }
    server.close();
    co_return got;
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "ereht olleh");
}

TEST_F(QuicTest, RefusesAPeerPresentingAnotherKeyAndAnUnservedProtocol) {
  SecretKey server_key = quic_random_key();
  struct Case {
    NodeId dial_as;
    std::string alpn;
    std::string words;
  };
  std::vector<Case> cases = {
      {node_id_of(quic_random_key()), "tovrin/test/1", "presented another key than the one dialled"},
      {node_id_of(server_key), "tovrin/other/1", "the other computer closed the connection"},
  };
  for (const auto& c : cases) {
    auto r = rt->block_on([&]() -> Task<Result<std::string>> {
      auto ex = co_await asio::this_coro::executor;
      auto server = TOVRIN_CO_TRY(QuicEndpoint::bind(ex, quic_options(server_key, {"tovrin/test/1"})));
      auto client = TOVRIN_CO_TRY(QuicEndpoint::bind(ex, quic_options(quic_random_key(), {})));
      auto seen = std::make_shared<std::vector<NodeId>>();
      asio::co_spawn(ex, serve_all(server, seen), asio::detached);
      auto dialled = co_await with_timeout(client.dial(c.dial_as, loopback_of(server), c.alpn), std::chrono::seconds(10));
      EXPECT_TRUE(seen->empty());
      if (dialled) co_return std::string("connected");
      co_return dialled.error().text();
    }());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(r->find(c.words), std::string::npos) << *r;
  }
}

TEST_F(QuicTest, FiftyStreamsShareOneConnection) {
  SecretKey server_key = quic_random_key();
  auto r = rt->block_on([&]() -> Task<Result<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto server = TOVRIN_CO_TRY(QuicEndpoint::bind(ex, quic_options(server_key, {"tovrin/test/1"})));
    auto client = TOVRIN_CO_TRY(QuicEndpoint::bind(ex, quic_options(quic_random_key(), {})));
    auto seen = std::make_shared<std::vector<NodeId>>();
    asio::co_spawn(ex, serve_all(server, seen), asio::detached);
    auto dialled = co_await client.dial(node_id_of(server_key), loopback_of(server), "tovrin/test/1");
    auto conn = TOVRIN_CO_TRY(std::move(dialled));
    auto good = std::make_shared<int>(0);
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 50; ++i) {
      tasks.push_back([](Connection c, int i, std::shared_ptr<int> good) -> Task<void> {
        std::string text = std::to_string(i) + ":" + std::string(std::size_t(20000 + i * 997), char('a' + i % 26));
        auto got = co_await exchange(c, text);
        std::reverse(text.begin(), text.end());
        if (got && *got == text) ++*good;
        else ADD_FAILURE() << "stream " << i << ": " << (got ? "got " + std::to_string(got->size()) + " bytes" : got.error().text());
      }(conn, i, good));
    }
    co_await join_all(std::move(tasks));
    EXPECT_EQ(seen->size(), 1u);  // one connection carried them all
    co_return *good;
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 50);
}

}  // namespace
}  // namespace tovrin::net

namespace tovrin::net {
namespace {
Task<Status> wait_closed(QuicEndpoint ep) {
  co_await ep.closed();
  co_return Status{};
}
TEST_F(QuicTest, ClosedEndsOnceTheEndpointCloses) {
  auto r = rt->block_on([]() -> Task<Result<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto ep = TOVRIN_CO_TRY(QuicEndpoint::bind(ex, quic_options(quic_random_key(), {})));
    auto early = co_await with_timeout(wait_closed(ep), std::chrono::milliseconds(50));
    EXPECT_FALSE(early);
    ep.close();
    auto late = co_await with_timeout(wait_closed(ep), std::chrono::seconds(5));
    EXPECT_TRUE(late);
    co_return 1;
  }());
  ASSERT_TRUE(r) << r.error().text();
}
}  // namespace
}  // namespace tovrin::net

namespace tovrin::net {
namespace {

Task<Result<std::size_t>> read_some_of(Stream& s, std::array<char, 64>& into) {
  auto [ec, n] = co_await s.async_read_some(asio::buffer(into), kTuple);
  if (ec) co_return fail("read: " + ec.message());
  co_return n;
}

// A read waiting for data is ended by its caller's time limit, and the stream goes on:
// the next read on it gets the answer (a late cancellation must not end that one).
TEST_F(QuicTest, AWaitingReadEndsWhenItsCallerGivesUpAndTheNextReadGetsTheAnswer) {
  SecretKey server_key = quic_random_key();
  auto r = rt->block_on([&]() -> Task<Result<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto server = TOVRIN_CO_TRY(QuicEndpoint::bind(ex, quic_options(server_key, {"tovrin/test/1"})));
    auto client = TOVRIN_CO_TRY(QuicEndpoint::bind(ex, quic_options(quic_random_key(), {})));
    asio::co_spawn(ex, serve_all(server, std::make_shared<std::vector<NodeId>>()), asio::detached);
    auto dialled = co_await client.dial(node_id_of(server_key), loopback_of(server), "tovrin/test/1");
    auto conn = TOVRIN_CO_TRY(std::move(dialled));
    auto opened = co_await conn.open_stream();
    auto s = TOVRIN_CO_TRY(std::move(opened));
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(std::string("abc")), kTuple);
    if (wec) co_return fail("write: " + wec.message());
    std::array<char, 64> buf{};
    // The server answers only after this side's end: nothing can come yet.
    for (int i = 0; i < 3; ++i) {
      auto early = co_await with_timeout(read_some_of(s, buf), std::chrono::milliseconds(100));
      EXPECT_FALSE(early) << "read " << i << " got " << (early ? *early : 0) << " bytes before the end was sent";
    }
    s.shutdown_write();
    std::string got;
    auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(got), kTuple);
    if (ec != asio::error::eof) co_return fail("read: " + ec.message());
    co_return got;
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "cba");
}

}  // namespace
}  // namespace tovrin::net
