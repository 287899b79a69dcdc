// The skills section of the prompt, the search of a task's skill folders and
// the notes and labels of pictures.
#include "cli/agent/turn/prompt_sections.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "cli/agent/project/folders.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr std::string_view kInstruction =
    "Skills: instructions for particular jobs. When one fits the task, read it first, as read skill:NAME, and "
    "follow it; read the files it names as skill:NAME/PATH.";

std::vector<Skill> skills_named(int count, const std::string& description = "does a thing") {
  std::vector<Skill> out;
  for (int i = 1; i <= count; ++i) out.push_back(Skill{"s" + std::to_string(i), description, {}, false});
  return out;
}

TEST(SkillsText, ListsThirtyAtMostAndCountsTheRest) {
  ASSERT_EQ(kInstruction.size(), 159u);
  EXPECT_FALSE(prompt_skills_text({}));
  const std::string text = *prompt_skills_text(skills_named(31, "x"));
  EXPECT_EQ(text.rfind(kInstruction, 0), 0u);
  EXPECT_NE(text.find("\n- s30: x\n(1 more aren't listed, for room.)"), std::string::npos) << text;
  EXPECT_EQ(text.find("s31"), std::string::npos);
  EXPECT_EQ(*prompt_skills_text(skills_named(1)), std::string(kInstruction) + "\n- s1: does a thing");
}

TEST(SkillsText, DescriptionsAreCutAt240Characters) {
  const std::string exact(240, 'a');
  std::string e240;
  for (int i = 0; i < 240; ++i) e240 += "\xc3\xa9";
  EXPECT_EQ(*prompt_skills_text({Skill{"a", exact, {}, false}}), std::string(kInstruction) + "\n- a: " + exact);
  EXPECT_EQ(*prompt_skills_text({Skill{"a", exact + "b", {}, false}}),
            std::string(kInstruction) + "\n- a: " + exact + "…");
  EXPECT_EQ(*prompt_skills_text({Skill{"a", e240 + "\xc3\xa9", {}, false}}),
            std::string(kInstruction) + "\n- a: " + e240 + "…");
}

TEST(SkillsText, ALinesTokensCountNoCutMark) {
  // "\n- a: " is 6 bytes: with 240 description bytes that is 246, 82 tokens, and the cut's
  // three-byte mark would make it 83.
  EXPECT_EQ(skill_line_tokens("a", std::string(240, 'd')), 82u);
  EXPECT_EQ(skill_line_tokens("a", std::string(300, 'd')), 82u);
  EXPECT_EQ(skill_line_tokens("a", std::string(239, 'd') + "\xc3\xa9xyz"), 83u);  // 241 bytes of 240 characters
  EXPECT_EQ(skill_line_tokens("a", "one \n\t  two"), 5u);  // "\n- a: one two": 13 bytes, where 17 would be 6
}

