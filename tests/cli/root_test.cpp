// The root command as a person meets it: version, help, parse errors, the final error line.
#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

RunResult tovrin(const TempDir& dir, std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.env = hermetic_env(dir.path());
  return run(TOVRIN_BINARY, o);
}

TEST(Root, VersionPrintsTwoLines) {
  TempDir dir;
  for (const char* flag : {"--version", "-V"}) {
    auto r = tovrin(dir, {flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "tovrin 0.1.1\nACP for editors: agent-client-protocol 0.14.0, protocol version 1\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

}  // namespace
}  // namespace tovrin::testing
