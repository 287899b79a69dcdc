// The code front's inputs: the task text from an option or standard input, and
// the answer schema a task's answer must satisfy.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/app/commands/records.hpp"

namespace tovrin::app {

/// The most standard input may hold as a task.
inline constexpr std::size_t kMaxStdinTask = 1048576;

/// "-" reads `fd` to its end (at most 1 MB of UTF-8, its end trimmed, not empty); any
/// other text is the task as given. Blocking.
Result<std::string> code_read_task_stdin(std::string_view value, int fd);

/// For exactly "-" with standard input on a terminal, the Ctrl+D hint on
/// standard error; otherwise nothing.
void stdin_task_hint(const std::optional<std::string>& value);

/// Loads the answer schema (agent::answer_schema_load, named by the path as
/// given) and gives its compact JSON text. Blocking.
Result<std::string> answer_schema_load(const std::filesystem::path& path);
/// A schema that didn't load, as "--output-schema: " and the load's words.
Error output_schema_error(const Error& load);
/// "--output-schema: there's no file {}: …" when nothing is at the path, else
/// answer_schema_load with its error under "--output-schema: ". Blocking.
Result<std::string> output_schema_read(const std::filesystem::path& path);

/// What the code front has read by the time it routes the command.
struct CodeFront {
  std::string word;                 // the command word, or empty
  std::optional<std::string> first_message;
  std::optional<std::string> task;  // from --run, or from --bg
  std::optional<std::string> schema;
  bool model_as_given = false;       // the command line named the place
  std::optional<std::string> group;  // named, or the settings' default group
};

/// How the front reads its inputs; tests give their own.
struct CodeFrontIo {
  std::function<Result<std::string>(std::string_view value)> read_task;
  std::function<Result<std::string>(const std::filesystem::path&)> read_schema;
  std::function<std::optional<std::string>()> default_group;  // the settings' group, read when needed
};
/// The task of --run or --bg: none when the option is absent, else the
/// option's text through `io.read_task` ("-" reads standard input).
Result<std::optional<std::string>> read_run_task(const std::optional<std::string>& value, const CodeFrontIo& io);

/// Standard input, the file system and the settings in `home`.
CodeFrontIo real_code_front_io(const std::filesystem::path& home);

/// The code front's checks in their order, reading the task and the schema
/// where they come; an error carries the refusal's exact words. Nothing is
/// written or started.
Result<CodeFront> code_front_check(const Code& code, const CodeFrontIo& io);

}  // namespace tovrin::app