TEST(SkillsText, ALineThatPassesTheBudgetEndsTheList) {
  // Lines of about 250 bytes: the eleventh passes 1,000 tokens, and a short one after it isn't listed either.
  std::vector<Skill> skills = skills_named(12, std::string(240, 'd'));
  skills.push_back(Skill{"short", "s", {}, false});
  const std::string text = *prompt_skills_text(skills);
  EXPECT_NE(text.find("\n- s11: "), std::string::npos);
  EXPECT_EQ(text.find("\n- s12: "), std::string::npos);
  EXPECT_EQ(text.find("short"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n(2 more aren't listed, for room.)")) << text;
}

TEST(SkillsText, SectionJoinsWhatExists) {
  EXPECT_FALSE(prompt_skills_section(std::nullopt, {}));
  EXPECT_EQ(prompt_skills_section("rules", {}), "rules");
  EXPECT_EQ(prompt_skills_section(std::nullopt, skills_named(1)), prompt_skills_text(skills_named(1)));
  EXPECT_EQ(prompt_skills_section("rules", skills_named(1)), "rules\n\n" + *prompt_skills_text(skills_named(1)));
}

// The project's skills are looked for in the same folders the trust gathering
// walks for them, so a skill the loader finds is one the trust screen lists.
TEST(SkillsSearch, ProjectFoldersAreTheFolderChain) {
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"/r", "/r/a/b"}, {"/r", "/r"}, {"/r", "/elsewhere/p"}, {"/r", "/r/a/../b"}};
  for (const auto& [top, project] : cases) {
    std::vector<fs::path> asked;
    auto load = [&](const fs::path& folder, bool) {
      asked.push_back(folder);
      return SkillsFolder{};
    };
    (void)skills_load_all(project, top, std::nullopt, true, load);
    std::vector<fs::path> chain;
    for (const fs::path& f : folder_chain(top, project)) chain.push_back(f / ".agents" / "skills");
    EXPECT_EQ(asked, chain) << top << " " << project;
  }
}

TEST(SkillsSearch, NearerFoldersWinAndTheProjectsMayBeLeftOut) {
  std::map<fs::path, SkillsFolder> folders;
  folders["/h/skills"] = {{{"lint", "yours", "/h/skills/lint", true}, {"docs", "yours", "/h/skills/docs", true}},
                          {"/h/skills/bad/SKILL.md couldn't be read: no"}};
  folders["/r/.agents/skills"] = {{{"lint", "top", "/r/.agents/skills/lint", false}}, {}};
  folders["/r/p/.agents/skills"] = {{{"test", "near", "/r/p/.agents/skills/test", false}}, {"near problem"}};
  std::vector<std::pair<fs::path, bool>> asked;
  auto load = [&](const fs::path& folder, bool yours) {
    asked.emplace_back(folder, yours);
    return folders.count(folder) ? folders[folder] : SkillsFolder{};
  };
  SkillsFolder all = skills_load_all("/r/p", "/r", fs::path("/h"), true, load);
  std::vector<std::string> names;
  for (const Skill& s : all.skills) names.push_back(s.name + ":" + s.description);
  EXPECT_THAT(names, ElementsAre("docs:yours", "lint:top", "test:near"));
  EXPECT_THAT(all.problems, ElementsAre("/h/skills/bad/SKILL.md couldn't be read: no", "near problem"));
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_TRUE(asked[0].second);

  asked.clear();
  EXPECT_EQ(skills_load_all("/r/p", "/r", fs::path("/h"), false, load).skills.size(), 2u);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_TRUE(skills_load_all("/r/p", "/r", std::nullopt, false, load).skills.empty());

  auto [named, rest] = skills_split_by_names(all.skills, {"test", "docs"});
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].name, "docs");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].name, "lint");
}

TEST(Pictures, TokenEstimates) {
  const std::tuple<std::uint32_t, std::uint32_t, std::uint64_t> cases[] = {
      {0, 0, 12}, {1280, 720, 923}, {4000, 3000, 4'018}, {32, 32, 12}, {1024, 1024, 1'027},
  };
  for (const auto& [w, h, tokens] : cases) EXPECT_EQ(picture_token_estimate(w, h), tokens) << w << "x" << h;
}

TEST(Pictures, NotesAndLabels) {
  EXPECT_EQ(prompt_attached_note(AttachedPicture{"shot.png", 1280, 720, true, 2560, 1440}, 2),
            "attached shot.png as picture 2 (1280×720, scaled down from 2560×1440, about 923 tokens)");
  EXPECT_EQ(prompt_attached_note(AttachedPicture{"big.png", 4000, 3000, false, 0, 0}, 1),
            "attached big.png as picture 1 (4000×3000, about 4,018 tokens)");
  EXPECT_THAT(picture_labels({{"diagram.png", 3}, {"a b.jpg", 4}}),
              ElementsAre("picture 3 (diagram.png)", "picture 4 (a b.jpg)"));
}

}  // namespace
}  // namespace tovrin::agent
