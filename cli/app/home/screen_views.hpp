// The home application's views of the home, credits, public network and
// account screens: each draws its screen from the newest snapshot and answers
// its keys through the application.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "cli/app/home/credits_screen.hpp"
#include "cli/app/home/home_app.hpp"

namespace tovrin::app::home {

/// Checks a ledger entry by its index somewhere off the loop; the result comes
/// back through `credits_check_done`. Must return at once.
using LedgerCheckCall = std::function<void(std::uint64_t index)>;

std::unique_ptr<HomeScreenView> home_view();
std::unique_ptr<HomeScreenView> credits_view(LedgerCheckCall check);
std::unique_ptr<HomeScreenView> public_view();
std::unique_ptr<HomeScreenView> account_view();

/// A ledger check's result becomes the credits screen's message. Call on the loop's thread.
void credits_check_done(HomeApp& app, CreditsMessage message);

}  // namespace tovrin::app::home
