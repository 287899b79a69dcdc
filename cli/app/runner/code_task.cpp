// Reading a task from standard input and loading the answer schema.
#include "cli/app/runner/code_task.hpp"

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/schema/answer_schema.hpp"
#include "cli/app/settings/settings.hpp"
#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app {

Result<std::string> code_read_task_stdin(std::string_view value, int fd) {
  if (value != "-") return std::string(value);
  std::string text;
  char buf[65536];
  while (true) {
    // Never more than the limit and one byte: the extra byte only tells it was passed.
    const std::size_t room = std::min(sizeof buf, kMaxStdinTask + 1 - text.size());
    ssize_t n = ::read(fd, buf, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno));
    if (n == 0) break;
    text.append(buf, size_t(n));
    if (text.size() > kMaxStdinTask)
      return fail("the task on standard input is over 1 MB: put what it needs in a file, and name the file in a "
                  "shorter task with @FILE");
  }
  if (to_valid_utf8(text) != text) return fail("standard input isn't text (UTF-8), so it can't be a task");
  // Leading white space is the person's (an indented first line); only the end is cut.
  std::string_view task = trim_white_space_end(text);
  if (task.empty()) return fail("standard input had no task: echo \"add a retry to the uploader\" | tovrin code --run -");
  return std::string(task);
}

void stdin_task_hint(const std::optional<std::string>& value) {
  if (!value || *value != "-" || !::isatty(0)) return;
  std::fputs("(-_-)  type the task, then Ctrl+D on a line of its own\n", stderr);
  std::fflush(stderr);
}

Result<std::string> answer_schema_load(const std::filesystem::path& path) {
  auto schema = agent::answer_schema_load(path, path.string());
  if (!schema) return std::unexpected(std::move(schema).error());
  return json::dump_compact(schema->schema);
}

Error output_schema_error(const Error& load) { return Error(fmt::format("--output-schema: {}", load.text())); }

Result<std::string> output_schema_read(const std::filesystem::path& path) {
  struct stat st {};
  // Only a path where no file is found (nothing there, or a link to nothing) has
  // no file; any other failure (a folder on the way that can't be searched, a
  // loop of links) is the schema load's to tell.
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
    return fail(fmt::format("--output-schema: there's no file {}: give the path of a JSON Schema file", path.string()));
  auto schema = answer_schema_load(path);
  if (!schema) return std::unexpected(output_schema_error(schema.error()));
  return schema;
}

Result<std::optional<std::string>> read_run_task(const std::optional<std::string>& value, const CodeFrontIo& io) {
  if (!value) return std::optional<std::string>{};
  return std::optional<std::string>(TOVRIN_TRY(io.read_task(*value)));
}

CodeFrontIo real_code_front_io(const std::filesystem::path& home) {
  return CodeFrontIo{[](std::string_view value) { return code_read_task_stdin(value, 0); },
                     [](const std::filesystem::path& p) { return output_schema_read(p); },
                     [home] { return choice_from_settings(GroveChoice{}, home).grove; }};
}

}  // namespace tovrin::app
