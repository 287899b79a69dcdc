// The doctor's check of private groups.
#include "cli/app/groups/grove_doctor.hpp"

#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "cli/app/groups/grove_words.hpp"

namespace tovrin::app::groups {

std::vector<DoctorEntry> doctor_check_groups(const std::filesystem::path& home, bool service_installed,
                                             std::uint64_t now_ms) {
  std::vector<DoctorEntry> entries;
  for (const auto& name : grove_names_list(home)) {
    if (grove_is_owner(home, name)) {
      std::string ends;
      if (auto state = grove_state_load(home, name))
        if (auto roster = grove_roster_decode(*state); roster && roster->version == 2)
          ends = "; it ends " + when_label(grove_list_end(*roster, state->list_since_ms), now_ms);
      DoctorEntry e;
      if (service_installed) {
        e.message = fmt::format("{}: tovrin host's background service renews its list of members every hour{}", name,
                                ends);
      } else {
        e.message = fmt::format("{}: renewing its list of members every hour needs tovrin host running here as a "
                                "background service; without it, the list is renewed only when you use the group "
                                "here{}",
                                name, ends);
        e.fix = "tovrin host --install";
        e.attention = true;
      }
      entries.push_back(std::move(e));
    } else if (auto lapse = grove_member_list_ran_out(home, name, now_ms)) {
      DoctorEntry e;
      e.message = grove_list_lapsed_text(*lapse, now_ms);
      e.attention = true;
      entries.push_back(std::move(e));
    }
  }
  return entries;
}

}  // namespace tovrin::app::groups
