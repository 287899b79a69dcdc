// The doctor's readers and wordings: the facts files, the engine words, the
// terminal, the disk, the account's files, hosting's launch words, clocks and
// the groups' reach lines.
#include "cli/app/doctor/doctor.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/app/settings/home.hpp"
#include "testing/run.hpp"

namespace tovrin::app::doctor {
namespace {

using tui::FindingLevel;

TEST(DoctorFacts, CpuNameFromTheFirstKeyThatHasOne) {
  EXPECT_EQ(cpu_model_name("processor\t: 0\nmodel name\t:   AMD   Ryzen 9  7950X\n"), "AMD Ryzen 9 7950X");
  // No "model name" or "Model": the board's "Hardware" line.
  EXPECT_EQ(cpu_model_name("processor : 0\nHardware : BCM2835\n"), "BCM2835");
  // A key only counts whole, and an empty value lets the next key speak.
  EXPECT_EQ(cpu_model_name("model name extra: x\nmodel name :\nModel : Raspberry Pi 4"), "Raspberry Pi 4");
  EXPECT_EQ(cpu_model_name("flags : fpu\n"), std::nullopt);
  // Any white space parts the words: a no-break space, an ideographic space.
  EXPECT_EQ(cpu_model_name("model name : Apple\u00a0M2 \u3000Max\n"), "Apple M2 Max");
}

TEST(DoctorFacts, MemTotalInBytes) {
  EXPECT_EQ(meminfo_total("MemFree: 5 kB\nMemTotal:   33554432 kB\n"), 33554432ull * 1024);
  EXPECT_EQ(meminfo_total("MemTotal: +16 kB"), 16ull * 1024);
  EXPECT_EQ(meminfo_total("MemTotal: + kB"), 0u);
  EXPECT_EQ(meminfo_total("MemTotal: 99999999999999999999999 kB"), 0u);
  EXPECT_EQ(meminfo_total("nothing here"), 0u);
  // A MemTotal line that doesn't read lets a later one count.
  EXPECT_EQ(meminfo_total("MemTotal: + kB\nMemTotal: 2048 kB\n"), 2048ull * 1024);
  // The number ends at any white space.
  EXPECT_EQ(meminfo_total("MemTotal:\u2003512\u00a0kB\n"), 512ull * 1024);
}

TEST(DoctorFacts, EngineWords) {
  using V = local_models::EngineVariantChoice;
  const std::pair<const char*, V> good[] = {{"", V::automatic},      {" auto ", V::automatic}, {"CUDA-12", V::cuda_12},
                                            {"cuda12", V::cuda_12},  {"cuda-13", V::cuda_13}, {" Nvidia ", V::cuda},
                                            {"AMD", V::rocm},        {"rocm", V::rocm},       {"cpu", V::cpu}};
  for (const auto& [word, want] : good) {
    auto got = engine_variant_parse(word);
    ASSERT_TRUE(got) << word;
    EXPECT_EQ(*got, want) << word;
  }
  auto bad = engine_variant_parse(" Metal ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "metal isn't an engine: auto, cpu, cuda, cuda-12, cuda-13 or rocm");
}

TEST(DoctorFacts, DiskLines) {
  const std::uint64_t gib20 = std::uint64_t(20) << 30;
  EXPECT_EQ(disk_finding_for(gib20, false), tui::finding_fine("disk", "20 GB free"));
  EXPECT_EQ(disk_finding_for(gib20 - 1, false),
            tui::finding_note("disk", "19 GB free: a model to host takes 12 to 70 GB"));
  DoctorFinding wsl = disk_finding_for(gib20 * 5, true);
  EXPECT_EQ(wsl.level, FindingLevel::Note);
  EXPECT_EQ(wsl.words, "100 GB free on WSL's virtual disk, a file on Windows' C: drive: C: needs the space too");
  EXPECT_EQ(wsl.fix, "see C:'s free space in File Explorer: a model to host takes 12 to 70 GB");
}

TEST(DoctorFacts, WslLines) {
  Findings one = wsl_findings(WslFacts{std::nullopt, 1}, false);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].level, FindingLevel::Problem);
  EXPECT_EQ(one[0].fix, "wsl --set-version <the distribution> 2, in PowerShell");
  Findings two = wsl_findings(WslFacts{"Ubuntu", 2}, true);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[1].level, FindingLevel::Fine);
  EXPECT_EQ(two[2].fix, "tovrin pause before you play");
  EXPECT_EQ(wsl_findings(WslFacts{"Ubuntu", 2}, false)[1].fix,
            "tovrin host --when 23:00-08:00, or tovrin pause while you work");
}

