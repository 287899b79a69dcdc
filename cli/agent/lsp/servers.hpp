// The language servers tovrin code knows, how their programs are found on this
// computer, and the rustup proxy that stands where a component is missing. Pure
// apart from reading the environment and the file system; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace tovrin::agent::lsp {

/// One known server.
struct LanguageServerSpec {
  std::string name;   // also the name of its private folder
  std::string label;  // the languages it checks, as messages say them ("Python")
  std::vector<std::pair<std::string, std::string>> extensions;  // extension (no dot, exact case) -> language id
  std::vector<std::string> programs;                           // candidates, tried in order
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // values may hold "{tmp}"
  std::optional<std::vector<std::string>> probe;         // run before use; its exit code 0 passes
  std::chrono::milliseconds settle{150};                 // how long newest diagnostics must stand
  json::Json init_options;                               // null, or sent as initializationOptions
  json::Json settings;                                   // null, or the answers to workspace/configuration
};

/// The seven known servers in their order of preference within one language.
std::vector<LanguageServerSpec> language_servers_known();

/// The language id the server pairs with the path's extension (the text after the
/// last dot of the file name, compared exactly); none when it has no such pair.
std::optional<std::string> language_id_for_path(const LanguageServerSpec& spec, const std::filesystem::path& path);

/// What the program search reads of the environment, so tests give their own.
struct ProgramSearch {
  std::optional<std::string> home;  // HOME
  std::optional<std::string> path;  // PATH
};
/// HOME and PATH of this process.
ProgramSearch program_search_from_environment();

/// The program to run for a known server: "~/" candidates under HOME, absolute ones as
/// they are, bare names in each absolute PATH folder that doesn't lie inside
/// `folder` (after resolving it), so no program of the project is ever started.
/// A candidate counts when it is a regular file with an execute bit.
std::optional<std::filesystem::path> find_server_program(const LanguageServerSpec& spec,
                                                         const std::filesystem::path& folder,
                                                         const ProgramSearch& search);
std::optional<std::filesystem::path> find_server_program(const LanguageServerSpec& spec,
                                                         const std::filesystem::path& folder);

/// Where rustup keeps itself and its toolchains (CARGO_HOME, RUSTUP_HOME, HOME).
struct RustupPlaces {
  std::optional<std::string> cargo_home, rustup_home, home;
};
RustupPlaces rustup_places_from_environment();

/// True when `program` is a rustup proxy and no installed toolchain holds the
/// server's program, so running it would fail (or try to install).
bool rustup_proxy_without_component(const LanguageServerSpec& spec, const std::filesystem::path& program,
                                    const RustupPlaces& places);
bool rustup_proxy_without_component(const LanguageServerSpec& spec, const std::filesystem::path& program);

/// Whether the toolchain folder holds bin/NAME as a regular file.
bool toolchain_has_program(const std::filesystem::path& toolchain, std::string_view name);

/// The names of the servers usable from the current folder, one per language.
std::vector<std::string> language_servers_available();

/// The first probed server whose program is a rustup proxy without its component.
std::optional<LanguageServerSpec> broken_rustup_proxy_server();

}  // namespace tovrin::agent::lsp
