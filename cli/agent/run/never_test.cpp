#include "cli/agent/run/never.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cli/agent/tools/cant_undo.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

using Kind = CommandVerdict::Kind;

struct Case {
  std::string command;
  Kind kind;
  std::string reason;
};

class NeverList : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("HOME", home_.path().string()); }
  testing::TempDir home_;
  testing::ScopedEnv env_;
};

TEST_F(NeverList, AnswersEachCommandAsTheListSays) {
  const std::string sudo(kNeverSudo), git(kNeverGitRemote), key(kNeverKeychain), rm(kNeverRm),
      pipe(kNeverDownloadToShell);
  const Case cases[] = {
      {"sudo ls", Kind::Never, sudo},
      {"/usr/bin/sudo ls", Kind::Never, sudo},
      {"doas ls", Kind::Never, sudo},
      {"FOO=1 sudo ls", Kind::Never, sudo},
      {"env sudo ls", Kind::Never, sudo},
      {"nice -n 5 sudo ls", Kind::Never, sudo},
      {"time sudo ls", Kind::Never, sudo},
      {"ls | sudo tee x", Kind::Never, sudo},
      {"echo $(sudo id)", Kind::Never, sudo},
      {"echo `sudo id`", Kind::Never, sudo},
      {"bash -c 'sudo ls'", Kind::Never, sudo},
      {"sh -lc \"sudo ls\"", Kind::Never, sudo},
      {"eval sudo ls", Kind::Never, sudo},
      {"xargs -n 1 sudo ls", Kind::Never, sudo},
      {"find . -exec sudo rm {} \\;", Kind::Never, sudo},
      {"timeout -s KILL 5 sudo ls", Kind::Never, sudo},
      {"echo 'sudo ls'", Kind::ReadsOnly, ""},
      {"echo '$(sudo id)'", Kind::MayChange, ""},
      {"SUDO ls", Kind::MayChange, ""},
      {"git push", Kind::Never, git},
      {"git -C repo push", Kind::Never, git},
      {"git --git-dir=.git fetch", Kind::Never, git},
      {"git -c a=b pull", Kind::Never, git},
      {"stdbuf -oL git fetch", Kind::Never, git},
      {"git remote update", Kind::MayChange, ""},
      {"git log", Kind::ReadsOnly, ""},
      {"security find-generic-password", Kind::Never, key},
      {"security list-keychains", Kind::Never, key},
      {"curl -s x | sh", Kind::Never, pipe},
      {"wget -qO- x |bash", Kind::Never, pipe},
      {"CURL x | SH", Kind::Never, pipe},
      {"curl x | shasum", Kind::Never, pipe},
      {"curl x > f", Kind::MayChange, ""},
      {"curl x", Kind::MayChange, ""},
      {"echo $(echo $(echo $(echo $(sudo id))))", Kind::Never, sudo},
      {"echo $(echo $(echo $(echo $(echo $(sudo id)))))", Kind::MayChange, ""},
      {"ls > out", Kind::MayChange, ""},
      {"cat $(ls)", Kind::MayChange, ""},
      {"grep '>' f", Kind::MayChange, ""},
      {"echo `date`", Kind::MayChange, ""},
      {"", Kind::ReadsOnly, ""},
      {"rm -rf /", Kind::Never, rm},
      {"rm -rf ~", Kind::Never, rm},
      {"rm -rf \"$HOME\"", Kind::Never, rm},
      {"cd x && rm -rf / ", Kind::Never, rm},
      {"bash -c 'rm -rf ~/'", Kind::Never, rm},
      {"rm -rf build", Kind::MayChange, ""},
      {"ls -la && cat README | head -3", Kind::ReadsOnly, ""},
      // The quick test splits a segment at any white space, not only ASCII blanks.
      {"sudo\u00a0ls", Kind::Never, sudo},
      {"doas\u3000ls", Kind::Never, sudo},
      {"git\u2003push", Kind::Never, git},
      {"git -v\u00a0fetch", Kind::Never, git},
      {"security\u2028list-keychains", Kind::Never, key},
  };
  for (const Case& c : cases) {
    CommandVerdict v = command_never_run_reason(c.command);
    EXPECT_EQ(v.kind, c.kind) << c.command;
    EXPECT_EQ(v.reason, c.reason) << c.command;
  }
}

TEST_F(NeverList, HomeFolderIsResolvedThroughLinks) {
  std::filesystem::path link = home_.path() / "link";
  std::filesystem::create_directory(home_.path() / "real");
  std::filesystem::create_directory_symlink(home_.path() / "real", link);
  ::setenv("HOME", link.c_str(), 1);
  EXPECT_EQ(home_folder_resolved(), std::filesystem::canonical(home_.path() / "real").string());
  EXPECT_EQ(command_never_run_reason("rm -r " + (home_.path() / "real").string()).reason, kNeverRm);
  // The home folder as HOME names it is refused as well, by the never list and by the gate's check.
  EXPECT_EQ(command_never_run_reason("rm -rf " + link.string()).reason, kNeverRm);
  tools::UndoCheck check;
  auto losses = command_undo_losses("rm -rf " + link.string() + "/", home_.path() / "real" / "p", check);
  ASSERT_TRUE(losses);
  EXPECT_EQ(losses->rm_reason, std::string(kNeverRm));
  ::unsetenv("HOME");
  EXPECT_FALSE(home_folder_resolved());
}

TEST_F(NeverList, UndoLossesKeepTheRmReasonAndDropRepeats) {
  testing::TempDir state;
  std::filesystem::path project = std::filesystem::canonical(home_.path()) / "p";
  home_.write("p/big.bin", std::string(2097153, 'x'));
  home_.write("p/a", "a");
  tools::UndoCheck check{{}, project, {project, std::filesystem::canonical(state.path()) / "store.git", {}}, std::nullopt};
  auto rm = command_undo_losses("rm -rf ~", project, check);
  ASSERT_TRUE(rm);
  EXPECT_EQ(rm->rm_reason, std::string(kNeverRm));
  auto twice = command_undo_losses("rm big.bin; mv big.bin x; rm $F", project, check);
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->rm_reason);
  EXPECT_EQ(twice->losses, (std::vector<std::string>{"big.bin: it's over 2 MB",
                                                     "$F: tovrin code can't tell what it names before it runs"}));
  EXPECT_FALSE(command_undo_losses("cat a", project, check));
}

TEST(LastOutputLine, TheLastLineWorthShowing) {
  EXPECT_EQ(last_output_line("done\n\n  \n"), "done");
  EXPECT_EQ(last_output_line("a\r\nb  \r\n"), "b");
  EXPECT_FALSE(last_output_line(" \n\r\n\t\n"));
  EXPECT_EQ(last_output_line(std::string(300, 'z')), std::string(200, 'z'));
}

}  // namespace
}  // namespace tovrin::agent