// The idle probe asked only under WSL2; one that fails counts as no reading
// and the report still comes.
TEST(DoctorFacts, WslIdleProbeThatFailsIsNoReading) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  struct Case {
    std::optional<WslFacts> wsl;
    int probe;  // 0 no reading, 1 a reading, 2 throws
    bool asked;
    Findings want;
  };
  const WslFacts two{"Ubuntu", 2}, one{std::nullopt, 1};
  const std::vector<Case> cases = {
      {std::nullopt, 1, false, {}},
      {one, 1, false, wsl_findings(one, false)},
      {two, 1, true, wsl_findings(two, true)},
      {two, 0, true, wsl_findings(two, false)},
      {two, 2, true, wsl_findings(two, false)},
  };
  for (const auto& c : cases) {
    bool asked = false;
    auto probe = [&asked, p = c.probe]() -> bool {
      asked = true;
      if (p == 2) throw std::runtime_error("PowerShell went away");
      return p == 1;
    };
    auto got = (*rt)->block_on([&]() -> Task<Result<Findings>> { co_return co_await doctor_wsl(c.wsl, probe); }());
    ASSERT_TRUE(got) << c.probe;
    EXPECT_EQ(asked, c.asked) << c.probe;
    EXPECT_EQ(*got, c.want) << c.probe;
  }
}

TEST(DoctorTerminal, FindingsForEachKindOfTerminal) {
  TerminalFacts tty;
  tty.stdout_terminal = true;
  tty.utf8 = true;
  tty.size_known = true;
  tty.columns = 80;
  tty.rows = 24;
  struct Case {
    const char* what;
    TerminalFacts facts;
    std::vector<std::string> words;
  };
  auto with = [&](auto change) {
    TerminalFacts f = tty;
    change(f);
    return f;
  };
  const std::string k256 = "shows 256 colours: tovrin uses the nearest to the brand's, and leaves your background alone";
  const Case cases[] = {
      {"a pipe, whatever the locale", with([](TerminalFacts& f) { f.stdout_terminal = false, f.utf8 = false; }),
       {"not a terminal: tovrin prints plain lines here"}},
      {"80 x 24 exactly", tty, {k256}},
      {"truecolor in mixed case", with([](TerminalFacts& f) { f.colorterm = "TrueColor"; }),
       {"shows the brand's exact colours (24-bit)"}},
      {"NO_COLOR first", with([](TerminalFacts& f) { f.no_color = true, f.term = "dumb"; }),
       {"NO_COLOR is set: tovrin prints plain lines, without colour"}},
      {"DUMB is not dumb", with([](TerminalFacts& f) { f.term = "DUMB"; }), {k256}},
      {"dumb", with([](TerminalFacts& f) { f.term = "dumb"; }), {"TERM=dumb: tovrin prints plain lines"}},
      {"not UTF-8, small window", with([](TerminalFacts& f) { f.utf8 = false, f.columns = 100, f.rows = 23; }),
       {k256, "its language settings aren't UTF-8, and the drawings, the map and the lines need it",
        "this window is 100 \u00d7 23: the views fit 80 \u00d7 24, and get larger with it"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& f : terminal_findings(c.facts)) got.push_back(f.words);
    EXPECT_EQ(got, c.words) << c.what;
  }
}

TEST(DoctorTerminal, TheFirstLocaleVariableSetDecides) {
  testing::ScopedEnv env;
  env.set("LC_ALL", "C");
  env.set("LC_CTYPE", std::nullopt);
  env.set("LANG", "en_US.UTF-8");
  EXPECT_FALSE(terminal_facts().utf8);
  env.set("LC_ALL", "");  // set but empty: the next one decides
  EXPECT_TRUE(terminal_facts().utf8);
  env.set("LANG", "de_DE.utf8");
  EXPECT_TRUE(terminal_facts().utf8);
  env.set("LANG", std::nullopt);
  EXPECT_FALSE(terminal_facts().utf8);
}

TEST(DoctorAccount, FilesOthersCanReadAreProblems) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("HOME", dir.path().string());
  const auto home = dir.path() / ".tovrin";
  std::filesystem::create_directories(home);
  ::chmod(home.c_str(), 0755);
  auto f = permission_finding(home, 0700);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->words, "~/.tovrin can be read by others (mode 755)");
  EXPECT_EQ(f->fix, "chmod 700 ~/.tovrin");
  EXPECT_EQ(f->level, FindingLevel::Problem);
  ::chmod(home.c_str(), 0700);
  EXPECT_FALSE(permission_finding(home, 0700));
  const auto key = dir.write(".tovrin/account.key", "k");
  ::chmod(key.c_str(), 0640);
  auto k = permission_finding(key, 0600);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->words, "~/.tovrin/account.key can be read by others (mode 640)");
  EXPECT_EQ(k->fix, "chmod 600 ~/.tovrin/account.key");
  EXPECT_FALSE(permission_finding(home / "missing", 0600));
  // Without config.json: the account note, and the key file's own line.
  Findings account = account_findings(home);
  ASSERT_EQ(account.size(), 2u);
  EXPECT_EQ(account[0].level, FindingLevel::Note);
  EXPECT_EQ(account[1].words, "~/.tovrin/account.key can be read by others (mode 640)");
}

