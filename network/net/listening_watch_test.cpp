// The listening watch's words and its endpoint.json.
#include "network/net/listening_watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "testing/run.hpp"

namespace tovrin::net {
namespace {

using K = KeeperEvent::Kind;
using namespace std::chrono_literals;

TEST(KeeperNoticeLine, EachEventInItsWords) {
  struct Case {
    KeeperEvent e;
    std::string line;
  };
  std::vector<Case> cases = {
      {{K::CheckFailed, "no answer within 5 s", true, {}, false, {}},
       "(-_-)  the network changed, and this computer didn't answer its own check (no answer within 5 s); looking at "
       "the network again"},
      {{K::CheckFailed, "bad\x1b[31m\nthing", false, {}, false, {}},
       "(-_-)  this computer didn't answer its own check (bad[31m thing); looking at the network again"},
      {{K::AnsweringAgain, "", false, std::nullopt, false, {}}, "(o_o)  the network changed: answering again"},
      {{K::AnsweringAgain, "", false, 4000, false, {}}, "(o_o)  the network changed: answering again on port 4000"},
      {{K::StoppedServing, "", false, {}, false, {}}, "(-_-)  this computer stopped taking connections; listening again"},
      {{K::ListeningAgain, "", false, 4000, true, {}},
       "(o_o)  the network changed: listening again on port 4000, a new one"},
      {{K::ListeningAgain, "", false, std::nullopt, false, {}}, "(o_o)  the network changed: listening again"},
      {{K::ListenFailed, "no socket", false, {}, false, 0s}, "(x_x)  couldn't listen again (no socket); trying again in 1 s"},
      {{K::ListenFailed, "no socket", false, {}, false, 20500ms},
       "(x_x)  couldn't listen again (no socket); trying again in 20 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(keeper_notice_line(c.e), c.line);
  EXPECT_EQ(stamped_line("hi", 1700000000123), "[1700000000.123] hi\n");
  EXPECT_EQ(stamped_line("hi", 5), "[0.005] hi\n");
}

TEST(ListeningWatch, ListeningAgainRewritesTheFileAndLogsTheEvent) {
  testing::TempDir dir;
  dir.write("endpoint.json", "old");
  dir.write("engine/endpoint.json", "old");
  // One async thread: the journal hook must not run on it (it writes a file).
  auto rt = std::move(*Runtime::create({1, 2}));
  struct Seen {
    std::vector<std::pair<std::string, bool>> lines;
    std::vector<std::pair<std::optional<std::uint16_t>, bool>> network;
    std::vector<std::thread::id> print_threads, network_threads;
  };
  auto seen = std::make_shared<Seen>();
  // Outside the coroutine: g++ 12 fails on braced lists of paths inside it.
  std::vector<std::filesystem::path> folders = {dir.path() / "engine", dir.path()};
  auto r = rt->block_on([&dir, &folders, seen]() -> Task<Result<int>> {
    auto bound = co_await net_endpoint_start(SecretKey{}, {}, RelayMode::off, false);
    if (!bound) co_return std::unexpected(bound.error());
    auto events = std::make_shared<KeeperEvents>();
    ListeningWatchHooks hooks;
    hooks.print = [seen](const std::string& line, bool err) {
      seen->lines.emplace_back(line, err);
      seen->print_threads.push_back(std::this_thread::get_id());
    };
    hooks.network_event = [seen](std::optional<std::uint16_t> port, bool rebound, std::uint64_t) {
      seen->network.emplace_back(port, rebound);
      seen->network_threads.push_back(std::this_thread::get_id());
    };
    events->push({K::AnsweringAgain, "", false, std::nullopt, false, {}});
    events->push({K::ListeningAgain, "", false, 4000, true, {}});
    events->push({K::ListenFailed, "x", false, std::nullopt, false, 0s});
    // The watch runs until it is cancelled: it is stopped once it has told all three
    // events and rewritten the file (polled; the 30 s cap is a safety net, not a timing check).
    auto all_told = [](std::shared_ptr<Seen> s, std::filesystem::path file) -> Task<void> {
      for (int i = 0; i < 3000 && (s->lines.size() < 3 || testing::read_file(file) == "old"); ++i)
        co_await sleep_for(10ms);
    };
    co_await race_with(
        [](std::shared_ptr<KeeperEvents> ev, EndpointSlot slot, std::vector<std::filesystem::path> folders,
           ListeningWatchHooks h) -> Task<Status> {
          co_await listening_watch(ev, slot, folders, h);
          co_return Status{};
        }(events, EndpointSlot(*bound), folders, hooks),
        all_told(seen, dir.path() / "endpoint.json"), Error("the watch was stopped"));
    co_return 1;
  }());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(seen->lines.size(), 3u);
  EXPECT_TRUE(seen->lines[0].first.ends_with("] (o_o)  the network changed: answering again\n"));
  EXPECT_FALSE(seen->lines[0].second);
  EXPECT_TRUE(seen->lines[2].second);  // a failure to listen goes to standard error
  ASSERT_EQ(seen->network.size(), 2u);
  EXPECT_EQ(seen->network[0], std::make_pair(std::optional<std::uint16_t>(), false));
  EXPECT_EQ(seen->network[1], std::make_pair(std::optional<std::uint16_t>(4000), true));
  for (std::thread::id t : seen->network_threads)
    EXPECT_NE(t, seen->print_threads.front()) << "the journal was written on the async thread";
  // Every copy follows the endpoint, not only the first one named.
  for (const auto& file : {dir.path() / "engine" / "endpoint.json", dir.path() / "endpoint.json"}) {
    auto written = net_endpoint_addr_parse(testing::read_file(file));
    ASSERT_TRUE(written) << file;
    EXPECT_EQ(written->id, node_id_of(SecretKey{}));
  }
}

// The watch ends by itself once the keeper has ended and every event it sent is
// told; with none sent it ends without a line.
TEST(ListeningWatch, EndsWhenTheKeepersEventsClose) {
  struct Case {
    std::vector<KeeperEvent> sent;
    std::vector<std::string> endings;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{K::StoppedServing, "", false, std::nullopt, false, {}}},
       {"] (-_-)  this computer stopped taking connections; listening again\n"}},
  };
  auto rt = std::move(*Runtime::create({2, 2}));
  for (const auto& c : cases) {
    auto lines = std::make_shared<std::vector<std::string>>();
    auto r = rt->block_on([&c, lines]() -> Task<Result<int>> {
      auto bound = co_await net_endpoint_start(SecretKey{}, {}, RelayMode::off, false);
      if (!bound) co_return std::unexpected(bound.error());
      auto events = std::make_shared<KeeperEvents>();
      for (const auto& e : c.sent) events->push(e);
      events->close();
      ListeningWatchHooks hooks;
      hooks.print = [lines](const std::string& line, bool) { lines->push_back(line); };
      // The cap only keeps a watch that never ends from hanging the suite.
      auto watch = [](std::shared_ptr<KeeperEvents> ev, EndpointSlot slot, ListeningWatchHooks h) -> Task<Result<int>> {
        co_await listening_watch(ev, slot, {}, h);
        co_return 1;
      };
      co_return co_await with_timeout(watch(events, EndpointSlot(*bound), hooks), std::chrono::seconds(30));
    }());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(lines->size(), c.endings.size());
    for (std::size_t i = 0; i < c.endings.size(); ++i) EXPECT_TRUE((*lines)[i].ends_with(c.endings[i])) << (*lines)[i];
  }
}

}  // namespace
}  // namespace tovrin::net
