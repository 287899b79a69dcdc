// The woods snapshot: the record files summed up (cached by their stamps),
// grouped by project, with git asked once per project; the window's marks;
// and the folder the window names.
#include <algorithm>
#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/turn/earlier_attempts.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/app/code/background.hpp"
#include "cli/app/code/record_sealing.hpp"
#include "cli/app/code/task_rows.hpp"
#include "cli/app/settings/folder_name.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/woods/woods.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::woods {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::size_t kWoodsFilesMost = 400;
constexpr std::size_t kWoodsReaders = 8;

struct WsRecordFile {
  fs::path path;
  std::int64_t mtime_ns = 0;
  std::uintmax_t size = 0;
};

std::int64_t ws_mtime_ns(const fs::path& path, std::error_code& ec) {
  const auto t = fs::last_write_time(path, ec);
  if (ec) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::vector<WsRecordFile> ws_record_files(const fs::path& sessions) {
  std::vector<WsRecordFile> files;
  std::error_code ec;
  for (fs::directory_iterator it(sessions, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".jsonl") continue;
    std::error_code one;
    WsRecordFile f{it->path(), 0, 0};
    f.size = it->file_size(one);
    if (one) continue;
    f.mtime_ns = ws_mtime_ns(it->path(), one);
    if (one) continue;
    files.push_back(std::move(f));
  }
  std::stable_sort(files.begin(), files.end(), [](const WsRecordFile& a, const WsRecordFile& b) { return a.mtime_ns > b.mtime_ns; });
  if (files.size() > kWoodsFilesMost) files.resize(kWoodsFilesMost);
  return files;
}

std::shared_ptr<const TaskSummary> ws_summary_of(const WsRecordFile& file,
                                                 const std::map<std::string, fs::path>& projects) {
  const std::string id = to_valid_utf8(file.path.stem().string());
  auto sealing = record_line_sealing();
  auto lines = agent::read_file_lines(file.path, sealing.get());
  if (!lines) return nullptr;
  auto found = projects.find(id);
  auto summary = task_summary_from_records(
      id, *lines, found == projects.end() ? std::nullopt : std::optional<fs::path>(found->second));
  if (!summary) return nullptr;
  return std::make_shared<const TaskSummary>(std::move(*summary));
}

Json ws_place_fields(Json item, const fs::path& folder) {
  item["folder"] = woods_folder_name(folder);
  item["path"] = path_for_display(folder);
  return item;
}

}  // namespace

std::string woods_folder_name(const fs::path& path) { return path_folder_name(path); }

std::string woods_folder_key(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return path_for_display(ec ? path : canonical);
}

