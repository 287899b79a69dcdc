// Fuzzes the front matter of Markdown files (skills, rules files, checks): the
// lines and the body are views into the text, the body is the text's end, and
// every reader of values takes any text.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/agent/rules_files/rules_files.hpp"
#include "cli/agent/skills/skill.hpp"
#include "cli/agent/tools/front_matter.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {"---\nname: fix-tests\ndescription: >\n  when tests fail\n  after a change\n---\nRun them.\n",
          "---\r\npaths: [\"src/**/*.ts\", '{a,b}/*.md']\r\n---\r\nrules\r\n",
          "---\npaths:\n  - a/*\n  -\n  - \"b\"\n---\n",
          " --- \nname: |\n  one\n\n  two\n---",
          "---\nname: 'x\n---\n---\nbody with a second marker\n",
          "no front matter\n---\n"};
}

}  // namespace tovrin::fuzz

namespace {

bool inside(std::string_view part, std::string_view text) {
  return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto lines = tovrin::tools::front_matter_lines(text);
  for (std::string_view line : lines) tovrin::fuzz::check(inside(line, text), "a front-matter line isn't in the text");
  const std::string_view body = tovrin::tools::front_matter_split(text);
  tovrin::fuzz::check(std::string_view(text).ends_with(body), "the body isn't the end of the text");
  const bool closed = tovrin::tools::front_matter_closed(text);
  tovrin::fuzz::check(closed || body.size() == text.size(), "an unclosed front matter cut the body");
  for (const char* key : {"name", "description", "paths"}) {
    (void)tovrin::tools::front_matter_plain_value(lines, key);
    if (auto v = tovrin::agent::front_matter_value(lines, key))
      tovrin::fuzz::check(!v->empty(), "a front-matter value read as empty");
  }
  (void)tovrin::agent::front_matter_name_description(text);
  auto [paths, rules_body] = tovrin::agent::rules_front_matter_paths(text);
  tovrin::fuzz::check(std::string_view(text).ends_with(rules_body), "a rules file's body isn't its end");
  tovrin::fuzz::check(!paths || closed, "paths read from a front matter that never closed");
  if (paths)
    for (const std::string& p : *paths) tovrin::fuzz::check(!p.empty(), "an empty path read from a rules file");
  return 0;
}
