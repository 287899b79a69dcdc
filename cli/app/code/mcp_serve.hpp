// What `tovrin mcp serve` holds while it serves: the home folder and the
// project folder it was started for.
#pragma once

#include <filesystem>

namespace tovrin::app::code {

struct McpServeState {
  std::filesystem::path home;
  std::filesystem::path folder;  // the project folder
};

/// Loads (or makes) the key that seals kept history for the whole process (a
/// failure is one warning on standard error and history goes on unsealed),
/// then the state holding the two folders unchanged. Never fails. Blocking.
McpServeState mcp_serve_state_new(std::filesystem::path home, std::filesystem::path folder);

}  // namespace tovrin::app::code
