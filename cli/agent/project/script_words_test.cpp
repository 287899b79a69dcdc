// Reading a hook's or server's command for the scripts it runs, without
// running it: the words, the folders cd leads to, commands inside commands,
// and what only running could tell.
#include "cli/agent/project/script_words.hpp"

#include <gtest/gtest.h>

#include "cli/agent/project/fingerprints.hpp"
#include "testing/run.hpp"

namespace tovrin::tools {
namespace {

namespace fs = std::filesystem;

// The candidates of one command read from /p (top /t), each as its text or "?" for one unknown.
std::vector<std::string> candidate_texts(std::string_view command, std::vector<fs::path>* folders = nullptr) {
  ScriptSearch req = script_scan_request_new("/p", "/t");
  pin_command_scripts(req, command, 0);
  std::vector<std::string> out;
  for (const ScriptCandidate& c : req.candidates) out.push_back(c.text ? *c.text : "?" + c.written);
  if (folders) *folders = req.search_folders;
  return out;
}

TEST(ScriptWords, CommandsAreReadWordByWord) {
  testing::ScopedEnv env;
  env.set("HOME", "/home/me");
  env.set("SCRIPT", std::nullopt);
  env.set("TOOL", "/opt/tool");
  struct Case {
    std::string command;
    std::vector<std::string> candidates;
  };
  for (const Case& c : std::vector<Case>{
           {"bash -c \"./a.sh; ./b.sh\"", {"bash", "-c", "./a.sh; ./b.sh", "./a.sh", "./b.sh"}},
           {"echo $((1+2))", {"echo", "?$((1+2))"}},
           {"cat x | tee out.log", {"cat", "x", "tee"}},
           {"sh ${SCRIPT:-./default.sh}", {"sh", "./default.sh"}},
           {"sh ${SCRIPT-./other.sh} $1/run.sh", {"sh", "./other.sh", "?$1/run.sh"}},
           {"\"$(git rev-parse --show-toplevel)/x.sh\"", {"git", "rev-parse", "--show-toplevel", "/t/x.sh"}},
           {"sh $(git rev-parse HEAD)/x.sh", {"git", "rev-parse", "HEAD", "sh", "?$(git rev-parse HEAD)/x.sh"}},
           {"\"$TOVRIN_PROJECT_DIR\"/h.sh `pwd`/g.sh", {"pwd", "/p/h.sh", "/p/g.sh"}},
           {"~/bin/x ~other/y $TOOL/run '$TOOL'", {"/home/me/bin/x", "?~other/y", "/opt/tool/run", "/opt/tool"}},
           // Quoted for the outer shell, expanded by the one it starts.
           {"bash -c '$TOOL/x.sh'", {"bash", "-c", "/opt/tool/x.sh"}},
           {"bash -c '$(./gen.sh)'", {"./gen.sh", "bash", "-c", "?'$(./gen.sh)'"}},
           {"./gen.sh > out.txt < in.txt", {"./gen.sh", "out.txt", "in.txt"}},
           {"cat <<< \"$(./a.sh)\" >> \"`./b.sh`.log\"", {"./a.sh", "./b.sh", "cat"}},
       })
    EXPECT_EQ(candidate_texts(c.command), c.candidates) << c.command;
}

TEST(ScriptWords, CdAndPushdAddTheFoldersTheyLeadTo) {
  std::vector<fs::path> folders;
  candidate_texts("cd tools && ./gen.sh", &folders);
  EXPECT_EQ(folders, (std::vector<fs::path>{"/p", "/p/tools"}));
  candidate_texts("pushd -q /abs; cd sub; ./x", &folders);
  EXPECT_EQ(folders, (std::vector<fs::path>{"/p", "/abs", "/p/sub", "/abs/sub"}));
  std::string many;
  for (int i = 0; i < 20; ++i) many += "cd d" + std::to_string(i) + "; ";
  candidate_texts(many, &folders);
  EXPECT_EQ(folders.size(), 16u);
}

TEST(ScriptWords, NestingAndCandidatesAreBounded) {
  // Four levels of bash -c: the innermost command is past the depth read.
  EXPECT_EQ(candidate_texts("a/1 $(b/2 $(c/3 $(d/4 $(e/5))))").size(), 8u);
  std::string long_line;
  for (int i = 0; i < 2100; ++i) long_line += "w" + std::to_string(i) + " ";
  EXPECT_EQ(candidate_texts(long_line).size(), 2000u);
}

TEST(ScriptWords, ExpansionAndHosts) {
  testing::ScopedEnv env;
  env.set("UNSET_ONE", std::nullopt);
  env.set("SET_ONE", "v");
  struct Case {
    std::string text;
    std::optional<std::string> out;
  };
  for (const Case& c : std::vector<Case>{{"a$", "a$"},
                                         {"$SET_ONE/x", "v/x"},
                                         {"$UNSET_ONE/x", "/x"},
                                         {"${SET_ONE}", "v"},
                                         {"${UNSET_ONE:-$SET_ONE}", "v"},
                                         {"${UNSET_ONE:-${SET_ONE}}", std::nullopt},  // the first "}" ends it
                                         {"${UNSET_ONE:-$1}", std::nullopt},
                                         {"${9bad}", std::nullopt},
                                         {"${open", std::nullopt},
                                         {"$@", std::nullopt},
                                         {"$(pwd)/x", "/p/x"},
                                         {"$(pwd", std::nullopt},
                                         {"`whoami`", std::nullopt},
                                         {"$%", "$%"}})
    EXPECT_EQ(expand_word(c.text, "/p", "/t", 0), c.out) << c.text;
  EXPECT_EQ(expand_word("x", "/p", "/t", 4), std::nullopt);
  EXPECT_EQ(url_host("https://user@example.com:8443/mcp?x#y"), "example.com:8443");
  EXPECT_EQ(url_host("example.org/path"), "example.org");
  struct Hooks {
    std::string path;
    std::optional<fs::path> folder;
  };
  for (const Hooks& h : std::vector<Hooks>{{"/p/.tovrin/hooks/a.sh", "/p/.tovrin/hooks"},
                                           {"/p/.claude/hooks/lib/b.sh", "/p/.claude/hooks"},
                                           {"/p/.claude/hooks/x/.tovrin/hooks/c.sh", "/p/.claude/hooks/x/.tovrin/hooks"},
                                           {"/p/hooks/a.sh", std::nullopt},
                                           {"/p/.tovrin/hooks", std::nullopt},
                                           {"/q/.tovrin/hooks/a.sh", std::nullopt}})
    EXPECT_EQ(hooks_folder_of(h.path, "/p"), h.folder) << h.path;
  EXPECT_TRUE(is_variable_name("_A1"));
  EXPECT_FALSE(is_variable_name("1A"));
  EXPECT_FALSE(is_variable_name(""));
}

}  // namespace
}  // namespace tovrin::tools
