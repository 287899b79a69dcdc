#include "cli/app/code/mcp_serve.hpp"

#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app::code {

McpServeState mcp_serve_state_new(std::filesystem::path home, std::filesystem::path folder) {
  history_seal_key(home);
  return McpServeState{std::move(home), std::move(folder)};
}

}  // namespace tovrin::app::code
