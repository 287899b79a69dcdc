// The public network's numbers and the four views the status screens ask for
// together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/central/entries.hpp"
#include "cli/app/central/views.hpp"

namespace tovrin::app::central {

/// GET /v1/forest, with no header of the program's own.
Task<Result<ForestView>> client_forest(const ServerClient& client);


/// The four answers of `public_views_fetch`, each with its own error.
struct PublicViews {
  Result<AccountView> account = std::unexpected(Error("not asked"));
  Result<ForestView> forest = std::unexpected(Error("not asked"));
  Result<std::vector<std::string>> models = std::unexpected(Error("not asked"));
  Result<EntriesView> entries = std::unexpected(Error("not asked"));
  bool late = false;  // some answer didn't come within the limit
};

/// The account's record, the public network's numbers, its models and one page
/// of the account's entries (`page_size` of them, older than `before` when
/// given), asked all at once; one failing stops none of the others. With a
/// `limit`, all four are given that long from the start (each is dropped when it
/// passes, and `late` says so), so the call itself is never cancelled midway.
Task<PublicViews> public_views_fetch(const ServerClient& client, std::uint64_t page_size,
                                     std::optional<std::uint64_t> before,
                                     std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

}  // namespace tovrin::app::central
