// One item of every transcript kind and one card of every kind, as the tests
// of the painter use them: goldens, widths, cleaning.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/tui/transcript/transcript.hpp"

namespace tovrin::tui::testing {

inline StepStamp free_stamp(std::uint32_t step) { return {"", 0, 0, step, step, true}; }

inline std::vector<agent::runner::CallCard> sample_cards() {
  namespace card = agent::runner::card;
  using agent::runner::DiffLine;
  std::vector<DiffLine> diff;
  for (std::uint64_t i = 1; i <= 13; ++i) diff.push_back({i, "line " + std::to_string(i), i % 3 == 0 ? '-' : '+'});
  agent::RunFileChange manifest;
  manifest.path = "package.json";
  manifest.status = "changed";
  manifest.reason = "npm runs its scripts";
  manifest.package_keys = {"dependencies", "scripts"};
  manifest.dependencies = {{"lefpad", std::nullopt, "^1.0.0"}};
  card::Outside outside{"npm install lefpad", {"npm install lefpad"}, true, "npm", "it fetches packages",
                        std::nullopt, {manifest}, std::nullopt, std::nullopt, {}};
  outside.lookalikes.push_back({agent::runner::PackageEcosystem::npm, "lefpad", "leftpad",
                                agent::runner::LookalikeHow::letters, 1, ""});
  return {
      card::Change{"edit", "src/login.rs", false, "the login needs a check", diff, {"notes.db: a database"}, std::nullopt},
      card::Command{"cargo test", "to see the tests", std::nullopt, std::nullopt},
      card::Model{"Which database?", {"sqlite", "postgres"}},
      card::Budget{1'999'500, 2'000'000, 125'000},
      card::Reach{".env", "it usually holds secrets", std::nullopt, "to read the settings"},
      card::Mcp{"github", "create_issue", "{\n  \"title\": \"x\"\n}", "to file it", "it can write to your repositories",
                true, std::string(".env")},
      outside,
      card::Commit{"Fix the login", {"a.rs", "b.rs"}, std::string("main"), {"pre-commit: cargo fmt --check"}, {}, std::nullopt},
      card::CantUndo{"rm -rf build", {"build/"}, std::pair<std::string, std::string>{"the network", "it may send data"},
                     "to clean up"},
      std::make_shared<const card::Hooked>(card::Hooked{"a hook asks for this", card::Command{"make", "", {}, {}}}),
      card::Verify{"tests-pass", "the tests failed.", "FAILED test_login\n\nexit 1"},
      card::Pictures{2, "the public network", 1700},
      card::Fetch{"https://example.com/a", "example.com", "to read the docs", true, std::nullopt},
  };
}

/// One item of each of the 43 kinds, named, in tag order.
inline std::vector<std::pair<std::string, TranscriptItem>> sample_items() {
  using agent::runner::DiffLine;
  StepStamp paid{"qwen3-coder", 125'000, 0, 2, 4, false};
  std::vector<std::pair<std::string, TranscriptItem>> items;
  items.emplace_back("message", YourMessageItem{"fix the login page\r\nand the tests\r\n", true});
  items.emplace_back("earlier", EarlierExchangeItem{"what does it do?", "- one\n- two\n- three\n- four\n- five\n- six\n- seven\n- eight\n- nine\n"});
  items.emplace_back("reply", ReplyItem{"The login page **checks** the password.\n\n```rust\nfn main() {}\n```\n", paid});
  items.emplace_back("read", ReadCallItem{{"src/login.rs", "src/main.rs"}, free_stamp(1)});
  items.emplace_back("write", FileWriteItem{"src/login.rs", false, 40, 2,
                                            {{12, "fn check() {", ' '}, {13, "\treturn true;", '+'}, {14, "old", '-'}},
                                            paid});
  items.emplace_back("mcp", McpCallItem{"github: create_issue", free_stamp(2)});
  items.emplace_back("not_done", CallNotDoneItem{"EDIT", "src/a.rs", false, "the old text isn't in the file", free_stamp(2)});
  items.emplace_back("run", CommandRunItem{"cargo test", false, true, false, false, 0, 59.5, 3, {"ok"}, free_stamp(3)});
  items.emplace_back("background", BackgroundCommandItem{"server", "npm run dev", std::string("exit 2"), true, 75, 4, {"error: port"}, free_stamp(3)});
  items.emplace_back("helper", HelperResultItem{2, "find the login code", "done", "It is in `src/login.rs`.\n\nLine two.\n\nLine three.\n\nLine four.", 3, false, 12'500});
  items.emplace_back("plan", PlanStepsItem{{{"read the code", "done"}, {"fix it", "now"}, {"run the tests", "next"}}, free_stamp(4)});
  items.emplace_back("question_card", QuestionCardItem{agent::runner::card::Command{"cargo test", "to see", {}, {}}, 1});
  items.emplace_back("dim_note", DimNoteItem{"the sandbox has no internet"});
  items.emplace_back("stamped_note", StampedNoteItem{"compacted the conversation", paid});
  items.emplace_back("away", AwayNoteItem{{3, 0, 125'000, std::nullopt, true}});
  items.emplace_back("stop", StopItem{"server error <unknown status code>: your server answered 503: busy"});
  items.emplace_back("done", TurnDoneItem{2, TestsRun::Passed, 3, 125'000, false, 0, 7, {{"the schema", "a column"}}});
  items.emplace_back("ended", TurnEndedItem{"stopped by you", 2, 0, false, 1'500'000, 61, true, {}});
  items.emplace_back("plan_approval", PlanApprovalItem{});
  items.emplace_back("trust", TrustQuestionItem{{{"hooks.json", 1, TrustState::New, TrustKind::Hooks},
                                                 {"lint.sh", 1, TrustState::Changed, TrustKind::Script},
                                                 {"AGENTS.md", 1, TrustState::Unchanged, TrustKind::Rules}}});
  items.emplace_back("whole_output", WholeOutputItem{"ls", "a\tb\nc\n"});
  items.emplace_back("memories", MemoryListItem{{{1, "this project", "tests run with cargo nextest"}}});
  items.emplace_back("gone_back", GoneBackItem{2, "fix the login page"});
  items.emplace_back("tree", TreeViewItem{"src", {{"main.rs", "the entry"}, {"login.rs", "the check"}}});
  items.emplace_back("task_diff", TaskDiffItem{"diff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n"});
  items.emplace_back("edit_diff", EditDiffItem{"src/x.rs", {{1, "old", '-'}, {1, "new", '+'}}});
  items.emplace_back("help", HelpAndKeysItem{{{"ctrl+t", "tree", false}, {"ctrl+e", "editor", true}}, {"Shift+Enter is a new line here."}, {"tree", "editor"}});
  items.emplace_back("words", WordsListItem{{"credits", "  what AI costs, earned by hosting"}});
  items.emplace_back("undo", UndoRedoItem{false, {"a.rs"}, {}});
  items.emplace_back("header", SessionHeaderItem{"~/proj", "your server lab", "qwen3-coder", "medium", HeaderMode::Ask, 2'000'000, true, 1'500'000, false, false});
  items.emplace_back("report", TaskReportItem{"fix login", {"a.rs"}, {{1, "this computer", 1234, 1000, 200, 50, 1234567}, {2, "a Mac", 0, 10, 2, 0, 42}}, {{1234567, LedgerState::Failed, 0, "bad signature"}}});
  items.emplace_back("models", ModelListItem{"this computer", {{"qwen3 coder", std::string("on this computer"), true, true, 128'000, {"fast"}}, {"llama", std::nullopt, false, false, 0, {}}}});
  items.emplace_back("public_question", PublicQuestionItem{"your server lab", 3, {"a", "b", "c", "d", "e"}, true, 12'345, "deepseek v3", 50'000, 1'500'000, 2'000'000, 4'000'000, 1});
  items.emplace_back("switch", ModelSwitchItem{"qwen3", "your server at home", false, std::nullopt, false, std::nullopt, true, {"edit", "write"}, {"apply_patch"}, 128'000, 90'000, 60'000, 80'000, 0, {}});
  items.emplace_back("status", StatusViewItem{StatusBilling::None, 0, std::nullopt, "qwen3 coder", "medium", "public network", true, StatusMode::AskFirst, 128'000, 12'000, 0, 2'000'000, 1, FolderTrust::Trusted, {{"github", true, 12}}, 1, {"a", "b"}});
  items.emplace_back("tasks", TaskListItem{std::nullopt, 0, {{9, "fix login", 3, 125'000, 1'700'000'000'000, true}, {10, "add tests", 1, 0, 1'700'000'060'000, false}}, 2});
  items.emplace_back("doctor", DoctorReportItem{{{"the engine is installed", std::nullopt, "engine", FindingLevel::Fine},
                                                 {"no key for anthropic", std::string("tovrin code connect anthropic"), "providers", FindingLevel::Problem},
                                                 {"reachable", std::nullopt, "tovrin's server", FindingLevel::Note}}});
  items.emplace_back("labelled", InfoSheet{"RULES", "the rules in force", {{"AGENTS.md", false}, {"2,000 tokens", true}}});
  items.emplace_back("diagram", DiagramItem{"graph TD\n  A-->B\n\n"});
  items.emplace_back("review_pane", ReviewPaneItem{[](std::size_t) {
                        return std::vector<WrappedLine>{{{{" REVIEW", ColourKind::MutedBold}}, {}, 0}};
                      }});
  items.emplace_back("attempts_card", AttemptEntry{attempts_card::Retry{2}});
  items.emplace_back("task_card", TaskCardItem{task_card::Goal{goal_note::FailedAgain{"cargo test", true, 1, 2}}});
  items.emplace_back("check_skill", CheckSkillLinesItem{[](std::size_t) {
                        return std::vector<WrappedLine>{{{{" CHECK", ColourKind::MutedBold}}, {}, 0}};
                      }});
  return items;
}

}  // namespace tovrin::tui::testing
