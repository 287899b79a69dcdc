// The background service's unit: its name, path, exact text, and the program
// read back from it.
#include "cli/app/service/service.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cerrno>

#include "testing/run.hpp"

namespace tovrin::service {
namespace {

namespace fs = std::filesystem;
using tovrin::testing::ScopedEnv;
using tovrin::testing::TempDir;

TEST(SystemdQuote, BareOnlyForThePlainCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/tovrin", "/usr/bin/tovrin"},
      {"--gguf=a_b-c.d:e,f+g@h", "--gguf=a_b-c.d:e,f+g@h"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"50%", "\"50%%\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"$HOME", "\"$HOME\""},  // "$" is doubled only in ExecStart
  };
  for (const auto& [value, quoted] : cases) EXPECT_EQ(systemd_quote(value), quoted) << value;
}

TEST(ServiceUnit, TheTextLineByLine) {
  ServiceSpec spec{.label = "com.tovrin.grow",
                   .program = "/opt/my tools/tovrin",
                   .args = {"host", "--log", "--gguf", "/m/a$1 50%.gguf", "", "--group", "home"},
                   .working_folder = "/home/ana/work",
                   .environment = {{"TOVRIN_HOME", "/home/ana/.tovrin"}, {"TOVRIN_QUELLAN", "/opt/q uellan"}},
                   .log = "/home/ana/My 100%/host.log"};
  auto text = service_unit_text(spec);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=tovrin: this computer hosts for the public network and your private groups\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/my tools/tovrin\" host --log --gguf \"/m/a$$1 50%%.gguf\" \"\" --group home\n"
            "WorkingDirectory=/home/ana/work\n"
            "Environment=TOVRIN_HOME=/home/ana/.tovrin\n"
            "Environment=\"TOVRIN_QUELLAN=/opt/q uellan\"\n"
            "Restart=on-failure\n"
            "RestartSec=30\n"
            "StandardOutput=append:/home/ana/My 100%%/host.log\n"
            "StandardError=append:/home/ana/My 100%%/host.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // A line break or any other control character can't be carried by a unit.
  const std::vector<std::string> bad_values = {"a\nExecStartPre=/bin/evil", "tab\there", std::string("nul\0x", 5)};
  for (const std::string& bad : bad_values) {
    ServiceSpec broken = spec;
    broken.args.push_back(bad);
    EXPECT_FALSE(service_unit_text(broken)) << bad;
  }
  ServiceSpec broken_env = spec;
  broken_env.environment.emplace_back("TOVRIN_RECEIPTS_PLUGIN", "x\ry");
  auto refused = service_unit_text(broken_env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "hosting can't be a service with \"TOVRIN_RECEIPTS_PLUGIN=x\\ry\": a service's unit can't hold its control "
            "character");
}

TEST(ServiceUnit, NamedAndPlacedByTheHomeFolders) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", dir.path().string());
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("TOVRIN_HOME", std::nullopt);
  const fs::path home = dir.path() / ".tovrin";
  EXPECT_EQ(service_unit_name(home), "com.tovrin.grow");
  EXPECT_EQ(service_unit_path(home).value(), dir.path() / ".config/systemd/user/com.tovrin.grow.service");
  // TOVRIN_HOME set, even empty (and even to the default folder), names a service of its own.
  std::array<unsigned char, crypto_hash_sha256_BYTES> d{};
  const std::string text = home.string();
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  const std::string own = fmt::format("com.tovrin.grow.{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3]);
  for (const char* value : {"", "/somewhere"}) {
    env.set("TOVRIN_HOME", value);
    EXPECT_EQ(service_unit_name(home), own) << value;
  }
  env.set("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
  EXPECT_EQ(service_unit_path(home).value(), dir.path() / "xdg/systemd/user" / (own + ".service"));
  env.set("XDG_CONFIG_HOME", "relative/xdg");  // not a folder by the rules of XDG: ignored
  EXPECT_EQ(service_unit_path(home).value(), dir.path() / ".config/systemd/user" / (own + ".service"));
  env.set("HOME", std::nullopt);
  auto none = service_unit_path(home);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "HOME isn't set");
  EXPECT_FALSE(host_service_installed(home));
}

TEST(ServiceUnit, TheProgramReadBack) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", dir.path().string());
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("TOVRIN_HOME", std::nullopt);
  const fs::path unit = dir.path() / ".config/systemd/user/com.tovrin.grow.service";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[Service]\r\nExecStart=\"/opt/my tools/tovrin\" host --log\r\n", "/opt/my tools/tovrin"},
      {"ExecStart=/usr/bin/tovrin host --log\n", "/usr/bin/tovrin"},
      {"ExecStart=\"/a\\\"b/100%%/$$x\" host\n", "/a\"b/100%/$x"},
      {"ExecStart=\"/never closed host\n", std::nullopt},
      {"ExecStart=\"/ends in a backslash\\", std::nullopt},
      {"ExecStart=\n", ""},
      // A carriage return with no line feed after it is the line's own.
      {"ExecStart=/usr/bin/tovrin\r", "/usr/bin/tovrin\r"},
      // A file that isn't text is no unit.
      {"ExecStart=/usr/bin/tovr\xff" "in host\n", std::nullopt},
      {"[Service]\nRestart=no\n", std::nullopt},
      {"<key>ProgramArguments</key>\n<array><string>/Applications/a &amp; b/&quot;t&quot;</string>",
       "/Applications/a & b/\"t\""},
      {"<key>ProgramArguments</key><array></array>", std::nullopt},
  };
  EXPECT_EQ(service_installed_program(dir.path()), std::nullopt);
  for (const auto& [text, program] : cases) {
    tovrin::testing::write_file(unit, text);
    EXPECT_EQ(service_installed_program(dir.path()), program) << text;
    EXPECT_TRUE(host_service_installed(dir.path()));
  }
}

