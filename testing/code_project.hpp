// A git project with a hermetic home for end-to-end tests of tovrin code
// --run against the model stand-in, and readers of what the task printed and
// what the model was sent.
#pragma once

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace code_project {
// A git project with a hermetic home beside it; $T names the test's folder.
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

  CodeProject() {
    std::filesystem::create_directories(dir.path() / "project");
    RunOptions o;
    o.args = {"init", "-q", folder().string()};
    o.env = env;
    run("/usr/bin/git", o);
  }
  void file(const std::string& name, const std::string& text) const { write_file(folder() / name, text); }

  RunResult go(const ModelStandIn& model, std::string mode = "go", std::string output = "--json") const {
    RunOptions o;
    o.args = {"code", "--mode", mode, "--server", model.v1_url(), "--model", "scripted", output, "--run", "go"};
    o.env = env;
    o.cwd = folder();
    return run(TOVRIN_BINARY, o);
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

inline std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

inline std::vector<nlohmann::json> events_of(const std::string& text, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& e : json_lines(text))
    if (e.value("type", "") == type) out.push_back(e);
  return out;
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

}  // namespace code_project
using code_project::CodeProject;
}  // namespace tovrin::testing
