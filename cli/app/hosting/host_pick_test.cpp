// The model file picked in a Hugging Face cache, its readable path, the fit
// check and the words after `host`.
#include "cli/app/hosting/host_pick.hpp"

#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace tovrin::app::hosting {
namespace {

namespace fs = std::filesystem;
using local_models::LocalModelFile;
using local_models::LocalSource;

// A cache with one repository: a blob, its link in revision r1, refs/main naming `main`.
class PickCache : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = dir.path() / "hub" / "models--org--model-GGUF";
    blob = dir.write("hub/models--org--model-GGUF/blobs/abc123", "GGUF");
    fs::create_directories(repo / "snapshots" / "r1");
    fs::create_directories(repo / "snapshots" / "r2");
    fs::create_symlink("../../blobs/abc123", repo / "snapshots" / "r1" / "model-Q4_K_M.gguf");
    main("r1");
    file.name = "org/model-GGUF:Q4_K_M";
    file.path = fs::canonical(blob);
    file.files = {file.path};
    file.bytes = 7'400'000'000;
    file.source = LocalSource::hugging_face;
  }
  void main(const std::string& revision) { testing::write_file(repo / "refs" / "main", revision + "\n"); }

  testing::TempDir dir;
  fs::path repo, blob;
  LocalModelFile file;
};

TEST_F(PickCache, AListedFileIsFoundByNameOrByTheCurrentRevision) {
  EXPECT_EQ(hf_snapshot_path(file.path), repo / "snapshots" / "r1" / "model-Q4_K_M.gguf");
  const ListedModel by_name{"Model", "org/model-GGUF:Q4_K_M", "MODEL-q4_k_m.GGUF"};
  const ListedModel by_revision{"Model", "org/model-GGUF:Q4_K_M", std::nullopt};
  auto found = host_model_file_find({by_name}, {file});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->path, file.path);
  EXPECT_TRUE(host_model_file_find({by_revision}, {file}));
  main("r2");  // the current revision holds another file
  auto other = host_model_file_find({by_revision}, {file});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().text().starts_with(
      "the copy of Model in this computer's Hugging Face cache isn't the file the network serves (another revision). "
      "The public network serves Model, and it isn't in this computer's Hugging Face cache."))
      << other.error().text();
  main("../../..");  // a ref that would lead out of the snapshots is no revision
  EXPECT_FALSE(host_model_file_find({by_revision}, {file}));
  // A file of another repository doesn't count.
  EXPECT_FALSE(host_model_file_find({{"Other", "org/other-GGUF:Q4_K_M", "model-Q4_K_M.gguf"}}, {file}));
}

TEST_F(PickCache, WhatItSaysWhenNothingFits) {
  auto none = host_model_file_find({}, {file});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().ends_with("No computer there serves one right now, so tovrin can't say which: "
                                            "tovrin models lists them while one does"));
  auto missing = host_model_file_find({{"Qwen", "qwen/q-GGUF:Q4_K_M", "q-Q4_K_M.gguf"}}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "tovrin host needs a model's file the first time; after that, a plain tovrin host starts the same way. The "
            "public network serves Qwen, and it isn't in this computer's Hugging Face cache. To get qwen/q-GGUF:Q4_K_M, "
            "a download of many GB, with Hugging Face's tool (pipx install huggingface_hub, after brew install pipx on a "
            "Mac or sudo apt install pipx on Ubuntu, then pipx ensurepath; a new terminal sees hf): hf download "
            "qwen/q-GGUF --include \"*Q4_K_M*\" --include \"mmproj-F16.gguf\" (its vision file, where it has one), then "
            "tovrin host again; it says whether the model fits this computer's memory. Or name its file in a Hugging "
            "Face cache elsewhere: tovrin host --gguf FILE, or set HF_HUB_CACHE to that cache");
  auto two = host_model_file_find({{"A", "a:-x", std::nullopt}, {"B", "b/c:Q8", std::nullopt}}, {});
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().text().find("The public network serves A, B, and none of them is in this computer's Hugging "
                                    "Face cache. Or name"),
            std::string::npos)
      << two.error().text();
}

