// What the end-to-end tests of tovrin code share: a fresh git project with a
// hermetic home beside it, `tovrin code` run in it against the model stand-in,
// and the JSON events of a --json run read back.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {

/// A fresh git project with a hermetic home beside it. Needs TOVRIN_BINARY.
struct CodeProject {
  TempDir dir;
  std::map<std::string, std::string> env = [this] {
    auto e = hermetic_env(dir.path());
    e["OLLAMA_HOST"] = "127.0.0.1:9";
    return e;
  }();
  std::filesystem::path folder() const { return dir.path() / "project"; }
  std::filesystem::path tovrin_home() const { return dir.path() / "home" / ".tovrin"; }

  CodeProject() {
    std::filesystem::create_directories(folder());
    RunOptions o;
    o.args = {"init", "-q", folder().string()};
    o.env = env;
    run("/usr/bin/git", o);
  }
  void file(const std::filesystem::path& path, const std::string& text) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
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
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

/// The events of a --json run, one JSON object a line.
inline std::vector<nlohmann::json> events_of(const std::string& out) {
  std::vector<nlohmann::json> events;
  for (const std::string& line : lines_of(out)) events.push_back(nlohmann::json::parse(line));
  return events;
}

/// The events of one type, in order.
inline std::vector<nlohmann::json> events_of_type(const std::vector<nlohmann::json>& events, std::string_view type) {
  std::vector<nlohmann::json> out;
  std::ranges::copy_if(events, std::back_inserter(out),
                       [type](const nlohmann::json& e) { return e.value("type", "") == type; });
  return out;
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

inline bool starts_with(const std::string& text, std::string_view start) { return text.rfind(start, 0) == 0; }

}  // namespace tovrin::testing
