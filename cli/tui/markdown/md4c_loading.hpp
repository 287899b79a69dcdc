// md4c, loaded when the first Markdown text is parsed rather than at start: the
// program calls `md_parse` as declared in <md4c.h>, and md4c_loading.cpp
// forwards it to libmd4c.so.0.
#pragma once

#include <md4c.h>

namespace tovrin::tui::md {

/// What `md_parse` does when libmd4c.so.0 can't be loaded: the text is given to
/// the parser's callbacks as one paragraph, its lines parted by hard breaks, so
/// that nothing of it is lost. Returns what the callbacks return (0 when all do).
int md_parse_plain(const MD_CHAR* text, MD_SIZE size, const MD_PARSER* parser, void* user);

}  // namespace tovrin::tui::md
