// The listening watch's words and its endpoint.json.
#include "network/net/listening_watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "network/net/mdns_fake_bus.hpp"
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

// Opens the bus's links, each noting the thread that closes it: an announcement
// dropped closes its link once its responder's thread has been joined.
class LinkClosings final : public MdnsNet {
 public:
  explicit LinkClosings(MdnsNet& bus) : bus_(bus) {}
  Result<std::unique_ptr<MdnsLink>> open() override {
    auto link = bus_.open();
    if (!link) return std::unexpected(std::move(link).error());
    std::lock_guard lock(mutex_);
    ++opened_;
    return std::unique_ptr<MdnsLink>(std::make_unique<Noted>(std::move(*link), *this));
  }
  std::size_t opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::thread::id> closed_on() {
    std::lock_guard lock(mutex_);
    return closed_on_;
  }

 private:
  struct Noted final : MdnsLink {
    Noted(std::unique_ptr<MdnsLink> link, LinkClosings& owner) : link(std::move(link)), owner(owner) {}
    ~Noted() override {
      std::lock_guard lock(owner.mutex_);
      owner.closed_on_.push_back(std::this_thread::get_id());
    }
    void send(std::string_view packet, std::optional<int> interface) override { link->send(packet, interface); }
    void send_to(std::string_view packet, const UdpAddr& to, int interface) override {
      link->send_to(packet, to, interface);
    }
    std::optional<MdnsHeard> receive(std::chrono::milliseconds timeout) override { return link->receive(timeout); }
    void wake() override { link->wake(); }
    std::map<int, std::vector<boost::asio::ip::address_v4>> interfaces() override { return link->interfaces(); }
    std::unique_ptr<MdnsLink> link;
    LinkClosings& owner;
  };
  MdnsNet& bus_;
  std::mutex mutex_;
  std::size_t opened_ = 0;
  std::vector<std::thread::id> closed_on_;
};

// The host's announcement is made at the start, made again after listening again and
// withdrawn at the end; each withdrawal joins its responder's thread, so none may run
// on the loop's one thread.
TEST(ListeningWatch, AnnouncementsAreWithdrawnOffTheAsyncThread) {
  MdnsFakeBus bus;
  LinkClosings links(bus.computer({"10.4.0.1"}));
  auto rt = std::move(*Runtime::create({1, 2}));
  // The listening line is printed by the watch itself, on the loop's thread.
  std::thread::id loop_thread;
  auto lines = std::make_shared<std::vector<std::string>>();
  auto r = rt->block_on([&]() -> Task<Result<int>> {
    auto bound = co_await net_endpoint_start(SecretKey{}, {}, RelayMode::off, false);
    if (!bound) co_return std::unexpected(bound.error());
    auto events = std::make_shared<KeeperEvents>();
    events->push({K::ListeningAgain, "", false, 4000, false, {}});
    events->close();
    ListeningWatchHooks hooks;
    hooks.announce_host = true;
    hooks.mdns = &links;
    hooks.print = [lines, &loop_thread](const std::string& line, bool) {
      lines->push_back(line);
      loop_thread = std::this_thread::get_id();
    };
    // The cap only keeps a watch that never ends from hanging the suite.
    auto watch = [](std::shared_ptr<KeeperEvents> ev, EndpointSlot slot, ListeningWatchHooks h) -> Task<Result<int>> {
      co_await listening_watch(ev, slot, {}, h);
      co_return 1;
    };
    auto ended = co_await with_timeout(watch(events, EndpointSlot(*bound), hooks), std::chrono::seconds(30));
    bound->close();
    co_return ended;
  }());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(lines->size(), 1u);  // the listening line; no announcement failed
  EXPECT_TRUE((*lines)[0].ends_with("] (o_o)  the network changed: listening again on port 4000\n")) << (*lines)[0];
  EXPECT_EQ(links.opened(), 2u) << "announced at the start and again after listening again";
  const std::vector<std::thread::id> closed = links.closed_on();
  ASSERT_EQ(closed.size(), 2u) << "both announcements are withdrawn by the watch's end";
  for (std::thread::id t : closed) EXPECT_NE(t, loop_thread) << "an announcement was withdrawn on the async thread";
  EXPECT_EQ(bus.open_links(), 0u);
}

}  // namespace
}  // namespace tovrin::net
