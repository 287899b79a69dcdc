// The screens the home application draws besides chat. Each slot holds the
// view of one `HomeScreen`; an empty slot shows a blank page any key leaves.
#include "cli/app/home/home_views.hpp"

namespace tovrin::app::home {

HomeViews home_screen_views() {
  HomeViews views;
  return views;
}

}  // namespace tovrin::app::home
