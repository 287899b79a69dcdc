// The rules reader's list of files for the trust gathering. The rules reader
// itself (the files rules import, .tovrin/rules) comes in a later build; until
// then the gathering's own look at the folder chain's rules files stands alone.
#include "cli/agent/trust/gather.hpp"

namespace tovrin::agent {

std::vector<RulesFileListed> project_rules_files_list(const std::filesystem::path&,
                                                      const std::optional<std::filesystem::path>&, const ImportTest&) {
  return {};
}

}  // namespace tovrin::agent
