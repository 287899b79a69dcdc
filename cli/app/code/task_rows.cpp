#include "cli/app/code/task_rows.hpp"

#include "base/text.hpp"
#include "cli/app/settings/folder_name.hpp"
#include "cli/app/settings/home.hpp"

namespace tovrin::app::code {

std::vector<json::Json> woods_task_rows(const std::vector<Entry>& records) {
  std::vector<json::Json> rows;
  for (const Entry& e : records) {
    if (e.stage != TaskState::starting && e.stage != TaskState::working) continue;
    const std::filesystem::path project(e.project);
    rows.push_back(json::Json{
        {"background", true},
        {"doing", e.stage == TaskState::starting ? std::string("waiting to start") : to_valid_utf8(e.last)},
        {"folder", path_folder_name(project)},
        {"id", to_valid_utf8(e.id)},
        {"path", to_valid_utf8(path_for_display(project))},
        {"since", e.started_ms.value_or(e.created_ms)},
        {"task", to_valid_utf8(e.name)},
    });
  }
  return rows;
}

}  // namespace tovrin::app::code
