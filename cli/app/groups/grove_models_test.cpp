// Asking member computers what they serve and the group's models table: the
// reading of an answer, scripted members on real loopback endpoints, the
// 20-second reuse, the changed flag, the hosts' words and a model's facts.
#include "cli/app/groups/grove_models.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "testing/groups/member_host.hpp"
#include "testing/run.hpp"
#include "cli/app/hosting/status.hpp"
#include <unistd.h>

namespace tovrin::app::groups {
namespace {

using json::Json;
using testing::MemberScript;
using testing::ScriptedMemberHost;

net::EndpointAddress models_test_addr(std::uint8_t fill) {
  net::EndpointAddress a;
  a.id.fill(fill);
  return a;
}

TEST(GroveModels, AModelEntryKeepsOnlyTheFactsItCanTrust) {
  const net::EndpointAddress host = models_test_addr(7);
  struct Case {
    std::string element;
    bool entry;
    std::optional<std::uint32_t> window;
    std::optional<std::string> family;
    std::optional<bool> vision;
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","context_length":2047})", true, std::nullopt, std::nullopt, std::nullopt},
      {R"({"id":"a","context_length":2048})", true, 2048u, std::nullopt, std::nullopt},
      {R"({"id":"a","context_length":1048576,"vision":true})", true, 1048576u, std::nullopt, true},
      {R"({"id":"a","context_length":1048577,"vision":false})", true, std::nullopt, std::nullopt, false},
      {R"({"id":"a","context_length":8192.0})", true, std::nullopt, std::nullopt, std::nullopt},
      {R"({"id":"a","context_length":1e4})", true, std::nullopt, std::nullopt, std::nullopt},
      {R"({"id":"a","context_length":-8192})", true, std::nullopt, std::nullopt, std::nullopt},
      {R"({"id":"a","context_length":"8192","vision":"yes"})", true, std::nullopt, std::nullopt, std::nullopt},
      {R"({"id":"a","family":" Qwen3 "})", true, std::nullopt, "qwen3", std::nullopt},
      {R"({"id":"a","family":7})", true, std::nullopt, std::nullopt, std::nullopt},
      {R"({"id":"","context_length":4096})", true, 4096u, std::nullopt, std::nullopt},
      {R"({"id":5,"context_length":4096})", false, std::nullopt, std::nullopt, std::nullopt},
      {R"({"context_length":4096})", false, std::nullopt, std::nullopt, std::nullopt},
      {R"(["a"])", false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = host_model_entry_read(Json::parse(c.element), host);
    ASSERT_EQ(e.has_value(), c.entry) << c.element;
    if (!e) continue;
    EXPECT_EQ(e->window, c.window) << c.element;
    EXPECT_EQ(e->family, c.family) << c.element;
    EXPECT_EQ(e->vision, c.vision) << c.element;
    EXPECT_EQ(e->host, host);
  }
}

TEST(GroveModels, AnAnswerIsListedUnreadableOrHiddenByItsBody) {
  const net::EndpointAddress host = models_test_addr(7);
  using O = HostModelsAnswer::Outcome;
  struct Case {
    std::string body;
    O outcome;
    bool hidden;
    std::size_t entries;
  };
  const std::vector<Case> cases = {
      {R"({"tovrin_hidden":"not_listed"})", O::unreadable, true, 0},
      {R"({"tovrin_hidden":"not_listed","data":[{"id":"m"}]})", O::listed, true, 1},
      {R"({"tovrin_hidden":"Not_listed","data":[]})", O::listed, false, 0},
      {R"({"tovrin_hidden":"not_listed ","data":[]})", O::listed, false, 0},
      {R"({"tovrin_hidden":true,"data":[]})", O::listed, false, 0},
      {R"({"data":{"id":"m"}})", O::unreadable, false, 0},
      {R"({"data":[{"id":"a","context_length":2047},{"id":"b","context_length":1048576,"vision":true},{"context_length":4096}]})",
       O::listed, false, 2},
      {"not json", O::unreadable, false, 0},
      {R"({"data":[]} trailing)", O::unreadable, false, 0},
  };
  for (const auto& c : cases) {
    HostModelsAnswer a = host_models_read(host, c.body);
    EXPECT_EQ(a.outcome, c.outcome) << c.body;
    EXPECT_EQ(a.hidden, c.hidden) << c.body;
    EXPECT_EQ(a.entries.size(), c.entries) << c.body;
  }
  HostModelsAnswer three = host_models_read(host, cases[6].body);
  EXPECT_EQ(three.entries[0].id, "a");
  EXPECT_FALSE(three.entries[0].window);
  EXPECT_EQ(three.entries[1].window, 1048576u);
  EXPECT_EQ(three.entries[1].vision, true);
}

TEST(GroveModels, TheUnlistedForFriendsSentenceNamesOneOrManyComputers) {
  const std::string one = grove_unlisted_for_friends_text({"den"});
  EXPECT_TRUE(one.starts_with("den serves a model file tovrin hasn't listed for friends (a friend's computer is served "))
      << one;
  EXPECT_TRUE(one.ends_with("): ask its owner to host one of those, or to let this computer in as one of their own "
                            "(tovrin group invite without --friend)"))
      << one;
  const std::string three = grove_unlisted_for_friends_text({"a", "b", "c"});
  EXPECT_TRUE(three.starts_with("a, b and c serve model files tovrin hasn't listed for friends (")) << three;
  EXPECT_NE(three.find("): ask their owners to host one of those"), std::string::npos) << three;
  EXPECT_TRUE(grove_unlisted_for_friends_text({"a", "b"}).starts_with("a and b serve model files "));
  // The models a friend's computer is served are named in their short form, each once.
  const std::string served = friends_model_files_words();
  EXPECT_NE(served.find("Qwen3 8B"), std::string::npos) << served;
  EXPECT_EQ(served.find("Qwen3-8B"), std::string::npos) << served;
}

std::vector<net::EndpointAddress> models_pair(net::EndpointAddress a, net::EndpointAddress b) {
  std::vector<net::EndpointAddress> out;
  out.push_back(std::move(a));
  out.push_back(std::move(b));
  return out;
}

// An opened group made by hand around a client on its own loopback endpoint,
// with a steady clock the test moves.
struct ModelsGroup {
  OpenGrove grove = std::make_shared<RoutingState>();
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} +
                                                              std::chrono::hours(1));
  net::NetEndpoint endpoint;

