// The installer's layout moved forward and back, the releases pruned, and the
// engine builds' failure notes.
#include "cli/app/install/releases.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "testing/run.hpp"

namespace tovrin::install {
namespace {

namespace fs = std::filesystem;
using tovrin::testing::read_file;
using tovrin::testing::TempDir;

class Releases : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"0.1.1", "0.2.0", "0.3.0"}) dir.write(std::string("r/versions/") + v + "/bin/tovrin", v);
  }
  fs::path root() const { return dir.path() / "r"; }
  TempDir dir;
};

TEST_F(Releases, SwitchingMovesCurrentAndRemembersTheOneBefore) {
  // The first switch has nothing before it and makes the stable link.
  auto first = switch_current(root(), "0.1.1");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::nullopt);
  EXPECT_EQ(fs::read_symlink(root() / "current"), "versions/0.1.1");
  EXPECT_EQ(fs::read_symlink(root() / "bin/tovrin"), "../current/bin/tovrin");
  EXPECT_FALSE(fs::exists(root() / "versions/.previous"));
  EXPECT_EQ(read_file(root() / "bin/tovrin"), "0.1.1");

  // .previous keeps the mode it had; a wrong stable link is put right; the
  // leftover of an interrupted switch goes.
  tovrin::testing::write_file(root() / "versions/.previous", "old");
  fs::permissions(root() / "versions/.previous", fs::perms(0600));
  fs::remove(root() / "bin/tovrin");
  fs::create_symlink("elsewhere", root() / "bin/tovrin");
  fs::create_symlink("versions/0.3.0", root() / ".current.next");
  auto second = switch_current(root(), "0.2.0");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, "0.1.1");
  EXPECT_EQ(read_file(root() / "versions/.previous"), "0.1.1");
  EXPECT_EQ(fs::status(root() / "versions/.previous").permissions(), fs::perms(0600));
  EXPECT_EQ(read_file(root() / "bin/tovrin"), "0.2.0");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / ".current.next")));

  // Switching to the release already current names nothing before it.
  auto same = switch_current(root(), "0.2.0");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, std::nullopt);
  EXPECT_EQ(read_file(root() / "versions/.previous"), "0.1.1");
}

TEST_F(Releases, ACurrentLinkMadeByHandStillNamesTheReleaseBefore) {
  // `ln -sfn versions/0.1.1/ current`, as a shell's completion writes it, points
  // at the same release as the installer's link: the switch remembers it, so
  // --undo can go back to it.
  struct Case {
    std::string target;
    std::optional<std::string> previous;
  };
  const Case cases[] = {
      {"versions/0.1.1/", "0.1.1"},
      {"versions/0.1.1//", "0.1.1"},
      {"./versions/0.1.1/.", "0.1.1"},
      {(root() / "versions/0.1.1/").string(), "0.1.1"},
      {"versions/0.2.0/", std::nullopt},  // already the one switched to
      {"versions/..", std::nullopt},
  };
  for (const Case& c : cases) {
    fs::remove(root() / "current");
    fs::remove(root() / "versions/.previous");
    fs::create_symlink(c.target, root() / "current");
    auto switched = switch_current(root(), "0.2.0");
    ASSERT_TRUE(switched) << c.target << ": " << switched.error().text();
    EXPECT_EQ(*switched, c.previous) << c.target;
    if (c.previous) EXPECT_EQ(read_file(root() / "versions/.previous"), *c.previous) << c.target;
    else EXPECT_FALSE(fs::exists(root() / "versions/.previous")) << c.target;
  }
}

TEST_F(Releases, UndoTwiceEndsWhereItStarted) {
  ASSERT_TRUE(switch_current(root(), "0.1.1"));
  ASSERT_TRUE(switch_current(root(), "0.2.0"));
  tovrin::testing::write_file(root() / "versions/.previous", "  0.1.1\n");  // blanks and a line end around it
  auto back = update_undo({root(), "0.2.0"});
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, (std::pair<std::string, std::string>{"0.2.0", "0.1.1"}));
  auto forth = update_undo({root(), "0.1.1"});
  ASSERT_TRUE(forth);
  EXPECT_EQ(*forth, (std::pair<std::string, std::string>{"0.1.1", "0.2.0"}));
  EXPECT_EQ(fs::read_symlink(root() / "current"), "versions/0.2.0");
  // A .previous naming a release without its program, or none at all, is nothing to go back to.
  for (std::optional<std::string> previous : {std::optional<std::string>("0.9.9"), std::optional<std::string>("")}) {
    tovrin::testing::write_file(root() / "versions/.previous", *previous);
    auto nothing = update_undo({root(), "0.2.0"});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().text(), "there's no earlier release here to go back to");
  }
  // A .previous that isn't text names nothing, even when a folder has those bytes for its name.
  const std::string not_text = "0.1\xff";
  tovrin::testing::write_file(root() / "versions" / not_text / "bin/tovrin", "x");
  tovrin::testing::write_file(root() / "versions/.previous", not_text);
  auto unreadable = update_undo({root(), "0.2.0"});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "there's no earlier release here to go back to");
  fs::remove(root() / "versions/.previous");
  EXPECT_FALSE(update_undo({root(), "0.2.0"}));
  EXPECT_EQ(fs::read_symlink(root() / "current"), "versions/0.2.0");
}

