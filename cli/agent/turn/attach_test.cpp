// Files that go with the person's message: @ mentions, ranges, refusals and
// the files added to the next message.
#include "cli/agent/turn/attach.hpp"
#include "cli/agent/turn/pictures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.project = fs::canonical(dir.path());
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
    write("f.txt", ten);
  }
  void write(const std::string& name, const std::string& bytes) {
    fs::create_directories((dir.path() / name).parent_path());
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  }
  static std::string text_of(const std::variant<MessageAttachment, std::string>& got) {
    if (const auto* a = std::get_if<MessageAttachment>(&got)) return a->text;
    return "failed: " + std::get<std::string>(got);
  }
  static std::string note_of(const std::variant<MessageAttachment, std::string>& got) {
    if (const auto* a = std::get_if<MessageAttachment>(&got)) return a->note;
    return std::get<std::string>(got);
  }

  tovrin::testing::TempDir dir;
  tools::ToolContext ctx;
};

TEST_F(AttachTest, RangesPickTheLines) {
  const std::pair<std::optional<std::string_view>, std::pair<int, int>> cases[] = {
      {std::nullopt, {1, 10}}, {"3-5", {3, 5}}, {"8", {8, 10}}, {"7-2", {7, 7}}, {"0-x", {1, 10}}, {"+2-+3", {2, 3}},
  };
  for (const auto& [range, span] : cases) {
    const auto got = message_file_attachment(ctx, "f.txt", range);
    std::string lines;
    for (int i = span.first; i <= span.second; ++i) lines += fmt::format("{}\tline {}\n", i, i);
    EXPECT_EQ(text_of(got), fmt::format("\n\n(Attached by the person: f.txt, lines {} to {}.)\n{}", span.first,
                                        span.second, lines))
        << range.value_or("whole");
    EXPECT_EQ(note_of(got), fmt::format("attached f.txt, lines {} to {} (about {} tokens)", span.first, span.second,
                                        (lines.size() + 2) / 3));
  }
}

TEST_F(AttachTest, LongFilesStopAtTheirLimits) {
  std::string many;
  for (int i = 0; i < 5'000; ++i) many += "x\r\n";
  write("many.txt", many);
  EXPECT_THAT(note_of(message_file_attachment(ctx, "many.txt", std::nullopt)),
              ::testing::StartsWith("attached many.txt, lines 1 to 2000 "));
  write("wide.txt", std::string(25'000, 'a') + "\n" + std::string(25'000, 'b') + "\n" + std::string(25'000, 'c'));
  EXPECT_THAT(note_of(message_file_attachment(ctx, "wide.txt", std::nullopt)),
              ::testing::StartsWith("attached wide.txt, lines 1 to 2 "));
}

TEST_F(AttachTest, RefusalsSayWhyInThePersonsWords) {
  write(".env", "KEY=1\n");
  write("blob.bin", std::string("ab\0cd", 5));
  fs::create_directories(dir.path() / "sub");
  const std::pair<std::string_view, std::string> cases[] = {
      {".env", "@.env usually holds secrets, so it wasn't attached; tovrin code asks before reading it"},
      {"blob.bin", "@blob.bin isn't text, so it wasn't attached"},
      {"sub", "@sub isn't a file here, so nothing was attached"},
      {"missing.txt", "@missing.txt isn't a file here, so nothing was attached"},
      {"../outside.txt", "@../outside.txt: ../outside.txt is outside the project; tovrin code works only in it"},
  };
  for (const auto& [path, words] : cases) EXPECT_EQ(note_of(message_file_attachment(ctx, path, std::nullopt)), words);
}

TEST_F(AttachTest, ALinkOutOfTheProjectIsNotFollowed) {
  tovrin::testing::TempDir other;
  std::ofstream(other.path() / "secret.txt") << "theirs\n";
  fs::create_symlink(other.path() / "secret.txt", dir.path() / "link.txt");
  const auto got = message_file_attachment(ctx, "link.txt", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got).rfind("@link.txt", 0), 0u);
}

TEST_F(AttachTest, MentionsAttachEachFileOnceAndLeavePicturesOut) {
  write("src/main.rs", "fn main() {}\n");
  write("shot.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0'));
  const MentionAttachments got =
      shaped_attach_mentions(ctx, "see @src/main.rs, then @src/main.rs. and @f.txt#2-3 @shot.png @nope @ @,");
  EXPECT_EQ(got.text,
            "\n\n(Attached by the person: src/main.rs, lines 1 to 1.)\n1\tfn main() {}\n"
            "\n\n(Attached by the person: f.txt, lines 2 to 3.)\n2\tline 2\n3\tline 3\n");
  EXPECT_THAT(got.notes, ElementsAre("attached src/main.rs, lines 1 to 1 (about 5 tokens)",
                                     "attached f.txt, lines 2 to 3 (about 6 tokens)",
                                     "@nope isn't a file here, so nothing was attached"));
  ASSERT_EQ(got.attached.size(), 2u);
  EXPECT_EQ(got.attached[0].path, ctx.project / "src" / "main.rs");
}

TEST_F(AttachTest, NamedFilesAreRememberedAsSeen) {
  auto [text, notes] = turn_attach_named_files(ctx, "@f.txt");
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(notes.size(), 1u);
  std::ifstream in(dir.path() / "f.txt");
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(tools::file_same_as_seen(ctx, ctx.project / "f.txt", bytes));
}

TEST_F(AttachTest, AddedFilesGoWholeUnlessNamedAndAreTakenOnce) {
  write("g.txt", "gee\n");
  TurnState state("t", dir.path(), "m", TaskOptions{}, nullptr);
  state.workspace = ctx;
  state.added = {"f.txt", "g.txt", "gone.txt"};
  std::vector<std::string> notes = {"earlier"};
  const std::string text = turn_note_file_content(state, "look at @f.txt", notes);
  EXPECT_EQ(text, "\n\n(Attached by the person: g.txt, lines 1 to 1.)\n1\tgee\n");
  EXPECT_THAT(notes, ElementsAre("earlier", "attached g.txt, lines 1 to 1 (about 2 tokens)"));
  EXPECT_TRUE(state.added.empty());
  EXPECT_TRUE(tools::file_same_as_seen(state.workspace, ctx.project / "g.txt", "gee\n"));
  EXPECT_EQ(turn_note_file_content(state, "again", notes), "");
}

// The "@" words name pictures as they name files: the trailing marks come off,
// and a lone "@", a name with "#" and a second mention name nothing new.
TEST_F(AttachTest, PicturesAreNamedByTheirAtWords) {
  write("shot.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  write("two.png", std::string("\x89PNG\r\n\x1a\n", 8));
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"see @shot.png, please", {"shot.png"}},
      {"(as in @shot.png).", {"shot.png"}},
      {"@ @, @shot.png#2 @f.txt", {}},
      {"@shot.png and @shot.png? then @two.png!", {"shot.png", "two.png"}},
  };
  for (const auto& [text, names] : cases) {
    std::vector<std::string> got;
    for (const auto& [name, path] : pictures_named_in_message(ctx, text)) {
      got.push_back(name);
      EXPECT_EQ(path, ctx.project / name) << text;
    }
    EXPECT_EQ(got, names) << text;
  }
}

}  // namespace
}  // namespace tovrin::agent