  Task<Status> start(std::vector<net::EndpointAddress> members) {
    net::SecretKey key{};
    randombytes_buf(key.data(), key.size());
    std::vector<std::string> none;
    auto bound = co_await net::net_endpoint_start(key, none, net::RelayMode::off, false);
    if (!bound) co_return std::unexpected(std::move(bound).error());
    endpoint = *bound;
    grove->host_client = net::peer_client_host(net::EndpointSlot(endpoint));
    grove->whereabouts = std::make_shared<Whereabouts>();
    grove->whereabouts->addresses = std::move(members);
    auto clock = now;
    grove->steady = [clock] { return *clock; };
    grove->whereabouts->steady = grove->steady;
    co_return Status{};
  }
  void advance(std::chrono::seconds s) { *now += s; }
};

class GroveModelsTest : public ::testing::Test {
 protected:
  void SetUp() override { rt = std::move(*Runtime::create({2, 4})); }
  void TearDown() override { rt->shutdown(); }
  std::unique_ptr<Runtime> rt;
};

// Every computer is asked at once: a slow head, an endless body and one too
// large each end as they should, and the answers keep the order asked.
TEST_F(GroveModelsTest, ComputersAreAskedAtOnceAndSlowOrEndlessOnesGiveUp) {
  struct Seen {
    std::vector<HostModelsAnswer> answers;
  };
  auto got = rt->block_on([&]() -> Task<Result<Seen>> {
    std::vector<std::shared_ptr<ScriptedMemberHost>> hosts;
    for (int i = 0; i < 5; ++i) {
      auto h = co_await ScriptedMemberHost::start();
      hosts.push_back(TOVRIN_CO_TRY(std::move(h)));
    }
    MemberScript listed;
    listed.status = 500;  // the status isn't read: a body with "data" lists
    listed.body = R"({"data":[{"id":"m","context_length":8192,"family":"llama"}]})";
    listed.species = "pine";
    hosts[0]->script(listed);
    MemberScript slow = listed;
    slow.delay = std::chrono::milliseconds(3500);
    hosts[1]->script(slow);
    MemberScript endless;
    endless.endless = true;
    hosts[2]->script(endless);
    MemberScript huge;
    huge.body = R"({"data":[{"id":")" + std::string(1100000, 'x') + R"("}]})";
    hosts[3]->script(huge);
    MemberScript hidden;
    hidden.body = R"({"tovrin_hidden":"not_listed"})";
    hosts[4]->script(hidden);
    std::vector<net::EndpointAddress> addrs;
    for (const auto& h : hosts) addrs.push_back(h->addr());
    ModelsGroup g;
    Status began = co_await g.start(addrs);
    TOVRIN_CO_TRY_STATUS(std::move(began));
    Seen seen;
    seen.answers = co_await host_models_ask_all(g.grove->host_client, addrs);
    for (auto& h : hosts) h->stop();
    g.endpoint.close();
    co_return seen;
  }());
  ASSERT_TRUE(got) << got.error().text();
  using O = HostModelsAnswer::Outcome;
  ASSERT_EQ(got->answers.size(), 5u);
  EXPECT_EQ(got->answers[0].outcome, O::listed);
  ASSERT_EQ(got->answers[0].entries.size(), 1u);
  EXPECT_EQ(got->answers[0].entries[0].window, 8192u);
  EXPECT_EQ(got->answers[0].entries[0].family, "llama");
  EXPECT_EQ(got->answers[1].outcome, O::unreachable) << "an answer after 3.5 s came too late";
  EXPECT_EQ(got->answers[2].outcome, O::unreadable) << "a body without end";
  EXPECT_EQ(got->answers[3].outcome, O::unreadable) << "a body over 1 MiB";
  EXPECT_EQ(got->answers[4].outcome, O::unreadable);
  EXPECT_TRUE(got->answers[4].hidden);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(got->answers[i].hidden);
}

