// From published diagnostics to the few lines the model reads.
#include "cli/agent/lsp/errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/text.hpp"

namespace tovrin::agent::lsp {
using json::Json;

namespace {

std::optional<std::uint64_t> lsp_whole(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::uint64_t(v->get<std::int64_t>());
  return std::nullopt;
}

// The message on one line: each line trimmed, blank ones dropped, joined by
// spaces, made safe for a terminal, cut to 240 characters.
std::string lsp_one_line(std::string_view message) {
  std::string joined;
  for (std::string_view line : text_lines_without_cr(message)) {
    const std::string clean = outside_line(line);
    const std::string_view t = trim_white_space(clean);
    if (t.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += t;
  }
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < joined.size(); ++chars) decode_utf8_at(joined, pos);
  if (chars <= 240) return joined;
  return std::string(trim_white_space_end(first_chars(joined, 237))) + "...";
}

// The column (from 1) of a UTF-16 offset into a line.
std::uint64_t lsp_column(std::string_view line, std::uint64_t offset) {
  std::uint64_t units = 0, chars = 0;
  std::size_t pos = 0;
  while (units < offset && pos < line.size()) {
    const char32_t c = decode_utf8_at(line, pos);
    units += c > 0xFFFF ? 2 : 1;
    ++chars;
  }
  return chars + 1;
}

}  // namespace

std::vector<FileError> lsp_errors_from_publish(const std::vector<Json>& diagnostics, std::string_view text) {
  const std::vector<std::string_view> lines = text_lines_without_cr(text, false);
  std::vector<FileError> out;
  for (const Json& d : diagnostics) {
    if (!d.is_object()) continue;
    if (std::optional<std::uint64_t> severity = lsp_whole(json::member_at(d, "severity")); severity && *severity != 1)
      continue;
    const Json* range = json::member_at(d, "range");
    const Json* start = range && range->is_object() ? json::member_at(*range, "start") : nullptr;
    const std::optional<std::uint64_t> start_line =
        lsp_whole(start && start->is_object() ? json::member_at(*start, "line") : nullptr);
    const std::string* message = json::string_at(d, "message");
    if (!start_line || !message) continue;
    const std::uint64_t line = *start_line;
    const std::uint64_t character =
        lsp_whole(start && start->is_object() ? json::member_at(*start, "character") : nullptr).value_or(0);
    FileError e;
    e.message = lsp_one_line(*message);
    if (e.message.empty()) continue;
    e.line = line + 1;
    e.column = line < lines.size() ? lsp_column(lines[line], character) : character + 1;
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const FileError& a, const FileError& b) {
    return std::pair(a.line, a.column) < std::pair(b.line, b.column);
  });
  return out;
}

std::vector<FileError> new_errors_since(const std::vector<FileError>& now,
                                        const std::optional<std::vector<FileError>>& before,
                                        const std::optional<std::pair<std::uint64_t, std::uint64_t>>& range) {
  auto distance = [&range](std::uint64_t line) -> std::uint64_t {
    if (!range) return 0;
    if (line < range->first) return range->first - line;
    if (line > range->second) return line - range->second;
    return 0;
  };
  std::vector<FileError> out;
  if (!before) {
    for (const FileError& e : now)
      if (distance(e.line) < 2) out.push_back(e);
  } else {
    std::map<std::string, std::vector<const FileError*>> groups;
    for (const FileError& e : now) groups[e.message].push_back(&e);
    for (auto& [message, group] : groups) {
      const std::size_t b = std::size_t(std::count_if(before->begin(), before->end(),
                                                      [&](const FileError& e) { return e.message == message; }));
      if (group.size() <= b) continue;
      std::stable_sort(group.begin(), group.end(), [&](const FileError* x, const FileError* y) {
        return std::pair(distance(x->line), x->line) < std::pair(distance(y->line), y->line);
      });
      for (std::size_t i = 0; i < group.size() - b; ++i) out.push_back(*group[i]);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const FileError& a, const FileError& b) {
    return std::pair(a.line, a.column) < std::pair(b.line, b.column);
  });
  return out;
}

std::string new_errors_text(std::string_view name, std::string_view file, const std::vector<FileError>& errors) {
  const std::size_t n = errors.size();
  const std::string count = n == 1 ? std::string("an error") : fmt::format("{} errors", n);
  std::string out = fmt::format("\n{} finds {} the change brought in, in {}:\n", name, count, file);
  for (std::size_t i = 0; i < n && i < 10; ++i)
    out += fmt::format("  line {}, column {}: {}\n", errors[i].line, errors[i].column, errors[i].message);
  if (n > 10) out += fmt::format("  ({} more)\n", n - 10);
  return out;
}

std::string lsp_ready_text(const LanguageServerSpec& spec, std::chrono::steady_clock::duration ready) {
  const double seconds = std::chrono::duration<double>(ready).count();
  return fmt::format("{} checks {} files after each edit in this task (ready in {:.1f} s; in the sandbox, reading only)",
                     spec.name, spec.label, seconds);
}

std::string lsp_stopped_text(const LanguageServerSpec& spec, std::string_view reason) {
  return fmt::format("{} stopped ({}), so tovrin code goes on without its errors for {} files in this task", spec.name,
                     reason, spec.label);
}

}  // namespace tovrin::agent::lsp
