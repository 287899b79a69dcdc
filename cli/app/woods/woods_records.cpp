// A task's record lines read for the woods: what it does now, the files it
// changed, and its summary.
#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/app/code/texts.hpp"
#include "cli/app/talk/talk_settings.hpp"
#include "cli/app/woods/woods.hpp"

namespace tovrin::app::woods {

namespace fs = std::filesystem;
using json::Json;

namespace {

const std::string* wr_text_at(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> wr_whole_at(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::uint64_t(it->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t wr_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::string text_cut_with_ellipsis(std::string_view text, std::size_t n) {
  std::size_t count = 0, cut_at = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (count + 1 == n) cut_at = pos;
    (void)decode_utf8_at(text, pos);
    ++count;
  }
  if (count <= n) return std::string(text);
  if (n == 0) return "";
  return std::string(text.substr(0, n == 1 ? 0 : cut_at)) + "\u2026";
}

std::string activity_line_of_tool_call(std::string_view name, const Json& arguments) {
  if (name.empty()) return "working";
  const std::string* path = wr_text_at(arguments, "path");
  const bool has_path = path && !path->empty();
  if (name == "run") {
    const std::string* command = wr_text_at(arguments, "command");
    return command ? "running " + text_cut_with_ellipsis(*command, 60) : "running a command";
  }
  if (name == "read" && has_path) return "reading " + *path;
  if (name == "edit" && has_path) return "changing " + *path;
  if (name == "write" && has_path) return "writing " + *path;
  if (name == "fetch") return "reading a web page";
  if (name == "search") return "searching the project";
  if (name == "apply_patch") return "changing files";
  return "using " + std::string(name);
}

std::vector<std::string> changed_files_from_records(const std::vector<Json>& lines) {
  static constexpr std::string_view kPatchHeads[] = {"*** Add File: ", "*** Update File: ", "*** Delete File: ",
                                                     "*** Move to: "};
  std::map<std::string, std::vector<std::string>> pending;
  std::vector<std::string> changed;
  for (const Json& line : lines) {
    const std::string* record = wr_text_at(line, "record");
    if (!record) continue;
    if (*record == "tool_call" || *record == "helper_tool_call") {
      const std::string* id_text = wr_text_at(line, "id");
      const std::string id = id_text ? *id_text : std::string();
      // The task's record names the tool "tool"; "name" is read where a line has no "tool".
      const std::string* name = wr_text_at(line, "tool");
      if (!name) name = wr_text_at(line, "name");
      if (!name) continue;
      auto args = line.find("arguments");
      const Json arguments = args != line.end() ? *args : Json();
      std::vector<std::string> paths;
      if (*name == "write" || *name == "edit") {
        if (const std::string* path = wr_text_at(arguments, "path")) paths.push_back(*path);
      } else if (*name == "apply_patch") {
        if (const std::string* input = wr_text_at(arguments, "input")) {
          std::string_view rest = *input;
          while (!rest.empty()) {
            std::size_t end = rest.find('\n');
            std::string_view one = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (one.ends_with('\r')) one.remove_suffix(1);
            for (std::string_view head : kPatchHeads) {
              if (!one.starts_with(head)) continue;
              std::string path(trim_white_space(one.substr(head.size())));
              if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end())
                paths.push_back(std::move(path));
            }
          }
        }
      }
      if (!paths.empty()) pending[id] = std::move(paths);
    } else if (*record == "tool_result" || *record == "helper_tool_result") {
      auto ok = line.find("ok");
      if (ok == line.end() || !ok->is_boolean() || !ok->get<bool>()) continue;
      const std::string* id_text = wr_text_at(line, "id");
      auto found = pending.find(id_text ? *id_text : std::string());
      if (found == pending.end()) continue;
      for (std::string& path : found->second) {
        std::erase(changed, path);
        changed.push_back(std::move(path));
      }
      pending.erase(found);
    }
  }
  return changed;
}

std::optional<TaskSummary> task_summary_from_records(std::string_view id, const std::vector<Json>& lines,
                                                     const std::optional<fs::path>& folder) {
  const Json* task = nullptr;
  for (const Json& line : lines)
    if (const std::string* record = wr_text_at(line, "record"); record && *record == "task") {
      task = &line;
      break;
    }
  if (!task) return std::nullopt;
  TaskSummary s;
  if (folder) {
    s.folder = *folder;
  } else if (const std::string* named = wr_text_at(*task, "folder")) {
    s.folder = fs::path(*named);
  }
  if (s.folder.empty()) return std::nullopt;
  s.id = std::string(id);

  s.state = code::task_record_summary(lines);

  s.changed_files = changed_files_from_records(lines);
  for (const Json& line : lines) {
    const std::string* record = wr_text_at(line, "record");
    if (!record || record->size() < 5 || !record->ends_with("reply")) continue;
    auto cost = line.find("cost");
    if (cost == line.end()) continue;
    if (auto usd = wr_whole_at(*cost, "micro_usd")) s.micro_usd = wr_add(s.micro_usd, *usd);
  }
  s.started_ms = wr_whole_at(*task, "at_ms").value_or(0);
  bool any = false;
  for (const Json& line : lines)
    if (auto at = wr_whole_at(line, "at_ms")) {
      s.last_ms = any ? std::max(s.last_ms, *at) : *at;
      any = true;
    }
  if (!any) s.last_ms = s.started_ms;
  if (const std::string* model = wr_text_at(*task, "model"); model && !model->empty()) {
    const std::string* family = wr_text_at(*task, "family");
    s.model = model_label(*model, family ? std::optional<std::string>(*family) : std::nullopt);
  }
  if (const std::string* place = wr_text_at(*task, "place")) s.place = *place;
  s.title = agent::task_name_from_records(lines);
  return s;
}

}  // namespace tovrin::app::woods