// The groups view's ask: the whole answer, head and body, comes within its
// limit and with a status that isn't an error, or the computer gave none.
TEST_F(GroveModelsTest, TheBriefAskTakesOnlyAWholeAnswerInTimeThatIsNoError) {
  struct Case {
    const char* what;
    MemberScript script;
    std::optional<std::vector<std::string>> ids;  // none: no answer
    std::optional<std::string> species;
    bool hidden = false;
  };
  const std::string listed = R"({"data":[{"id":"m"}]})";
  std::vector<Case> cases;
  cases.push_back({"listed, with its kind", {}, std::vector<std::string>{"m"}, "pine"});
  cases.back().script.body = listed;
  cases.back().script.species = "pine";
  cases.push_back({"an error status with a list", {}, std::nullopt, std::nullopt});
  cases.back().script.status = 500;
  cases.back().script.body = listed;
  cases.push_back({"the head in time, the body after the limit", {}, std::nullopt, std::nullopt});
  cases.back().script.body = listed;
  cases.back().script.body_delay = std::chrono::milliseconds(2500);
  cases.push_back({"the head after the limit", {}, std::nullopt, std::nullopt});
  cases.back().script.body = listed;
  cases.back().script.delay = std::chrono::milliseconds(3000);
  cases.push_back({"an empty list, hidden", {}, std::vector<std::string>{}, std::nullopt, true});
  cases.back().script.body = R"({"data":[],"tovrin_hidden":"not_listed"})";

  auto got = rt->block_on([&]() -> Task<Result<std::vector<std::optional<HostModelsBrief>>>> {
    std::vector<std::shared_ptr<ScriptedMemberHost>> hosts;
    std::vector<net::EndpointAddress> addrs;
    for (const Case& c : cases) {
      auto h = co_await ScriptedMemberHost::start();
      hosts.push_back(TOVRIN_CO_TRY(std::move(h)));
      hosts.back()->script(c.script);
      addrs.push_back(hosts.back()->addr());
    }
    ModelsGroup g;
    Status began = co_await g.start(addrs);
    TOVRIN_CO_TRY_STATUS(std::move(began));
    std::vector<std::optional<HostModelsBrief>> briefs(addrs.size());
    std::vector<Task<void>> asks;
    for (std::size_t i = 0; i < addrs.size(); ++i)
      asks.push_back([](net::PeerClient& c, net::EndpointAddress to, std::optional<HostModelsBrief>& slot) -> Task<void> {
        slot = (co_await host_models_brief(c, std::move(to), std::chrono::seconds(2))).second;
      }(*g.grove->host_client, addrs[i], briefs[i]));
    co_await join_all(std::move(asks));
    for (auto& h : hosts) h->stop();
    g.endpoint.close();
    co_return briefs;
  }());
  ASSERT_TRUE(got) << got.error().text();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::optional<HostModelsBrief>& b = (*got)[i];
    EXPECT_EQ(b.has_value(), c.ids.has_value()) << c.what;
    if (!b || !c.ids) continue;
    EXPECT_EQ(b->ids, *c.ids) << c.what;
    EXPECT_EQ(b->species, c.species) << c.what;
    EXPECT_EQ(b->hidden, c.hidden) << c.what;
  }
}

