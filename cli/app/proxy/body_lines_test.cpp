// The body's lines taken as views give what the copying cut gives, for every
// cut of a body with broken UTF-8, CR LF and partial lines in it.
#include "cli/app/proxy/body_lines.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/text.hpp"

namespace tovrin::app::proxy {
namespace {

// The plain cut, a copy a line: every complete line off the front, made valid.
std::vector<std::string> cut_by_copy(std::string& buffer) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = buffer.find('\n', from)) != std::string::npos; from = end + 1)
    lines.push_back(to_valid_utf8(std::string_view(buffer).substr(from, end + 1 - from)));
  buffer.erase(0, from);
  return lines;
}

TEST(BodyLines, ViewsGiveWhatTheCopyingCutGives) {
  static const char* const kPieces[] = {"data: {\"a\":1}", "\n", "\r\n", "é", "—", "\xff", "\xe2\x80", "\xc3",
                                        ": tovrin-routed {}", "", "x"};
  std::mt19937 random(11);
  BodyLines lines;
  for (int round = 0; round < 500; ++round) {
    std::string body;
    for (int i = 0; i < 12; ++i) body += kPieces[random() % std::size(kPieces)];
    std::string copied, viewed;
    std::vector<std::string> want, got;
    // The same body fed in the same random reads to both.
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t n = 1 + random() % 9;
      copied.append(body, at, n);
      viewed.append(body, at, n);
      at += n;
      for (std::string& line : cut_by_copy(copied)) want.push_back(std::move(line));
      for (std::string_view line : lines.take(viewed)) got.emplace_back(line);
      lines.drop(viewed);
      ASSERT_EQ(viewed, copied);
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace tovrin::app::proxy
