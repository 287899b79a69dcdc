// The look-alike packages a change of a dependency manifest brings in: which
// registry a manifest installs from, which registry name each dependency now
// refers to (npm aliases, Cargo renames; paths, git and workspace sources name
// none), and that name checked when it is new or different.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/permissions/manifests.hpp"
#include "cli/agent/runner/lookalike.hpp"
#include "cli/agent/turn/runs_later.hpp"

namespace tovrin::agent::runner {

/// The registry a manifest's dependencies come from, by its file name:
/// package.json npm; Pipfile, setup.cfg, pyproject.toml and requirements*.txt
/// PyPI; Cargo.toml crates.io; none for any other name. Pure.
std::optional<PackageEcosystem> manifest_registry(std::string_view file_name);

/// A Cargo manifest's dependency keys with the crates.io package each refers
/// to (its "package" when renamed), or none for one from a path, git, a
/// workspace or another registry; the first table naming a key wins; empty
/// when the text doesn't parse. Pure.
using CargoRegistryNames = std::map<std::string, std::optional<std::string>>;
CargoRegistryNames cargo_registry_names(std::string_view text);

/// The registry name a dependency refers to, from its key and version text; none when it comes
/// from elsewhere. Pure.
std::optional<std::string> dependency_registry_name(PackageEcosystem registry, std::string_view key,
                                                    std::string_view version, const CargoRegistryNames& cargo);

/// The look-alike of each change (by index) whose registry name is new or
/// different; none for the others. Pure apart from building the lists once.
std::vector<std::optional<PackageLookalike>> manifest_change_lookalikes(
    std::string_view file_name, std::string_view old_text, std::string_view new_text,
    const std::vector<permissions::DependencyChange>& changes);

/// The changed run files with their dependencies, each carrying the look-alike
/// its change found, as `undeclared_command_packages` takes them. Pure.
std::vector<RunFileDependencies> run_files_dependencies(const std::vector<RunFileChange>& changes);

}  // namespace tovrin::agent::runner
