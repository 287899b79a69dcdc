// Adding and allowing the person's servers and taking a provider's key away,
// as the session's /model add, /model allow and /disconnect do them: what is
// written, what is not, and the words the person is given.
#include "cli/app/code/place_switcher.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/encodings.hpp"
#include "base/runtime.hpp"
#include "cli/app/groups/grove_open.hpp"
#include "cli/app/local_models/test_gguf.hpp"
#include "cli/app/places/key_store.hpp"
#include "cli/app/places/server_place.hpp"
#include "cli/app/places/servers.hpp"
#include "testing/account_home.hpp"
#include "testing/boxed_task.hpp"
#include "testing/central_stand_in.hpp"
#include "testing/groups/grove_test_support.hpp"
#include "testing/run.hpp"

namespace tovrin::app::code {
namespace {

constexpr std::string_view kGrovesOnlyConfig =
    R"({"gateway":"http://127.0.0.1:9","account":"acc1","log_keys":{"origin":"o","log_key":"k","rangers":[],)"
    R"("threshold":0},"groves_only":true})";

TEST(PlacesServerAdd, KeepsTheServerAndSaysHowToAllowItWhereThatIsNeeded) {
  struct Case {
    bool groves_only;
    bool allowed_before;
    std::string words;  // with {} for servers.json's path
  };
  const Case cases[] = {
      {false, false, "added your server 192.168.1.20:8000, kept in {}; /model lists its models"},
      {true, false,
       "added your server 192.168.1.20:8000; this computer is set up for private groups only, so tovrin code uses a "
       "server only once you allow it by name: /model allow 192.168.1.20:8000 (or tovrin code --allow-server "
       "192.168.1.20:8000)"},
      {true, true, "added your server 192.168.1.20:8000, kept in {}; /model lists its models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.groves_only << c.allowed_before);
    tovrin::testing::TempDir home;
    if (c.groves_only) home.write("config.json", std::string(kGrovesOnlyConfig));
    if (c.allowed_before) home.write("code/servers.json", R"({"servers":[],"allowed":["192.168.1.20:8000"]})");
    auto said = places_server_add(home.path(), "  192.168.1.20:8000   --window 32768 ");
    ASSERT_TRUE(said.has_value()) << said.error().text();
    const std::string path = (home.path() / "code" / "servers.json").string();
    std::string expected = c.words;
    if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
    EXPECT_EQ(*said, expected);
    const places::ServersFile file = places::servers_load(home.path());
    ASSERT_EQ(file.servers.size(), 1u);
    EXPECT_EQ(file.servers[0].address, "http://192.168.1.20:8000/v1");
    EXPECT_EQ(file.servers[0].window, 32768u);
  }
}

// A config.json that is there but can't be read never counts as permission:
// the words are the ones a switch to the server would refuse with.
TEST(PlacesServerAdd, ADamagedConfigurationAsksForTheAllowing) {
  tovrin::testing::TempDir home;
  home.write("config.json", "{\"groves_only\":");
  auto said = places_server_add(home.path(), "192.168.1.20:8000");
  ASSERT_TRUE(said.has_value()) << said.error().text();
  EXPECT_EQ(*said, "added your server 192.168.1.20:8000; " + places::server_not_allowed_words("192.168.1.20:8000"));
}

TEST(PlacesServerAdd, RefusalsWriteNothing) {
  tovrin::testing::TempDir home;
  const std::pair<std::string, std::string> cases[] = {
      {"", "/model add ADDRESS adds your server: /model add http://192.168.1.20:8000/v1"},
      {"192.168.1.20:8000 --window", "/model add takes an address, then --window N or --key-env NAME, not --window"},
      {"ftp://lab/v1", "ftp://lab/v1 isn't a web address; a server's starts http:// or https://"},
  };
  for (const auto& [typed, words] : cases) {
    auto said = places_server_add(home.path(), typed);
    ASSERT_FALSE(said.has_value()) << typed;
    EXPECT_EQ(said.error().text(), words);
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "code" / "servers.json"));
}

TEST(PlacesServerAllow, WritesTheNameOnlyOnAComputerForPrivateGroupsOnly) {
  tovrin::testing::TempDir home;
  auto said = places_server_allow(home.path(), "lab");
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(*said, "this computer isn't set up for private groups only, so your server lab needs no allowing: /model "
                   "lists its models");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "code" / "servers.json"));
  home.write("config.json", std::string(kGrovesOnlyConfig));
  for (int twice = 0; twice < 2; ++twice) {
    said = places_server_allow(home.path(), "lab");
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(*said, "your server lab is allowed on this computer from now on; /model lists its models");
  }
  EXPECT_EQ(places::servers_load(home.path()).allowed, std::vector<std::string>{"lab"});
}

