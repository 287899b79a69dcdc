#include "cli/session/worker/export_command.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/snapshots/reads.hpp"
#include "cli/tui/export/export_task.hpp"
#include "cli/tui/tree/task_tree.hpp"

namespace tovrin::tui::rozadu {

namespace {

bool export_ends_with_page(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.ends_with(".html") || lower.ends_with(".htm");
}

}  // namespace

ExportChoice export_choice(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return {};
  if (t == "html") return {true, std::nullopt};
  if (t.starts_with("html")) {
    const std::string_view rest = t.substr(4);
    if (trim_white_space_start(rest).size() < rest.size()) {
      const std::string_view path = trim_white_space(rest);
      return {true, path.empty() ? std::nullopt : std::optional<std::string>(path)};
    }
  }
  if (export_ends_with_page(t)) return {true, std::string(t)};
  return {false, std::string(t)};
}

std::filesystem::path export_path(const std::filesystem::path& folder, std::string_view task_id, const ExportChoice& choice) {
  if (choice.path) return folder / *choice.path;  // an absolute path replaces the folder
  return folder / (choice.html ? fmt::format("tovrin-task-{}.html", task_id) : fmt::format("rozadu-task-{}.md", task_id));
}

std::optional<std::string> task_markdown_of_record(const ExportTask& task) {
  if (!task.record || !task.markdown) return std::nullopt;
  auto records = agent::read_file_lines(*task.record, task.sealing);
  if (!records) return std::nullopt;
  return task.markdown(*records);
}

Status text_file_write(const std::filesystem::path& path, std::string_view text) {
  return files::write_private_file(path, text);
}

ExportAnswer task_markdown_write(const ExportTask& task, const ExportChoice& choice) {
  constexpr std::string_view kNothing = "this task keeps no session, so there's nothing to export";
  if (!task.record) return {std::string(kNothing), false};
  // The launcher always gives the Markdown writer; a worker started without one writes the page.
  if (!task.markdown) return {"this session writes the task as one page: /export html", false};
  const std::optional<std::string> markdown = task_markdown_of_record(task);
  if (!markdown) return {std::string(kNothing), false};
  const std::filesystem::path path = export_path(task.folder, task.task_id, choice);
  if (auto written = text_file_write(path, *markdown); !written)
    return {fmt::format("couldn't write {}: {}", path.string(), written.error().innermost()), true};
  return {fmt::format("wrote the task to {}", path.string()), false};
}

std::optional<std::string> task_html_page(const ExportTask& task, std::uint64_t now_ms) {
  if (!task.record) return std::nullopt;
  auto records = agent::read_file_lines(*task.record, task.sealing);
  if (!records) return std::nullopt;
  std::optional<tui::TaskTree> tree = tui::task_tree_build(*task.record, *records);
  if (!tree) return std::nullopt;
  tui::exporting::ExportTaskHelp help;
  help.model_words = task.model_words;
  if (task.store) {
    const agent::CheckpointStore store = *task.store;
    help.checkpoint_diff = [store](std::string_view, std::string_view before,
                                   std::string_view after) -> std::optional<std::string> {
      auto diff = agent::checkpoint_diff_text(store, std::string(before), std::string(after));
      if (!diff) return std::nullopt;
      return std::move(*diff);
    };
  }
  return tui::exporting::task_html_page(*tree, *records, help, now_ms);
}

ExportAnswer task_html_export(const ExportTask& task, const ExportChoice& choice, std::uint64_t now_ms) {
  if (!task.record) return {"this task keeps no session, so there's nothing to export", false};
  const std::optional<std::string> page = task_html_page(task, now_ms);
  if (!page) return {"this task's session holds nothing to export yet", false};
  const std::filesystem::path path = export_path(task.folder, task.task_id, choice);
  if (auto written = text_file_write(path, *page); !written)
    return {fmt::format("couldn't write {}: {}", path.string(), written.error().innermost()), true};
  return {fmt::format("wrote the task to {}: it holds your code and your prompts, so read it before you share it", path.string()),
          false};
}

}  // namespace tovrin::tui::rozadu
