// Batched UDP sends and receives: every packet arrives whole and in order, with the
// kernel's segmentation, without it, and when the kernel refuses it part way; and QUIC
// over the batched path still moves every byte through a path that loses and reorders.
#include "network/net/udp_batch.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "network/net/quic.hpp"

namespace tovrin::net::udp_batch_test {
namespace {

namespace asio = boost::asio;
using boost::asio::ip::udp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A non-blocking UDP socket on 127.0.0.1 at a port of the system's choosing.
int loopback_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

udp::endpoint address_of(int fd) {
  udp::endpoint e;
  socklen_t len = socklen_t(e.capacity());
  getsockname(fd, e.data(), &len);
  e.resize(len);
  return e;
}

// Packet `i` of a batch: its number in the first two bytes, then bytes that depend on it
// and on their place, so a packet cut, joined or swapped shows.
void fill_packet(std::uint8_t* at, std::size_t len, std::size_t i) {
  for (std::size_t k = 0; k < len; ++k) at[k] = std::uint8_t(k * 131 + i * 7);
  if (len >= 2) at[0] = std::uint8_t(i), at[1] = std::uint8_t(i >> 8);
}

UdpSendBatch batch_of(const std::vector<std::size_t>& lens, const udp::endpoint& to) {
  UdpSendBatch b;
  for (std::size_t i = 0; i < lens.size(); ++i) {
    fill_packet(b.next(), lens[i], i);
    b.add(lens[i], to);
  }
  return b;
}

// Reads until `want` packets came or half a second passes without one; `datagrams`
// counts what the kernel handed over (coalesced packets come as one).
std::vector<std::vector<std::uint8_t>> receive_packets(int fd, UdpReceiveBatch& rb, std::size_t want,
                                                       int* datagrams = nullptr) {
  std::vector<std::vector<std::uint8_t>> got;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) break;
    int r = rb.read(fd);
    if (r < 0) break;
    if (datagrams) *datagrams += r;
    for (const auto& pk : rb.packets()) got.emplace_back(pk.data, pk.data + pk.len);
  }
  return got;
}

void expect_every_packet(const std::vector<std::vector<std::uint8_t>>& got, const std::vector<std::size_t>& lens) {
  ASSERT_EQ(got.size(), lens.size());
  for (std::size_t i = 0; i < lens.size(); ++i) {
    std::vector<std::uint8_t> want(lens[i]);
    fill_packet(want.data(), want.size(), i);
    EXPECT_EQ(got[i], want) << "packet " << i;
  }
}

TEST(UdpBatch, EveryPacketArrivesWholeAndInOrderWithAndWithoutSegmentation) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lens;
  };
  std::vector<std::size_t> full(kUdpBatchMax, 1452);
  std::vector<std::size_t> mixed = {1200, 1452, 1452, 300, 1452, 1452, 1452, 1500, 64, 1452, 1};
  const Case cases[] = {
      {"one packet", {900}},
      {"equal sizes, a shorter last", {1452, 1452, 1452, 1452, 211}},
      {"sizes that break the runs", mixed},
      {"a larger packet first, as a probe of the path would be", {1500, 1452, 1452, 1452}},
      {"a full batch, more than one run fits", full},
  };
  for (bool gso : {true, false})
    for (bool gro : {true, false})
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (gso ? ", segmented" : ", packet by packet") +
                     (gro ? ", coalesced receive" : ", plain receive"));
        Fd tx(loopback_socket()), rx(loopback_socket());
        ASSERT_GE(tx.fd, 0);
        ASSERT_GE(rx.fd, 0);
        UdpOffload off;
        off.gso = gso;
        if (gro) udp_enable_gro(rx.fd);
        UdpReceiveBatch rb(gro);
        auto b = batch_of(c.lens, address_of(rx.fd));
        EXPECT_EQ(udp_send_batch(tx.fd, off, b), c.lens.size());
        int datagrams = 0;
        expect_every_packet(receive_packets(rx.fd, rb, c.lens.size(), &datagrams), c.lens);
        // Over loopback a segmented run reaches a coalescing socket as it was sent.
        if (gso && gro) {
          EXPECT_LT(std::size_t(datagrams), std::max<std::size_t>(2, c.lens.size()));
        } else {
          EXPECT_EQ(std::size_t(datagrams), c.lens.size());
        }
        EXPECT_EQ(off.gso_refusals, 0u) << "loopback on this kernel takes segmentation";
      }
}

