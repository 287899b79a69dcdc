// Running a quick check in the sandbox and reading its lines about the file.
#include "cli/agent/lsp/quick.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/lsp/sandboxed.hpp"
#include "cli/agent/tools/repair.hpp"

namespace tovrin::agent::lsp {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<QuickCheck>& quick_checks() {
  static const std::vector<QuickCheck> kChecks = {
      {"A Python check", {"py", "pyi"}, "python3", {"-I", "-S", "-B", "-c", std::string(python_check_program())}},
      {"gofmt", {"go"}, "gofmt", {"-l", "-e"}},
  };
  return kChecks;
}

const QuickCheck* quick_check_for(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return nullptr;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  for (const QuickCheck& c : quick_checks())
    if (std::find(c.extensions.begin(), c.extensions.end(), ext) != c.extensions.end()) return &c;
  return nullptr;
}

std::optional<Finding> quick_check_line(std::string_view line, std::string_view file) {
  if (!line.starts_with(file) || line.size() <= file.size() || line[file.size()] != ':') return std::nullopt;
  std::string_view rest = line.substr(file.size() + 1);
  const std::size_t c1 = rest.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> number = plus_decimal_u64(trim_white_space(rest.substr(0, c1)));
  if (!number) return std::nullopt;
  Finding f;
  f.line = *number;
  rest.remove_prefix(c1 + 1);
  if (const std::size_t c2 = rest.find(':'); c2 != std::string_view::npos)
    if (std::optional<std::uint64_t> column = plus_decimal_u64(trim_white_space(rest.substr(0, c2)))) {
      if (*column != 0) f.column = *column;
      rest.remove_prefix(c2 + 1);
    }
  f.message = std::string(trim_white_space(rest));
  return f;
}

std::vector<Finding> checker_output_errors(std::string_view output, std::string_view file) {
  std::vector<Finding> out;
  for (std::string_view line : text_lines_without_cr(output))
    if (std::optional<Finding> f = quick_check_line(line, file)) out.push_back(std::move(*f));
  return out;
}

std::optional<fs::path> find_on_path(std::string_view name, std::string_view path_value, const fs::path& project) {
  LanguageServerSpec spec;
  spec.programs = {std::string(name)};
  return find_server_program(spec, project, ProgramSearch{std::nullopt, std::string(path_value)});
}

Task<std::optional<std::vector<Finding>>> quick_check_run(const CommandContext& context, const QuickCheck& check,
                                                          const fs::path& program, std::string file, StopSignal stop) {
  std::string line = tools::shell_quote_word(program.native());
  for (const std::string& a : check.args) line += " " + tools::shell_quote_word(a);
  line += " " + tools::shell_quote_word(file);
  ToolOutcome outcome = co_await run_shell_command(5s, context, std::move(line), stop);
  if (outcome.timed_out || outcome.stopped || !outcome.started) co_return std::nullopt;
  co_return checker_output_errors(outcome.output, file);
}

std::string quick_check_text(std::string_view check_name, std::string_view file, const std::vector<Finding>& now,
                             const std::vector<Finding>& before) {
  std::vector<const Finding*> brought;
  for (const Finding& f : now) {
    if (brought.size() == 10) break;
    if (std::none_of(before.begin(), before.end(), [&](const Finding& b) { return b.message == f.message; }))
      brought.push_back(&f);
  }
  if (brought.empty()) return {};
  const std::string count = brought.size() == 1 ? std::string("a problem") : fmt::format("{} problems", brought.size());
  std::string out = fmt::format("\n{} finds {} the change brought in, in {}:\n", check_name, count, file);
  for (const Finding* f : brought) {
    const std::string place =
        f->column ? fmt::format("line {}, column {}", f->line, *f->column) : fmt::format("line {}", f->line);
    out += fmt::format("  {}: {}\n", place, outside_line(f->message));
  }
  return out;
}

Task<std::string> quick_checks_after_edit(const CommandContext& context, const std::vector<ChangedFile>& files,
                                          const std::vector<std::string>& answered, StopSignal stop) {
  std::string text;
  if (!context.settings.runs_in_sandbox) co_return text;
  std::string path_value;
  if (auto it = context.environment.find("PATH"); it != context.environment.end()) path_value = it->second;
  for (const ChangedFile& f : files) {
    if (std::find(answered.begin(), answered.end(), f.path) != answered.end()) continue;
    const fs::path full = context.settings.project / f.path;
    const QuickCheck* check = quick_check_for(full);
    if (!check) continue;
    auto look = [&]() -> std::optional<fs::path> {
      struct stat st {};
      if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
      return find_on_path(check->program, path_value, context.settings.project);
    };
    std::optional<fs::path> program = co_await run_blocking(look);
    if (!program) continue;
    std::optional<std::vector<Finding>> now = co_await quick_check_run(context, *check, *program, f.path, stop);
    if (!now || now->empty()) continue;
    std::vector<Finding> before;
    if (f.before) {
      const fs::path copy = context.settings.temporary / ("before-" + full.filename().string());
      auto write = [&] { return files::write_private_file(copy, *f.before); };
      if (co_await run_blocking(write)) {
        std::optional<std::vector<Finding>> earlier = co_await quick_check_run(context, *check, *program, copy.string(), stop);
        if (earlier) before = std::move(*earlier);
        // The earlier text is kept only for its check.
        co_await run_blocking([&copy] {
          std::error_code ec;
          fs::remove(copy, ec);
        });
      }
    }
    text += quick_check_text(check->name, f.path, *now, before);
  }
  co_return text;
}

}  // namespace tovrin::agent::lsp
