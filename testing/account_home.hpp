// A test home's config.json, written whole through the locked update the
// program's own writers use, and a home set up for an account.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "cli/app/settings/account_config.hpp"
#include "network/rings-core/records.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {

inline Status write_account_config(const std::filesystem::path& home, app::Config config) {
  return app::update_account_config(home, [&config](std::optional<app::Config>) -> Result<std::optional<app::Config>> {
    return std::optional<app::Config>(config);
  });
}

/// The key pair whose seed is `byte` repeated.
inline rings::KeyPair seeded_key_pair(std::uint8_t byte) {
  rings::Fixed<32> seed{};
  seed.fill(byte);
  return rings::KeyPair::from_seed(seed);
}

/// A home whose account.key is `seed_byte` repeated, set up for the account of
/// `account_key` (as a device of it, or its own computer), with a default model
/// when one is given.
struct AccountHome {
  TempDir dir;
  AccountHome(const std::string& gateway, std::uint8_t seed_byte, const rings::KeyPair& account_key, bool device,
              bool groves_only = false, std::optional<std::string> model = std::nullopt) {
    app::Config c;
    c.gateway = gateway;
    c.account = hex_encode(std::span<const std::uint8_t>(rings::account_id_of_key(account_key.public_key())));
    c.device = device;
    c.groves_only = groves_only;
    c.default_model = std::move(model);
    EXPECT_TRUE(write_account_config(dir.path(), c));
    rings::Fixed<32> seed{};
    seed.fill(seed_byte);
    EXPECT_TRUE(files::write_private_file(dir.path() / "account.key",
                                          std::string_view(reinterpret_cast<const char*>(seed.data()), 32)));
  }
};

}  // namespace tovrin::testing