// A socket that sends without UDP checksums can't have the kernel segment for it: the
// kernel refuses such a send with EINVAL, as it does on devices without checksum offload
// (EIO). The batch goes again packet by packet, and later batches don't try.
TEST(UdpBatch, ASendTheKernelWontSegmentGoesPacketByPacketWithNothingLost) {
  Fd tx(loopback_socket()), rx(loopback_socket());
  ASSERT_GE(tx.fd, 0);
  ASSERT_GE(rx.fd, 0);
  int on = 1;
  ASSERT_EQ(setsockopt(tx.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  UdpOffload off;
  UdpReceiveBatch rb(false);
  std::vector<std::size_t> lens = {1452, 1452, 1452, 1452, 700, 1452, 1452, 90};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the refused batch" : "the next batch");
    auto b = batch_of(lens, address_of(rx.fd));
    EXPECT_EQ(udp_send_batch(tx.fd, off, b), lens.size());
    expect_every_packet(receive_packets(rx.fd, rb, lens.size()), lens);
    EXPECT_FALSE(off.gso);
    EXPECT_EQ(off.gso_refusals, 1u);
  }
}

// ---- QUIC over the batched path ----

QuicOptions options_with(std::vector<std::string> alpns) {
  QuicOptions o;
  randombytes_buf(o.secret.data(), o.secret.size());
  o.alpns = std::move(alpns);
  o.ipv6.reset();
  return o;
}

// The descriptor of this process's UDP socket bound to `port`.
int udp_socket_at(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    int type = 0;
    socklen_t tl = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0 || ss.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == port) return fd;
  }
  return -1;
}

// Sends without UDP checksums from the endpoint's socket: the kernel then refuses every
// segmented send from it.
bool checksums_off(const QuicEndpoint& ep) {
  int fd = udp_socket_at(ep.local_addrs().front().port());
  int on = 1;
  return fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on) == 0;
}

// Between a client and the server: forwards every packet both ways, losing every
// `lose_every`th and holding every `swap_every`th back behind the next one.
class BadPath {
 public:
  BadPath(udp::endpoint server, int lose_every, int swap_every)
      : front_(loopback_socket()), back_(loopback_socket()), server_(server), lose_(lose_every), swap_(swap_every) {
    thread_ = std::thread([this] { run(); });
  }
  ~BadPath() {
    stop_ = true;
    thread_.join();
  }
  udp::endpoint address() const { return address_of(front_.fd); }
  int lost() const { return lost_; }
  int swapped() const { return swapped_; }

 private:
  struct Way {
    int count = 0;
    std::vector<std::uint8_t> held;
    bool holding = false;
  };
  void pass(Way& w, int out, const udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
    ++w.count;
    if (lose_ && w.count % lose_ == 0) {
      ++lost_;
      return;
    }
    if (swap_ && w.count % swap_ == 0 && !w.holding) {
      w.held.assign(data, data + len);
      w.holding = true;
      return;
    }
    ::sendto(out, data, len, 0, to.data(), socklen_t(to.size()));
    release(w, out, to, true);
  }
  void release(Way& w, int out, const udp::endpoint& to, bool behind_another) {
    if (!w.holding) return;
    ::sendto(out, w.held.data(), w.held.size(), 0, to.data(), socklen_t(to.size()));
    w.holding = false;
    if (behind_another) ++swapped_;
  }
  void run() {
    std::vector<std::uint8_t> buf(65536);
    Way up, down;
    udp::endpoint client;
    bool have_client = false;
    while (!stop_) {
      pollfd p[2] = {{front_.fd, POLLIN, 0}, {back_.fd, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) {  // quiet: what is held goes now
        release(up, back_.fd, server_, false);
        if (have_client) release(down, front_.fd, client, false);
        continue;
      }
      if (p[0].revents & POLLIN) {
        udp::endpoint from;
        socklen_t fl = socklen_t(from.capacity());
        auto n = ::recvfrom(front_.fd, buf.data(), buf.size(), 0, from.data(), &fl);
        if (n > 0) {
          from.resize(fl);
          client = from;
          have_client = true;
          pass(up, back_.fd, server_, buf.data(), std::size_t(n));
        }
      }
      if ((p[1].revents & POLLIN) && have_client) {
        auto n = ::recv(back_.fd, buf.data(), buf.size(), 0);
        if (n > 0) pass(down, front_.fd, client, buf.data(), std::size_t(n));
      }
    }
  }
  Fd front_, back_;
  udp::endpoint server_;
  int lose_, swap_;
  std::atomic<bool> stop_{false};
  std::atomic<int> lost_{0}, swapped_{0};
  std::thread thread_;
};

std::string pattern(std::size_t size, int seed) {
  std::string s(size, '\0');
  for (std::size_t k = 0; k < size; ++k) s[k] = char((k * 131 + std::size_t(seed) * 17 + (k >> 12)) & 0xff);
  return s;
}

// The answer is the request's bytes reversed.
Task<void> answer_reversed(Stream s) {
  std::string got;
  auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(got), kTuple);
  if (ec != asio::error::eof) co_return;
  std::reverse(got.begin(), got.end());
  co_await asio::async_write(s, asio::buffer(got), kTuple);
  s.shutdown_write();
}