// The table is reused for 20 s unless a computer failed; a failure's mark is
// read once by the refresh and never by the freshness check.
TEST_F(GroveModelsTest, TheTableIsReusedForTwentySecondsUnlessAComputerFailed) {
  struct Counts {
    std::vector<std::size_t> asked;
    std::vector<bool> cached;
    std::vector<std::string> words;
    std::string phrase;
  };
  auto got = rt->block_on([&]() -> Task<Result<Counts>> {
    auto started = co_await ScriptedMemberHost::start();
    auto h = TOVRIN_CO_TRY(std::move(started));
    auto hidden_started = co_await ScriptedMemberHost::start();
    auto hidden = TOVRIN_CO_TRY(std::move(hidden_started));
    MemberScript s;
    s.body = R"({"data":[{"id":"m"}]})";
    h->script(s);
    s.body = R"({"tovrin_hidden":"not_listed"})";
    hidden->script(s);
    ModelsGroup g;
    Status began = co_await g.start(models_pair(h->addr(), hidden->addr()));
    TOVRIN_CO_TRY_STATUS(std::move(began));
    g.grove->member_labels[hidden->id()] = "den";
    Counts c;
    auto step = [&]() -> Task<void> {
      (void)co_await grove_models_refresh(g.grove);
      c.asked.push_back(h->models_asked());
    };
    co_await step();                          // asks: 1
    g.advance(std::chrono::seconds(10));
    co_await step();                          // reused: 1
    whereabouts_mark_changed(*g.grove->whereabouts);
    c.cached.push_back(grove_models_cached(*g.grove));
    c.cached.push_back(grove_models_cached(*g.grove));
    co_await step();                          // a failure was noted: 2
    g.advance(std::chrono::seconds(5));
    co_await step();                          // reused: 2
    c.cached.push_back(grove_models_cached(*g.grove));
    g.advance(std::chrono::seconds(20));
    c.cached.push_back(grove_models_cached(*g.grove));
    co_await step();                          // older than 20 s: 3
    grove_models_forget(*g.grove);
    co_await step();                          // forgotten: 4
    c.words = grove_hosts_words(*g.grove);
    c.phrase = grove_hosts_phrase(*g.grove, "no computer in private group home serves a model right now");
    h->stop();
    hidden->stop();
    g.endpoint.close();
    co_return c;
  }());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->asked, (std::vector<std::size_t>{1, 1, 2, 2, 3, 4}));
  EXPECT_EQ(got->cached, (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(got->words, std::vector<std::string>{"den"});
  EXPECT_TRUE(got->phrase.starts_with("den serves a model file tovrin hasn't listed for friends")) << got->phrase;
}

// The upkeep jobs of a refresh (the member lists, the give-and-take) work on the
// group's files under its home: a group with a clock but no home asks only for
// models, one with both asks for the lists too.
TEST_F(GroveModelsTest, TheUpkeepJobsRunOnlyWithAHomeAndAClock) {
  testing::TempDir dir;
  struct Case {
    bool home;
    bool lists_asked;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    auto got = rt->block_on([&]() -> Task<Result<std::vector<std::string>>> {
      auto started = co_await ScriptedMemberHost::start();
      auto h = TOVRIN_CO_TRY(std::move(started));
      MemberScript s;
      s.body = R"({"data":[{"id":"m"}]})";
      h->script(s);
      ModelsGroup g;
      std::vector<net::EndpointAddress> members;
      members.push_back(h->addr());
      Status began = co_await g.start(std::move(members));
      TOVRIN_CO_TRY_STATUS(std::move(began));
      g.grove->clock = [] { return std::uint64_t(1'800'000'000'000); };
      if (c.home) g.grove->home = dir.path();
      g.grove->peers.own.insert(h->id());
      const auto entries = co_await grove_models_refresh(g.grove);
      std::vector<std::string> log = h->log();
      h->stop();
      g.endpoint.close();
      if (entries.size() != 1) co_return fail(fmt::format("{} entries", entries.size()));
      co_return log;
    }());
    ASSERT_TRUE(got) << got.error().text();
    const bool lists = std::any_of(got->begin(), got->end(),
                                   [](const std::string& l) { return l.starts_with("POST /v1/groves/lists "); });
    EXPECT_EQ(lists, c.lists_asked) << "home " << c.home << ": " << fmt::format("{}", fmt::join(*got, " | "));
    if (!c.home) {
      EXPECT_EQ(got->size(), 1u) << fmt::format("{}", fmt::join(*got, " | "));
    }
  }
}

HostModelEntry models_entry(std::string id, std::optional<std::string> family, std::optional<std::uint32_t> window,
                            std::optional<bool> vision, std::uint8_t host) {
  return HostModelEntry{std::move(id), std::move(family), window, models_test_addr(host), vision};
}

// Kept out of the coroutines: g++ 12 fails on braced lists of arrays inside them.
std::vector<HostModelEntry> models_facts_table() {
  return {
      models_entry("x", "llama", 8192, true, 1),
      models_entry("m", std::nullopt, 4096, std::nullopt, 2),
      models_entry("x", "qwen", 32768, false, 3),
      models_entry("y", "llama", std::nullopt, true, 4),
      models_entry("y", std::nullopt, 4096, true, 5),
      models_entry("z", "llama", 8192, true, 6),
      models_entry("z", std::nullopt, 16384, std::nullopt, 7),
  };
}

// A model's family, window, names and picture sight from a kept table and the
// group's own current model.
TEST_F(GroveModelsTest, AModelsFactsComeFromEveryComputerServingIt) {
  auto got = rt->block_on([&]() -> Task<Result<std::vector<std::string>>> {
    ModelsGroup g;
    std::vector<net::EndpointAddress> nobody;
    Status began = co_await g.start(nobody);
    TOVRIN_CO_TRY_STATUS(std::move(began));
    g.grove->models.emplace(*g.now, models_facts_table());
    g.grove->current = CurrentModel{"m", "http://127.0.0.1:1"};
    g.grove->current_family = "mistral";
    g.grove->current_window = 65536;
    g.grove->current_vision = false;
    std::vector<std::string> out;
    auto word = [](auto v) { return v ? fmt::format("{}", *v) : std::string("-"); };
    const std::vector<std::string> asked = {"x", "y", "z", "m", "none"};
    for (const std::string& m : asked) {
      auto family = co_await grove_model_family(g.grove, m);
      auto window = co_await grove_model_window(g.grove, m);
      PictureSight sight = co_await grove_model_vision(g.grove, m);
      out.push_back(fmt::format("{} {} {} {}", m, word(family), word(window), int(sight)));
    }
    std::string names;
    for (const auto& n : co_await grove_model_names(g.grove)) names += n + " ";
    out.push_back(names);
    g.endpoint.close();
    co_return out;
  }());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"x - 8192 0", "y llama - 1", "z llama 8192 2", "m mistral 65536 0",
                                            "none - - 2", "m x y z "}));
}

