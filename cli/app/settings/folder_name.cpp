#include "cli/app/settings/folder_name.hpp"

#include <string_view>

#include "base/text.hpp"
#include "cli/app/settings/home.hpp"

namespace tovrin::app {

std::string path_folder_name(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string_view last;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  // No last component: the whole path, as paths are shown ("~/.." under the home folder).
  if (last.empty() || last == "..") return path_for_display(path);
  return to_valid_utf8(last);
}

}  // namespace tovrin::app
