// Installing the engine of one build for the running release: its archive and,
// where the build needs one, its native runtime, each checked against the
// signed release list, downloaded once even when several hosting processes
// start together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/agent/turn/small.hpp"
#include "cli/app/install/release_list.hpp"
#include "cli/app/install/releases.hpp"
#include "cli/app/settings/install_layout.hpp"

namespace tovrin::install {

/// The place WSL2's files take their space from, in the install's and the
/// doctor's words about free space.
inline constexpr std::string_view kWslDisk = "WSL's virtual disk, a file on Windows' C: drive";

/// Where the install's lines go (standard output when unset).
using InstallSay = std::function<void(std::string_view line)>;

/// What the install needs from outside.
struct EngineInstall {
  std::string releases_address;  // no "/" at its end
  std::vector<std::string> keys;  // the release keys the list must be signed with
  app::InstallLayout layout;
  EngineVariant build = EngineVariant::cpu;
  InstallSay say;
  /// The bytes free beside the release (free_space_at when unset; tests give their own).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  /// Whether this runs inside WSL (agent::wsl_facts when unset).
  std::function<std::optional<agent::WslFacts>()> wsl;
};

/// The engine program `<release>/<build folder>/quellan` of the running
/// release, installed and started once with --version. The signed list is
/// read first, also for an engine already in place: it must be for the
/// running release. When it can't be read, an engine in place is given all the
/// same, after a line that says so; one not in place can't be fetched. Then
/// under an exclusive lock on
/// `<release>/.engines.lock` the build's archive (and runtime) is fetched,
/// checked, unpacked in a private staging folder and renamed into place; a
/// second process waits for the first (polling every 250 ms) and then uses
/// what it installed. A failed install leaves no staging folder or archive.
Task<Result<std::filesystem::path>> engine_install(EngineInstall install);

/// engine_install from the releases address (`releases_address`) with the
/// release key built into the program: what hosting calls.
Task<Result<std::filesystem::path>> engine_install_for(app::InstallLayout layout, EngineVariant build);

/// The error for a list without an engine for this build ("tovrin {} has no
/// engine for this computer ({}): give one with --quellan" for the CPU's,
/// "tovrin {} lists no {} for this computer ({})" for the others).
Error engine_entry_missing(std::string_view version, EngineVariant build, std::string_view key);

/// The bytes available to the user on the file system holding `folder`.
std::optional<std::uint64_t> free_space_at(const std::filesystem::path& folder);

/// A free-space note to print before a runtime download.
struct SpaceNote {
  std::string text;
};
/// A refusal: the install stops with these words.
struct SpaceRefusal {
  std::string text;
};
/// What to say about the space a runtime needs: nothing, a note (inside WSL2,
/// where C: needs the space too) or a refusal when it is short.
std::variant<std::monostate, SpaceNote, SpaceRefusal> free_space_advice(EngineVariant build, std::uint64_t needed,
                                                                        std::optional<std::uint64_t> free_bytes,
                                                                        const std::optional<agent::WslFacts>& wsl);

/// "WSL 1" or "WSL2", with " (distribution)" when it is known.
std::string wsl_label(const agent::WslFacts& wsl);

}  // namespace tovrin::install
