// Fuzzes the reading of a typed spoken code: a code that reads writes back as a
// text that reads to the same code, with no corrections, and a word is only
// ever taken for a word of the list.
#include <algorithm>
#include <cstdint>
#include <string>

#include "cli/app/groups/spoken.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {"47 river lantern", "47-river-lantern", " 999,  Abandon ,zoo ", "0 river lantern", "1000 a b",
          "47 rivr lanter", "47 river", "47 river lantern extra", "abc def ghi", "47 ÿÿÿÿ lantern"};
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin::app::groups;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto typed = spoken_code_parse(text);
  if (!typed || !*typed) return 0;
  const SpokenCode& code = (*typed)->code;
  tovrin::fuzz::check(code.number >= 1 && code.number <= 999, "a spoken code's number is out of range");
  const auto& words = spoken_words();
  for (const auto& w : {code.word1, code.word2})
    tovrin::fuzz::check(std::binary_search(words.begin(), words.end(), std::string_view(w)),
                        "a spoken code holds a word that isn't on the list");
  auto again = spoken_code_parse(spoken_code_text(code));
  tovrin::fuzz::check(again && *again && (*again)->code == code && (*again)->corrections.empty(),
                      "a spoken code does not read back as written");
  return 0;
}
