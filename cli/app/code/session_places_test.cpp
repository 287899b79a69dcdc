// The models at this computer as the picker lists them: the file the session's
// engine runs carries the family and window the engine keeps for it. Opening this
// computer against the engine stand-in (testing/engine_stand_in.py).
#include "cli/app/code/session_places.hpp"

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "cli/agent/profile.hpp"
#include "cli/app/code/place_words.hpp"
#include "cli/app/local_models/test_gguf.hpp"
#include "testing/boxed_task.hpp"
#include "testing/run.hpp"

#include <boost/asio/this_coro.hpp>

namespace tovrin::app::code {
namespace {

namespace fs = std::filesystem;
using local_models::test::GgufWriter;

TEST(PlaceModels, TheFileTheEngineRunsCarriesItsFamilyAndWindow) {
  testing::TempDir dir;
  const fs::path models = dir.path() / "lms";
  const GgufWriter model = GgufWriter::model("qwen3", 2, 2, 2, 8, 8192);
  model.write(models / "a" / "b" / "running.gguf");
  model.write(models / "a" / "b" / "other.gguf");

  auto context = std::make_shared<places::PlacesContext>(dir.path());
  context->local_roots = local_models::LocalModelFolders{};
  context->local_roots.lmstudio = models;
  auto places = std::make_shared<SessionPlaces>();
  places->context = context;
  const auto files = local_models::local_model_files(context->local_roots);
  ASSERT_EQ(files.size(), 2u);
  const auto running = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.name == "a/b/running.gguf"; });
  ASSERT_NE(running, files.end());
  hosting::LocalEngine engine;
  engine.model_file = running->path;
  engine.family = "qwen3";
  engine.window = 32768;
  places->put_engine(EngineSlot{*running, engine});

  auto rt = Runtime::create().value();
  auto listed = rt->block_on(testing::boxed(place_models(places, Place{Place::Kind::ThisComputer, {}})));
  ASSERT_TRUE(listed.has_value());
  ASSERT_TRUE(listed->has_value()) << listed->error().text();
  struct Row {
    std::string name;
    std::optional<std::string> family;
    std::optional<std::uint32_t> window;
  };
  const std::vector<Row> want = {{"a/b/other.gguf", std::nullopt, std::nullopt},
                                 {"a/b/running.gguf", "qwen3", 32768u}};
  ASSERT_EQ((*listed)->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const places::PlaceModel& got = (**listed)[i];
    EXPECT_EQ(got.id, want[i].name);
    EXPECT_EQ(got.family, want[i].family) << got.id;
    EXPECT_EQ(got.window, want[i].window) << got.id;
    EXPECT_EQ(got.source, "LM Studio");
  }
}

// The network's places are routed by the network: the first choice of a direct
// place asks them nothing (no group file, no account here) and gives nothing.
TEST(PlacesFirstChoice, TheNetworksPlacesGiveNothing) {
  testing::TempDir dir;
  auto places = std::make_shared<SessionPlaces>();
  places->context = std::make_shared<places::PlacesContext>(dir.path());
  auto rt = Runtime::create().value();
  for (const Place& place : {Place{Place::Kind::PublicNetwork, {}}, Place{Place::Kind::PrivateGroup, "lab"}}) {
    SCOPED_TRACE(place_label_of(place));
    auto chosen = rt->block_on(testing::boxed(places_first_choice(std::string("some-model"), places, place)));
    ASSERT_TRUE(chosen.has_value());
    ASSERT_TRUE(chosen->has_value()) << chosen->error().text();
    EXPECT_FALSE(chosen->value().has_value());
  }
}

// The listing and the close that come while this computer's engine is loading its
// model wait for the start: the listing shows the file the engine then runs with its
// family and window, and the close stops that engine, so nothing outlives the session.
TEST(PlaceModels, AServerModelsWindowIsCappedByItsPromptProfile) {
  // A provider's record under the same id decides the cap, as it does for the model's profile.
  agent::ApiModelInfo info = agent::api_model_unlisted("openrouter");
  info.context_window = 50000;
  agent::api_models_register("cap-test/registered-model", info);
  const places::WindowCap cap = profile_window_cap();
  EXPECT_EQ(cap("cap-test/registered-model"), 50000u);
  EXPECT_EQ(cap("cap-test/other-model"), agent::model_profile_by_name("cap-test/other-model").max_window);
}

TEST(OpenThisComputer, TheListingAndTheCloseDuringAnEngineStartWaitForIt) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  // Made first, so it goes last: the places and their clients hold its executor.
  auto rt = Runtime::create().value();
  const fs::path models = dir.path() / "lms";
  GgufWriter::model("qwen3", 2, 2, 2, 8, 8192).write(models / "a" / "b" / "q.gguf");
  const fs::path record = dir.path() / "args.json";
  env.set("QUELLAN_STAND_IN",
          dir.write("script.json", R"({"models_after_ms": 3000, "record": ")" + record.string() + R"("})").string());

  auto context = std::make_shared<places::PlacesContext>(dir.path());
  context->local_roots = local_models::LocalModelFolders{};
  context->local_roots.lmstudio = models;
  auto places = std::make_shared<SessionPlaces>();
  places->context = context;
  hosting::EngineConfig config;
  config.program = fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py";
  config.folder = dir.path() / "code" / "engine";
  config.offered_bytes = 64'000'000'000;
  config.sandbox_missing = false;
  config.sandbox = false;
  places->engine_options = config;

  std::optional<Result<std::optional<places::OpenedPlace>>> opened;
  auto open = [&]() -> Task<void> {
    // Named first: g++ 12 destroys a temporary argument of a co_await twice.
    std::optional<std::string> model = "a/b/q.gguf";
    Place place{Place::Kind::ThisComputer, {}};
    opened = co_await places_first_choice(std::move(model), places, std::move(place));
  };
  bool seen_start = false;
  std::optional<Result<std::vector<places::PlaceModel>>> listed;
  auto close = [&]() -> Task<void> {
    // The engine writes its arguments as it starts, so the start is under way.
    for (int i = 0; i < 6000 && !fs::exists(record); ++i) (void)co_await sleep_for(std::chrono::milliseconds(10));
    seen_start = fs::exists(record);
    Place here{Place::Kind::ThisComputer, {}};
    listed = co_await place_models(places, std::move(here));
    co_await places_close(places, std::chrono::milliseconds(0));
  };
  auto both = [&]() -> Task<Status> {
    std::vector<Task<void>> tasks;
    tasks.push_back(open());
    tasks.push_back(close());
    co_await join_all(std::move(tasks));
    co_return Status{};
  };
  ASSERT_TRUE(rt->block_on(both()).has_value());
  ASSERT_TRUE(seen_start);
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->has_value()) << (*opened).error().text();
  ASSERT_TRUE(opened->value().has_value());
  EXPECT_EQ(opened->value()->model, "a/b/q.gguf");
  ASSERT_TRUE(listed.has_value() && listed->has_value());
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((**listed)[0].family, "qwen3");
  EXPECT_EQ((**listed)[0].window, 8192u);
  EXPECT_FALSE(places->running_entry().has_value());
  std::vector<fs::path> left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(config.folder, ec)) left.push_back(e.path());
  EXPECT_TRUE(left.empty()) << "the engine's run folder is still there: " << left.front();
  auto empty = [&]() -> Task<Status> {
    co_await engine_slot_empty(places);
    co_return Status{};
  };
  (void)rt->block_on(empty());
}

}  // namespace
}  // namespace tovrin::app::code
