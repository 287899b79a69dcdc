// Where the real MCP servers the tests run are: the pinned npm packages that
// scripts/install-deps installs into a cache outside the tree, and the stand-in
// for what no real server does on demand.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "testing/test_cache.hpp"

namespace tovrin::testing {

/// The folder holding node_modules with the pinned servers; none, with the
/// reason, when the set-up couldn't install them.
inline std::optional<std::filesystem::path> mcp_packages(std::string& why) {
  const std::filesystem::path dir = test_cache_root() / "mcp";
  std::error_code ec;
  if (!std::filesystem::exists(dir / "installed", ec)) {
    why = "the MCP servers aren't installed at " + dir.string() + ": run scripts/install-deps";
    return std::nullopt;
  }
  return dir;
}

/// server-everything's program (run it with node and "stdio" or "streamableHttp").
inline std::filesystem::path everything_server(const std::filesystem::path& packages) {
  return packages / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
}

/// The stand-in server (run it with python3).
inline std::filesystem::path mcp_stand_in() { return std::filesystem::path(TOVRIN_TESTING_DIR) / "mcp_stand_in.py"; }
/// The streamable HTTP stand-in that sends a request of its own on the session's event stream.
inline std::filesystem::path mcp_http_stand_in() {
  return std::filesystem::path(TOVRIN_TESTING_DIR) / "mcp_http_stand_in.py";
}

}  // namespace tovrin::testing
