// Where other programs keep model files on this computer, and the addresses
// of the local servers of Ollama and LM Studio. Worked out afresh each time
// from the environment and the user's home folder; nothing is checked or read.

#include <cstdlib>
#include <vector>

#include "base/text.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/local_models/model_files.hpp"

namespace tovrin::app::local_models {
namespace fs = std::filesystem;

namespace {

// Environment values name folders only when they are absolute.
std::optional<std::string> absolute(std::optional<std::string> value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

}  // namespace

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::optional<fs::path> user_home_folder(const EnvLookup& env) { return app::user_home_folder(env("HOME")); }

std::vector<fs::path> huggingface_hub_folders(const std::optional<std::string>& hf_hub_cache,
                                              const std::optional<std::string>& hf_home,
                                              const std::optional<fs::path>& user_home) {
  if (auto cache = absolute(hf_hub_cache)) return {fs::path(*cache)};
  if (auto home = absolute(hf_home)) return {fs::path(*home) / "hub"};
  if (user_home)
    return {*user_home / ".cache" / "huggingface" / "hub", *user_home / "Library" / "Caches" / "huggingface" / "hub"};
  return {};
}

LocalModelFolders local_model_folders_from(const EnvLookup& env, const std::optional<fs::path>& user_home) {
  LocalModelFolders folders;
  if (auto models = absolute(env("OLLAMA_MODELS")))
    folders.ollama = fs::path(*models);
  else if (user_home)
    folders.ollama = *user_home / ".ollama" / "models";
  if (user_home) folders.lmstudio = lmstudio_models_folder(*user_home);
  folders.huggingface_hub = huggingface_hub_folders(env("HF_HUB_CACHE"), env("HF_HOME"), user_home);
  return folders;
}

LocalModelFolders find_local_model_files() {
  const EnvLookup env = process_environment();
  return local_model_folders_from(env, user_home_folder(env));
}

LocalModelFolders local_model_folders_with_home(LocalModelFolders folders, const fs::path& home) {
  folders.home = home;
  return folders;
}

std::string ollama_base_url_from(const std::optional<std::string>& host) {
  std::string text = host ? std::string(trim_white_space(*host)) : std::string();
  if (text.empty()) text = "127.0.0.1:11434";
  for (std::size_t at = 0; (at = text.find("0.0.0.0", at)) != std::string::npos; at += 9)
    text.replace(at, 7, "127.0.0.1");
  // Trailing slashes go before the port is looked at: "http://host:9000/"
  // keeps its port instead of gaining a second one after the slash.
  const bool scheme = text.find("://") != std::string::npos;
  if (scheme)
    while (text.ends_with('/')) text.pop_back();
  const std::size_t colon = text.rfind(':');
  const bool port_digits =
      colon != std::string::npos &&
      text.find_first_not_of("0123456789", colon + 1) == std::string::npos;
  if (!port_digits) text += ":11434";
  return scheme ? text + "/v1" : "http://" + text + "/v1";
}

std::string ollama_base_url(const EnvLookup& env) {
  auto host = env("OLLAMA_HOST");
  if (host && to_valid_utf8(*host) != *host) host.reset();
  return ollama_base_url_from(host);
}

}  // namespace tovrin::app::local_models