TEST(HostPick, PathsAndWords) {
  testing::TempDir dir;
  const fs::path lone = dir.write("models--o--m/blobs/zz", "x");
  EXPECT_EQ(hf_snapshot_path(lone), lone);
  const fs::path plain = dir.write("m.gguf", "x");
  EXPECT_EQ(hf_snapshot_path(plain), plain);
  using Words = std::vector<std::string>;
  EXPECT_EQ(host_args_after_command({"tovrin", "host", "--gguf", "F", "--when", "23:00-08:00"}),
            (Words{"--gguf", "F", "--when", "23:00-08:00"}));
  EXPECT_EQ(host_args_after_command({"tovrin", "grow", "--gguf", "F"}), (Words{"--gguf", "F"}));
  EXPECT_EQ(host_args_after_command({"tovrin", "--json", "grow", "host"}), (Words{"host"}));
  EXPECT_EQ(host_args_after_command({"tovrin", "pause"}), Words{});
}

TEST(HostPick, TheNetworksFilesFromTheList) {
  const auto& list = proto::compiled_model_list();
  ASSERT_FALSE(list.files.empty());
  const auto& first = list.files.front();
  const auto listed = listed_models_served(list, {{"x", first.sha256}, {"y", std::nullopt}, {"z", std::string(64, 'f')},
                                                  {"x2", first.sha256}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, first.model);
  EXPECT_EQ(listed[0].file, first.file);
  EXPECT_TRUE(listed[0].source.starts_with(first.from + ":")) << listed[0].source;
}

TEST(HostPick, FitCheck) {
  LocalModelFile f;
  f.name = "org/m:Q4";
  f.bytes = 7'400'000'000;
  f.source = LocalSource::hugging_face;
  local_models::ModelShape shape;
  shape.kv_heads = {8, 8};
  shape.key_length = shape.value_length = 128;
  shape.weights_bytes = 1'000'000'000;
  shape.context_length = 131'072;  // checked with 8,192
  const std::uint64_t needed = 1'313'997'286;  // (weights + 8,192 × 17,408) with 15 % more
  local_models::MemoryBudget budget{needed, needed, needed, false};
  EXPECT_EQ(host_fit_message(f, shape, false, 0, budget), std::nullopt);
  budget.budget_bytes = needed - 1;
  EXPECT_EQ(host_fit_message(f, shape, false, 0, budget),
            "org/m:Q4 is on this computer, in the Hugging Face cache (7.4 GB), but it doesn't fit here: with a window "
            "of 8,192 tokens it needs 1.3 GB with 15% to spare, and tovrin gives models 1.3 GB here. Name a smaller "
            "model's file: tovrin host --gguf FILE");
  shape.context_length = 0;  // a model naming no window is checked with 1
  budget.budget_bytes = 1'150'020'019;
  EXPECT_EQ(host_fit_message(f, shape, false, 0, budget), std::nullopt);
  EXPECT_EQ(host_fit_message(f, std::nullopt, false, 0, budget), std::nullopt);
  shape.context_length = 131'072;
  budget.total_bytes = 1'000;
  auto asked = host_fit_message(f, shape, true, 65'536, budget);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->starts_with("org/m:Q4 is on this computer, in the Hugging Face cache (7.4 GB), but --ctx-size "
                                 "65,536 doesn't fit this computer"))
      << *asked;
  // Counts whose cache product passes 64 bits (2^32 heads × 2^32 wide) need more than any
  // computer has; they never wrap round to a cache of nothing that fits.
  shape.kv_heads = {1u << 31, 1u << 31};
  shape.key_length = shape.value_length = 1u << 31;
  budget = local_models::MemoryBudget{UINT64_MAX - 1, 0, UINT64_MAX - 1, false};
  EXPECT_NE(host_fit_message(f, shape, false, 0, budget), std::nullopt);
  EXPECT_NE(host_fit_message(f, shape, true, 8'192, budget), std::nullopt);
}

}  // namespace
}  // namespace tovrin::app::hosting
