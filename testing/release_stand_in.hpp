// A stand-in release site on the scripted loopback server: a list and its
// signature under /releases, from the signed fixtures made with minisign.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/run.hpp"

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
