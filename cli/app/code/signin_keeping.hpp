// The MCP sign-ins of a task, kept in the sealed sign-in store of the home folder.
#pragma once

#include <filesystem>
#include <memory>

#include "cli/agent/mcp/signins.hpp"

namespace tovrin::app {

/// The sign-in store of `home` as the agent reaches it. Any thread; each
/// operation is blocking file work.
std::shared_ptr<const agent::mcp::SigninKeeping> mcp_signin_keeping(const std::filesystem::path& home);

}  // namespace tovrin::app
