// Stand-in release sites: a list and its signature under /releases on the
// scripted loopback server, from the signed fixtures made with minisign; and a
// whole release (archives, list, signature by the test key) built and served by
// release_stand_in.py.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/run.hpp"
#include "testing/script_stand_in.hpp"

namespace tovrin::testing {

/// The folder of the signed release-list fixtures.
inline std::filesystem::path release_fixtures() {
  return std::filesystem::path(TOVRIN_TESTING_SOURCE_DIR) / "cli/app/install/fixtures";
}

/// A fixture's text ("list.json", "list.json.minisig", "test.pub" ...).
inline std::string release_fixture(const std::string& name) {
  std::string text = read_file(release_fixtures() / name);
  if (name.ends_with(".pub")) while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

/// A script serving `list` as /releases/alpha.json and `signature` as
/// /releases/alpha.json.minisig.
inline nlohmann::json release_site(const std::string& list, const std::string& signature) {
  auto route = [](const std::string& path, const std::string& body) {
    return nlohmann::json{{"method", "GET"}, {"path", path}, {"answers", {{{"status", 200}, {"body", body}}}}};
  };
  return {{"routes", {route("/releases/alpha.json", list), route("/releases/alpha.json.minisig", signature)}}};
}

}  // namespace tovrin::testing

namespace tovrin::testing {

/// The test release key's public half, which build/testing/tovrin-test-key
/// carries as its built-in release key.
inline std::string release_test_key() {
  std::string text = read_file(std::filesystem::path(TOVRIN_TESTING_DIR) / "release-test-key.pub");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

/// A release site (release_stand_in.py) built from `plan` (its form is described
/// at the top of the script) and signed with the test release key: archives,
/// alpha.json and its signature, served at the root of 127.0.0.1:PORT (or under
/// the plan's "prefix"). Killed when this object goes.
class ReleaseSite {
 public:
  explicit ReleaseSite(const nlohmann::json& plan)
      : plan_file_(dir_.write("plan.json", plan.dump())),
        server_("release_stand_in.py",
                {plan_file_.string(), (dir_.path() / "site").string(), (dir_.path() / "requests.jsonl").string()}) {}

  std::uint16_t port() const { return server_.port(); }
  /// "http://127.0.0.1:PORT".
  std::string base_url() const { return server_.base_url(); }
  /// The folder the site serves (the archives and the list).
  std::filesystem::path folder() const { return dir_.path() / "site"; }
  /// The list as served.
  nlohmann::json list() const { return nlohmann::json::parse(read_file(folder() / "alpha.json")); }
  /// The plan's blobs: {name: {"sha256", "size"}}, hashed by the stand-in.
  nlohmann::json blobs() const { return nlohmann::json::parse(read_file(folder() / "blobs.json")); }
  /// The paths requested so far, in order.
  std::vector<std::string> requested() const {
    std::vector<std::string> paths;
    std::istringstream lines(read_file(dir_.path() / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) paths.push_back(nlohmann::json::parse(line)["path"]);
    return paths;
  }

 private:
  TempDir dir_;
  std::filesystem::path plan_file_;
  ScriptStandIn server_;
};

}  // namespace tovrin::testing
