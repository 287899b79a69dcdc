#include "cli/app/local_models/memory.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "cli/app/local_models/test_gguf.hpp"
#include "testing/run.hpp"

namespace tovrin::app::local_models {

void PrintTo(const WindowChoice& c, std::ostream* os) { *os << (c.fits ? "fits " : "no ") << c.tokens; }
void PrintTo(const WindowPlan& p, std::ostream* os) { *os << "kind " << int(p.kind) << ", " << p.tokens; }
void PrintTo(const EngineMemory& m, std::ostream* os) {
  *os << m.offered_bytes << " of " << m.total_bytes << (m.on_gpu ? " on the GPU" : "");
}

namespace {

namespace fs = std::filesystem;
using test::GgufWriter;

// 32 layers of 8 key/value heads, keys and values 128 wide: 65,536 cache elements a token,
// 278,528 bytes; 8 GB of weights; trained for 131,072 tokens.
ModelShape eight_gb_model() {
  ModelShape shape;
  shape.kv_heads.assign(32, 8);
  shape.weights_bytes = 8'000'000'000;
  shape.context_length = 131072;
  shape.key_length = 128;
  shape.value_length = 128;
  return shape;
}


TEST(ModelShapeTest, ReadFromTheMetadataWithHeadWidthFromTheEmbedding) {
  testing::TempDir dir;
  const fs::path file = GgufWriter::model("llama", 32, 32, 8, 4096, 131072).write(dir.path() / "m.gguf");
  auto shape = gguf_model_shape(file);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->kv_heads, std::vector<std::uint32_t>(32, 8));
  EXPECT_EQ(shape->key_length, 128u);
  EXPECT_EQ(shape->value_length, 128u);
  EXPECT_EQ(shape->context_length, 131072u);
  EXPECT_EQ(shape->weights_bytes, fs::file_size(file));

