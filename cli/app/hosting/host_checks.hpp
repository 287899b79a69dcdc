// Whether a model file may be served to friends (it must be a file of the model
// list built into the program), and the warning when it may not.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/app/hosting/engine_launch.hpp"
#include "network/proto/model_list.hpp"

namespace tovrin::app::hosting {

/// True when an entry of `list` has the model file's size and, with a vision
/// file, a vision file of its size; true as well when a size can't be read (no
/// warning then). Blocking.
bool friends_file_listed(const proto::ModelList& list, const std::filesystem::path& model,
                         const std::optional<std::filesystem::path>& vision);
/// "friends in {groups} won't be served this model file: …", three lines. Pure.
std::string friends_file_warning(const proto::ModelList& list, const std::vector<std::string>& groups);
/// The bytes of the launch's model file and of each of its other files
/// together, each file once (the model is usually listed among them too); a
/// file whose size can't be read (gone, not a regular file) adds nothing.
/// Blocking.
std::uint64_t model_files_size(const EngineLaunch& launch);

}  // namespace tovrin::app::hosting
