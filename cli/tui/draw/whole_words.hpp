// Line mode's wrapping of what can't be cut: web addresses and paths.
#pragma once

namespace tovrin::tui {

/// While one lives, `wrap_text` on this thread never splits a web address
/// (http://, https://) or a path (a word holding "/") that is wider than its
/// line: the word stands whole on a line of its own, past the width, so it can
/// be clicked or copied. Line mode and pipes paint under one; the full screen
/// keeps its cells. Scopes nest; each restores what it found.
class WholeAddressesScope {
 public:
  WholeAddressesScope();
  ~WholeAddressesScope();
  WholeAddressesScope(const WholeAddressesScope&) = delete;
  WholeAddressesScope& operator=(const WholeAddressesScope&) = delete;

 private:
  bool was_;
};

}  // namespace tovrin::tui
