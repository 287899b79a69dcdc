#include "cli/app/local_models/model_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "cli/app/local_models/test_gguf.hpp"
#include "testing/run.hpp"

namespace tovrin::app::local_models {
namespace {

namespace fs = std::filesystem;
using test::GgufWriter;

const GgufWriter kModel = GgufWriter::model("llama", 2, 2, 2, 8, 8192);

std::string digest_hex(int n) { return fmt::format("{:064x}", n); }

// An Ollama pull: the blob and the manifest under host / namespace / model / tag.
struct OllamaStore {
  fs::path models;
  int next = 1;

  fs::path blob(const GgufWriter& content, std::string& hex) {
    hex = digest_hex(next++);
    return content.write(models / "blobs" / ("sha256-" + hex));
  }
  fs::path pull(const std::string& host, const std::string& space, const std::string& model, const std::string& tag,
                bool with_projector = false) {
    std::string hex, proj_hex;
    const fs::path path = blob(kModel, hex);
    std::string layers = fmt::format(R"({{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:{}"}})", hex);
    if (with_projector) {
      blob(GgufWriter::projector(), proj_hex);
      layers += fmt::format(R"(,{{"mediaType":"application/vnd.ollama.image.projector","digest":"sha256:{}"}})",
                            proj_hex);
    }
    manifest(host, space, model, tag, fmt::format(R"({{"schemaVersion":2,"layers":[{}]}})", layers));
    return path;
  }
  void manifest(const std::string& host, const std::string& space, const std::string& model, const std::string& tag,
                const std::string& text) {
    const fs::path at = models / "manifests" / host / space / model / tag;
    fs::create_directories(at.parent_path());
    std::ofstream(at) << text;
  }
};

struct Named {
  std::string name;
  LocalSource source;
  bool operator==(const Named&) const = default;
};

std::vector<Named> names(const std::vector<LocalModelFile>& records) {
  std::vector<Named> out;
  for (const auto& r : records) out.push_back({r.name, r.source});
  return out;
}

void PrintTo(const Named& n, std::ostream* os) { *os << n.name << " (" << int(n.source) << ")"; }

EnvLookup env_of(const std::map<std::string, std::string>& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LocalModels, OllamaManifestsAreNamedByRegistryAndCheckedLayerByLayer) {
  testing::TempDir dir;
  OllamaStore store{dir.path() / "ollama"};
  const fs::path qwen = store.pull("registry.ollama.ai", "library", "qwen3", "8b", true);
  store.pull("registry.ollama.ai", "someone", "coder", "latest");
  store.pull("example.com", "team", "mixer", "q4");
  store.pull("registry.ollama.ai", "library", "gpt-oss", "20b-CLOUD");
  store.manifest("registry.ollama.ai", "library", "capital", "x",
                 fmt::format(R"({{"layers":[{{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:{}"}}]}})",
                             std::string(64, 'A')));
  // The first model layer decides, even when a later one is good.
  std::string good_hex;
  store.blob(kModel, good_hex);
  store.manifest("registry.ollama.ai", "library", "twolayers", "x",
                 fmt::format(R"({{"layers":[{{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:12"}},)"
                             R"({{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:{}"}}]}})",
                             good_hex));
  store.manifest("registry.ollama.ai", "library", "noblob", "x",
                 fmt::format(R"({{"layers":[{{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:{}"}}]}})",
                             digest_hex(999)));
  store.manifest("registry.ollama.ai", "library", "broken", "x", "{not json");
  fs::path not_gguf = store.models / "blobs" / ("sha256-" + digest_hex(500));
  std::ofstream(not_gguf) << "plain text";
  store.manifest("registry.ollama.ai", "library", "textblob", "x",
                 fmt::format(R"({{"layers":[{{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:{}"}}]}})",
                             digest_hex(500)));

  const auto found = ollama_model_files(store.models);
  EXPECT_EQ(names(found), (std::vector<Named>{{"example.com/team/mixer:q4", LocalSource::ollama},
                                              {"qwen3:8b", LocalSource::ollama},
                                              {"someone/coder:latest", LocalSource::ollama}}));
  const auto& q = found[1];
  EXPECT_EQ(q.path, fs::canonical(qwen));
  EXPECT_EQ(q.files, std::vector<fs::path>{q.path});
  EXPECT_EQ(q.bytes, kModel.bytes().size());
  ASSERT_TRUE(q.vision.has_value());
  EXPECT_EQ(q.vision->filename().string(), "sha256-" + digest_hex(2));
  EXPECT_FALSE(found[0].vision.has_value());
}

