// A test home's config.json, written whole through the locked update the
// program's own writers use.
#pragma once

#include <filesystem>
#include <optional>

#include "cli/app/settings/account_config.hpp"

namespace tovrin::testing {

inline Status write_account_config(const std::filesystem::path& home, app::Config config) {
  return app::update_account_config(home, [&config](std::optional<app::Config>) -> Result<std::optional<app::Config>> {
    return std::optional<app::Config>(config);
  });
}

}  // namespace tovrin::testing