// A config.json that is there but can't be read makes the switch to the server refuse it, so
// /model allow gives the reading's failure, not "needs no allowing", and writes nothing.
TEST(PlacesServerAllow, ADamagedConfigurationIsTheAnswer) {
  tovrin::testing::TempDir home;
  home.write("config.json", "{\"groves_only\":");
  auto said = places_server_allow(home.path(), "lab");
  ASSERT_FALSE(said.has_value()) << *said;
  EXPECT_EQ(said.error().text(), load_account_config(home.path()).error().text());
  EXPECT_FALSE(std::filesystem::exists(home.path() / "code" / "servers.json"));
}

TEST(PlacesProviderKeyRemove, TakesTheKeyAwayAndNamesAVariableThatStillHoldsOne) {
  tovrin::testing::TempDir home;
  places::FileKeyStore store(home.path());
  ::unsetenv("ANTHROPIC_API_KEY");
  ASSERT_TRUE(store.write("anthropic", "sk-ant-0123456789"));
  auto said = places_provider_key_remove(store, "  Anthropic ");
  ASSERT_TRUE(said.has_value()) << said.error().text();
  EXPECT_EQ(*said, "took away your Anthropic key from " + store.where());
  EXPECT_FALSE(store.read("anthropic")->has_value());
  ::setenv("ANTHROPIC_API_KEY", "   ", 1);  // blanks hold no key
  EXPECT_EQ(*places_provider_key_remove(store, "anthropic"), "no Anthropic key was kept in " + store.where());
  ::setenv("ANTHROPIC_API_KEY", "sk-\xff\xfe", 1);  // not text: the key lookup passes it over
  EXPECT_EQ(*places_provider_key_remove(store, "anthropic"), "no Anthropic key was kept in " + store.where());
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-x", 1);
  EXPECT_EQ(*places_provider_key_remove(store, "anthropic"),
            "no Anthropic key was kept in " + store.where() +
                "; ANTHROPIC_API_KEY is still set in this terminal, and tovrin code still uses it");
  ::unsetenv("ANTHROPIC_API_KEY");
  said = places_provider_key_remove(store, "claude");
  ASSERT_FALSE(said.has_value());
  EXPECT_EQ(said.error().text(), "tovrin code knows no provider claude: anthropic, openai, google, openrouter, "
                                 "deepseek, groq, mistral or xai");
}

