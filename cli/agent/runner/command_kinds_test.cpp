// Which commands run tests and which outputs tell of a network failure.
#include "cli/agent/runner/command_kinds.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tovrin::agent::runner {
namespace {

TEST(CommandKinds, TestRuns) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"cargo test", true},
      {"go test ./...", true},
      {"cargo build", false},
      {"npx jest --watch", true},
      {"uv run pytest -q", true},
      {"poetry run python -m pytest", true},
      {"npx", false},
      {"uv run", false},
      {"npm run test:unit", true},
      {"npm run tes", false},
      {"yarn run testing", true},
      {"pnpm test", true},
      {"npm install", false},
      {"make -j4 check", true},
      {"make build", false},
      {"node --test src", true},
      {"python3 -m unittest discover", true},
      {"python3 -m http.server", false},
      {"python3 setup.py test", false},
      {"/usr/local/bin/pytest tests", true},
      {"cd web && npm test", true},
      {"echo 'a; pytest'", false},
      {"ls | grep test", false},
      {"cargo\u00a0test", true},  // words part at any white space, a no-break space too
      {"npm\u2003run\u2003test:e2e", true},
      {"  ", false},
  };
  for (const auto& [command, runs] : cases) EXPECT_EQ(is_test_command(command, std::nullopt), runs) << command;
}

TEST(CommandKinds, TheProjectsOwnTestCommandCountsTrimmed) {
  const std::optional<std::string> own = "cargo test --offline --quiet";
  EXPECT_TRUE(is_test_command("  ./scripts/t.sh  ", std::string(" ./scripts/t.sh")));
  EXPECT_FALSE(is_test_command("./scripts/t.sh", std::nullopt));
  EXPECT_TRUE(is_test_command("  cargo test --offline --quiet ", own));
  EXPECT_FALSE(is_test_command("./scripts/t.sh  x", std::string("./scripts/t.sh")));
}

TEST(CommandKinds, TheOneScriptRunOfALine) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"cd web && npm run build", "npm run build"},
      {"npm run build 2>&1", "npm run build"},
      {"make gen >/dev/null", "make gen"},
      {"ls && ./scripts/gen.sh", "./scripts/gen.sh"},
      {"tools/gen", "tools/gen"},
      {"go generate ./...", "go generate ./..."},
      {"node build.mjs", "node build.mjs"},
      {"bash scripts/x.sh", "bash scripts/x.sh"},
      {"python -m tools.gen", "python -m tools.gen"},
      {"npm\u3000run build", "npm\u3000run build"},  // an ideographic space parts the words too
      {"cargo test && cargo run --bin gen", "cargo run --bin gen"},  // the tests are passed over
      {"make gen && make lint", std::nullopt},                      // two script runs
      {"python tool.py > out.txt", std::nullopt},                   // its output goes to a file
      {"bash <<EOF", std::nullopt},
      {"/usr/local/bin/tool", std::nullopt},  // no script of the project
      {"npm install && npm run build", std::nullopt},
      {"cargo build", std::nullopt},
      {"bash -c 'echo hi'", std::nullopt},
      {"ls", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(single_script_run(line), want) << line;
}

TEST(CommandKinds, NetworkFailures) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"npm ERR! code ENOTFOUND", true},
      {"curl: (6) Could not resolve host: example.com", true},
      {"ssh: Temporary failure in name resolution", true},
      {"error: failed to get `serde` as a dependency", true},
      {"Get \"https://proxy.golang.org\": dial tcp: lookup proxy.golang.org", true},
      {"pip: Failed to establish a new connection", true},
      {"error[E0425]: cannot find value `x`", false},
      {"", false},
  };
  for (const auto& [output, failed] : cases) EXPECT_EQ(output_names_network_failure(output), failed) << output;
}

}  // namespace
}  // namespace tovrin::agent::runner