Task<void> serve(QuicEndpoint ep) {
  for (;;) {
    auto conn = co_await ep.accept();
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](Connection c) -> Task<void> {
                     for (;;) {
                       auto s = co_await c.accept_stream();
                       if (!s) co_return;
                       asio::co_spawn(co_await asio::this_coro::executor, answer_reversed(std::move(*s)),
                                      asio::detached);
                     }
                   }(*conn),
                   asio::detached);
  }
}

Task<std::string> one_exchange(Connection c, std::size_t size, int seed) {
  auto s = co_await c.open_stream();
  if (!s) co_return "opening a stream: " + s.error().text();
  std::string request = pattern(size, seed);
  auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(request), kTuple);
  if (wec) co_return "write: " + wec.message();
  s->shutdown_write();
  std::string got;
  auto [ec, n] = co_await asio::async_read(*s, asio::dynamic_buffer(got), kTuple);
  std::reverse(request.begin(), request.end());
  if (ec != asio::error::eof) co_return "read: " + ec.message() + " after " + std::to_string(got.size()) + " bytes";
  if (got != request) co_return "stream " + std::to_string(seed) + ": the answer's bytes differ";
  co_return "";
}

struct PathCase {
  const char* name;
  int lose_every, swap_every;
  bool refuse_segmentation;
};

Task<Result<std::string>> exchanges_over(PathCase pc, std::shared_ptr<int> lost, std::shared_ptr<int> swapped) {
  auto ex = co_await asio::this_coro::executor;
  auto server = TOVRIN_CO_TRY(QuicEndpoint::bind(ex, options_with({"tovrin/batch/1"})));
  auto client = TOVRIN_CO_TRY(QuicEndpoint::bind(ex, options_with({})));
  if (pc.refuse_segmentation) {
    if (!checksums_off(server) || !checksums_off(client)) co_return fail("no socket to turn checksums off on");
  }
  asio::co_spawn(ex, serve(server), asio::detached);
  udp::endpoint at(asio::ip::make_address("127.0.0.1"), server.local_addrs().front().port());
  auto path = std::make_shared<BadPath>(at, pc.lose_every, pc.swap_every);
  auto dialled =
      co_await with_timeout(client.dial(server.node_id(), path->address(), "tovrin/batch/1"), std::chrono::seconds(10));
  auto conn = TOVRIN_CO_TRY(std::move(dialled));
  std::vector<Task<std::string>> tasks;
  // Sizes from one packet to many batches, side by side on one connection.
  const std::size_t sizes[] = {1, 1400, 70'000, 300'000, 2'000'000};
  int seed = 0;
  for (std::size_t size : sizes) tasks.push_back(one_exchange(conn, size, seed++));
  std::string failures;
  for (auto& t : tasks) failures += co_await std::move(t);
  *lost = path->lost();
  *swapped = path->swapped();
  client.close();
  server.close();
  co_return failures;
}

class UdpBatchQuic : public ::testing::Test {
 protected:
  void SetUp() override { rt = std::move(*Runtime::create({2, 2})); }
  void TearDown() override { rt->shutdown(); }
  std::unique_ptr<Runtime> rt;
};

TEST_F(UdpBatchQuic, EveryByteArrivesThroughAPathThatLosesAndReorders) {
  const PathCase cases[] = {
      {"a clean path, both sides refused segmentation", 0, 0, true},
      {"every 29th packet lost, every 7th behind the next", 29, 7, false},
      {"lost and reordered, segmentation refused", 13, 5, true},
  };
  for (const auto& pc : cases) {
    SCOPED_TRACE(pc.name);
    auto lost = std::make_shared<int>(0), swapped = std::make_shared<int>(0);
    auto r = rt->block_on(with_timeout(exchanges_over(pc, lost, swapped), std::chrono::seconds(90)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "");
    if (pc.lose_every) {
      EXPECT_GT(*lost, 0);
    }
    if (pc.swap_every) {
      EXPECT_GT(*swapped, 0);
    }
  }
}

}  // namespace
}  // namespace tovrin::net::udp_batch_test
