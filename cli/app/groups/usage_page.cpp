// The give-and-take page.
#include <cstdio>

#include "cli/app/groups/give_take.hpp"

namespace tovrin::app::groups {

Status give_take_page_show(const GiveTakeReport& report) {
  const std::string text = give_take_report_text(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return {};
}

}  // namespace tovrin::app::groups
