#include "cli/agent/profile.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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
}

}  // namespace
}  // namespace tovrin::agent
