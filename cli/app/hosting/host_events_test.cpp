// host-log.jsonl: the lines of each kind, the trimming, and reading back.
#include "cli/app/hosting/host_events.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/run.hpp"

namespace tovrin::app::hosting {
namespace {

using namespace host_event;

TEST(HostEvents, EachKindWritesItsFieldsInOrder) {
  struct Case {
    HostEvent event;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Started{true, {}}, R"({"at_ms":7,"kind":"started","forest":true,"groves":[]})"},
      {Network{std::nullopt, true}, R"({"at_ms":7,"kind":"network","port":null,"rebound":true})"},
      {Admitted{"m", "ok", 3, 4, 12.5}, R"({"at_ms":7,"kind":"admitted","model":"m","state":"ok","matched":3,"prompts":4,"decode_tps":12.5})"},
      {Job{10, 2, 1500}, R"({"at_ms":7,"kind":"job","prompt_tokens":10,"completion_tokens":2,"ms":1500})"},
      {Paused{"as you asked", std::nullopt}, R"({"at_ms":7,"kind":"paused","why":"as you asked","after_ms":null})"},
      {Released{"this computer is on battery", std::nullopt},
       R"({"at_ms":7,"kind":"released","why":"this computer is on battery","reload_s":null})"},
      {Released{"x", std::numeric_limits<double>::infinity()}, R"({"at_ms":7,"kind":"released","why":"x","reload_s":null})"},
      {Restarted{"restarting", 2, 3}, R"({"at_ms":7,"kind":"restarted","why":"restarting","attempt":2,"of":3})"},
      {Serving{}, R"({"at_ms":7,"kind":"serving"})"},
      {Stopped{std::nullopt}, R"({"at_ms":7,"kind":"stopped","why":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_event_line_text({7, c.event}), c.line);
    auto back = host_event_line_parse(c.line);
    ASSERT_TRUE(back) << c.line;
    EXPECT_EQ(back->event.index(), c.event.index());
  }
}

TEST(HostEvents, TheReaderSkipsWhatIsNotALineOfThisFormat) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "host-log.jsonl",
                      R"({"at_ms":1,"kind":"serving"})"
                      "\n"
                      R"({"at_ms":2,"kind":"teleported"})"
                      "\n"
                      R"({"kind":"serving"})"
                      "\nbroken\n"
                      R"({"at_ms":3,"kind":"job","prompt_tokens":1,"completion_tokens":1})"
                      "\n"
                      R"({"at_ms":4,"kind":"serving","extra":1})"
                      "\n"
                      R"({"at_ms":5,"kind":"serving","at_ms":6})"
                      "\n");
  auto lines = host_log_since(dir.path(), 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at_ms, 1u);
  EXPECT_EQ(lines[1].at_ms, 4u);
  EXPECT_EQ(host_log_since(dir.path(), 2).size(), 1u);
  EXPECT_TRUE(host_log_since(dir.path() / "none", 0).empty());
}

TEST(HostEvents, JobLinesReadTheSameInTheWritersShapeAndAnyOther) {
  testing::TempDir dir;
  const HostEventLine written{7, Job{1200, 300, 4000}};
  testing::write_file(dir.path() / "host-log.jsonl",
                      host_event_line_text(written) + "\n" +
                          R"({"kind":"job","at_ms":8,"ms":4000,"completion_tokens":300,"prompt_tokens":1200})" "\n" +
                          R"({"at_ms":9, "kind":"job","prompt_tokens":1200,"completion_tokens":300,"ms":4000})" "\n" +
                          R"({"at_ms":010,"kind":"job","prompt_tokens":1,"completion_tokens":1,"ms":1})" "\n" +
                          R"({"at_ms":11,"kind":"job","prompt_tokens":1e2,"completion_tokens":1,"ms":1})" "\n" +
                          R"({"at_ms":12,"kind":"job","prompt_tokens":18446744073709551616,"completion_tokens":1,"ms":1})" "\n" +
                          R"({"at_ms":13,"kind":"job","prompt_tokens":1,"completion_tokens":1,"ms":1}x)" "\n" +
                          R"({"at_ms":14,"kind":"job","prompt_tokens":1,"completion_tokens":1,"ms":1})" "\r\n");
  auto lines = host_log_since(dir.path(), 0);
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].at_ms, 7 + i);
    const auto* job = std::get_if<Job>(&lines[i].event);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->prompt_tokens, 1200u);
    EXPECT_EQ(job->completion_tokens, 300u);
    EXPECT_EQ(job->ms, 4000u);
  }
  EXPECT_EQ(lines[3].at_ms, 14u);
  EXPECT_EQ(host_log_since(dir.path(), 9).size(), 2u);
}

TEST(HostEvents, PassingOneMebibyteKeepsTheNewerHalfOfTheLinesInAPrivateFile) {
  testing::TempDir dir;
  auto log = host_event_log_open(dir.path());
  const std::string why(220'000, 'w');  // five such lines pass 1 MiB, four don't
  for (int i = 0; i < 4; ++i) log->host_event_append(Stopped{why}, static_cast<std::uint64_t>(i));
  EXPECT_EQ(host_log_since(dir.path(), 0).size(), 4u);
  log->host_event_append(Stopped{why}, 4);
  auto kept = host_log_since(dir.path(), 0);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front().at_ms, 2u);
  EXPECT_EQ(kept.back().at_ms, 4u);
  // The journal is the host's record: private before and after the trim, and
  // the trim leaves nothing staged beside it.
  const auto mode = std::filesystem::status(dir.path() / "host-log.jsonl").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::size_t beside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) beside += entry.path().filename() != "host-log.jsonl";
  EXPECT_EQ(beside, 0u);
}

}  // namespace
}  // namespace tovrin::app::hosting
