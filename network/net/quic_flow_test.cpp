// Flow control over a long-lived connection: stream credit and data windows must come
// back as streams close and bytes are read, or a busy connection stalls after a while.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>

#include "network/net/quic.hpp"

namespace tovrin::net::flow_test {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kAlpn = "tovrin/flow/1";

QuicOptions flow_options(std::vector<std::string> alpns) {
  QuicOptions o;
  randombytes_buf(o.secret.data(), o.secret.size());
  o.alpns = std::move(alpns);
  o.ipv6.reset();
  return o;
}

// The request names how many bytes to answer with; the answer is that many copies of
// the request's first byte.
Task<void> answer_by_size(Stream s) {
  std::string got;
  auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(got), kTuple);
  if (ec != asio::error::eof || got.size() < 2) co_return;
  std::size_t size = std::stoul(got.substr(1, got.find(' ') - 1));
  std::string answer(size, got[0]);
  co_await asio::async_write(s, asio::buffer(answer), kTuple);
  s.shutdown_write();
}

Task<void> serve_streams(Connection c) {
  for (;;) {
    auto s = co_await c.accept_stream();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, answer_by_size(std::move(*s)), asio::detached);
  }
}

Task<void> serve_connections(QuicEndpoint ep) {
  for (;;) {
    auto conn = co_await ep.accept();
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, serve_streams(*conn), asio::detached);
  }
}

struct Progress {
  int done = 0;
  std::uint64_t bytes = 0;
  Clock::time_point last = Clock::now();
  Clock::duration longest_pause{};
  std::string first_failure;
  void tick(std::size_t n) {
    auto now = Clock::now();
    longest_pause = std::max(longest_pause, now - last);
    last = now;
    ++done;
    bytes += n;
  }
};

// One stream after another: a request of `upload` bytes (its size header first), an
// answer of `answer` bytes, read whole and checked.
Task<void> exchanges_in_a_row(Connection c, int count, std::size_t upload, std::size_t answer,
                              std::shared_ptr<Progress> p) {
  for (int i = 0; i < count && p->first_failure.empty(); ++i) {
    char mark = char('a' + i % 26);
    std::string request = mark + std::to_string(answer) + " ";
    request.resize(std::max(request.size(), upload), mark);
    auto s = co_await c.open_stream();
    if (!s) {
      p->first_failure = "opening a stream: " + s.error().text();
      co_return;
    }
    auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(request), kTuple);
    if (wec) {
      p->first_failure = "write: " + wec.message();
      co_return;
    }
    s->shutdown_write();
    std::string got;
    got.reserve(answer);
    auto [ec, n] = co_await asio::async_read(*s, asio::dynamic_buffer(got), kTuple);
    if (ec != asio::error::eof || got != std::string(answer, mark)) {
      p->first_failure = "stream " + std::to_string(i) + ": " + ec.message() + " after " + std::to_string(got.size()) +
                         " of " + std::to_string(answer) + " bytes";
      co_return;
    }
    p->tick(request.size() + got.size());
  }
}

Task<Result<int>> run_workload(std::shared_ptr<Progress> p, int workers, int per_worker, std::size_t upload,
                               std::size_t answer) {
  auto ex = co_await asio::this_coro::executor;
  auto server = TOVRIN_CO_TRY(QuicEndpoint::bind(ex, flow_options({kAlpn})));
  auto client = TOVRIN_CO_TRY(QuicEndpoint::bind(ex, flow_options({})));
  asio::co_spawn(ex, serve_connections(server), asio::detached);
  UdpAddr to(asio::ip::make_address("127.0.0.1"), server.local_addrs().front().port());
  auto dialled = co_await with_timeout(client.dial(server.node_id(), to, kAlpn), std::chrono::seconds(10));
  auto conn = TOVRIN_CO_TRY(std::move(dialled));
  p->last = Clock::now();
  std::vector<Task<void>> tasks;
  for (int w = 0; w < workers; ++w) tasks.push_back(exchanges_in_a_row(conn, per_worker, upload, answer, p));
  co_await join_all(std::move(tasks));
  client.close();
  server.close();
  co_return p->done;
}

class QuicFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { rt = std::move(*Runtime::create({2, 2})); }
  void TearDown() override { rt->shutdown(); }
  std::unique_ptr<Runtime> rt;
};

// Ten thousand streams on one connection and a gigabyte of answers: far past the first
// grant of streams (128) and of connection data (8 MiB), so either grant not renewed
// stops the connection part way, and it stays stopped until the idle time-out. The
// uploads check the other direction, the answering side's reads.
TEST_F(QuicFlowTest, TenThousandStreamsAndAGigabyteOnOneConnectionWithoutAStall) {
  struct Case {
    const char* name;
    int streams;
    std::size_t upload, answer;
    std::uint64_t moved_at_least;
  };
  const Case cases[] = {
      {"answers", 10'000, 16, 100'000, 1'000'000'000},
      {"uploads", 2'000, 100'000, 16, 200'000'000},
  };
  constexpr int kWorkers = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<Progress>();
    // A stall lasts until the 30 s idle time-out at the least; the limit ends it sooner.
    auto r = rt->block_on(
        with_timeout(run_workload(p, kWorkers, c.streams / kWorkers, c.upload, c.answer), std::chrono::seconds(120)));
    ASSERT_TRUE(r) << r.error().text() << " (" << p->done << " exchanges done)";
    EXPECT_EQ(p->first_failure, "");
    EXPECT_EQ(*r, c.streams);
    EXPECT_GE(p->bytes, c.moved_at_least);
    // The 50 ms goal is the benchmark's (a Release build on a quiet machine). A stall
    // lasts until the 30 s idle time-out; ten seconds tell it from a busy machine.
    auto pause_ms = std::chrono::duration_cast<std::chrono::milliseconds>(p->longest_pause).count();
    EXPECT_LT(pause_ms, 10000) << "the longest time without a finished exchange";
    std::printf("%s: %d exchanges, %llu bytes, the longest time without a finished exchange %lld ms\n", c.name,
                *r, static_cast<unsigned long long>(p->bytes), static_cast<long long>(pause_ms));
  }
}

}  // namespace
}  // namespace tovrin::net::flow_test
