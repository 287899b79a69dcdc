// The first message a new session suggests, from the project folder's files.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/session/first_suggestion.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

namespace fs = std::filesystem;

TEST(FirstSuggestion, TheFolderFilesDecideTheQuestion) {
  struct Case {
    std::vector<std::string> files;  // a trailing "/" makes a folder
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"Makefile", "main.go", "README.md"}, "how does main.go work?"},
      {{"README.md", "src/", "src/lib.rs"}, "how does src/lib.rs work?"},
      {{"README"}, "what does this project do?"},
      {{"notes.txt"}, std::nullopt},
      {{"readme"}, "what does this project do?"},
      {{"READ"}, std::nullopt},
      {{".hidden.py", "notes.txt"}, std::nullopt},
      {{"Main.JAVA", "zeta.c"}, "how does Main.JAVA work?"},
      {{"backup.tar.gz"}, std::nullopt},
      {{"b.py", "a.rs"}, "how does a.rs work?"},
      {{"lib.rs/", "notes.txt"}, std::nullopt},  // a folder is not a file
      {{"a\x1b[31m.py"}, "how does a[31m.py work?"},
  };
  for (const Case& c : cases) {
    tovrin::testing::TempDir dir;
    for (const std::string& f : c.files) {
      if (f.ends_with("/")) fs::create_directories(dir.path() / f);
      else tovrin::testing::write_file(dir.path() / f, "x\n");
    }
    EXPECT_EQ(first_message_suggestion(dir.path()), c.want) << ::testing::PrintToString(c.files);
  }
}

TEST(FirstSuggestion, ALinkIsNotOneOfTheFolderFilesAndAMissingFolderSuggestsNothing) {
  tovrin::testing::TempDir dir;
  tovrin::testing::write_file(dir.path() / "elsewhere" / "real.py", "x\n");
  fs::create_directories(dir.path() / "proj");
  fs::create_symlink(dir.path() / "elsewhere" / "real.py", dir.path() / "proj" / "link.py");
  tovrin::testing::write_file(dir.path() / "proj" / "z.sh", "x\n");
  EXPECT_EQ(folder_visible_files(dir.path() / "proj"), (std::vector<std::string>{"z.sh"}));
  EXPECT_EQ(first_message_suggestion(dir.path() / "proj"), "how does z.sh work?");
  EXPECT_EQ(first_message_suggestion(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace tovrin::tui::rozadu