  ModelShape example = eight_gb_model();
  EXPECT_EQ(cache_elements_per_token(example), 65'536u);
  EXPECT_EQ(cache_bytes_per_token(example), 278'528u);
  EXPECT_EQ(window_need(example, 65536), 26'253'611'008u);
  EXPECT_EQ(with_spare(window_need(example, 65536)), 30'191'652'659u);
  EXPECT_EQ(window_need(example, 32768), 17'126'805'504u);
  EXPECT_EQ(with_spare(window_need(example, 32768)), 19'695'826'329u);
  EXPECT_EQ(with_spare(UINT64_MAX), UINT64_MAX);
}

TEST(ModelShapeTest, KeyValueHeadsPerLayer) {
  testing::TempDir dir;
  // Full attention on every 4th of 48 layers; the architecture's key comes last.
  GgufWriter interval;
  interval.u32("qwen3next.block_count", 48)
      .u32("qwen3next.attention.head_count", 16)
      .u32("qwen3next.attention.head_count_kv", 2)
      .u32("qwen3next.full_attention_interval", 4)
      .u32("qwen3next.embedding_length", 2048)
      .u32("qwen3next.context_length", 262144)
      .u32("qwen3next.attention.key_length", 256)
      .u32("qwen3next.attention.value_length", 128)
      .str("general.architecture", "qwen3next");
  auto shape = gguf_model_shape(interval.write(dir.path() / "i.gguf"));
  ASSERT_TRUE(shape.has_value());
  std::vector<std::uint32_t> expected(48, 0);
  for (int i = 3; i < 48; i += 4) expected[i] = 2;
  EXPECT_EQ(shape->kv_heads, expected);
  EXPECT_EQ(shape->key_length, 256u);
  EXPECT_EQ(shape->value_length, 128u);

  GgufWriter list = GgufWriter::model("gemma", 3, 8, 0, 1024, 8192);
  list.u32_array("gemma.attention.head_count_kv", {4, 0, 2}).u32("gemma.block_count", 5);
  shape = gguf_model_shape(list.write(dir.path() / "l.gguf"));
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->kv_heads, (std::vector<std::uint32_t>{4, 0, 2}));

  // Without the key every layer caches all heads.
  GgufWriter missing;
  missing.str("general.architecture", "x").u32("x.block_count", 2).u32("x.attention.head_count", 4)
      .u32("x.embedding_length", 64).u32("x.context_length", 8192);
  shape = gguf_model_shape(missing.write(dir.path() / "k.gguf"));
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->kv_heads, (std::vector<std::uint32_t>{4, 4}));
}

TEST(ModelShapeTest, NoShapeFromPartOfTheMetadata) {
  testing::TempDir dir;
  const auto base = [] { return GgufWriter::model("llama", 2, 2, 2, 64, 8192); };
  struct Case {
    std::string name;
    GgufWriter writer;
  };
  std::vector<Case> cases;
  cases.push_back({"a failed read after the keys", base().declare_pairs(7)});
  cases.push_back({"no architecture", GgufWriter().u32("llama.block_count", 2)});
  cases.push_back({"architecture not text", base().u32("general.architecture", 1)});
  cases.push_back({"heads zero", base().u32("llama.attention.head_count", 0)});
  cases.push_back({"layers above 32 bits", base().u64("llama.block_count", 1ull << 32)});
  cases.push_back({"absurd layer count", base().u32("llama.block_count", 4'000'000'000u)});
  cases.push_back({"kv heads above 32 bits", base().u64("llama.attention.head_count_kv", 1ull << 32)});
  cases.push_back({"kv list above 32 bits",
                   base().array_header("llama.attention.head_count_kv", 10, 1).raw_u64(1ull << 33)});
  cases.push_back({"no context", GgufWriter().str("general.architecture", "a").u32("a.block_count", 1)
                                     .u32("a.attention.head_count", 1).u32("a.embedding_length", 8)});
  cases.push_back({"only skipped values", GgufWriter().f32("a", 1).f64("b")});
  cases.push_back({"no pairs", GgufWriter()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gguf_model_shape(c.writer.write(dir.path() / "bad.gguf")), std::nullopt);
  }
  EXPECT_EQ(gguf_model_shape(dir.path() / "missing.gguf"), std::nullopt);
}

TEST(ModelShapeTest, FamilyFromTheArchitecture) {
  testing::TempDir dir;
  EXPECT_EQ(gguf_model_family(GgufWriter().u32("a", 1).str("general.architecture", " Qwen3MoE ").write(dir.path() / "a")),
            "qwen3moe");
  EXPECT_EQ(gguf_model_family(GgufWriter().str("general.architecture", "two words").write(dir.path() / "b")),
            std::nullopt);
  EXPECT_EQ(gguf_model_family(GgufWriter().u32("general.architecture", 3).write(dir.path() / "c")), std::nullopt);
  EXPECT_EQ(gguf_model_family(GgufWriter().u32("other", 3).write(dir.path() / "d")), std::nullopt);
}

// The window chosen for the 8 GB model at a few sizes of memory.
TEST(WindowFit, LargestStandardWindowThatFitsWithSpare) {
  struct Case {
    std::uint64_t memory;
    std::uint32_t context;
    WindowChoice choice;
  };
  const std::vector<Case> cases = {
      {8'000'000'000, 131072, {false, 8192}},
      {11'823'956'581, 131072, {false, 8192}},
      {11'823'956'582, 131072, {true, 8192}},
      {16'000'000'000, 131072, {true, 16384}},
      {24'000'000'000, 131072, {true, 32768}},
      {30'191'652'659, 131072, {true, 65536}},
      {1'000'000'000'000, 131072, {true, 65536}},
      {1'000'000'000'000, 40000, {true, 32768}},
      {1'000'000'000'000, 16384, {true, 16384}},
      {1'000'000'000'000, 4096, {false, 8192}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.memory << " bytes, trained for " << c.context);
    ModelShape shape = eight_gb_model();
    shape.context_length = c.context;
    EXPECT_EQ(engine_window_choice(shape, c.memory), c.choice);
  }
}

TEST(WindowFit, PlansForHosting) {
  const ModelShape shape = eight_gb_model();
  const MemoryBudget gpu24{24'000'000'000, 64'000'000'000, 24'000'000'000, true};
  using Kind = WindowPlan::Kind;

  EXPECT_EQ(engine_window_plan(std::nullopt, false, 0, gpu24, false), (WindowPlan{Kind::none, 0}));
  EXPECT_EQ(engine_window_plan(std::nullopt, true, 500000, gpu24, true), (WindowPlan{Kind::shared, 500000}));
  EXPECT_EQ(engine_window_plan(shape, false, 0, gpu24, false), (WindowPlan{Kind::shared, 32768}));
  // Two halves of 16,384 fit where 32,768 does; two of 32,768 do not.
  EXPECT_EQ(engine_window_plan(shape, false, 0, gpu24, true), (WindowPlan{Kind::shared, 32768}));
  EXPECT_EQ(engine_window_plan(shape, true, 16384, gpu24, true), (WindowPlan{Kind::split, 16384}));
  const MemoryBudget small{9'000'000'000, 16'000'000'000, 9'000'000'000, false};
  EXPECT_EQ(engine_window_plan(shape, false, 0, small, false), (WindowPlan{Kind::none, 0}));

  auto too_big = engine_window_plan(shape, true, 200000, gpu24, false);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message(),
            "--ctx-size 131,072 doesn't fit this computer: the model with that window needs 51.2 GB with 15% to "
            "spare, and tovrin gives models 24.0 GB here; the largest that fits is 32,768 (tovrin host without "
            "--ctx-size takes it)");
  const MemoryBudget bigger_total{20'000'000'000, 64'000'000'000, 24'000'000'000, true};
  EXPECT_EQ(engine_window_fit(shape, 65536, bigger_total),
            "--ctx-size 65,536 doesn't fit this computer: the model with that window needs 30.2 GB with 15% to "
            "spare, and tovrin gives models 24.0 GB here; the largest that fits is 32,768");
  EXPECT_EQ(engine_window_fit(shape, 8192, small),
            "--ctx-size 8,192 doesn't fit this computer: the model with that window needs 11.8 GB with 15% to "
            "spare, and tovrin gives models 9.0 GB here; no window fits it here");

  EXPECT_EQ(engine_cpu_window_check(shape, {Kind::shared, 32768}, 24'000'000'000), std::nullopt);
  EXPECT_EQ(engine_cpu_window_check(shape, {Kind::split, 16384}, 16'000'000'000),
            "the CPU's engine can't hold its window: 32,768 tokens need 19.7 GB with 15% to spare, and models get "
            "16.0 GB on the CPU here; tovrin host --engine-variant cpu hosts on the processor with a window planned "
            "for it");
  EXPECT_EQ(engine_cpu_window_check(std::nullopt, {Kind::shared, 32768}, 0), std::nullopt);

  EXPECT_EQ(engine_window_words({Kind::none, 0}, false), std::nullopt);
  EXPECT_EQ(engine_window_words({Kind::shared, 32768}, true),
            "(o_o)  the engine holds one window of 32,768 tokens, shared by everything it runs at once; everyone is "
            "told all of it, and yours start first");
  EXPECT_EQ(engine_window_words({Kind::split, 16384}, false),
            "(o_o)  the engine holds one window of 32,768 tokens, shared by what it runs: 16,384 for your requests "
            "and 16,384 for others'; --ctx-size changes it");
}

// A probe fed from the test: meminfo text and nvidia-smi answers by query.
struct FedProbe {
  std::optional<std::string> meminfo;
  std::map<std::string, std::string> answers;
  bool wsl = false;
  int smi_runs = 0;

  MemoryProbe probe() {
    MemoryProbe p;
    p.meminfo = [this] { return meminfo; };
    p.nvidia_smi = [this](std::string_view query) -> std::optional<std::string> {
      ++smi_runs;
      auto it = answers.find(std::string(query));
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
    p.wsl = [this] { return wsl; };
    return p;
  }
};

constexpr const char* kFull = "--query-gpu=memory.total,memory.used,memory.free";
constexpr const char* kTotal = "--query-gpu=memory.total";

TEST(EngineMemoryTest, GpuMemoryForCudaBuildsTwoThirdsOfRamOtherwise) {
  const std::string ram16 = "MemFree:  100 kB\nMemTotal:       16000000 kB\n";
  struct Case {
    std::string name;
    EngineVariantChoice variant;
    std::map<std::string, std::string> answers;
    bool wsl;
    EngineMemory expected;
  };
  const std::vector<Case> cases = {
      {"processor build", EngineVariantChoice::cpu, {{kFull, "24564, 0, 24564\n"}}, false,
       {10'922'666'666, 10'922'666'666, false}},
      {"native, free memory smaller", EngineVariantChoice::cuda_12, {{kFull, "24564, 4564, 20000\n"}}, false,
       {20'971'520'000, 25'757'220'864, true}},
      {"native, used instead of free", EngineVariantChoice::cuda_13, {{kFull, "24564, 4564\n"}}, false,
       {20'971'520'000, 25'757'220'864, true}},
      {"native, used instead of a free figure not given", EngineVariantChoice::cuda_13, {{kFull, "24564, 4564, [N/A]\n"}},
       false, {20'971'520'000, 25'757'220'864, true}},
      {"WSL2, total only", EngineVariantChoice::cuda_12, {{kTotal, "24564\n"}}, true,
       {21'893'637'744, 25'757'220'864, true}},
      {"WSL2, free above the cap", EngineVariantChoice::cuda_12, {{kFull, "24564, 0, 24564\n"}}, true,
       {21'893'637'744, 25'757'220'864, true}},
      {"two GPUs", EngineVariantChoice::cuda_12, {{kFull, "1000, 0, 500\n1000, 0, 700\n"}}, false,
       {1'258'291'200, 2'097'152'000, true}},
      {"one GPU without a free figure", EngineVariantChoice::cuda_12, {{kFull, "1000, 0, 500\n1000\n"}}, false,
       {2'097'152'000, 2'097'152'000, true}},
      {"nvidia-smi silent", EngineVariantChoice::cuda_12, {}, false, {10'922'666'666, 10'922'666'666, false}},
      {"nvidia-smi garbage", EngineVariantChoice::cuda_12, {{kFull, "N/A\n"}, {kTotal, "[N/A]"}}, false,
       {10'922'666'666, 10'922'666'666, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FedProbe fed{ram16, c.answers, c.wsl};
    EXPECT_EQ(engine_memory_total(c.variant, fed.probe()), c.expected);
    if (c.variant == EngineVariantChoice::cpu) {
      EXPECT_EQ(fed.smi_runs, 0);
    }
  }
  EXPECT_EQ(mem_total_from("MemTotal:       16000000 kB\n"), 16'384'000'000u);
  EXPECT_EQ(mem_total_from(" MemTotal: 5 kB\nMemTotal:\n"), 0u);
  EXPECT_EQ(mem_total_from(""), 0u);
  FedProbe unreadable{std::nullopt, {}};
  EXPECT_EQ(engine_memory_total(EngineVariantChoice::cpu, unreadable.probe()), (EngineMemory{0, 0, false}));
}

TEST(EngineMemoryTest, MemorySizesAndTheHostingBudget) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> sizes = {
      {"110GB", 110'000'000'000},
      {"110 gb", 110'000'000'000},
      {"0.11TB", 110'000'000'000},
      {"500m", 500'000'000},
      {"+2G", 2'000'000'000},
      {"1.5\xE2\x80\x83T", 1'500'000'000'000},
      {"99999999999999999999TB", UINT64_MAX},
      {"110", std::nullopt},
      {"plenty", std::nullopt},
      {"0GB", std::nullopt},
      {"-1GB", std::nullopt},
      {"GB", std::nullopt},
      {"1e3GB", std::nullopt},
      {"12KB", std::nullopt},
  };
  for (const auto& [text, bytes] : sizes) {
    SCOPED_TRACE(text);
    auto parsed = memory_size_parse(text);
    if (bytes) {
      EXPECT_EQ(parsed, *bytes);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), "--memory takes a size like 110GB, not " + text);
    }
  }

  FedProbe fed{"MemTotal: 32000000 kB\n", {{kFull, "24564, 4564, 20000\n"}}};
  auto refused = host_memory_budget(std::string("110 gb"), EngineVariantChoice::cuda_12, fed.probe());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "--memory needs Metal's own limit to check against, and it can't be read on this computer: without "
            "--memory, tovrin host gives models 21.0 GB");
  auto malformed = host_memory_budget(std::string("plenty"), EngineVariantChoice::cuda_12, fed.probe());
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().message(), "--memory takes a size like 110GB, not plenty");

  auto gpu = host_memory_budget(std::nullopt, EngineVariantChoice::cuda_12, fed.probe());
  ASSERT_TRUE(gpu.has_value());
  EXPECT_EQ(*gpu, (MemoryBudget{20'971'520'000, 32'768'000'000, 25'757'220'864, true}));
  EXPECT_EQ(host_memory_words(*gpu),
            "(o_o)  models may use 21.0 GB of the GPU's memory; 4.8 GB stay for everything else");
  auto cpu = host_memory_budget(std::nullopt, EngineVariantChoice::cpu, fed.probe());
  ASSERT_TRUE(cpu.has_value());
  EXPECT_EQ(host_memory_words(*cpu),
            "(o_o)  models may use 21.8 GB of this computer's memory; 10.9 GB stay for everything else");
}

// The system probe runs the nvidia-smi found on the program path with the
// query forms above; a stand-in script answers and records its arguments.
TEST(EngineMemoryTest, SystemProbeAsksNvidiaSmiOnThePath) {
  testing::TempDir dir;
  const fs::path log = dir.path() / "args.log";
  const fs::path script = dir.write("bin/nvidia-smi",
                                    "#!/bin/sh\n"
                                    "echo \"$@\" >> '" + log.string() + "'\n"
                                    "if [ \"$1\" = --query-gpu=memory.total,memory.used,memory.free ]; then\n"
                                    "  echo '24564, 4564, 20000'; exit 0\n"
                                    "fi\n"
                                    "exit 3\n");
  ::chmod(script.c_str(), 0755);
  const char* old_path = ::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir.path() / "bin").c_str(), 1);
  const MemoryProbe probe = system_memory_probe();
  const EngineMemory gpu = engine_memory_total(EngineVariantChoice::cuda_12, probe);
  const EngineMemory cpu = engine_memory_total(EngineVariantChoice::cpu, probe);
  ::setenv("PATH", saved.c_str(), 1);

  EXPECT_EQ(gpu, (EngineMemory{20'971'520'000, 25'757'220'864, true}));
  EXPECT_EQ(testing::read_file(log), "--query-gpu=memory.total,memory.used,memory.free --format=csv,noheader,nounits\n");
  EXPECT_FALSE(cpu.on_gpu);
  EXPECT_GT(mem_total(probe), 0u);
  EXPECT_EQ(cpu.offered_bytes, mem_total(probe) / 3 * 2);
}

}  // namespace
}  // namespace tovrin::app::local_models
