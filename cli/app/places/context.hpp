// The places context of one code session: what the session knows of where
// models can run (model files, local servers' addresses, the catalog, the
// provider keys) and what it has opened there, shared by the model picker, the
// place openers and the session's end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/app/local_models/model_files.hpp"
#include "cli/app/places/catalog.hpp"
#include "cli/app/places/key_store.hpp"
#include "cli/app/talk/talk_settings.hpp"
#include "network/rings-core/crypto.hpp"

namespace tovrin::agent {
class ModelClient;
}
namespace tovrin::app::groups {
class GroveCache;
}

namespace tovrin::places {

struct PlacesContext {
  std::filesystem::path home;
  std::string device_label;
  app::local_models::LocalModelFolders local_roots;
  std::string ollama_address;
  std::string lm_studio_address;
  Catalog catalog;
  FileKeyStore provider_keys;
  std::uint64_t daily_limit_micro_credits = 0;  // millionths of a credit
  app::RelayMode relays = app::RelayMode::Tovrin;
  bool scrub = false;  // text sent to the public network is scrubbed first
  std::shared_ptr<app::groups::GroveCache> open_groups;  // the private groups opened, each once

  explicit PlacesContext(std::filesystem::path home_folder);

  /// The model clients the session opened, for the session's end to go over.
  void add_made(std::shared_ptr<agent::ModelClient> client);
  std::vector<std::shared_ptr<agent::ModelClient>> made() const;

 private:
  mutable std::mutex made_lock_;
  std::vector<std::shared_ptr<agent::ModelClient>> made_;
};

/// A new context for a session: the model folders seen from `home`, Ollama's
/// and LM Studio's addresses, the catalog read once, the key store in `keys/`.
/// Reads the environment (HOME, OLLAMA_MODELS, HF_HUB_CACHE, HF_HOME,
/// OLLAMA_HOST), LM Studio's settings and the catalog file; writes nothing,
/// opens no connection and never fails. Blocking (file reads).
std::shared_ptr<PlacesContext> places_context_new(std::filesystem::path home, app::RelayMode relays, bool scrub,
                                                  std::uint64_t daily_limit_micro_credits, std::string device_label);

}  // namespace tovrin::places