// The unit's folder that can't be made is the system's error, in its own words.
TEST(ServiceUnit, AFolderThatCantBeMadeIsTheSystemsError) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", dir.path().string());
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("TOVRIN_HOME", std::nullopt);
  tovrin::testing::write_file(dir.path() / ".config", "a file where the folder goes");
  auto runtime = Runtime::create().value();
  auto made = runtime->block_on(service_install(dir.path() / ".tovrin", {"/w", {"--gguf", "m.gguf"}}));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), Error::from_errno(ENOTDIR).text());
}

// Uninstalling answers true only for a unit it removed itself: one taken away
// while systemctl was disabling it is the removal's failure, not a removal.
TEST(ServiceUnit, UninstallTellsOnlyOfTheRemovalItMade) {
  struct Case {
    const char* what;
    bool there;
    bool taken_meanwhile;
    std::optional<bool> answer;  // none: the removal's error
    const char* log;
  };
  const Case cases[] = {
      {"removed", true, false, true, "--user disable --now com.tovrin.grow.service\n--user daemon-reload\n"},
      {"taken away while disabled", true, true, std::nullopt, "--user disable --now com.tovrin.grow.service\n"},
      {"never there", false, false, false, ""},
  };
  auto runtime = Runtime::create().value();
  for (const Case& c : cases) {
    TempDir dir;
    ScopedEnv env;
    env.set("HOME", dir.path().string());
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("TOVRIN_HOME", std::nullopt);
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(TOVRIN_TESTING_DIR) / "systemctl_stand_in.sh", bin / "systemctl");
    const char* path = std::getenv("PATH");
    env.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    const fs::path log = dir.path() / "systemctl.log";
    env.set("SYSTEMCTL_LOG", log.string());
    const fs::path home = dir.path() / ".tovrin";
    const fs::path unit = service_unit_path(home).value();
    if (c.there) tovrin::testing::write_file(unit, "[Unit]\n");
    env.set("SYSTEMCTL_TAKES_AWAY", c.taken_meanwhile ? std::optional<std::string>(unit.string()) : std::nullopt);

    auto removed = runtime->block_on(service_uninstall(home));
    if (c.answer) {
      ASSERT_TRUE(removed) << c.what << ": " << removed.error().text();
      EXPECT_EQ(*removed, *c.answer) << c.what;
    } else {
      ASSERT_FALSE(removed) << c.what;
      EXPECT_EQ(removed.error().text(), Error::from_errno(ENOENT).context("removing " + unit.string()).text()) << c.what;
    }
    EXPECT_FALSE(fs::exists(unit)) << c.what;
    EXPECT_EQ(fs::exists(log) ? tovrin::testing::read_file(log) : std::string(), c.log) << c.what;
  }
}

TEST(ServiceUnit, ASpecLeavesOutTheWordsOfOneRun) {
  TempDir dir;
  ScopedEnv env;
  env.set("TOVRIN_HOME", std::nullopt);
  env.set("TOVRIN_QUELLAN", "");
  env.set("TOVRIN_RECEIPTS_PLUGIN", "/p/libtovrin_receipts.so");
  auto spec = service_spec(dir.path(), {"/w", {"--log", "--gguf", "m.gguf", "--install", "--engine-arg", "--log"}});
  ASSERT_TRUE(spec) << spec.error().text();
  EXPECT_EQ(spec->args, (std::vector<std::string>{"host", "--log", "--gguf", "m.gguf", "--engine-arg", "--log"}));
  EXPECT_EQ(spec->working_folder, "/w");
  EXPECT_EQ(spec->log, dir.path() / "host.log");
  EXPECT_EQ(spec->environment, (std::vector<std::pair<std::string, std::string>>{
                                   {"TOVRIN_QUELLAN", ""}, {"TOVRIN_RECEIPTS_PLUGIN", "/p/libtovrin_receipts.so"}}));
  EXPECT_EQ(spec->label, "com.tovrin.grow");
}

}  // namespace
}  // namespace tovrin::service
