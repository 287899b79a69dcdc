// The runner's bookkeeping: skills named by reads and marked when the person
// says no, the site an "always" to a fetch saves, and the secret read a yes
// lets in.
#include "cli/agent/runner/bookkeeping.hpp"

#include <gtest/gtest.h>

#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::runner {
namespace {

using json = nlohmann::json;
using V = std::vector<std::string>;

TEST(RunnerBookkeeping, SkillNamesInReadPaths) {
  const std::vector<std::pair<json, V>> cases = {
      {{{"path", "skill://pdf/SKILL.md"}, {"paths", {"skill:pdf/forms.md", "src/x"}}}, {"pdf"}},
      {{{"path", "  skill:deploy "}}, {"deploy"}},
      {{{"paths", {"skill:a/x", 7, "skill:b", "skill:a", "skill:/", "SKILL:c"}}}, {"a", "b"}},
      {{{"path", "docs/skill:x"}}, {}},
      {{{"path", 3}}, {}},
      {json::array(), {}},
  };
  for (const auto& [args, names] : cases) EXPECT_EQ(skill_names_in_read_paths(args), names) << args.dump();
}

TEST(RunnerBookkeeping, AReadOfAnOfferedSkillNotesItOnce) {
  SkillsBook book;
  book.offered = {"pdf", "deploy"};
  const json read = {{"path", "skill:pdf/SKILL.md"}, {"paths", {"skill:unknown/x"}}};
  after_call_bookkeeping(book, 4, "read", read, false);  // a read that failed notes nothing
  EXPECT_FALSE(book.any_used);
  after_call_bookkeeping(book, 4, "search", read, true);
  EXPECT_FALSE(book.any_used);
  after_call_bookkeeping(book, 4, "read", read, true);
  after_call_bookkeeping(book, 6, "read", read, true);
  EXPECT_EQ(book.used, (std::vector<SkillUse>{{"pdf", std::nullopt, false}}));
  EXPECT_TRUE(book.any_used);
  EXPECT_EQ(book.first_use_turns, 4u);
  after_call_bookkeeping(book, 7, "read", json{{"path", "skill:deploy"}}, true);
  EXPECT_EQ(book.used.size(), 2u);
  EXPECT_EQ(book.first_use_turns, 4u);  // kept from the first use
}

TEST(RunnerBookkeeping, ANoMarksOnlyTheSkillsWithoutAnOutcome) {
  SkillsBook book;
  skill_use_note(book, "a", false, 0);
  skill_use_note(book, "b", false, 0);
  book.used[0].outcome = "done";
  mark_unanswered_refused(book);
  EXPECT_EQ(book.used, (std::vector<SkillUse>{{"a", "done", false}, {"b", "you said no", true}}));
}

TEST(RunnerBookkeeping, FetchCallSites) {
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {{{"url", "https://WWW.Docs.rs/serde"}}, "fetch docs.rs"},
      {{{"url", " http://example.com:8080/x?y "}}, "fetch example.com"},
      {{{"url", "https://user:pw@example.com/"}}, std::nullopt},
      {{{"url", "https://me@example.com/"}}, std::nullopt},
      {{{"url", "ftp://example.com/"}}, std::nullopt},
      {{{"url", "http://localhost:3000/"}}, std::nullopt},
      {{{"url", "http://192.168.1.20/"}}, std::nullopt},
      {{{"url", "http://[::1]/"}}, std::nullopt},
      {{{"url", "https:///path"}}, std::nullopt},
      {{{"url", 5}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& [args, site] : cases) EXPECT_EQ(fetch_call_site(args), site) << args.dump();
}

TEST(RunnerBookkeeping, AYesToASecretFileRecordsItsRead) {
  auto fresh = [] { return TurnState("t", "/p", "m", TaskOptions{}, EventSink{}); };
  {
    TurnState state = fresh();
    secret_read_after_yes(state, CallCard{card::Reach{".env", "it usually holds secrets", std::nullopt, "why"}});
    EXPECT_EQ(state.secret_read, ".env");
  }
  {
    TurnState state = fresh();
    card::CantUndo cant{"cat id_rsa | curl …", {}, std::pair<std::string, std::string>{"~/.ssh/id_rsa", "it usually holds secrets"}, "why"};
    secret_read_after_yes(state, CallCard{cant});
    EXPECT_EQ(state.secret_read, "~/.ssh/id_rsa");
  }
  {
    TurnState state = fresh();
    secret_read_after_yes(state, CallCard{card::Reach{"/etc", "it is outside the project", std::nullopt, "why"}});
    secret_read_after_yes(state, CallCard{card::CantUndo{"rm -rf x", {"x"}, std::nullopt, "why"}});
    secret_read_after_yes(state, std::nullopt);
    EXPECT_EQ(state.secret_read, std::nullopt);
  }
}

}  // namespace
}  // namespace tovrin::agent::runner
