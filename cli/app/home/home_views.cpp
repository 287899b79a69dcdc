// The screens the home application draws besides chat. Each slot holds the
// view of one `HomeScreen`; an empty slot shows a blank page any key leaves.
#include "cli/app/home/home_views.hpp"

namespace tovrin::app::home {

HomeViews home_screen_views(LedgerCheckCall check) {
  HomeViews views;
  views[static_cast<std::size_t>(HomeScreen::Home)] = home_view();
  views[static_cast<std::size_t>(HomeScreen::Credits)] = credits_view(std::move(check));
  views[static_cast<std::size_t>(HomeScreen::Public)] = public_view();
  views[static_cast<std::size_t>(HomeScreen::Account)] = account_view();
  return views;
}

}  // namespace tovrin::app::home
