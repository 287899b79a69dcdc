// A message search in the full-screen session, read from tmux with its
// styles: every place the words stand in the line shown is marked, the
// current one reversed, and Ctrl+R moves the reversal to the older match.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"

namespace tovrin::testing {
namespace {

using tovrin::json::Json;

// One screen row as tmux drew it: its characters and, for each, whether it
// was bold and whether it was reversed.
struct StyledRow {
  std::vector<std::string> chars;
  std::vector<bool> bold, reversed;
  std::string text() const {
    std::string out;
    for (const std::string& c : chars) out += c;
    return out;
  }
  // The runs of characters drawn with `flag`, blanks left out.
  std::vector<std::string> runs(const std::vector<bool>& flag) const {
    std::vector<std::string> out;
    std::string run;
    for (std::size_t i = 0; i <= chars.size(); ++i) {
      if (i < chars.size() && flag[i] && chars[i] != " ") {
        run += chars[i];
        continue;
      }
      if (!run.empty()) out.push_back(run);
      run.clear();
    }
    return out;
  }
};

// The rows of `capture-pane -e`: SGR sequences read for bold (1, 22) and
// reverse (7, 27), a reset (0 or none) clearing both; other escapes skipped.
std::vector<StyledRow> styled_rows(const std::string& captured) {
  std::vector<StyledRow> rows(1);
  bool bold = false, reversed = false;
  for (std::size_t i = 0; i < captured.size();) {
    const char c = captured[i];
    if (c == '\n') {
      rows.emplace_back();
      bold = reversed = false;
      ++i;
      continue;
    }
    if (c == '\x1b' && i + 1 < captured.size() && captured[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < captured.size() && !(captured[end] >= 0x40 && captured[end] <= 0x7e)) ++end;
      if (end < captured.size() && captured[end] == 'm') {
        const std::string params = captured.substr(i + 2, end - i - 2);
        std::vector<std::string> parts;
        std::string part;
        for (const char p : params + ";") {
          if (p == ';') parts.push_back(part), part.clear();
          else part += p;
        }
        for (std::size_t k = 0; k < parts.size(); ++k) {
          const std::string& p = parts[k];
          if (p.empty() || p == "0") bold = reversed = false;
          else if (p == "1") bold = true;
          else if (p == "22") bold = false;
          else if (p == "7") reversed = true;
          else if (p == "27") reversed = false;
          else if ((p == "38" || p == "48" || p == "58") && k + 1 < parts.size()) k += parts[k + 1] == "5" ? 2 : 4;
        }
      }
      i = end + 1;
      continue;
    }
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(c);
    if (lead >= 0xf0) len = 4;
    else if (lead >= 0xe0) len = 3;
    else if (lead >= 0xc0) len = 2;
    rows.back().chars.push_back(captured.substr(i, len));
    rows.back().bold.push_back(bold);
    rows.back().reversed.push_back(reversed);
    i += len;
  }
  return rows;
}

// The typing area's row: the last that shows the words, the notice under it
// left out, from its "›" on. The columns before it are the mascot's, whose
// pose (its hop as a turn ends among them) puts reversed and bold cells there.
StyledRow typing_row(CodeTerminal& term, const std::string& words) {
  const std::vector<StyledRow> rows = styled_rows(term.tmux({"capture-pane", "-p", "-e", "-t", "t"}).out);
  StyledRow found;
  for (const StyledRow& r : rows) {
    const std::string text = r.text();
    if (text.find("\u203a ") != std::string::npos && text.find(words) != std::string::npos &&
        text.find("search your messages") == std::string::npos)
      found = r;
  }
  const auto prompt = std::find(found.chars.begin(), found.chars.end(), "\u203a");
  const auto from = prompt - found.chars.begin();
  found.chars.erase(found.chars.begin(), prompt);
  found.bold.erase(found.bold.begin(), found.bold.begin() + from);
  found.reversed.erase(found.reversed.begin(), found.reversed.begin() + from);
  return found;
}

TEST(CodeSearchMarks, EveryMatchIsMarkedTheCurrentOneReversedAndCtrlRMovesIt) {
  CodeTerminal term;
  ModelStandIn model({model_step::text("first done"), model_step::text("second done")}, {"stub-model"});
  term.open_shell(120, 40);
  term.run_code("--server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
  term.type("Alpha beta alpha");
  ASSERT_TRUE(term.wait_screen("first done")) << term.screen();
  term.type("alpha one");
  ASSERT_TRUE(term.wait_screen("second done")) << term.screen();

  term.keys("C-r");
  term.type_only("alpha");
  ASSERT_TRUE(term.wait_screen("search your messages: \u201calpha\u201d")) << term.screen();
  // The newest line with the words: its one place, reversed.
  ASSERT_TRUE(term.wait_until([&] {
    const StyledRow r = typing_row(term, "alpha one");
    return r.runs(r.reversed) == std::vector<std::string>{"alpha"};
  })) << term.screen();
  StyledRow row = typing_row(term, "alpha one");
  EXPECT_EQ(row.runs(row.bold), std::vector<std::string>{"alpha"}) << row.text();

  // Ctrl+R: the older line; both places marked, the first one reversed.
  term.keys("C-r");
  // Waited for whole: a capture taken while the frame is being written can
  // show the older line before its marks.
  (void)term.wait_until([&] {
    const StyledRow r = typing_row(term, "Alpha beta alpha");
    return r.runs(r.reversed) == std::vector<std::string>{"Alpha"} &&
           r.runs(r.bold) == std::vector<std::string>{"Alpha", "alpha"} && typing_row(term, "alpha one").chars.empty();
  });
  row = typing_row(term, "Alpha beta alpha");
  EXPECT_EQ(row.runs(row.reversed), std::vector<std::string>{"Alpha"}) << row.text();
  EXPECT_EQ(row.runs(row.bold), (std::vector<std::string>{"Alpha", "alpha"})) << row.text();
  EXPECT_EQ(typing_row(term, "alpha one").chars.size(), 0u);  // the newer line is no longer shown

  // Taking the line ends the search, and its marks with it.
  term.keys("Enter");
  ASSERT_TRUE(term.wait_until([&] {
    const StyledRow r = typing_row(term, "Alpha beta alpha");
    return !r.chars.empty() && r.runs(r.bold).empty();
  })) << term.screen();
  term.keys("C-u");
  term.type("/quit");
  EXPECT_EQ(term.exit_status(), 0);
}

}  // namespace
}  // namespace tovrin::testing