// The pictures rule over what the group knows: any no wins, then any unknown.
TEST(GroveModels, WhetherAGroupsModelSeesPictures) {
  using Current = std::optional<std::pair<std::string, std::optional<bool>>>;
  auto entry = [](std::string id, std::optional<bool> vision) {
    HostModelEntry e;
    e.id = std::move(id);
    e.vision = vision;
    return e;
  };
  struct Case {
    Current current;
    std::vector<HostModelEntry> table;
    PictureSight want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {entry("m", true), entry("m", false)}, PictureSight::no},
      {std::nullopt, {entry("m", true), entry("m", std::nullopt)}, PictureSight::unknown},
      {std::nullopt, {entry("other", true)}, PictureSight::unknown},
      {Current({"m", true}), {}, PictureSight::yes},
      {Current({"m", false}), {entry("m", true), entry("m", true)}, PictureSight::no},
      {Current({"other", false}), {entry("m", true)}, PictureSight::yes},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(grove_vision_of("m", cases[i].current, cases[i].table), cases[i].want) << i;
}

// When this computer hosts for the group but its hosting isn't answering, the
// no-server sentence says why after ". "; for another group, or with no hosting
// status at all, the sentence stands alone.
TEST(GroveNoServer, TheSentenceAddsWhyThisComputersOwnHostingIsntAnswering) {
  testing::TempDir dir;
  const std::string alone = "no computer in private group home serves a model right now";
  EXPECT_EQ(grove_none_serving_sentence(dir.path(), "home"), alone);
  hosting::HostStatusView status;
  status.phase = HostPhase::Paused;
  status.why = "you're using this computer";
  status.groves = {"home"};
  status.pid = static_cast<std::uint32_t>(::getpid());
  status.updated_ms = system_wall_clock()();
  status.started_ms = status.updated_ms;
  testing::write_file(dir.path() / "host-status.json", hosting::host_status_to_json(status));
  const std::string said = grove_none_serving_sentence(dir.path(), "home");
  EXPECT_TRUE(said.starts_with(alone + ". This computer hosts for it, and its hosting is paused while you use it"))
      << said;
  EXPECT_EQ(grove_none_serving_sentence(dir.path(), "work"),
            "no computer in private group work serves a model right now");
}

}  // namespace
}  // namespace tovrin::app::groups

