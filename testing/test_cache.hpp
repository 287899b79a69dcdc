// The cache outside the tree where scripts/install-deps puts the pinned programs
// the tests run (the real engine stand-in's runtime, the MCP servers).
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tovrin::testing {

/// TOVRIN_TEST_CACHE, else ~/.cache/tovrin-tests of the account's real home: tests
/// give HOME a folder of their own, so the account's entry is read, not HOME.
inline std::filesystem::path test_cache_root() {
  if (const char* cache = std::getenv("TOVRIN_TEST_CACHE"); cache && *cache) return cache;
  const passwd* pw = ::getpwuid(::getuid());
  return std::filesystem::path(pw && pw->pw_dir ? pw->pw_dir : "/root") / ".cache" / "tovrin-tests";
}

}  // namespace tovrin::testing
