// The answering computer's streamed body cut into lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrin::app::proxy {

/// The start of a settlement's comment line: passed on to the caller, read or not.
inline constexpr std::string_view kSettlementPrefix = ": tovrin-settlement ";

/// The complete lines at the front of a body's buffer, each with its line feed
/// and made valid UTF-8; a partial last line stays for later. Without a copy of
/// each when they came as valid UTF-8 (most reads): views into the buffer, good
/// until `drop` or the buffer changes.
class BodyLines {
 public:
  /// The complete lines at the front of `buffer`, in order, each with its line
  /// feed and made valid UTF-8.
  const std::vector<std::string_view>& take(const std::string& buffer);
  /// Takes the lines `take` gave off the front of `buffer`.
  void drop(std::string& buffer) const { buffer.erase(0, size_); }

 private:
  std::vector<std::string_view> lines_;
  std::vector<std::string> repaired_;
  std::size_t size_ = 0;
};

}  // namespace tovrin::app::proxy