// The account is named by its first 8 characters, a character of several
// bytes whole.
TEST(DoctorAccount, TheAccountIsNamedByItsFirstEightCharacters) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("HOME", dir.path().string());
  const auto home = dir.path() / ".tovrin";
  const struct {
    std::string account, shown;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "01234567"},
      {"abc", "abc"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
  };
  for (const auto& c : cases) {
    dir.write(".tovrin/config.json", R"({"gateway":"g","account":")" + c.account +
                                         R"(","log_keys":{"origin":"o","log_key":"k","rangers":[],"threshold":0}})");
    const Findings account = account_findings(home);
    ASSERT_FALSE(account.empty()) << c.account;
    EXPECT_EQ(account[0].words, c.shown + ": its key isn't on this computer") << c.account;
  }
}

TEST(DoctorAccount, WhereTheSettingsLive) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("HOME", dir.path().string());
  const auto home = dir.path() / ".tovrin";
  std::filesystem::create_directories(home);
  EXPECT_EQ(settings_finding(home).words,
            "tovrin's defaults: tovrin config set keeps yours in ~/.tovrin/code/settings.json");
  dir.write(".tovrin/code/settings.json", "{}");
  EXPECT_EQ(settings_finding(home).words,
            "tovrin code's own, kept in ~/.tovrin/code/settings.json: no tovrin account needed");
  dir.write(".tovrin/config.json", "{}");
  EXPECT_EQ(settings_finding(home).words, "kept in ~/.tovrin/config.json, with this computer's tovrin setup");
}

TEST(DoctorHosting, LaunchOptionValues) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(launch_option_value(Args{"--engine-variant", "cuda-13"}, "--engine-variant"), "cuda-13");
  EXPECT_EQ(launch_option_value(Args{"--engine-variant=cuda-13"}, "--engine-variant"), "cuda-13");
  EXPECT_EQ(launch_option_value(Args{"--engine-variant="}, "--engine-variant"), "");
  // The name as the last word: the search goes on, and finds nothing after it.
  EXPECT_EQ(launch_option_value(Args{"--engine-variant"}, "--engine-variant"), std::nullopt);
  EXPECT_EQ(launch_option_value(Args{"--engine-variantx", "a"}, "--engine-variant"), std::nullopt);
  EXPECT_EQ(launch_option_value(Args{"--quellan=a", "--quellan", "b"}, "--quellan"), "a");
}