Json woods_snapshot_build(WoodsState& state, std::uint64_t now_ms) {
  const fs::path tasks = code::task_records_folder(state.sessions);
  const std::vector<code::Entry> records = code::background_task_records_matching(tasks, state.sessions);
  std::map<std::string, fs::path> projects;
  for (const code::Entry& e : records)
    if (e.session) projects[*e.session] = fs::path(e.project);

  const std::vector<WsRecordFile> files = ws_record_files(state.sessions);
  std::vector<std::shared_ptr<const TaskSummary>> summaries(files.size());
  {
    std::lock_guard lock(state.woods_lock);
    std::vector<std::size_t> to_read;
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto found = state.summaries.find(files[i].path.string());
      if (found != state.summaries.end() && found->second.mtime_ns == files[i].mtime_ns &&
          found->second.size == files[i].size)
        summaries[i] = found->second.summary;
      else
        to_read.push_back(i);
    }
    if (!to_read.empty()) {
      const std::size_t chunk = (to_read.size() + kWoodsReaders - 1) / kWoodsReaders;
      std::vector<std::jthread> readers;
      for (std::size_t from = 0; from < to_read.size(); from += chunk)
        readers.emplace_back([&, from] {
          for (std::size_t k = from; k < std::min(from + chunk, to_read.size()); ++k)
            summaries[to_read[k]] = ws_summary_of(files[to_read[k]], projects);
        });
      readers.clear();
      for (std::size_t i : to_read)
        state.summaries[files[i].path.string()] = SummaryStamp{files[i].mtime_ns, files[i].size, summaries[i]};
    }
  }

  WatchNow now;
  {
    std::lock_guard lock(state.now_lock);
    now = state.now;
  }

  struct Group {
    WoodsProject project;
    std::int64_t mtime_ns = 0;
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> by_key;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!summaries[i]) continue;
    const std::string key = woods_folder_key(summaries[i]->folder);
    auto [at, fresh] = by_key.try_emplace(key, groups.size());
    if (fresh) {
      groups.push_back(Group{WoodsProject{key, 0, summaries[i]}, files[i].mtime_ns});
    }
    Group& g = groups[at->second];
    ++g.project.tasks;
    const bool later = summaries[i]->last_ms > g.project.last->last_ms ||
                       (summaries[i]->last_ms == g.project.last->last_ms && files[i].mtime_ns > g.mtime_ns);
    if (later) {
      g.project.last = summaries[i];
      g.mtime_ns = files[i].mtime_ns;
    }
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.project.last->last_ms != b.project.last->last_ms) return a.project.last->last_ms > b.project.last->last_ms;
    return a.project.key < b.project.key;
  });

  std::vector<Json> git(groups.size());
  {
    std::vector<std::jthread> askers;
    for (std::size_t i = 0; i < groups.size(); ++i)
      askers.emplace_back([&, i] { git[i] = woods_git_facts(groups[i].project.last->folder); });
  }
  const std::string this_key = woods_folder_key(state.this_folder);
  Json woods = Json::array();
  bool this_listed = false;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    this_listed = this_listed || groups[i].project.key == this_key;
    woods.push_back(woods_project_json(groups[i].project, std::move(git[i]), this_key, now.busy,
                                       now.question.has_value(), records));
  }
  std::error_code ec;
  if (!this_listed && !state.this_folder.empty() && fs::is_directory(state.this_folder, ec)) {
    Json stub = {{"folder", woods_folder_name(state.this_folder)},
                 {"git", woods_git_facts(state.this_folder)},
                 {"last", nullptr},
                 {"missing", false},
                 {"path", path_for_display(state.this_folder)},
                 {"tasks", 0},
                 {"this", true}};
    woods.insert(woods.begin(), std::move(stub));
  }

  Json needs = Json::array();
  for (const code::Entry& e : records) {
    if (e.stage != code::TaskState::needs_you) continue;
    const std::uint64_t at = e.ended_ms ? *e.ended_ms : e.started_ms ? *e.started_ms : e.created_ms;
    needs.push_back(ws_place_fields(
        {{"at", at}, {"id", e.id}, {"kind", "question"}, {"task", e.name}, {"words", e.question ? *e.question : e.last}},
        fs::path(e.project)));
  }
  if (now.question)
    needs.push_back(ws_place_fields({{"at", now_ms}, {"kind", "card"}, {"task", agent::json_from_optional_text(now.task)}, {"words", *now.question}},
                                    state.this_folder));
  if (now.tests_failed)
    needs.push_back(ws_place_fields({{"at", now.tests_at_ms},
                                     {"kind", "tests"},
                                     {"task", agent::json_from_optional_text(now.task)},
                                     {"words", "the tests failed: " + *now.tests_failed}},
                                    state.this_folder));

  Json running = Json::array();
  for (Json& row : code::woods_task_rows(records)) running.push_back(std::move(row));
  if (now.busy)
    running.insert(running.begin(),
                   ws_place_fields({{"background", false}, {"doing", now.doing}, {"since", now.since_ms}, {"task", agent::json_from_optional_text(now.task)}},
                                   state.this_folder));

  return Json{{"at", now_ms}, {"needs_you", std::move(needs)}, {"running", std::move(running)}, {"woods", std::move(woods)}};
}

std::shared_ptr<const Json> woods_snapshot(WoodsState& state) {
  {
    std::lock_guard lock(state.snapshot_lock);
    if (state.snapshot &&
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.snapshot_at).count() <= 4)
      return state.snapshot;
  }
  auto built = std::make_shared<const Json>(woods_snapshot_build(state, hosting::unix_now_ms()));
  std::lock_guard lock(state.snapshot_lock);
  state.snapshot = built;
  state.snapshot_at = std::chrono::steady_clock::now();
  return built;
}

namespace {

std::optional<std::string_view> ws_mark_file(std::string_view name) {
  if (name == "greeted") return "window-greeted";
  if (name == "toured") return "window-tour";
  return std::nullopt;
}

}  // namespace

Status woods_mark_set(WoodsState& state, std::string_view name) {
  auto file = ws_mark_file(name);
  if (!file) return fail("there's no mark called " + std::string(name));
  const fs::path folder = state.sessions.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("the mark wasn't kept: " + ec.message());
  const std::string text = std::string(name) + " at " + std::to_string(hosting::unix_now_ms()) + "\n";
  if (Status s = files::write_private_file(folder / *file, text); !s) return fail("the mark wasn't kept: " + s.error().text());
  return {};
}

bool woods_mark_is_set(const WoodsState& state, std::string_view name) {
  auto file = ws_mark_file(name);
  std::error_code ec;
  return file && fs::exists(state.sessions.parent_path() / *file, ec);
}

std::optional<fs::path> woods_folder_resolve(WoodsState& state, std::string_view text) {
  const std::string wanted(trim_white_space(text));
  if (wanted.empty()) return std::nullopt;
  auto snapshot = woods_snapshot(state);
  const Json* project = nullptr;
  for (const char* field : {"path", "folder"}) {
    int matches = 0;
    const Json* match = nullptr;
    for (const Json& p : (*snapshot)["woods"])
      if (p.value(field, std::string()) == wanted) {
        ++matches;
        match = &p;
      }
    if (matches == 1) {
      project = match;
      break;
    }
  }
  if (!project || project->value("missing", false)) return std::nullopt;
  const std::string path = project->value("path", std::string());
  fs::path folder;
  if (path.starts_with("~/")) {
    // The home folder "~" stood for when the path was shown.
    const std::optional<fs::path> home = user_home_folder();
    if (!home) return std::nullopt;
    folder = *home / path.substr(2);
  } else {
    folder = path;
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

}  // namespace tovrin::app::woods