TEST(LocalModels, LmStudioFindsFilesThreeLevelsDownAndJoinsSplitModels) {
  testing::TempDir dir;
  const fs::path models = dir.path() / "lms";
  kModel.write(models / "lmstudio-community" / "Qwen3-8B-GGUF" / "Qwen3-8B-Q4_K_M.gguf");
  GgufWriter::projector().write(models / "lmstudio-community" / "Qwen3-8B-GGUF" / "mmproj-Qwen3-8B-f16.gguf");
  kModel.write(models / "a" / "b" / "c" / "three.GGUF");
  kModel.write(models / "a" / "b" / "c" / "d" / "four.gguf");
  kModel.write(models / "top.gguf");
  kModel.write(models / "caf\xff.gguf");
  std::ofstream(models / "notgguf.gguf") << "text";
  for (int n = 1; n <= 3; ++n) kModel.write(models / "big" / fmt::format("Big-Q8_0-{:05}-of-00003.gguf", n));
  for (int n : {1, 3}) kModel.write(models / "gap" / fmt::format("Gap-{:05}-of-00003.gguf", n));
  for (int n = 1; n <= 2; ++n) kModel.write(models / "upper" / fmt::format("Up-{:05}-of-00002.GGUF", n));

  const auto found = lmstudio_model_files(models);
  EXPECT_EQ(names(found), (std::vector<Named>{{"a/b/c/three.GGUF", LocalSource::lm_studio},
                                              {"big/Big-Q8_0-00001-of-00003.gguf", LocalSource::lm_studio},
                                              {"caf\xEF\xBF\xBD.gguf", LocalSource::lm_studio},
                                              {"lmstudio-community/Qwen3-8B-GGUF/Qwen3-8B-Q4_K_M.gguf",
                                               LocalSource::lm_studio},
                                              {"top.gguf", LocalSource::lm_studio}}));
  const auto& big = found[1];
  ASSERT_EQ(big.files.size(), 3u);
  EXPECT_EQ(big.path, big.files[0]);
  EXPECT_EQ(big.files[2].filename(), "Big-Q8_0-00003-of-00003.gguf");
  EXPECT_EQ(big.bytes, 3 * kModel.bytes().size());
  ASSERT_TRUE(found[3].vision.has_value());
  EXPECT_EQ(found[3].vision->filename(), "mmproj-Qwen3-8B-f16.gguf");
}

TEST(LocalModels, LmStudioStopsAfterTenThousandEntries) {
  for (int fillers : {9'999, 10'000}) {
    SCOPED_TRACE(fillers);
    testing::TempDir dir;
    const fs::path models = dir.path() / "lms";
    fs::create_directories(models);
    for (int i = 0; i < fillers; ++i) std::ofstream(models / fmt::format("a{:05}", i));
    kModel.write(models / "z.gguf");
    EXPECT_EQ(lmstudio_model_files(models).size(), fillers < 10'000 ? 1u : 0u);
  }
}

TEST(LocalModels, LmStudioFolderFollowsThePointerAndTheSettings) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // relative to the user's home; "@" stands for the home
    std::string expected;                      // relative to the user's home
  };
  const std::vector<Case> cases = {
      {"nothing", {}, ".lmstudio/models"},
      {"downloads folder", {{".lmstudio/settings.json", R"({"downloadsFolder":"@/dl"})"}}, "dl"},
      {"empty falls to the app settings",
       {{".lmstudio/settings.json", R"({"downloadsFolder":""})"},
        {".lmstudio/.internal/app-settings.json", R"({"downloadsFolder":"@/app"})"}},
       "app"},
      {"relative falls to models",
       {{".lmstudio/settings.json", R"({"downloadsFolder":"rel"})"},
        {".lmstudio/.internal/app-settings.json", R"({"downloadsFolder":5})"}},
       ".lmstudio/models"},
      {"pointer", {{".lmstudio-home-pointer", "  @/elsewhere\n"}}, "elsewhere/models"},
      {"pointer and its settings",
       {{".lmstudio-home-pointer", "@/elsewhere"}, {"elsewhere/settings.json", R"({"downloadsFolder":"@/x"})"}},
       "x"},
      {"relative pointer ignored", {{".lmstudio-home-pointer", "elsewhere"}}, ".lmstudio/models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (auto [rel, text] : c.files) {
      for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir.path().string());
      dir.write(rel, text);
    }
    EXPECT_EQ(lmstudio_models_folder(dir.path()), dir.path() / c.expected);
  }
}

