#include "cli/tui/markdown/md4c_loading.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin::tui::md {
namespace {

// Writes each callback as a word: blocks as "<p" and "p>", texts as themselves,
// breaks as "BR". Stops (returns 1) at the callback numbered `stop_at`.
struct Recorder {
  std::vector<std::string> calls;
  std::size_t stop_at = SIZE_MAX;

  int add(std::string call) {
    calls.push_back(std::move(call));
    return calls.size() == stop_at ? 1 : 0;
  }
};

const char* block_name(MD_BLOCKTYPE type) { return type == MD_BLOCK_DOC ? "doc" : type == MD_BLOCK_P ? "p" : "?"; }

MD_PARSER recording_parser() {
  MD_PARSER p{};
  p.enter_block = [](MD_BLOCKTYPE t, void*, void* u) {
    return static_cast<Recorder*>(u)->add(std::string("<") + block_name(t));
  };
  p.leave_block = [](MD_BLOCKTYPE t, void*, void* u) {
    return static_cast<Recorder*>(u)->add(std::string(block_name(t)) + ">");
  };
  p.enter_span = [](MD_SPANTYPE, void*, void* u) { return static_cast<Recorder*>(u)->add("span"); };
  p.leave_span = [](MD_SPANTYPE, void*, void* u) { return static_cast<Recorder*>(u)->add("span"); };
  p.text = [](MD_TEXTTYPE t, const MD_CHAR* text, MD_SIZE size, void* u) {
    return static_cast<Recorder*>(u)->add(t == MD_TEXT_BR ? std::string("BR") : std::string(text, size));
  };
  return p;
}

using Calls = std::vector<std::string>;

TEST(Md4cLoading, WithoutTheLibraryTheTextIsOneParagraphLineByLine) {
  struct Case {
    std::string text;
    Calls calls;
  } cases[] = {
      {"", {"<doc", "doc>"}},
      {"one line", {"<doc", "<p", "one line", "p>", "doc>"}},
      // Every line is kept, blank ones as breaks; marks are not read; CR LF ends a line.
      {"# not a heading\r\nsecond **line**\n\nthird\n",
       {"<doc", "<p", "# not a heading", "BR", "second **line**", "BR", "BR", "third", "p>", "doc>"}},
      {"\n", {"<doc", "<p", "p>", "doc>"}},
  };
  const MD_PARSER parser = recording_parser();
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(md_parse_plain(c.text.data(), MD_SIZE(c.text.size()), &parser, &r), 0) << c.text;
    EXPECT_EQ(r.calls, c.calls) << c.text;
  }
}

TEST(Md4cLoading, ACallbackThatStopsEndsThePlainForm) {
  const MD_PARSER parser = recording_parser();
  const std::string text = "a\nb\nc";
  for (std::size_t stop = 1; stop <= 5; ++stop) {
    Recorder r;
    r.stop_at = stop;
    EXPECT_EQ(md_parse_plain(text.data(), MD_SIZE(text.size()), &parser, &r), 1) << stop;
    EXPECT_EQ(r.calls.size(), stop);
  }
}

TEST(Md4cLoading, TheLoadedParserReadsMarkdown) {
  // The control: with the library there, md_parse is md4c's own.
  const MD_PARSER parser = recording_parser();
  const std::string text = "# Title\n";
  Recorder r;
  EXPECT_EQ(md_parse(text.data(), MD_SIZE(text.size()), &parser, &r), 0);
  EXPECT_EQ(r.calls, (Calls{"<doc", "<?", "Title", "?>", "doc>"}));
}

}  // namespace
}  // namespace tovrin::tui::md
