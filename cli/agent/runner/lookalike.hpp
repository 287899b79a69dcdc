// Package names that look like much more downloaded ones: the built-in lists of
// well-known npm, PyPI and crates.io names, the check of one name against them,
// the sentence that warns about it, and the packages of a command that the
// project does not declare and that look like well-known ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/agent/permissions/manifests.hpp"
#include "cli/agent/runner/packages.hpp"
#include "network/rings-core/small_records.hpp"

namespace tovrin::agent::runner {

using permissions::LookalikeWarning;
using permissions::lookalike_warning_text;

/// How a name resembles the popular one; the numbers are the warning's ways.
enum class LookalikeHow : std::uint8_t {
  letters = 0,         // one or two letter edits away
  scope_dropped = 1,   // a popular scoped npm name without its scope
  scope_changed = 2,   // a popular scoped npm name under another scope
  prefix_added = 3,    // a prefix in front of a popular PyPI name
  prefix_dropped = 4,  // a popular PyPI name without its prefix
};

/// A package name that resembles a well-known package of its ecosystem.
struct PackageLookalike {
  PackageEcosystem ecosystem = PackageEcosystem::npm;
  std::string name;     // as checked, white space trimmed, not normalised
  std::string popular;  // as the list spells it
  LookalikeHow how = LookalikeHow::letters;
  std::uint8_t letters = 0;  // letters: 1 or 2
  std::string prefix;        // prefix_added and prefix_dropped
  bool operator==(const PackageLookalike&) const = default;
};

/// One ecosystem's list of well-known names, read for lookups. It holds
/// pointers into itself, so it moves but is never copied.
struct PopularIndex {
  PopularIndex() = default;
  PopularIndex(PopularIndex&&) = default;
  PopularIndex& operator=(PopularIndex&&) = default;
  PopularIndex(const PopularIndex&) = delete;
  PopularIndex& operator=(const PopularIndex&) = delete;

  struct Candidate {
    std::string key;      // normalised
    std::string written;  // as listed
    std::uint8_t band = 0;
  };
  PackageEcosystem ecosystem = PackageEcosystem::npm;
  std::uint8_t floor = 0;  // the lowest band of any name (0 for an empty list)
  std::unordered_map<std::string, std::uint8_t> exact;                   // key → highest band
  std::unordered_map<std::string, std::vector<std::string>> scopes;      // npm: rest → its scopes, in list order
  std::unordered_map<std::string, Candidate> candidates;                 // bands from floor + 2
  std::vector<std::vector<const Candidate*>> by_length;                  // candidates by key length
};

/// Reads a list: "#" lines and empty lines are skipped, "band N" (0 to 255)
/// starts a band, and every other line is a name of the current band (names
/// before any band, or under a band that doesn't read, are skipped).
PopularIndex popular_index_build(PackageEcosystem ecosystem, std::string_view list);

/// The built-in index of an ecosystem, built once on first use (thread-safe),
/// then shared read-only for the life of the process.
const PopularIndex& popular_index(PackageEcosystem ecosystem);

/// Whether a name could be one of the ecosystem's packages: ASCII letters,
/// digits, "-", "_" and "."; npm scopes as "@scope/name"; no "." for crates.
bool plausible_package_name(PackageEcosystem ecosystem, std::string_view name);

/// The name (white space trimmed) against the index: none for a name that is
/// implausible, listed itself, or resembles no well-known name; otherwise the
/// closest well-known name (lowest cost, then highest band, then byte order).
std::optional<PackageLookalike> lookalike_check(const PopularIndex& index, std::string_view name);

/// The same against the built-in list of the ecosystem.
std::optional<PackageLookalike> lookalike_check(PackageEcosystem ecosystem, std::string_view name);

/// The look-alike as the warning tells it, and its sentence.
LookalikeWarning lookalike_warning_of(const PackageLookalike& lookalike);
std::string lookalike_words(const PackageLookalike& lookalike);

/// The record's words: "npm", "pypi" or "crates"; "letters", "scope_dropped", …
std::string_view lookalike_registry_word(PackageEcosystem ecosystem);
std::string_view lookalike_how_word(LookalikeHow how);
/// The look-alike as records and cards write it.
rings::Lookalike lookalike_record(const PackageLookalike& lookalike);
/// A record read back: its registry and how by their words (an unknown word
/// gives none); the letters and prefix, which the record doesn't keep, left empty.
std::optional<PackageLookalike> lookalike_from_record(const rings::Lookalike& record);

/// A file that decides what runs, with the dependencies it names; an entry may
/// carry the look-alike found for it when it was added or changed.
struct RunFileDependencies {
  struct Entry {
    std::string name;
    std::optional<PackageLookalike> lookalike;
  };
  std::string path;
  std::vector<Entry> dependencies;
};

/// The packages the command installs or runs that look like well-known ones,
/// in command order, less those whose look-alike the run files already carry
/// (same ecosystem and name key).
std::vector<PackageLookalike> undeclared_command_packages(std::string_view command,
                                                          const std::vector<RunFileDependencies>& run_files);

/// The built-in lists: the data files of runner/popular/, made by
/// scripts/popular-packages and embedded at build time (cmake/Embed.cmake).
extern const std::string_view kPopular_npm;
extern const std::string_view kPopular_pypi;
extern const std::string_view kPopular_crates;

}  // namespace tovrin::agent::runner
