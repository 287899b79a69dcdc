// What the end-to-end tests of tovrin code share: a fresh git project with a
// hermetic home beside it, `tovrin code` run in it against the model stand-in,
// and readers of what the task printed and what the model was sent.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace code_project {

/// A git project with a hermetic home beside it; $T names the test's folder.
/// Needs TOVRIN_BINARY.
struct CodeProject {
  TempDir dir;
  std::map<std::string, std::string> env = [this] {
    auto e = hermetic_env(dir.path());
    e["OLLAMA_HOST"] = "127.0.0.1:9";
    e["T"] = dir.path().string();
    return e;
  }();
  std::filesystem::path folder() const { return std::filesystem::canonical(dir.path() / "project"); }
  std::filesystem::path home() const { return dir.path() / "home" / ".tovrin"; }
  std::filesystem::path tovrin_home() const { return home(); }

  CodeProject() {
    std::filesystem::create_directories(dir.path() / "project");
    RunOptions o;
    o.args = {"init", "-q", folder().string()};
    o.env = env;
    run("/usr/bin/git", o);
  }
  /// Writes a file of the project (a relative name) or anywhere (an absolute path).
  void file(const std::filesystem::path& name, const std::string& text) const { write_file(folder() / name, text); }

  /// `tovrin {args}` in the project.
  RunResult tovrin(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.cwd = folder();
    return run(TOVRIN_BINARY, o);
  }

  /// `tovrin code --server {stand-in} --model stub {more}` in the project.
  RunResult code(const ModelStandIn& model, std::vector<std::string> more) const {
    RunOptions o;
    o.args = {"code", "--server", model.v1_url(), "--model", "stub"};
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.env = env;
    o.cwd = folder();
    return run(TOVRIN_BINARY, o);
  }

  /// `tovrin code --mode {mode} {output} {extra} --run go` against the scripted model.
  RunResult go(const ModelStandIn& model, std::string mode = "go", std::string output = "--json",
               const std::vector<std::string>& extra = {}) const {
    RunOptions o;
    o.args = {"code", "--mode", mode, "--server", model.v1_url(), "--model", "scripted", output};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.args.insert(o.args.end(), {"--run", "go"});
    o.env = env;
    o.cwd = folder();
    return run(TOVRIN_BINARY, o);
  }

  /// Every line of the tasks' record files, their sealed lines opened (by
  /// open_records.py, with the history key), in file order.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    const std::filesystem::path sessions = home() / "code" / "sessions";
    if (!std::filesystem::is_directory(sessions)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(sessions)) {
      if (entry.path().extension() != ".jsonl") continue;
      RunOptions o;
      o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py", (home() / "history.key").string(),
                entry.path().string()};
      o.env = env;
      RunResult r = run("/usr/bin/python3", o);
      std::istringstream lines(r.out);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // The folder key: the first 8 bytes of the SHA-256 of the canonical path, in hex.
  std::string folder_key() const {
    RunOptions o;
    o.args = {"-c", "import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest()[:16])",
              folder().string()};
    o.env = env;
    RunResult r = run("/usr/bin/python3", o);
    return r.out.substr(0, 16);
  }
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

/// The JSON objects of a --json run, one a line; empty lines are skipped.
inline std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : lines_of(text))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

/// The events of a --json run.
inline std::vector<nlohmann::json> events_of(const std::string& out) { return json_lines(out); }

/// The events of one type, in order.
inline std::vector<nlohmann::json> events_of_type(const std::vector<nlohmann::json>& events, std::string_view type) {
  std::vector<nlohmann::json> out;
  std::ranges::copy_if(events, std::back_inserter(out),
                       [type](const nlohmann::json& e) { return e.value("type", "") == type; });
  return out;
}

/// The events of one type in a --json run's output.
inline std::vector<nlohmann::json> events_of(const std::string& text, const std::string& type) {
  return events_of_type(json_lines(text), type);
}

/// The notes' messages, in order.
inline std::vector<std::string> notes_of(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> notes;
  for (const nlohmann::json& e : events_of_type(events, "note")) notes.push_back(e.value("message", ""));
  return notes;
}

/// The stand-in's `index`th chat request; an empty object when there is none.
inline nlohmann::json request(const ModelStandIn& model, std::size_t index) {
  const std::vector<std::string> bodies = model.chat_bodies();
  return index < bodies.size() ? nlohmann::json::parse(bodies[index]) : nlohmann::json::object();
}

// The tool messages of the model's last request, in order.
inline std::vector<std::string> tool_results(const ModelStandIn& model) {
  std::vector<std::string> out;
  auto bodies = model.chat_bodies();
  if (bodies.empty()) return out;
  const nlohmann::json body = nlohmann::json::parse(bodies.back());
  for (const nlohmann::json& m : body["messages"])
    if (m.value("role", "") == "tool") out.push_back(m.value("content", ""));
  return out;
}

inline nlohmann::json task_done(const std::string& out) {
  auto done = events_of(out, "task_done");
  return done.empty() ? nlohmann::json::object() : done.back();
}

inline ModelStandIn one_call(const std::string& tool, const nlohmann::json& args, const std::string& id = "call_1") {
  return ModelStandIn({model_step::tool_call(id, tool, args.dump()), model_step::text("ok")}, {"scripted"});
}

inline bool starts_with(const std::string& text, std::string_view start) { return text.rfind(start, 0) == 0; }

}  // namespace code_project
using code_project::CodeProject;
}  // namespace tovrin::testing
