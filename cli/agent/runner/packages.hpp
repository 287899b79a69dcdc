// The packages a command line would download from a public registry, read the
// way npm, pip, uv, cargo and their relatives read their own words. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::agent::runner {

/// A package registry; the numbers are fixed.
enum class PackageEcosystem : std::uint8_t { npm = 0, pypi = 1, crates = 2 };

/// One package named by a command, as written after versions and paths are cut.
struct CommandPackage {
  PackageEcosystem ecosystem = PackageEcosystem::npm;
  std::string name;
  bool operator==(const CommandPackage&) const = default;
};

/// The packages a command installs or runs, in order of first appearance, each
/// (ecosystem, name) once. A piece with an open quote names nothing.
std::vector<CommandPackage> command_packages(std::string_view command);

/// The words that are neither options nor option values; an option in
/// `value_flags` (without "=") takes the next word as its value.
std::vector<std::string> positional_words(const std::vector<std::string>& words,
                                          const std::vector<std::string_view>& value_flags);

/// The npm package an install or runner argument names, or none (paths,
/// addresses, archives and GitHub shorthands name none); "@npm:" aliases followed.
std::optional<std::string> npm_spec_name(std::string_view spec);
/// Keeps a leading "@" and cuts at the next "@": "rand@1" is "rand".
std::string npm_strip_version(std::string_view text);
/// The leading run of ASCII letters, digits, ".", "_" and "-": "Django>=4" is "Django".
std::string requirement_name_prefix(std::string_view text);
/// The packages a package runner would fetch, from the words after the runner word.
std::vector<std::string> npm_runner_packages(const std::vector<std::string>& words);
/// The form two names of one ecosystem are compared in.
std::string normalize_package_name(PackageEcosystem ecosystem, std::string_view name);

/// True when the list holds the text already; otherwise appends it and gives false.
bool push_text_if_absent(std::vector<std::string>& list, std::string_view text);

}  // namespace tovrin::agent::runner
