#include "cli/app/hosting/host_view.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "base/text.hpp"

namespace tovrin::app::hosting {
namespace {

// The section's lines as plain text, joined by "; ".
std::string section_text(const HostView& v, const std::string& title) {
  for (const auto& s : host_view_sections(v)) {
    if (s.title != title) continue;
    std::string out;
    for (std::size_t i = 0; i < s.lines.size(); ++i) {
      if (i) out += "; ";
      for (const auto& span : s.lines[i]) out += span.text;
    }
    return out;
  }
  return "(none)";
}

central::HostRecordView view_record() {
  central::HostRecordView r;
  r.at_ms = 10 * 86'400'000ull;
  return r;
}

class HostViewWords : public ::testing::Test {
 protected:
  void SetUp() override { set_fixed_utc_offset_minutes(0); }
  void TearDown() override { set_fixed_utc_offset_minutes(std::nullopt); }
};

TEST_F(HostViewWords, TheStateLineOfEachPhase) {
  struct Case {
    HostPhase phase;
    std::optional<std::string> model, why;
    bool forest;
    std::vector<std::string> groves;
    std::uint64_t started_ms;
    StateLine line;
  };
  const std::uint64_t nine_five = (9 * 60 + 5) * 60'000ull;
  const Case cases[] = {
      {HostPhase::Starting, std::nullopt, std::nullopt, false, {}, nine_five,
       {"getting ready to serve its model", 3, std::nullopt, StateKind::working}},
      {HostPhase::Starting, "org/Qwen3-8B-GGUF", "loading the model", false, {}, nine_five,
       {"loading the model", 3, std::nullopt, StateKind::working}},
      {HostPhase::Serving, "Qwen3-8B", std::nullopt, true, {"home", "work"}, nine_five,
       {"serving Qwen3 8B to other people", 3, "09:05", StateKind::working}},
      {HostPhase::Serving, "Qwen3-8B", std::nullopt, false, {"home", "work"}, nine_five,
       {"serving Qwen3 8B to your private group home, work", 3, "09:05", StateKind::working}},
      {HostPhase::Serving, "Qwen3-8B", std::nullopt, false, {}, nine_five,
       {"serving Qwen3 8B to no one yet", 3, "09:05", StateKind::working}},
      // A start at the very beginning of the clock is still a time of day.
      {HostPhase::Serving, "Qwen3-8B", std::nullopt, false, {}, 0,
       {"serving Qwen3 8B to no one yet", 3, "00:00", StateKind::working}},
      {HostPhase::Paused, std::nullopt, std::nullopt, false, {}, nine_five,
       {"paused: ", 3, "09:05", StateKind::resting}},
      {HostPhase::Released, std::nullopt, "for the memory", false, {}, nine_five,
       {"asleep: for the memory; the model is released", 3, "09:05", StateKind::dormant}},
      {HostPhase::Stopped, std::nullopt, "the engine stopped", false, {}, nine_five,
       {"stopped: the engine stopped", 3, std::nullopt, StateKind::stopped}},
  };
  for (const Case& c : cases) {
    HostStatusView s;
    s.phase = c.phase;
    s.model = c.model;
    s.why = c.why;
    s.forest = c.forest;
    s.groves = c.groves;
    s.jobs = 3;
    s.started_ms = c.started_ms;
    const StateLine line = host_state_line(s);
    EXPECT_EQ(line.text, c.line.text);
    EXPECT_EQ(line.since, c.line.since) << c.line.text;
    EXPECT_EQ(line.jobs, c.line.jobs) << c.line.text;
    EXPECT_EQ(line.kind, c.line.kind) << c.line.text;
  }
  EXPECT_EQ(host_state_line(std::nullopt), host_state_line_not_hosting());
}

TEST_F(HostViewWords, EventWords) {
  using namespace host_event;
  const std::vector<std::pair<HostEvent, std::string>> cases = {
      {Started{}, "began hosting"},
      {Network{std::nullopt, true}, "the network changed: listening again"},
      {Network{7842, false}, "the network changed: answering again on port 7842"},
      {Admitted{"m", "s", 9, 0, 1}, "admitted for m"},
      {Admitted{"m", "s", 3, 3, 12.0}, "admitted for m: 3 of 3 prompts matched, 12 tokens a second"},
      {Admitted{"m", "s", 1, 12'000, 0.00002}, "admitted for m: 1 of 12000 prompts matched, 0.00002 tokens a second"},
      {Released{"it's late", 1e21}, "released the model: it's late (reloading takes about 1000000000000000000000 s)"},
      {Paused{"as you asked", std::nullopt}, "paused: as you asked"},
      {Paused{"x", 999}, "stepped aside 999 ms after your touch"},
      {Paused{"x", 1000}, "stepped aside 1.0 s after your touch"},
      {Paused{"x", 1500}, "stepped aside 1.5 s after your touch"},
      {Released{"it's late", std::nullopt}, "released the model: it's late"},
      {Released{"it's late", 12.5}, "released the model: it's late (reloading takes about 12.5 s)"},
      // The sentence the host wrote when it restarted the engine, once.
      {Restarted{"restarting the engine after it stopped (exit status: 1); attempt 2 of 3", 2, 3},
       "restarting the engine after it stopped (exit status: 1); attempt 2 of 3"},
      {Serving{}, "serving again"},
      {Stopped{}, "stopped hosting"},
      {Stopped{"boom\x1b[2J"}, "stopped: boom[2J"},
  };
  for (const auto& [event, words] : cases) EXPECT_EQ(host_event_words(event), words);
}

TEST_F(HostViewWords, SectionsOfTheDayPendingAgeTodayPowerAndMemory) {
  HostView v = host_view_not_hosting("kestrel", Species::pine);
  auto titles = [&] {
    std::vector<std::string> out;
    for (const auto& s : host_view_sections(v)) out.push_back(s.title);
    return out;
  };
  EXPECT_EQ(titles(), (std::vector<std::string>{"LAST DAY", "POWER"}));
  EXPECT_EQ(section_text(v, "LAST DAY"), "0 jobs finished on this computer; tovrin' server's record of this computer isn't in yet");
  EXPECT_EQ(section_text(v, "POWER"), "to count its cost: tovrin config set power.watts 250 and power.price");
  v.last_day_jobs = 1;
  v.offline = "tovrin' server didn't answer within 3 s";
  EXPECT_EQ(section_text(v, "LAST DAY"), "1 job finished on this computer; tovrin' server didn't answer within 3 s");
  v.last_day_jobs = 0;
  v.offline.reset();
  const std::vector<std::pair<std::uint64_t, std::string>> busy = {
      {999, " · busy 999 ms"},     {59'999, " · busy 59 s"},          {3'599'999, " · busy 59 min"},
      {3'600'000, " · busy 1 h"},  {3'659'999, " · busy 1 h"},        {5'400'000, " · busy 1 h 30 min"}};
  for (const auto& [ms, words] : busy) {
    v.last_day_busy_ms = ms;
    EXPECT_EQ(section_text(v, "LAST DAY"), "0 jobs finished on this computer" + words +
                                               "; tovrin' server's record of this computer isn't in yet");
  }
  v.last_day_busy_ms = 144'000;
  v.power = PowerFacts{250, std::nullopt, ""};
  EXPECT_EQ(section_text(v, "POWER"), "about 0.01 units while busy in the last day");
  v.last_day_busy_ms = 143'999;
  EXPECT_EQ(section_text(v, "POWER"), "under 0.01 units while busy in the last day");
  v.last_day_busy_ms = 14'400'000;
  v.power = PowerFacts{250, 0.3, "EUR"};
  EXPECT_EQ(section_text(v, "POWER"), "about 1.00 units while busy in the last day: EUR 0.30 at 250 W and EUR 0.3 a unit");
  v.power->currency = "";
  EXPECT_EQ(section_text(v, "POWER"), "about 1.00 units while busy in the last day:  0.30 at 250 W and  0.3 a unit");
  v.memory = MemoryFacts{12'000'000'000, 4'000'000'000, false, std::nullopt, std::nullopt};
  EXPECT_EQ(section_text(v, "MEMORY"), "models get 12.0 GB · 4.0 GB stay for everything else");
  v.memory->set = true;
  v.memory->window = 8192;
  v.memory->parts = 2;
  EXPECT_EQ(section_text(v, "MEMORY"),
            "you gave models 12.0 GB · 4.0 GB stay for everything else; one window of 8,192 tokens: 2 for you, 2 for others");
  // With a record.
  central::HostRecordView r = view_record();
  r.day = {1, 1'234'567, 5, 2'000'000, 3'000'000};
  r.checked = 1;
  r.first_checked_ms = r.at_ms - 36 * 3'600'000ull;
  r.state = "Probation";
  r.cap = {1'000'000, 2'000'000, 9 * 3'600'000ull};
  const std::uint64_t mar5 = 63 * 86'400'000ull, mar6 = 64 * 86'400'000ull;  // 1970-03-05, 1970-03-06
  r.ripening = {{1'000'000, mar5}, {500'000, mar5 + 1000}, {2'000'000, mar6}};
  v.record = r;
  v.last_day_busy_ms = 0;
  EXPECT_EQ(section_text(v, "LAST DAY"), "1 paid job · 1,234,567 tokens read, 5 written; 2 credits paid · 3 fee · 0 pending for you");
  EXPECT_EQ(section_text(v, "PENDING"), "1.5 credits spendable on 5 Mar · 2 on 6 Mar");
  EXPECT_EQ(section_text(v, "AGE"), "1 job checked, none failed · hosting 1 day");
  EXPECT_EQ(section_text(v, "TODAY"), "0 credits of 1 left to earn today · a new day at 09:00");
  r.ripening = {{1, mar5}, {1, mar6}, {1, mar5}, {1, mar6}, {1, mar5}};
  r.checked = 0;
  r.state = "probation";
  r.first_checked_ms = r.at_ms - 12 * 3'600'000ull;
  r.day.charged = 0;
  v.record = r;
  EXPECT_EQ(section_text(v, "PENDING"), "0.000001 credits spendable on 5 Mar · 0.000001 on 6 Mar · 0.000001 on 5 Mar · and 2 more days");
  EXPECT_EQ(section_text(v, "AGE"), "no job checked yet · hosting 0 days · a new host");
  EXPECT_NE(section_text(v, "LAST DAY").find("; nothing paid yet"), std::string::npos);
  r.ripening.clear();
  v.record = r;
  EXPECT_EQ(section_text(v, "PENDING"), "nothing pending");
  // The days hosted count whole days, and only the exact state word marks a new host.
  const std::vector<std::tuple<std::uint64_t, std::string, std::string>> ages = {
      {48, "probation ", "no job checked yet · hosting 2 days"},
      {36, "probation", "no job checked yet · hosting 1 day · a new host"},
      {0, "probation", "no job checked yet · hosting 0 days · a new host"}};
  for (const auto& [hours, state, words] : ages) {
    r.first_checked_ms = r.at_ms - hours * 3'600'000ull;
    r.state = state;
    v.record = r;
    EXPECT_EQ(section_text(v, "AGE"), words) << hours << " h, " << state;
  }
  // A first check after the record's time counts no day.
  r.first_checked_ms = r.at_ms + 1;
  r.checked = 12'345;
  r.failed_30_days = 1'200;
  v.record = r;
  EXPECT_EQ(section_text(v, "AGE"), "12,345 jobs checked, 1,200 failed in 30 days · hosting 0 days · a new host");
  EXPECT_EQ(titles(), (std::vector<std::string>{"LAST DAY", "PENDING", "AGE", "TODAY", "POWER", "MEMORY"}));
}

// The colours of each section's spans: the facts in the text colour, the words
// around them muted, amounts of credits in amber and the checked jobs in bold.
TEST_F(HostViewWords, EachSpanOfTheSectionsHasItsColour) {
  using K = tui::ColourKind;
  const auto kinds = [](const HostView& v) {
    std::vector<std::pair<std::string, std::vector<std::vector<K>>>> out;
    for (const auto& s : host_view_sections(v)) {
      std::vector<std::vector<K>> lines;
      for (const auto& line : s.lines) {
        lines.emplace_back();
        for (const auto& span : line) lines.back().push_back(span.kind);
      }
      out.emplace_back(s.title, std::move(lines));
    }
    return out;
  };
  HostView v = host_view_not_hosting("kestrel", Species::oak);
  v.last_day_busy_ms = 5'000;
  using Sections = std::vector<std::pair<std::string, std::vector<std::vector<K>>>>;
  EXPECT_EQ(kinds(v), (Sections{{"LAST DAY", {{K::Text, K::Muted}, {K::Muted}}}, {"POWER", {{K::Muted}}}}));
  central::HostRecordView r = view_record();
  r.day = {2, 10, 20, 3'000'000, 1'000'000};
  r.checked = 4;
  r.first_checked_ms = 0;
  r.state = "probation";
  r.cap = {2'000'000, 1'000'000, 0};
  r.ripening = {{1'000'000, 63 * 86'400'000ull}, {1'000'000, 64 * 86'400'000ull}};
  v.record = r;
  v.power = PowerFacts{250, 0.3, "EUR"};
  v.memory = MemoryFacts{12'000'000'000, 4'000'000'000, true, 8192, 2};
  EXPECT_EQ(kinds(v), (Sections{
                          {"LAST DAY", {{K::Text, K::Muted, K::Text, K::Muted},
                                        {K::Amber, K::Muted, K::Amber, K::Muted, K::Amber, K::Muted}}},
                          {"PENDING", {{K::Amber, K::Muted, K::Muted, K::Amber, K::Muted}}},
                          {"AGE", {{K::TextBold, K::Text, K::Muted, K::Muted}}},
                          {"TODAY", {{K::Amber, K::Muted}}},
                          {"POWER", {{K::Text}}},
                          {"MEMORY", {{K::Text, K::Muted}, {K::Text, K::Muted}}},
                      }));
}

TEST_F(HostViewWords, TheTextSaysTheStateOnceAndTheMoments) {
  HostView v = host_view_not_hosting("kestrel", Species::pine);
  v.line = {"serving qwen3 to other people", 1234, std::string("09:05"), StateKind::working};
  EXPECT_TRUE(host_view_text(v).starts_with("kestrel is an NVIDIA computer, working: serving qwen3 to other people.\n"
                                            "It has served 1,234 jobs since 09:05.\nLast day: "));
  v.line = {"paused: it's on battery", 1, std::string("09:05"), StateKind::resting};
  v.paused_by_you = PausedByYou{std::nullopt};
  v.hours = "23:00 to 08:00";
  v.service = true;
  EXPECT_TRUE(host_view_text(v).starts_with("kestrel is an NVIDIA computer, paused: it's on battery.\n"
                                            "It serves from 23:00 to 08:00.\n"
                                            "It starts hosting at every login, as a background service.\n"
                                            "You paused it until you resume.\n"
                                            "It has served 1 job since 09:05.\n"));
  // The state word is taken off only where it begins the doing words.
  v.line = {"paused: it's on battery", 1, std::string("09:05"), StateKind::working};
  EXPECT_TRUE(host_view_text(v).starts_with("kestrel is an NVIDIA computer, working: paused: it's on battery.\n"));
  v.line = {"paused", 0, std::nullopt, StateKind::resting};
  v.paused_by_you = PausedByYou{14 * 3'600'000ull + 7 * 60'000ull};
  EXPECT_NE(host_view_text(v).find("paused: paused.\n"), std::string::npos);
  EXPECT_NE(host_view_text(v).find("You paused it until 14:07.\n"), std::string::npos);
  // Each section is one line: its title in words, its lines joined with "; ".
  v.memory = MemoryFacts{12'000'000'000, 4'000'000'000, false, 8192, std::nullopt};
  EXPECT_NE(host_view_text(v).find("\nMemory: models get 12.0 GB · 4.0 GB stay for everything else; one window of "
                                   "8,192 tokens, shared by everyone, yours first.\n"),
            std::string::npos)
      << host_view_text(v);
  EXPECT_EQ(host_view_text(v).find("In the last day:"), std::string::npos);
  // The kinds of computer, each in its words.
  for (const auto& [species, words] : std::vector<std::pair<Species, std::string>>{
           {Species::birch, "kestrel is a Mac, "}, {Species::pine, "kestrel is an NVIDIA computer, "},
           {Species::oak, "kestrel is another computer, "}, {static_cast<Species>(9), "kestrel is another computer, "}}) {
    v.species = species;
    EXPECT_TRUE(host_view_text(v).starts_with(words)) << host_view_text(v);
  }
  v.species = Species::pine;
  v.moments = {{60'000, host_event::Started{}}, {120'000, host_event::Stopped{}}};
  EXPECT_TRUE(host_view_text(v).ends_with("In the last day:\n  00:01 began hosting\n  00:02 stopped hosting\n"));
  const std::string json = json::dump_compact(host_view_json(v));
  EXPECT_NE(json.find(R"("moments":[{"at_ms":60000,"what":"began hosting"},{"at_ms":120000,"what":"stopped hosting"}])"),
            std::string::npos);
  EXPECT_NE(json.find(R"("paused_by_you":{"until_ms":50820000})"), std::string::npos) << json;
}

}  // namespace
}  // namespace tovrin::app::hosting