// A cache repository: blobs, and a snapshot whose entries link into them.
fs::path cache_file(const fs::path& hub, const std::string& repo, const std::string& revision, const std::string& name,
                    const GgufWriter& content, const std::string& blob) {
  const fs::path repo_folder = hub / repo;
  content.write(repo_folder / "blobs" / blob);
  fs::create_directories(repo_folder / "snapshots" / revision);
  fs::create_symlink("../../blobs/" + blob, repo_folder / "snapshots" / revision / name);
  return repo_folder / "blobs" / blob;
}

TEST(LocalModels, HuggingFaceCacheNamesOwnerRepoAndQuantization) {
  testing::TempDir dir;
  const fs::path hub = dir.path() / "hub";
  const fs::path blob = cache_file(hub, "models--unsloth--Qwen3-8B-GGUF", "r1", "Qwen3-8B-Q4_K_M.gguf", kModel, "b1");
  // A second revision naming the same blob is one model.
  fs::create_directories(hub / "models--unsloth--Qwen3-8B-GGUF" / "snapshots" / "r2");
  fs::create_symlink("../../blobs/b1", hub / "models--unsloth--Qwen3-8B-GGUF" / "snapshots" / "r2" / "again.gguf");
  cache_file(hub, "models--unsloth--Qwen3-8B-GGUF", "r1", "mmproj-Qwen3-8B-bf16.gguf", GgufWriter::projector(), "p1");
  for (int n = 1; n <= 2; ++n)
    cache_file(hub, "models--org--Big-gguf", "r", fmt::format("big-Q8_0-{:05}-of-00002.gguf", n), kModel,
               fmt::format("s{}", n));
  cache_file(hub, "models--org--Other", "r", "different-name.gguf", kModel, "o1");
  cache_file(hub, "models--nodashes", "r", "x.gguf", kModel, "n1");
  cache_file(hub, "datasets--org--Set", "r", "x.gguf", kModel, "d1");

  const auto found = hf_cache_model_files(hub);
  EXPECT_EQ(names(found), (std::vector<Named>{{"org/Big-gguf:Q8_0", LocalSource::hugging_face},
                                              {"org/Other:different-name", LocalSource::hugging_face},
                                              {"unsloth/Qwen3-8B-GGUF:Q4_K_M", LocalSource::hugging_face}}));
  EXPECT_EQ(found[0].files.size(), 2u);
  EXPECT_EQ(found[2].path, fs::canonical(blob));
  ASSERT_TRUE(found[2].vision.has_value());
  EXPECT_EQ(found[2].vision->filename(), "p1");
}

TEST(LocalModels, SplitNamesAndQuantizationNames) {
  EXPECT_EQ(split_gguf_name("Big-Q8_0-00002-of-00003"), (SplitName{"Big-Q8_0", 2, 3}));
  EXPECT_EQ(split_gguf_name("x-00001-of-0003"), std::nullopt);
  EXPECT_EQ(split_gguf_name("x00001-of-00003"), std::nullopt);
  EXPECT_EQ(split_gguf_name("plain"), std::nullopt);
  EXPECT_EQ(hf_quant_name("Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M"), "Q4_K_M");
  EXPECT_EQ(hf_quant_name("Qwen3-8B-gguf", "qwen3-8b-IQ2_XS"), "IQ2_XS");
  EXPECT_EQ(hf_quant_name("Qwen3-8B-GGUF", "Qwen3-8B-"), "Qwen3-8B-");
  EXPECT_EQ(hf_quant_name("Qwen3-8B-GGUF", "other"), "other");
  for (const char* name : {"llama-guard-3-8b", "nomic-embed-text:latest", "bge-Reranker-base", "ShieldGemma-2b"})
    EXPECT_TRUE(is_excluded_model_name(name)) << name;
  EXPECT_FALSE(is_excluded_model_name("qwen3:8b"));
}