TEST_F(Releases, PruningKeepsTheNamedReleasesAndEveryHiddenOrLinkedThing) {
  tovrin::testing::write_file(root() / "versions/.previous", "0.1.1");
  fs::create_directories(root() / "versions/.0.4.0.part/bin");
  tovrin::testing::write_file(root() / "versions/.0.4.0.tar.gz", "x");
  tovrin::testing::write_file(root() / "versions/stray-file", "x");
  fs::create_directory_symlink("0.3.0", root() / "versions/linked");
  ASSERT_TRUE(prune_versions(root() / "versions", {"0.2.0", "0.1.1"}));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(root() / "versions")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".0.4.0.part", ".0.4.0.tar.gz", ".previous", "0.1.1", "0.2.0", "linked",
                                         "stray-file"}));
  EXPECT_FALSE(prune_versions(root() / "nothing", {}));
}

TEST_F(Releases, AFailedSwitchOrPruneIsTheSystemsErrorAlone) {
  // A file where the stable link's folder goes; a file where the releases are listed.
  tovrin::testing::write_file(root() / "bin", "not a folder");
  std::error_code system;
  fs::create_directories(root() / "bin", system);
  ASSERT_TRUE(system);
  auto switched = switch_current(root(), "0.2.0");
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().text(), std::strerror(system.value()));
  EXPECT_EQ(fs::read_symlink(root() / "current"), "versions/0.2.0");  // the new release stays current
  tovrin::testing::write_file(root() / "plain", "x");
  for (const fs::path& folder : {root() / "nothing", root() / "plain"}) {
    auto pruned = prune_versions(folder, {});
    ASSERT_FALSE(pruned) << folder;
    EXPECT_EQ(pruned.error().text(), std::strerror(folder.filename() == "plain" ? ENOTDIR : ENOENT)) << folder;
  }
}

TEST_F(Releases, AFailureNoteHoldsForUnderAnHour) {
  const fs::path release = root() / "versions/0.2.0";
  constexpr std::uint64_t kNow = 1'800'000'000'000;
  engine_failure_note_write(release, EngineVariant::cuda_12, "the GPU went away", kNow - 3'599'999);
  EXPECT_EQ(read_file(release / ".engine-cuda-12.failed"), std::to_string(kNow - 3'599'999) + "\nthe GPU went away\n");
  EXPECT_EQ(engine_failure_note_read(release, EngineVariant::cuda_12, kNow),
            (std::pair<std::uint64_t, std::string>{59, "the GPU went away"}));
  EXPECT_EQ(engine_failure_note_read(release, EngineVariant::cuda_12, kNow + 1), std::nullopt);
  EXPECT_EQ(engine_failure_note_read(release, EngineVariant::cpu, kNow), std::nullopt);  // another build's
  struct Case {
    std::string text;
    std::optional<std::pair<std::uint64_t, std::string>> read;
  };
  const std::vector<Case> cases = {
      {" +" + std::to_string(kNow - 120'000) + " \n two lines\nof words \n",
       std::pair<std::uint64_t, std::string>{2, "two lines\nof words"}},
      {std::to_string(kNow + 60'000) + "\nfrom the future\n",
       std::pair<std::uint64_t, std::string>{0, "from the future"}},
      {std::to_string(kNow), std::pair<std::uint64_t, std::string>{0, ""}},
      {"-5\nnegative\n", std::nullopt},
      {std::to_string(kNow) + "\nthe GPU \xff went away\n", std::nullopt},  // not text
      {"soon\nwords\n", std::nullopt},
  };
  for (const auto& c : cases) {
    tovrin::testing::write_file(release / ".engine-rocm.failed", c.text);
    EXPECT_EQ(engine_failure_note_read(release, EngineVariant::rocm, kNow), c.read) << c.text;
  }
}

}  // namespace
}  // namespace tovrin::install
