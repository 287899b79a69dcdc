// The errors a language server published, the lines an edit changed, the errors
// the edit brought in, and the texts for the model and the person. Pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/lsp/servers.hpp"

namespace tovrin::agent::lsp {

/// One error for the model: its message on one line, its line and column from 1
/// (the column in characters, not UTF-16 units).
struct FileError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  friend bool operator==(const FileError&, const FileError&) = default;
};

/// The errors (severity 1 or none) of published diagnostics against the file's
/// text, sorted by line, then column.
std::vector<FileError> lsp_errors_from_publish(const std::vector<json::Json>& diagnostics, std::string_view text);

/// The errors of `now` the change brought in, given the errors before (none: the
/// file wasn't checked before) and the changed lines.
std::vector<FileError> new_errors_since(const std::vector<FileError>& now,
                                        const std::optional<std::vector<FileError>>& before,
                                        const std::optional<std::pair<std::uint64_t, std::uint64_t>>& range);

/// "\n{name} finds an error the change brought in, in {file}:\n" and a line for
/// each of the first ten errors.
std::string new_errors_text(std::string_view name, std::string_view file, const std::vector<FileError>& errors);

/// "{name} checks {label} files after each edit in this task (ready in N.N s; ...)".
std::string lsp_ready_text(const LanguageServerSpec& spec, std::chrono::steady_clock::duration ready);
/// "{name} stopped ({reason}), so tovrin code goes on without its errors for {label} files in this task".
std::string lsp_stopped_text(const LanguageServerSpec& spec, std::string_view reason);

}  // namespace tovrin::agent::lsp