TEST(GroupComputersServing, DistinctComputersAndThisOneAtLeastOne) {
  auto on = [](std::string model, std::uint8_t node) {
    groups::HostModelEntry e;
    e.id = std::move(model);
    e.host.id.fill(node);
    return e;
  };
  struct Case {
    const char* what;
    std::optional<std::string> own;
    std::vector<groups::HostModelEntry> entries;
    std::uint64_t count;
  };
  const std::vector<Case> cases = {
      {"none serves it", std::nullopt, {on("other", 1)}, 1},
      {"one computer listed twice", std::nullopt, {on("m", 1), on("m", 1)}, 1},
      {"two computers", std::nullopt, {on("m", 1), on("m", 2), on("other", 3)}, 2},
      {"this computer serves it too", std::string("m"), {on("m", 1)}, 2},
      {"this computer serves another", std::string("other"), {on("m", 1)}, 1},
      {"only this computer", std::string("m"), {}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(group_computers_serving_count(c.own, c.entries, "m"), c.count) << c.what;
}

// The operations that only a private group answers give their plain answer
// for any other place, and whether the account answers never makes the
// session's spending key: that is made only when a step goes to the public
// network.
// The listing's line for this computer comes from its model files: with none there
// is no line, and the listing doesn't wait for the engine slot (an engine being
// started holds it while it loads, for minutes). With a file, the line lists it.
TEST(PlacesOverview, ThisComputersLineWaitsForTheEngineSlotOnlyWhenThereAreFiles) {
  testing::TempDir dir;
  auto rt = Runtime::create().value();
  auto context = std::make_shared<places::PlacesContext>(dir.path());
  context->local_roots = local_models::LocalModelFolders{};
  context->local_roots.lmstudio = dir.path() / "lms";
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1";
  context->ollama_address = closed;
  context->lm_studio_address = closed;
  auto places = std::make_shared<SessionPlaces>();
  places->context = context;
  auto service = place_switcher_new(places);
  using Lines = std::vector<tui::rozadu::PlaceOverview>;
  auto overview = [&]() -> Task<Result<Lines>> { co_return co_await service->places_overview(); };
  auto while_held = [&]() -> Task<Result<Lines>> {
    auto hold = co_await places->engine_hold();
    if (!hold) co_return std::unexpected(std::move(hold).error());
    // Bounded only so that a listing that waits fails the test instead of hanging it.
    co_return co_await with_timeout(overview(), std::chrono::seconds(120));
  };
  auto held = rt->block_on(testing::boxed(while_held()));
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->has_value()) << held->error().text();
  for (const auto& line : **held) EXPECT_NE(line.place, "this computer");

  local_models::test::GgufWriter::model("qwen3", 2, 2, 2, 8, 8192).write(dir.path() / "lms" / "a" / "b" / "q.gguf");
  auto listed = rt->block_on(testing::boxed(overview()));
  ASSERT_TRUE(listed.has_value() && listed->has_value());
  ASSERT_FALSE((*listed)->empty());
  const auto& here = (*listed)->front();
  EXPECT_EQ(here.place, "this computer");
  EXPECT_EQ(here.heading, "on this computer, in tovrin' own engine");
  ASSERT_EQ(here.models.size(), 1u);
  EXPECT_EQ(here.models[0].name, "a/b/q.gguf");
}

TEST(SessionPlacesService, AnswersWithoutOpeningWhatTheQuestionDoesNotNeed) {
  auto runtime = Runtime::create().value();
  tovrin::testing::CentralStandIn server;
  const rings::KeyPair account_key = tovrin::testing::seeded_key_pair(2);
  server.script({{"accounts", {{{"key", hex_encode(std::span<const std::uint8_t>(account_key.public_key()))},
                                {"promo", 2'500'000}}}}});
  tovrin::testing::AccountHome own(server.base_url(), 2, account_key, /*device=*/false);
  tovrin::testing::TempDir bare;
  struct Case {
    const char* what;
    std::filesystem::path home;
    std::optional<std::uint64_t> answers;
  };
  const Case cases[] = {
      {"the account's own computer", own.dir.path(), 2'500'000},
      {"a computer without an account", bare.path(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto places = session_places_new(c.home, RelayMode::Off, false, 1'000'000, "desk");
    auto service = place_switcher_new(places);
    auto asked = [&]() -> Task<Result<std::tuple<std::optional<std::uint64_t>, std::optional<std::string>,
                                                   std::uint64_t>>> {
      const std::optional<std::uint64_t> answers = co_await service->account_answers();
      const std::optional<std::string> note = co_await service->group_unlisted_note("this computer");
      const std::uint64_t serving = co_await service->group_computers_serving("this computer", "m");
      co_return std::tuple{answers, note, serving};
    };
    auto got = runtime->block_on(asked());
    ASSERT_TRUE(got.has_value());
    const auto& [answers, note, serving] = *got;
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(note, std::nullopt);
    EXPECT_EQ(serving, 1u);
    EXPECT_EQ(service->running_model_entry("this computer", "m"), std::nullopt);
    EXPECT_FALSE(places->take_delegation().has_value());
  }
  for (const auto& r : server.log()) EXPECT_NE(r["path"].get<std::string>(), "/v1/accounts/delegate");
}

// A private group opens for the model it is given: the group's computers are
// asked nothing (the one computer here serves no model), and the client made
// is the session's to wind up.
TEST(SessionPlacesService, OpensAPrivateGroupForTheModelGivenWithoutAskingItsComputers) {
  testing::TempDir dir;
  groups::test_support::home_with_keys(dir.path(), 1, 2);
  ASSERT_TRUE(groups::grove_create(dir.path(), "solo", "tower", groups::test_support::wall_ms()));
  auto runtime = Runtime::create().value();
  auto places = session_places_new(dir.path(), RelayMode::Off, false, 1'000'000, "desk");
  auto service = place_switcher_new(places);
  auto opened = runtime->block_on([&]() -> Task<Result<std::string>> {
    auto client = co_await service->open_place("grove solo", "m");
    std::string out = client ? std::string((*client)->name()) : client.error().text();
    if (auto grove = co_await places->context->open_groups->find("solo")) co_await groups::grove_close(*grove);
    co_return out;
  }());
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(*opened, "m");
  EXPECT_EQ(places->context->made().size(), 1u);
}

}  // namespace
}  // namespace tovrin::app::code