namespace tovrin::app::groups {
namespace {

// A command's choice of a group's model: a choice made passes through; a failed
// one takes the known reason first, else the group's sentence, else the bare one.
TEST(GroveNoServer, AFailedChoiceSaysWhyInItsOrder) {
  testing::TempDir dir;
  RoutingState grove;
  grove.home = dir.path();
  const std::string nothing = "no computer in the private group serves a model right now";
  const struct {
    bool chosen;
    std::optional<std::string> reason;
    bool grove;
    std::optional<std::string> name;
    std::string want;
  } cases[] = {
      {true, std::string("ignored"), true, std::string("home"), "qwen3"},
      {false, std::string("the group's list of members ran out"), true, std::string("home"),
       "the group's list of members ran out"},
      {false, std::nullopt, true, std::string("home"), "no computer in private group home serves a model right now"},
      {false, std::nullopt, false, std::string("home"), nothing},
      {false, std::nullopt, true, std::nullopt, nothing},
  };
  for (const auto& c : cases) {
    Result<std::string> choice = c.chosen ? Result<std::string>(std::string("qwen3")) : Result<std::string>(fail("none"));
    auto got = grove_serving_phrase(std::move(choice), c.reason, c.grove ? &grove : nullptr, c.name);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.want;
  }
}

}  // namespace
}  // namespace tovrin::app::groups
