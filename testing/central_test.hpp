// What the end-to-end tests against the central server's stand-in share: the
// stand-in, a hermetic home on UTC time, and the program run in a folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/central_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {

struct CentralTest : ::testing::Test {
  CentralStandIn server;
  TempDir dir;
  std::map<std::string, std::string> env = [this] {
    auto e = hermetic_env(dir.path());
    e["TZ"] = "UTC";
    return e;
  }();

  std::filesystem::path home() const { return dir.path() / "home" / ".tovrin"; }

  // `tovrin ARGS` in `cwd` (the temporary folder when empty), with `more` over the environment.
  RunResult run_tovrin(std::vector<std::string> args, const std::filesystem::path& cwd = {},
                       const std::map<std::string, std::string>& more = {}) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    for (const auto& [k, v] : more) o.env[k] = v;
    o.cwd = cwd.empty() ? dir.path() : cwd;
    return run(TOVRIN_BINARY, o);
  }

  // `tovrin init` against the stand-in, with `more` words after it.
  RunResult init_account(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"init", "--country", "de", "--adult", "--gateway", server.base_url()};
    args.insert(args.end(), more.begin(), more.end());
    return run_tovrin(std::move(args));
  }
};

}  // namespace tovrin::testing