// TOVRIN_QUELLAN naming a program that is there is the engine, whatever bytes its
// name holds; naming one that isn't there, the search goes on.
TEST(DoctorHosting, TheEngineNamedByTheEnvironmentWhenItIsThere) {
  testing::TempDir dir;
  const auto engine_line = [&](const std::filesystem::path& named) {
    ::setenv("TOVRIN_QUELLAN", named.c_str(), 1);
    std::string line;
    for (const auto& f : hosting_findings(dir.path()))
      if (f.words.starts_with("the engine: ") || f.words.starts_with("no engine found")) line = f.words;
    ::unsetenv("TOVRIN_QUELLAN");
    return line;
  };
  for (const std::string name : {"quellan", "quell\xff" "an"}) {
    const std::filesystem::path program = dir.path() / name;
    testing::write_file(program, "#!/bin/sh\n");
    const std::string line = engine_line(program);
    EXPECT_TRUE(line.starts_with("the engine: ")) << line;
    EXPECT_NE(line.find(dir.path().filename().string()), std::string::npos) << line;
  }
  const std::string missing = engine_line(dir.path() / "gone");
  EXPECT_EQ(missing.find("gone"), std::string::npos) << missing;
}

TEST(DoctorWords, ClockDifferences) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-45'000, "45 s"},       {30'001, "30 s"},         {119'999, "119 s"}, {120'000, "2 minutes"},
      {-300'000, "5 minutes"}, {1'800'000, "30 minutes"}, {7'199'999, "119 minutes"}, {7'200'000, "2 hours"}};
  for (const auto& [ms, words] : cases) EXPECT_EQ(clock_difference_words(ms), words) << ms;
}

TEST(DoctorWords, GroupReachLines) {
  using K = groups::Reach::Kind;
  auto member = [](std::string label, K kind, bool self = false) {
    groups::GroveViewMember m;
    m.label = std::move(label);
    m.reach.kind = kind;
    m.this_computer = self;
    return m;
  };
  groups::GroveViewGroup alone{"home", {member("me", K::serving, true)}};
  DoctorFinding f = group_reach_finding("private groups", alone);
  EXPECT_EQ(f, tui::finding_note("private groups", "home: no other computer yet", "tovrin group invite home"));
  groups::GroveViewGroup asleep{"home", {member("me", K::online, true), member("box", K::away)}};
  EXPECT_EQ(group_reach_finding("private groups", asleep).words,
            "home: no other computer answering; the one with the model may be asleep");
  groups::GroveViewGroup one{"home", {member("me", K::online, true), member("box", K::serving)}};
  EXPECT_EQ(group_reach_finding("private groups", one),
            tui::finding_fine("private groups", "home: the other computer, box, is serving"));
  groups::GroveViewGroup some{"team", {member("a", K::serving), member("b", K::away), member("c", K::serving)}};
  EXPECT_EQ(group_reach_finding("private groups", some).words, "team: 2 of the 3 other computers serving: a, c");
  groups::GroveViewGroup unlisted{"team", {member("a", K::not_listed), member("b", K::not_listed)}};
  DoctorFinding u = group_reach_finding("private groups", unlisted);
  EXPECT_EQ(u.level, FindingLevel::Note);
  EXPECT_TRUE(u.words.starts_with("team: a and b serve model files")) << u.words;
}

}  // namespace
}  // namespace tovrin::app::doctor

