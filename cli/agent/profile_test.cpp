#include "cli/agent/profile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

TEST(ModelFamily, NormalizesOrRefuses) {
  EXPECT_EQ(normalize_model_family("  Qwen3-Coder \n"), "qwen3-coder");
  EXPECT_EQ(normalize_model_family("gpt-oss"), "gpt-oss");
  EXPECT_EQ(normalize_model_family("qwen 3"), std::nullopt);
  EXPECT_EQ(normalize_model_family(std::string(41, 'a')), std::nullopt);
  EXPECT_EQ(normalize_model_family(std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(normalize_model_family(""), std::nullopt);
  EXPECT_EQ(normalize_model_family("llama/3"), std::nullopt);
}

TEST(ModelProfile, ByNameAndByFamily) {
  EXPECT_EQ(model_prompt_profile("gpt-oss-120b", std::nullopt).max_window, 131072u);
  EXPECT_TRUE(model_prompt_profile("GPT-OSS-20b", std::nullopt).patch_edits);
  const auto q3 = model_prompt_profile("Qwen3-32B", std::nullopt);
  EXPECT_EQ(q3.answer_cap, 32000u);
  EXPECT_EQ(q3.max_window, 262144u);
  EXPECT_TRUE(q3.plan_tool);
  const auto q25 = model_prompt_profile("qwen2.5-coder", std::nullopt);
  EXPECT_EQ(q25.max_window, 32768u);
  EXPECT_EQ(q25.answer_cap, std::nullopt);
  EXPECT_EQ(model_prompt_profile("my-model", "qwen3"), model_profile_by_name("qwen3"));
  const auto plain = model_prompt_profile("my-model", "Llama");
  EXPECT_EQ(plain, model_profile_by_name("anything"));
  EXPECT_TRUE(plain.low_least_effort);
  EXPECT_EQ(plain.window, 24000u);
  EXPECT_EQ(plain.effort, "medium");
}

TEST(ModelProfile, ProviderRecordsWinAndTheNewerReplacesTheOlder) {
  api_models_register("prov-model-a", ApiModelInfo{.context_window = 200000, .output_limit = 64000});
  auto p = model_prompt_profile("prov-model-a", std::nullopt);
  EXPECT_EQ(p.max_window, 200000u);
  EXPECT_EQ(p.answer_limit, 32000u);
  EXPECT_FALSE(p.plan_tool);
  api_models_register("prov-model-a", ApiModelInfo{.context_window = 8000, .output_limit = 0, .tools = true});
  p = model_prompt_profile("prov-model-a", std::nullopt);
  EXPECT_EQ(p.max_window, 24000u);
  EXPECT_EQ(p.answer_limit, 8192u);
  EXPECT_TRUE(p.plan_tool);
  EXPECT_EQ(api_models_lookup("prov-model-a")->context_window, 8000u);
  EXPECT_EQ(api_models_lookup("prov-model-b"), std::nullopt);
  // A qwen model of a provider keeps its family's switches.
  api_models_register("prov/qwen3-coder", api_model_unlisted("prov"));
  p = model_prompt_profile("prov/qwen3-coder", std::nullopt);
  EXPECT_EQ(p.max_window, 128000u);
  EXPECT_EQ(p.answer_limit, 16000u);
  EXPECT_TRUE(p.plan_tool);
  EXPECT_EQ(p.answer_cap, std::nullopt);
}

// A listed model takes its switches from its family only when its name names
// one (in any letter case); otherwise the plan tool is the entry's flag and
// edits never go through patches. The window is the entry's, at least 24,000.
TEST(ModelProfile, AListedModelsSwitchesComeFromItsFamilyOnlyWhenItNamesOne) {
  struct Case {
    std::string name;
    ApiModelInfo info;
    std::uint32_t max_window;
    bool plan_tool, patch_edits;
  };
  const std::vector<Case> cases = {
      {"Prov/QWEN-Max", {.context_window = 200000, .tools = false}, 200000, true, false},
      {"prov/GPT-OSS-120b", {.context_window = 16000, .tools = true}, 24000, false, true},
      {"prov/plain", {.context_window = 24000, .tools = true}, 24000, true, false},
      {"prov/plain-2", {.context_window = 24001, .tools = false}, 24001, false, false},
  };
  for (const Case& c : cases) {
    const ModelPromptProfile p = listed_model_profile(c.name, c.info);
    EXPECT_EQ(p.max_window, c.max_window) << c.name;
    EXPECT_EQ(p.window, 24000u) << c.name;
    EXPECT_EQ(p.plan_tool, c.plan_tool) << c.name;
    EXPECT_EQ(p.patch_edits, c.patch_edits) << c.name;
    EXPECT_TRUE(p.low_least_effort) << c.name << ": a listed model's effort flag stays set";
    EXPECT_FALSE(p.reasoning_back) << c.name;
    EXPECT_EQ(p.answer_limit, 8192u) << c.name << ": no output limit takes the family's";
  }
}

TEST(ProfileNumber, RoundsToThreeDecimalsAndReplacesWhatIsNotAnObject) {
  testing::TempDir dir;
  const auto path = dir.path() / "numbers.json";
  auto read = [&] {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  { std::ofstream(path) << "[1,2]"; }
  profile_number_save(path, "model-a", 0.12345);
  EXPECT_EQ(read(), R"({"model-a":0.123})");
  profile_number_save(path, "model-b", 1.5);
  profile_number_save(path, "model-a", 0.9996);
  EXPECT_EQ(read(), R"({"model-a":1.0,"model-b":1.5})");
  // A folder that does not exist: nothing happens, nothing fails.
  profile_number_save(dir.path() / "none" / "x.json", "k", 1.0);
  // A number that rounds to what is kept already leaves the file as it is (a new
  // file would be renamed into place, with an inode of its own).
  const auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto before = inode();
  profile_number_save(path, "model-a", 1.0004);
  EXPECT_EQ(read(), R"({"model-a":1.0,"model-b":1.5})");
  EXPECT_EQ(inode(), before);
  profile_number_save(path, "model-a", 0.5);
  EXPECT_EQ(read(), R"({"model-a":0.5,"model-b":1.5})");
  EXPECT_NE(inode(), before);
}

TEST(ProfileNumber, WritersAtTheSameTimeKeepEachOthersKeys) {
  // Sessions of one home save their models' numbers into the same file at once:
  // no save may write back an object read before another save's key was in it.
  testing::TempDir dir;
  const auto path = dir.path() / "numbers.json";
  constexpr int kWriters = 8;
  constexpr int kKeys = 40;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&path, w] {
      for (int k = 0; k < kKeys; ++k) profile_number_save(path, fmt::format("m{}-{}", w, k), 0.5);
    });
  for (auto& t : writers) t.join();
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  const auto kept = nlohmann::json::parse(s.str());
  EXPECT_EQ(kept.size(), std::size_t(kWriters * kKeys));
}

TEST(ProfileFit, TheServedWindowNarrowsWindowMarginAndAnswer) {
  ModelPromptProfile p;
  p.max_window = 32768;
  p.answer_limit = 8192;
  for (std::optional<std::uint32_t> none : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0)})
    EXPECT_EQ(profile_fit_served_window(p, none), p);
  ModelPromptProfile fitted = profile_fit_served_window(p, 8192);
  EXPECT_EQ(fitted.window, 8192u);
  EXPECT_EQ(fitted.reserve, 1024u);
  EXPECT_EQ(fitted.answer_limit, 2048u);
  p.max_window = 131072;
  fitted = profile_fit_served_window(p, 65536);
  EXPECT_EQ(fitted.reserve, 2048u);
  EXPECT_EQ(fitted.answer_limit, 8192u);  // its own limit is below a quarter
  p.answer_cap = 4000;
  EXPECT_EQ(profile_fit_served_window(p, 65536).answer_limit, 4000u);
  EXPECT_EQ(profile_fit_served_window(p, 1000000).window, 131072u);  // never past the model's own
}

TEST(ProfileNumbers, OnlyANumberInRangeIsRead) {
  testing::TempDir dir;
  const auto path = dir.write("n.json", R"({"lo": 0.29, "hi": 1.51, "a": 0.3, "b": 1.5, "s": "1.0", "i": 1})");
  EXPECT_EQ(profile_number_read(path, "lo"), std::nullopt);
  EXPECT_EQ(profile_number_read(path, "hi"), std::nullopt);
  EXPECT_EQ(profile_number_read(path, "a"), 0.3);
  EXPECT_EQ(profile_number_read(path, "b"), 1.5);
  EXPECT_EQ(profile_number_read(path, "s"), std::nullopt);
  EXPECT_EQ(profile_number_read(path, "i"), 1.0);
  EXPECT_EQ(profile_number_read(path, "missing"), std::nullopt);
  EXPECT_EQ(profile_number_read(dir.write("bad.json", "[0.5]"), "a"), std::nullopt);
  EXPECT_EQ(profile_number_read(dir.path() / "none.json", "a"), std::nullopt);
}

}  // namespace
}  // namespace tovrin::agent
