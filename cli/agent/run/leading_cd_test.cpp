#include "cli/agent/run/leading_cd.hpp"

#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

std::string describe(const LeadingCd& cd) {
  if (std::holds_alternative<NoCd>(cd)) return "NoCd";
  if (auto* n = std::get_if<NoSuchFolder>(&cd)) return "NoSuchFolder " + n->folder;
  const auto& l = std::get<LeaveOut>(cd);
  return "LeaveOut " + l.folder + " | " + l.rest;
}

TEST(ReadLeadingCd, Cases) {
  testing::TempDir dir;
  std::filesystem::path project = "/work/myproj";
  std::string existing = dir.path().string();
  std::pair<std::string, std::string> cases[] = {
      {"cd /nowhere-x/myproj && cargo test", "LeaveOut /nowhere-x/myproj | cargo test"},
      {"  cd /nowhere-x/myproj/ ;  ls > /dev/null ", "LeaveOut /nowhere-x/myproj/ | ls > /dev/null"},
      {"cd /nowhere-x/myproj && rm -rf target", "NoSuchFolder /nowhere-x/myproj"},
      {"cd /nowhere-x/myproj && make;/bin/rm x", "NoSuchFolder /nowhere-x/myproj"},
      {"cd /nowhere-x/myproj && ls > out.txt", "NoSuchFolder /nowhere-x/myproj"},
      {"cd /nowhere-x/myproj && ls >> out.txt", "LeaveOut /nowhere-x/myproj | ls >> out.txt"},
      {"cd /nowhere-x/myproj && git reset --hard", "NoSuchFolder /nowhere-x/myproj"},
      {"cd /nowhere-x/myproj && echo '>x'", "LeaveOut /nowhere-x/myproj | echo '>x'"},
      {"cd /nowhere-x/myproj && echo $(date)", "NoSuchFolder /nowhere-x/myproj"},
      {"cd /nowhere-x/other && make", "NoSuchFolder /nowhere-x/other"},
      {"cd '/a b-x/myproj' && make", "LeaveOut /a b-x/myproj | make"},
      {"cd src && make", "NoCd"},
      {"cd $HOME/p && make", "NoCd"},
      {"cd /nowhere-x/myproj", "NoCd"},
      {"cd /nowhere-x/myproj &&  ", "NoCd"},
      {"cd " + existing + " && make", "NoCd"},
      {"cdx /a && b", "NoCd"},
      {"cd ~/nowhere-x/myproj && make", "LeaveOut ~/nowhere-x/myproj | make"},
      // "~/" with nothing after it is neither "~" alone nor a folder below it.
      {"cd ~/ && make", "NoCd"},
      // White space is any Unicode white space: before the cd, after it, before the
      // separator, between the rest's words and around a redirection's target.
      {"\u2003cd /nowhere-x/myproj && make", "LeaveOut /nowhere-x/myproj | make"},
      {"cd\t\u00a0/nowhere-x/myproj && make", "LeaveOut /nowhere-x/myproj | make"},
      {"cd /nowhere-x/myproj \u3000&& make", "LeaveOut /nowhere-x/myproj | make"},
      {"cd /nowhere-x/myproj && make\u3000rm x", "NoSuchFolder /nowhere-x/myproj"},
      {"cd /nowhere-x/myproj && ls >\u00a0/dev/null\u2028", "LeaveOut /nowhere-x/myproj | ls >\u00a0/dev/null"},
  };
  for (const auto& [command, want] : cases)
    EXPECT_EQ(describe(read_leading_cd(command, project, std::string("/home/a"))), want) << command;
  EXPECT_EQ(describe(read_leading_cd("cd ~/x; ls", project, std::nullopt)), "NoCd");
}

}  // namespace
}  // namespace tovrin::agent
