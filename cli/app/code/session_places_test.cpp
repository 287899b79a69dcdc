// The models at this computer as the picker lists them: the file the session's
// engine runs carries the family and window the engine keeps for it.
#include "cli/app/code/session_places.hpp"

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "cli/app/local_models/test_gguf.hpp"
#include "testing/boxed_task.hpp"
#include "testing/run.hpp"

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
  context->local_model_folders = local_models::LocalModelFolders{};
  context->local_model_folders.lmstudio = models;
  auto places = std::make_shared<SessionPlaces>();
  places->context = context;
  const auto files = local_models::local_model_files(context->local_model_folders);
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

}  // namespace
}  // namespace tovrin::app::code
