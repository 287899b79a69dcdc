// The language-server check after an edit: each changed file goes to the server
// that takes its kind, started lazily in the sandbox and kept for the task, and
// only the errors the change brought in come back.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/lsp/servers.hpp"
#include "cli/agent/lsp/wire.hpp"
#include "cli/agent/run/command.hpp"
#include "cli/agent/tools/file_checks.hpp"

namespace tovrin::agent::lsp {

/// The task's language servers. Made at the task's set-up when language servers
/// are on; touched only by the task's own calls, one at a time; `end` stops every
/// server's process group.
struct LanguageServerSet {
  std::vector<LanguageServerSpec> known = language_servers_known();
  std::chrono::steady_clock::duration first_check_limit = std::chrono::seconds(8);
  std::chrono::steady_clock::duration later_check_limit = std::chrono::seconds(2);
  /// What each server name is in this task: running, or a word of why not.
  struct Unavailable {};
  struct Failed {};
  using ServerState = std::variant<std::unique_ptr<LspServer>, Unavailable, Failed>;
  std::map<std::string, ServerState> servers;
  /// Where programs are looked for (this process's HOME and PATH unless a test says).
  std::optional<ProgramSearch> search;
  /// Where rustup keeps its proxies and toolchains (this process's CARGO_HOME,
  /// RUSTUP_HOME and HOME unless a test says).
  std::optional<RustupPlaces> rustup;

  LanguageServerSet() = default;
  LanguageServerSet(const LanguageServerSet&) = delete;
  LanguageServerSet& operator=(const LanguageServerSet&) = delete;
  ~LanguageServerSet();

  /// Ends every running server and its process group. Never fails.
  Task<void> end();
};

/// A task's language-server set: the known servers' table and none running yet.
std::shared_ptr<LanguageServerSet> language_servers_new();

/// One changed file: its path as the tool named it, and its text before the
/// change (none: it didn't exist, or it was too large to keep; `lines_changed`
/// then tells the one from the other).
struct ChangedFile {
  std::string path;
  std::optional<std::string> before;
  std::optional<tools::LineRange> lines_changed;  // an earlier text too large to keep: the lines changed
};

/// What a check gives back.
struct LanguageServerReport {
  std::vector<std::string> answered;  // the paths, as given, a server answered for
  std::vector<std::string> notes;     // for the person, in order
  std::optional<std::string> text;    // for the model; none when nothing was found
};

/// Starts the known server `spec` from `program` (as `find_server_program`
/// found it) in the task's sandbox, reading only, and sends "initialize"; its
/// answer arrives in the server's `initialize`. The error is why it didn't start.
Task<std::variant<std::unique_ptr<LspServer>, std::string>> lsp_start_server(const CommandContext& context,
                                                                            const LanguageServerSpec& spec,
                                                                            std::filesystem::path program);

/// Runs a server's version probe as `command` says, its standard input, output
/// and error going nowhere, within `limit` and until `stop`: true when it exits
/// with code 0 in time. A spawn that fails, another exit and running out of
/// time are false; none when the stop came first (the probe is ended then, and
/// nothing is known of the server). What the probe leaves running doesn't hold
/// the answer up.
Task<std::optional<bool>> lsp_probe_exit_ok(const LspCommand& command, std::chrono::steady_clock::duration limit,
                                            StopSignal stop);

/// The check of the files a call changed. Never fails: every problem becomes a note
/// or silence. `stop` ends the version probe and the wait for a starting server's
/// answer; the files waiting on them go unanswered. On the turn's task.
Task<LanguageServerReport> language_server_run(LanguageServerSet& set, const CommandContext& context,
                                               std::vector<ChangedFile> files, StopSignal stop);

}  // namespace tovrin::agent::lsp
