// md4c loaded on first use: one shared library fewer mapped and resolved at every
// start, also by the commands that never draw Markdown.
#include "cli/tui/markdown/md4c_loading.hpp"

#include <dlfcn.h>

#include <string_view>

namespace tovrin::tui::md {
namespace {

constexpr const char* kMd4cLibrary = "libmd4c.so.0";

using MdParse = decltype(&::md_parse);

// Loaded once, by the first caller; the others wait for it. Never closed: the
// library lives as long as the process. Null when it can't be loaded.
MdParse md4c_parse_function() {
  static const MdParse loaded = [] {
    void* library = ::dlopen(kMd4cLibrary, RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<MdParse>(::dlsym(library, "md_parse")) : nullptr;
  }();
  return loaded;
}

}  // namespace

int md_parse_plain(const MD_CHAR* text, MD_SIZE size, const MD_PARSER* parser, void* user) {
  if (int rc = parser->enter_block(MD_BLOCK_DOC, nullptr, user)) return rc;
  if (size > 0) {
    if (int rc = parser->enter_block(MD_BLOCK_P, nullptr, user)) return rc;
    std::string_view rest(text, size);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty())
        if (int rc = parser->text(MD_TEXT_NORMAL, line.data(), MD_SIZE(line.size()), user)) return rc;
      if (!rest.empty())
        if (int rc = parser->text(MD_TEXT_BR, "\n", 1, user)) return rc;
    }
    if (int rc = parser->leave_block(MD_BLOCK_P, nullptr, user)) return rc;
  }
  return parser->leave_block(MD_BLOCK_DOC, nullptr, user);
}

}  // namespace tovrin::tui::md

extern "C" int md_parse(const MD_CHAR* text, MD_SIZE size, const MD_PARSER* parser, void* userdata) {
  if (const auto parse = tovrin::tui::md::md4c_parse_function()) return parse(text, size, parser, userdata);
  return tovrin::tui::md::md_parse_plain(text, size, parser, userdata);
}
