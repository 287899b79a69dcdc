#include "cli/app/code/signin_keeping.hpp"

#include "cli/app/secrets/seal.hpp"

namespace tovrin::app {

std::shared_ptr<const agent::mcp::SigninKeeping> mcp_signin_keeping(const std::filesystem::path& home) {
  const SigninStore store = SigninStore::in_home(home);
  return std::make_shared<const agent::mcp::SigninKeeping>(agent::mcp::SigninKeeping{
      [store](std::string_view name) { return signin_load(store, name); },
      [store](std::string_view name, std::string_view text) { return signin_keep(store, name, text); },
      [store](std::string_view name) { return signin_forget(store, name); },
      std::string(signin_describe()),
  });
}

}  // namespace tovrin::app