// Every source at once, found from the environment as the program finds it.
TEST(LocalModels, OneOrderedListFromEverySource) {
  testing::TempDir root;
  const auto env = testing::hermetic_env(root.path());
  const fs::path home = env.at("HOME");
  const fs::path tovrin_home = env.at("TOVRIN_HOME");

  OllamaStore store{home / ".ollama" / "models"};
  const fs::path shared_blob = store.pull("registry.ollama.ai", "library", "qwen3", "8b");
  store.pull("registry.ollama.ai", "library", "nomic-embed-text", "latest");
  store.pull("registry.ollama.ai", "library", "llama3.2", "3b");

  const fs::path lms = home / ".lmstudio" / "models";
  kModel.write(lms / "pub" / "Zeta-GGUF" / "Zeta-Q4_K_M.gguf");
  kModel.write(lms / "pub" / "Alpha-GGUF" / "Alpha-Q4_K_M.gguf");
  kModel.write(lms / "pub" / "bge-reranker-GGUF" / "bge-reranker-Q8_0.gguf");

  const fs::path hub = home / ".cache" / "huggingface" / "hub";
  cache_file(hub, "models--unsloth--Qwen3-8B-GGUF", "r", "Qwen3-8B-Q4_K_M.gguf", kModel, "b1");
  // The same blob as Ollama's qwen3:8b, linked into the cache: listed once, as Ollama's.
  fs::create_directories(hub / "models--bartowski--Qwen3-8B-GGUF" / "snapshots" / "r");
  fs::create_symlink(shared_blob, hub / "models--bartowski--Qwen3-8B-GGUF" / "snapshots" / "r" / "Qwen3-8B-Q4.gguf");

  const fs::path hosted = kModel.write(root.path() / "elsewhere" / "llama-guard-hosted.gguf");
  // The status as hosting writes it, with the given members after its required ones.
  const auto status = [&](const std::string& members) {
    root.write("home/.tovrin/host-status.json",
               R"({"phase":"serving","forest":false,"groves":[],"jobs":0,"started_ms":1,"updated_ms":2,)" + members +
                   "}");
  };
  status(fmt::format(R"("file":"{}","model":"Guard Host")", hosted.string()));

  const LocalModelFolders folders =
      local_model_folders_with_home(local_model_folders_from(env_of(env), home), tovrin_home);
  EXPECT_EQ(names(local_model_files(folders)),
            (std::vector<Named>{{"Guard Host", LocalSource::hosted},
                                {"llama3.2:3b", LocalSource::ollama},
                                {"qwen3:8b", LocalSource::ollama},
                                {"pub/Alpha-GGUF/Alpha-Q4_K_M.gguf", LocalSource::lm_studio},
                                {"pub/Zeta-GGUF/Zeta-Q4_K_M.gguf", LocalSource::lm_studio},
                                {"unsloth/Qwen3-8B-GGUF:Q4_K_M", LocalSource::hugging_face}}));

  // Without the home folder the hosted model is not looked for.
  EXPECT_EQ(local_model_files(local_model_folders_from(env_of(env), home)).size(), 5u);

  // Hosting a model Ollama also has moves Ollama's record to the front, unchanged.
  status(fmt::format(R"("file":"{}","model":"ignored")", shared_blob.string()));
  const auto moved = local_model_files(folders);
  ASSERT_EQ(moved.size(), 5u);
  EXPECT_EQ(names(moved)[0], (Named{"qwen3:8b", LocalSource::ollama}));
  EXPECT_EQ(names(moved)[1], (Named{"llama3.2:3b", LocalSource::ollama}));

  // A hosted file without "model" is named by its file name.
  status(fmt::format(R"("file":"{}")", hosted.string()));
  EXPECT_EQ(local_model_files(folders)[0].name, "llama-guard-hosted.gguf");

  // A status hosting's own reader refuses names no hosted model: no phase, or a key given twice.
  for (const std::string& refused :
       {fmt::format(R"({{"file":"{}","model":"Guard Host"}})", hosted.string()),
        fmt::format(R"({{"phase":"serving","forest":false,"groves":[],"jobs":0,"started_ms":1,"updated_ms":2,)"
                    R"("file":"{0}","file":"{0}"}})",
                    hosted.string())}) {
    root.write("home/.tovrin/host-status.json", refused);
    EXPECT_EQ(local_model_files(folders).size(), 5u) << refused;
  }
  EXPECT_EQ(local_source_words(LocalSource::hosted), "your tovrin host");
  EXPECT_EQ(local_source_words(LocalSource::hugging_face), "the Hugging Face cache");
}

