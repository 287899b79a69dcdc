// What `tovrin host` does before the hosting process starts when the person
// named no model file: finding one the public network serves in this
// computer's Hugging Face cache, its readable path, whether it fits this
// computer's memory, and the command's own words kept for next time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/app/central/views.hpp"
#include "cli/app/local_models/memory.hpp"
#include "cli/app/local_models/model_files.hpp"
#include "network/proto/model_list.hpp"

namespace tovrin::app::hosting {

/// One model the network serves that hosts may serve: its name, its source
/// ("ORG/NAME:QUANT") and its file's name when the list names one.
struct ListedModel {
  std::string name;
  std::string source;
  std::optional<std::string> file;
  bool operator==(const ListedModel&) const = default;
};

/// The command-line words after the first "host" or "grow" (none without one). Pure.
std::vector<std::string> host_args_after_command(const std::vector<std::string>& args);
/// A cache blob's readable path: the entry of a revision under the sibling
/// "snapshots" folder that is the same file; the path itself when its folder
/// isn't "blobs" or no entry is it. Blocking.
std::filesystem::path hf_snapshot_path(const std::filesystem::path& path);
/// The built-in list's files that the network serves (by SHA-256), in the
/// network's order, as listed models. Pure.
std::vector<ListedModel> listed_models_served(const proto::ModelList& list,
                                              const std::vector<central::NetworkModel>& served);
/// The first local file of a listed model's repository that is its file (by
/// name, ASCII case ignored, or for a model that names none, the file of the
/// repository's current revision); else the error that tells the person what
/// to do. Blocking.
Result<local_models::LocalModelFile> host_model_file_find(const std::vector<ListedModel>& listed,
                                                          const std::vector<local_models::LocalModelFile>& local);
/// Nothing when the model fits this computer (or its shape is unknown); else
/// the refusal's words. Pure.
std::optional<std::string> host_fit_message(const local_models::LocalModelFile& file,
                                            const std::optional<local_models::ModelShape>& shape,
                                            bool window_requested, std::uint32_t requested_window,
                                            const local_models::MemoryBudget& budget);

}  // namespace tovrin::app::hosting