namespace tovrin::app::doctor {
namespace {

TEST(DoctorShiftEnter, WhatABindingSends) {
  using K = ShiftEnterSends::Kind;
  EXPECT_EQ(describe_sent_bytes("\r"), (ShiftEnterSends{K::enter, ""}));
  EXPECT_EQ(describe_sent_bytes("\n"), (ShiftEnterSends{K::new_line, "a line feed, which tovrin code takes as Ctrl+J"}));
  EXPECT_EQ(describe_sent_bytes("\x1b\r").description, "ESC and Enter, which tovrin code takes as Alt+Enter");
  EXPECT_EQ(describe_sent_bytes("\\\r\n").kind, K::other);
  EXPECT_EQ(describe_sent_bytes("\x1b[13;2u").kind, K::new_line);
  EXPECT_EQ(describe_sent_bytes("a\"\x1b").description, "\"a\\\"\\u{1b}\"");
  EXPECT_EQ(describe_sent_bytes("").description, "\"\"");
  // A character that prints nothing of its own is named, not left to vanish.
  EXPECT_EQ(describe_sent_bytes("a\u202e\t").description, "\"a\\u{202e}\\t\"");
  EXPECT_EQ(unescape_terminal_text("\\x1b\\r"), "\x1b\r");
  EXPECT_EQ(unescape_terminal_text("\\u0041\\e\\q\\"), "A\x1b\\q\\");
  // Four characters are taken whatever they are: "+41\\" reads as no number, and gives nothing.
  EXPECT_EQ(unescape_terminal_text("\\u+41\\e"), "e");
  EXPECT_EQ(unescape_terminal_text("\\xzz!"), "!");
  // Characters, not bytes, are taken after the escape: a character of two or
  // three bytes counts once, and what follows the taken ones stays.
  EXPECT_EQ(unescape_terminal_text("\\x\u00e9!"), "");
  EXPECT_EQ(unescape_terminal_text("\\u12\u00e93z"), "z");
  EXPECT_EQ(unescape_terminal_text("\\x\u3000zq"), "q");
  // A path inside the home folder is shown from "~/", also when the home is
  // written with a final "/"; a folder that only begins with the home's name is
  // not inside it.
  struct AdviceCase {
    const char* path;
    std::optional<std::filesystem::path> home;
    const char* shown;
  };
  for (const AdviceCase& c : std::vector<AdviceCase>{
           {"/home/ana/.config/kitty/kitty.conf", std::filesystem::path("/home/ana"), "~/.config/kitty/kitty.conf"},
           {"/home/ana/.config/kitty/kitty.conf", std::filesystem::path("/home/ana/"), "~/.config/kitty/kitty.conf"},
           {"/home/anabel/kitty.conf", std::filesystem::path("/home/ana"), "/home/anabel/kitty.conf"},
           {"/home/ana", std::filesystem::path("/home/ana"), "~/"},
           {"/etc/kitty.conf", std::nullopt, "/etc/kitty.conf"},
       })
    EXPECT_EQ(path_for_display(c.path, c.home), c.shown) << c.path;
  EXPECT_TRUE(is_shift_enter_key_name(" global:Shift+Return "));
  EXPECT_FALSE(is_shift_enter_key_name("ctrl+enter"));
}

TEST(DoctorShiftEnter, TheTerminalAndItsSettings) {
  testing::TempDir dir;
  TerminalIdentity id;
  id.home = dir.path();
  // kitty, from its window variable, with a binding that sends a line feed.
  id.kitty = true;
  dir.write(".config/kitty/kitty.conf", "map shift+enter send_text all \\n\n");
  Findings kitty = shift_enter_advice(id);
  ASSERT_EQ(kitty.size(), 1u);
  EXPECT_EQ(kitty[0], tui::finding_fine("terminal",
                                        "Shift+Enter: your kitty settings (~/.config/kitty/kitty.conf) send a line "
                                        "feed, which tovrin code takes as Ctrl+J, so it makes a new line in tovrin code"));
  dir.write(".config/kitty/kitty.conf", "map shift+enter send_text all \\n\nmap shift+enter send_key enter\n");
  EXPECT_TRUE(shift_enter_advice(id)[0].words.starts_with(
      "Shift+Enter: your kitty settings (~/.config/kitty/kitty.conf) send Enter for it, so it doesn't make"));
  // Words are split at any white space: a no-break space, an ideographic space,
  // a tab, a carriage return not before the line feed.
  dir.write(".config/kitty/kitty.conf", "map\u00a0shift+enter\tsend_key\u3000ctrl+j\r\r\n");
  EXPECT_EQ(shift_enter_advice(id)[0],
            tui::finding_fine("terminal", "Shift+Enter: your kitty settings (~/.config/kitty/kitty.conf) send Ctrl+J, "
                                          "so it makes a new line in tovrin code"));
  // A key written with control characters in it reaches the sentence without them.
  dir.write(".config/kitty/kitty.conf", "map shift+enter send_key \x1b]0;x\x07red\n");
  EXPECT_EQ(shift_enter_advice(id)[0].words,
            "Shift+Enter: your kitty settings (~/.config/kitty/kitty.conf) send ]0;xred for it, so it doesn't make a "
            "new line in tovrin code; Ctrl+J makes a new line in every terminal, and Alt+Enter does where Alt (on a "
            "Mac, Option) sends ESC");
  // TERM_PROGRAM is looked at first; WezTerm always gets its row.
  id.term_program = "WezTerm";
  EXPECT_TRUE(shift_enter_advice(id)[0].words.starts_with("Shift+Enter: WezTerm sends it as Enter"));
  // Ghostty's unbind, and VS Code's keybindings with comments and trailing commas.
  id.term_program = "ghostty";
  dir.write(".config/ghostty/config", "keybind = global:shift+enter=text:\\x1b\\r\n");
  EXPECT_EQ(shift_enter_advice(id)[0].level, FindingLevel::Fine);
  dir.write(".config/ghostty/config", "keybind = shift+enter=unbind\n");
  EXPECT_NE(shift_enter_advice(id)[0].words.find("send Enter for it"), std::string::npos);
  id.term_program = "vscode";
  dir.write(".config/Code/User/keybindings.json",
            "[ // mine\n {\"key\": \"shift+enter\", \"command\": \"workbench.action.terminal.sendSequence\","
            " \"args\": {\"text\": \"\\u001b\\r\"}}, /* then */\n"
            " {\"key\": \"shift+enter\", \"command\": \"workbench.action.terminal.sendSequence\","
            " \"args\": {\"text\": \"\\\\\\r\\n\"},},\n]");
  Findings code = shift_enter_advice(id);
  EXPECT_EQ(code[0].level, FindingLevel::Note);
  EXPECT_NE(code[0].words.find("Claude Code's terminal setup"), std::string::npos) << code[0].words;
  // An unknown terminal inside tmux: two lines, tmux's second.
  TerminalIdentity other;
  other.term = "xterm-256color";
  other.tmux = true;
  Findings two = shift_enter_advice(other);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(two[0].words.starts_with("Shift+Enter: this terminal doesn't say which it is (TERM=xterm-256color), so"));
  EXPECT_EQ(two[1].fix, "set -s extended-keys on, in ~/.tmux.conf");
  other.term = "xterm\x1b[2J";
  EXPECT_TRUE(shift_enter_advice(other)[0].words.starts_with(
      "Shift+Enter: this terminal doesn't say which it is (TERM=xterm[2J), so"));
}

TEST(DoctorShiftEnter, TheEnvironmentAsItIsSet) {
  testing::ScopedEnv env;
  // A folder's name that isn't UTF-8 is still that folder; an empty variable is none.
  env.set("XDG_CONFIG_HOME", std::string("/tmp/conf\xff"));
  env.set("KITTY_WINDOW_ID", std::string("\xfe"));
  env.set("TMUX", std::string(""));
  env.set("TERM_PROGRAM", std::nullopt);
  const TerminalIdentity id = terminal_identity();
  EXPECT_EQ(id.xdg_config_home, std::optional<std::string>("/tmp/conf\xff"));
  EXPECT_TRUE(id.kitty);
  EXPECT_FALSE(id.tmux);
  EXPECT_EQ(id.term_program, std::nullopt);
}

}  // namespace
}  // namespace tovrin::app::doctor
