// The releases of the installer's layout: the engine builds a release carries,
// their failure notes, and moving `current` forward or back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/local_models/memory.hpp"
#include "cli/app/settings/install_layout.hpp"

namespace tovrin::install {

// A build is one of the choice's first four words.
using EngineVariant = app::local_models::EngineVariantChoice;

/// The four engine builds, in their order.
inline constexpr EngineVariant kEngineBuilds[] = {EngineVariant::cpu, EngineVariant::cuda_12, EngineVariant::cuda_13,
                                                  EngineVariant::rocm};

/// The build's folder in a release: "engine", "engine-cuda-12",
/// "engine-cuda-13", "engine-rocm" (the CPU's for anything else).
std::string_view engine_folder_name(EngineVariant build);
/// The build's word in the release list: "cpu", "cuda-12", "cuda-13", "rocm".
std::string_view engine_list_word(EngineVariant build);
/// The build's name in messages: "tovrin's CPU engine", "tovrin's NVIDIA engine
/// (CUDA 12)", "tovrin's NVIDIA engine (CUDA 13)", "tovrin's AMD engine (ROCm 7)".
std::string_view engine_display_name(EngineVariant build);

/// Writes `<folder>/.<engine folder>.failed` whole: `now_ms`, a line end, the
/// message, a line end. A failure to write is ignored. Blocking.
void engine_failure_note_write(const std::filesystem::path& folder, EngineVariant build, std::string_view message,
                               std::uint64_t now_ms);
/// The note's whole minutes since the failure and its message, when the note
/// is under an hour old at `now_ms` (a note from the future counts as new);
/// nothing when there is none, it doesn't read, or it is older. Blocking.
std::optional<std::pair<std::uint64_t, std::string>> engine_failure_note_read(const std::filesystem::path& folder,
                                                                              EngineVariant build,
                                                                              std::uint64_t now_ms);

/// Points `<root>/current` at `versions/<version>` in one rename, makes
/// `<root>/bin/tovrin` the link `../current/bin/tovrin` when it isn't, and,
/// when another release was current, writes its name to `versions/.previous`
/// (through a temporary file, keeping the file's mode) and gives it. Blocking.
Result<std::optional<std::string>> switch_current(const std::filesystem::path& root, std::string_view version);

/// Unpacks a downloaded program archive under `versions/.<version>.part`,
/// checks that its `bin/tovrin --version` ends well on this computer, and only
/// then renames it to `versions/<version>` (replacing one there). On failure
/// the staging folder is removed and nothing else changes.
Task<Status> unpack_release(std::filesystem::path archive, std::filesystem::path versions, std::string version);

/// Removes the release folders of `versions` not named in `keep` (names that
/// begin with "." are never releases, and links are left alone); the first
/// failure stops it. Blocking.
Status prune_versions(const std::filesystem::path& versions, const std::vector<std::string>& keep);

/// Goes back to the release `versions/.previous` names: gives (the release
/// left, the release gone back to), or "there's no earlier release here to go
/// back to". Blocking.
Result<std::pair<std::string, std::string>> update_undo(const app::InstallLayout& layout);

}  // namespace tovrin::install