TEST(LocalModels, FoldersComeFromTheEnvironmentAndTheHome) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool home;
    std::optional<std::string> ollama;
    std::vector<std::string> hubs;
  };
  const std::string h = "/u";
  const std::vector<Case> cases = {
      {"nothing at all", {}, false, std::nullopt, {}},
      {"home only", {}, true, "/u/.ollama/models", {"/u/.cache/huggingface/hub", "/u/Library/Caches/huggingface/hub"}},
      {"relative OLLAMA_MODELS", {{"OLLAMA_MODELS", "models"}}, true, "/u/.ollama/models",
       {"/u/.cache/huggingface/hub", "/u/Library/Caches/huggingface/hub"}},
      {"absolute OLLAMA_MODELS, no home", {{"OLLAMA_MODELS", "/o"}}, false, "/o", {}},
      {"relative cache, absolute HF_HOME", {{"HF_HUB_CACHE", "c"}, {"HF_HOME", "/hf"}}, true, "/u/.ollama/models",
       {"/hf/hub"}},
      {"both absolute", {{"HF_HUB_CACHE", "/c"}, {"HF_HOME", "/hf"}}, false, std::nullopt, {"/c"}},
      {"empty values", {{"HF_HUB_CACHE", ""}, {"HF_HOME", ""}, {"OLLAMA_MODELS", ""}}, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folders = local_model_folders_from(env_of(c.env), c.home ? std::optional<fs::path>(h) : std::nullopt);
    EXPECT_EQ(folders.ollama, c.ollama ? std::optional<fs::path>(*c.ollama) : std::nullopt);
    EXPECT_EQ(folders.huggingface_hub, std::vector<fs::path>(c.hubs.begin(), c.hubs.end()));
    EXPECT_EQ(folders.lmstudio.has_value(), c.home);
    EXPECT_FALSE(folders.home.has_value());
  }
  EXPECT_EQ(user_home_folder(env_of({{"HOME", "/somewhere"}})), fs::path("/somewhere"));
  EXPECT_EQ(local_model_folders_with_home({}, "/t").home, fs::path("/t"));
}

TEST(LocalModels, OllamaAddressFromOllamaHost) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "http://127.0.0.1:11434/v1"},
      {"", "http://127.0.0.1:11434/v1"},
      {" \t ", "http://127.0.0.1:11434/v1"},
      {"0.0.0.0", "http://127.0.0.1:11434/v1"},
      {"0.0.0.0:8080", "http://127.0.0.1:8080/v1"},
      {"gpu-box", "http://gpu-box:11434/v1"},
      {"gpu-box:9000", "http://gpu-box:9000/v1"},
      {"https://gpu-box", "https://gpu-box:11434/v1"},
      {"http://gpu-box:9000//", "http://gpu-box:9000/v1"},
      {"[::1]", "http://[::1]:11434/v1"},
      {"gpu-box:", "http://gpu-box:/v1"},
  };
  for (const auto& [host, url] : cases) EXPECT_EQ(ollama_base_url_from(host), url) << host.value_or("(unset)");
  EXPECT_EQ(ollama_base_url(env_of({{"OLLAMA_HOST", "\xff"}})), "http://127.0.0.1:11434/v1");
  EXPECT_EQ(kLmStudioBaseUrl, "http://127.0.0.1:1234/v1");
}

}  // namespace
}  // namespace tovrin::app::local_models
