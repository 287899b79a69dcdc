#include "cli/app/proxy/body_lines.hpp"

#include "base/text.hpp"

namespace tovrin::app::proxy {

std::vector<std::string> take_body_lines(std::string& buffer) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = buffer.find('\n', from)) != std::string::npos; from = end + 1)
    lines.push_back(to_valid_utf8(std::string_view(buffer).substr(from, end + 1 - from)));
  buffer.erase(0, from);
  return lines;
}

}  // namespace tovrin::app::proxy
