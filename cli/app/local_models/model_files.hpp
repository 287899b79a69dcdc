// Model files already on this computer: where other programs keep them
// (Ollama, LM Studio, the Hugging Face cache) and the model hosting serves,
// turned into one ordered list. Reads files and folders only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::app::local_models {

/// The folders searched for model files. Folders are not checked here: a
/// missing one simply yields no files.
struct LocalModelFolders {
  std::vector<std::filesystem::path> huggingface_hub;  // hub folders, in search order
  std::optional<std::filesystem::path> ollama;          // Ollama's models folder
  std::optional<std::filesystem::path> lmstudio;        // LM Studio's models folder
  std::optional<std::filesystem::path> home;            // tovrin's home: the hosted model
};

/// Where a model was found.
enum class LocalSource : std::uint8_t { ollama = 0, lm_studio = 1, hugging_face = 2, hosted = 3 };

/// One model found on this computer (a split model is one record).
struct LocalModelFile {
  std::string name;                          // as shown to the person
  std::filesystem::path path;                // canonical; a split model's first part
  std::vector<std::filesystem::path> files;  // every part, canonical, in part order
  std::optional<std::filesystem::path> vision;
  std::uint64_t bytes = 0;                   // the files' summed sizes
  LocalSource source = LocalSource::ollama;
  bool operator==(const LocalModelFile&) const = default;
};

/// The source in the picker's words: "Ollama", "LM Studio", "the Hugging Face
/// cache" or "your tovrin host".
std::string_view local_source_words(LocalSource source);

/// The list without a second record of one path (the first keeps its place)
/// and without the records whose names `is_excluded_model_name` leaves out. Pure.
std::vector<LocalModelFile> keep_first_listed(std::vector<LocalModelFile> records);
/// The whole search: the hosted model first, then Ollama's models in manifest
/// order, LM Studio's and each hub folder's sorted by name; repeats (by path)
/// and guard, embedding and reranking models left out (never the hosted one).
/// Never fails. Synchronous and bounded; run it on the blocking pool.
std::vector<LocalModelFile> local_model_files(const LocalModelFolders& folders);

/// LM Studio's models folder for a user's home folder: its settings'
/// "downloadsFolder", else `models` in LM Studio's home.
std::filesystem::path lmstudio_models_folder(const std::filesystem::path& user_home);

std::vector<LocalModelFile> ollama_model_files(const std::filesystem::path& models);
std::vector<LocalModelFile> lmstudio_model_files(const std::filesystem::path& models);
std::vector<LocalModelFile> hf_cache_model_files(const std::filesystem::path& hub);

/// The file `tovrin host` serves, from host-status.json in tovrin's home.
struct HostedModel {
  std::filesystem::path path;       // canonical
  std::optional<std::string> name;  // the status's "model"
};
std::optional<HostedModel> hosted_model_file(const std::filesystem::path& home);

/// A split file's stem, "{prefix}-{part:05}-of-{count:05}".
struct SplitName {
  std::string prefix;
  std::uint32_t part = 0;
  std::uint32_t count = 0;
  bool operator==(const SplitName&) const = default;
};
std::optional<SplitName> split_gguf_name(std::string_view stem);

/// Guard, embedding and reranking models, which are not for chat.
bool is_excluded_model_name(std::string_view name);

/// The quantization part of a cache name: the stem after the repo's base
/// (repo Qwen3-8B-GGUF, stem Qwen3-8B-Q4_K_M give Q4_K_M), else the stem.
std::string hf_quant_name(std::string_view repo, std::string_view stem);

// ---- where the folders are, and the local servers' addresses ----

/// Reads one environment variable as raw bytes; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
/// getenv.
EnvLookup process_environment();

/// LM Studio's local server.
inline constexpr std::string_view kLmStudioBaseUrl = "http://127.0.0.1:1234/v1";

/// HOME when set and not empty, else the password database's home folder of
/// this user id.
std::optional<std::filesystem::path> user_home_folder(const EnvLookup& env);

/// The hub folders from HF_HUB_CACHE, HF_HOME (raw values) and the user's home.
std::vector<std::filesystem::path> huggingface_hub_folders(const std::optional<std::string>& hf_hub_cache,
                                                           const std::optional<std::string>& hf_home,
                                                           const std::optional<std::filesystem::path>& user_home);

/// The folders for this environment and user home; `home` stays unset.
LocalModelFolders local_model_folders_from(const EnvLookup& env,
                                           const std::optional<std::filesystem::path>& user_home);
/// The folders of this process's environment and user. Never fails.
LocalModelFolders find_local_model_files();
/// The folders with tovrin's home set, so the hosted model is offered too.
LocalModelFolders local_model_folders_with_home(LocalModelFolders folders, const std::filesystem::path& home);

/// Ollama's OpenAI-style base address from an OLLAMA_HOST value
/// (http://127.0.0.1:11434/v1 when it is nothing or blank).
std::string ollama_base_url_from(const std::optional<std::string>& host);
/// The same from this process's OLLAMA_HOST (not valid UTF-8 counts as unset).
std::string ollama_base_url(const EnvLookup& env = process_environment());

}  // namespace tovrin::app::local_models
