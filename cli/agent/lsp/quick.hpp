// tovrin code's own quick checks of Python and Go files, for the files no
// language server answered for: a checker run on the file in the sandbox, its
// FILE:LINE:COL: MESSAGE lines read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/lsp/check.hpp"
#include "cli/agent/run/command.hpp"

namespace tovrin::agent::lsp {

/// One built-in check.
struct QuickCheck {
  std::string name;  // what the model reads in front of its findings
  std::vector<std::string> extensions;
  std::string program;
  std::vector<std::string> args;  // before the file
};

/// The two checks: "A Python check" (py, pyi) and "gofmt" (go).
const std::vector<QuickCheck>& quick_checks();
/// The check for a file by its extension (exactly "py", "pyi" or "go"), if any.
const QuickCheck* quick_check_for(const std::filesystem::path& path);
/// The Python program the Python check runs.
std::string_view python_check_program();

/// One line of a check's output about the file.
struct Finding {
  std::uint64_t line = 0;
  std::optional<std::uint64_t> column;  // none when the line gave none, or 0
  std::string message;
  friend bool operator==(const Finding&, const Finding&) = default;
};

/// A line about `file` (its path exactly as passed, then a colon), else none.
std::optional<Finding> quick_check_line(std::string_view line, std::string_view file);
/// The findings of a check's whole output, in order.
std::vector<Finding> checker_output_errors(std::string_view output, std::string_view file);

/// The first PATH folder of `path_value` (absolute, not inside `project`) holding
/// `name` as a regular file with an execute bit.
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path_value,
                                                  const std::filesystem::path& project);

/// Runs the check on `file` (as the command is to see it) in the sandbox, within
/// 5 seconds; none when it was stopped by its time limit or the step's stop, or
/// couldn't start.
Task<std::optional<std::vector<Finding>>> quick_check_run(const CommandContext& context, const QuickCheck& check,
                                                          const std::filesystem::path& program, std::string file,
                                                          StopSignal stop);

/// The block for the model of the findings the change brought in: the findings
/// now whose message no finding before has, ten at most; empty when none.
std::string quick_check_text(std::string_view check_name, std::string_view file, const std::vector<Finding>& now,
                             const std::vector<Finding>& before);

/// The quick checks of the changed files a server didn't answer for (only in the
/// sandbox): each run on the file now and, when it finds something, on a copy of
/// its earlier text in the task's temporary folder; the blocks of what the change
/// brought in, in the files' order. Never fails.
Task<std::string> quick_checks_after_edit(const CommandContext& context, const std::vector<ChangedFile>& files,
                                          const std::vector<std::string>& answered, StopSignal stop);

}  // namespace tovrin::agent::lsp
