// tovrin init, whoami and models as a person uses them, against the central
// server's stand-in, which checks every signature with PyNaCl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/central_test.hpp"
#include "testing/run.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

mode_t account_mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The account id and public key of a key file, computed by PyNaCl and hashlib
// (not by the program): "<32 hex> <64 hex>".
std::pair<std::string, std::string> id_and_key_of(const fs::path& key_file) {
  RunOptions o;
  o.args = {"-c",
            "import hashlib, sys\n"
            "from nacl.signing import SigningKey\n"
            "k = SigningKey(open(sys.argv[1], 'rb').read()).verify_key.encode()\n"
            "print(hashlib.sha256(b'tovrin/acct/v1\\0' + k).digest()[:16].hex(), k.hex())\n",
            key_file.string()};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  RunResult r = run("/usr/bin/python3", o);
  auto space = r.out.find(' ');
  if (r.status != 0 || space == std::string::npos) return {};
  return {r.out.substr(0, space), r.out.substr(space + 1, 64)};
}

// The label this computer gets from its name: letters and digits, "-" between.
std::string this_computer_label() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  std::string name = buf, label;
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  bool gap = false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      gap = true;
      continue;
    }
    if (gap && !label.empty()) label += '-';
    gap = false;
    label += char(std::tolower(static_cast<unsigned char>(c)));
  }
  if (label.size() > 32) label.resize(32);
  while (label.ends_with('-')) label.pop_back();
  return label.empty() ? "device" : label;
}

struct Account : CentralTest {
  RunResult tovrin(std::vector<std::string> args) const { return run_tovrin(std::move(args)); }
  RunResult init(std::vector<std::string> more = {}) const { return init_account(std::move(more)); }
  Json config() const { return Json::parse(read_file(home() / "config.json")); }
  // Nothing secret in what the program printed: no key, no signed header.
  void expect_no_secrets(const RunResult& r) const {
    for (const auto& seen : server.log())
      if (seen["headers"].contains("x-tovrin-account")) {
        const std::string header = seen["headers"]["x-tovrin-account"];
        EXPECT_EQ(r.out.find(header.substr(0, 40)), std::string::npos);
        EXPECT_EQ(r.err.find(header.substr(0, 40)), std::string::npos);
      }
  }
};

TEST_F(Account, NoAdultNoAccountAndNothingSent) {
  RunResult r = tovrin({"init", "--country", "de", "--gateway", server.base_url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "(x_x)  tovrin is for adults: confirm you are 18 or older with --adult\n");
  EXPECT_FALSE(fs::exists(home() / "account.key"));
  EXPECT_TRUE(server.log().empty());
  RunResult nothing = tovrin({"init", "--gateway", server.base_url()});
  EXPECT_EQ(nothing.err,
            "(x_x)  tovrin init needs the country you live in and your word that you're 18 or older: tovrin init "
            "--country IN --adult (typed alone in a terminal, it asks)\n");
}

TEST_F(Account, InitOpensAnAccountAndPinsTheLogKeys) {
  RunResult r = init();
  ASSERT_EQ(r.status, 0) << r.err;
  auto [id, key] = id_and_key_of(home() / "account.key");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(r.out, "(^_^)  account " + id + " opened on " + server.base_url() +
                       "\n"
                       "       starting credits: 5, yours to spend within 60 days\n"
                       "       your key is in a file only you can read\n"
                       "       write a recovery file now: tovrin account recovery\n"
                       "       then: tovrin code in a project's folder, tovrin ask \"a question\", or tovrin host\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fs::file_size(home() / "account.key"), 32u);
  EXPECT_EQ(account_mode_of(home() / "account.key"), 0600u);
  EXPECT_EQ(account_mode_of(home()), 0700u);
  EXPECT_EQ(account_mode_of(home() / "config.json"), 0600u);
  Json c = config();
  EXPECT_EQ(c["account"], id);
  EXPECT_EQ(c["gateway"], server.base_url());
  EXPECT_EQ(c["country"], "DE");
  EXPECT_EQ(c["default_model"], "m-a");
  const std::string text = read_file(home() / "config.json");
  EXPECT_LT(text.find("\"origin\""), text.find("\"log_key\""));
  EXPECT_LT(text.find("\"log_key\""), text.find("\"rangers\""));
  EXPECT_LT(text.find("\"rangers\""), text.find("\"threshold\""));
  EXPECT_EQ(c["log_keys"]["rangers"], Json::parse(R"([["w1",")" + std::string(64, 'a') + R"("]])"));

  auto seen = server.log();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/v1/accounts/open");
  EXPECT_EQ(seen[0]["signature"], "good") << "the open ticket must check out with PyNaCl";
  Json body = Json::parse(seen[0]["body"].get<std::string>());
  EXPECT_EQ(body["country"], "de");
  EXPECT_EQ(body["adult"], true);
  EXPECT_FALSE(body.contains("invite"));
  EXPECT_EQ(seen[0]["body"].get<std::string>().rfind("{\"ticket\":", 0), 0u);

  RunResult again = init();
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "(x_x)  already initialized: account " + id + " on " + server.base_url() + "\n");
  expect_no_secrets(r);
}

TEST_F(Account, RefusedOpeningsInThePersonsWords) {
  const std::string page = "<html>" + std::string(4994, 'x');
  struct Case {
    Json open;
    std::string words;
  } cases[] = {
      {stand_in_answer(403, {{"error", {{"code", "country_blocked"}, {"message", "  not here  "}}}}), "not here"},
      {stand_in_answer(403, {{"error", {{"code", "Country_blocked"}, {"message", "not here"}}}}),
       "tovrin's server refused: not here"},
      {stand_in_answer(502, page), "tovrin's server answered 502 Bad Gateway: " + page.substr(0, 300)},
  };
  for (const auto& c : cases) {
    server.script({{"answers", {{"POST /v1/accounts/open", {c.open}}}}});
    RunResult r = init();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "(x_x)  opening the account: " + c.words + "\n");
    EXPECT_FALSE(fs::exists(home() / "config.json"));
  }
  // The same key each time: a key made by the first try is kept, never replaced.
  auto seen = server.log();
  ASSERT_EQ(seen.size(), 6u);  // each try: the open, then the account's own record (404)
  EXPECT_EQ(seen[1]["path"], "/v1/accounts/" + id_and_key_of(home() / "account.key").first);
  EXPECT_EQ(seen[1]["signature"], "good");
  EXPECT_EQ(seen[1]["path"], seen[5]["path"]);
}

TEST_F(Account, AnAccountOpenedBeforeIsTakenOnTheNextRun) {
  server.script({{"answers", {{"GET /v1/log/keys", {stand_in_answer(500, {{"error", {{"message", "busy"}}}})}}}}});
  RunResult first = init();
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.err, "(x_x)  tovrin's server answered 500 Internal Server Error: busy\n");
  EXPECT_TRUE(fs::exists(home() / "account.key"));
  EXPECT_FALSE(fs::exists(home() / "config.json"));
  server.script({{"answers", Json::object()}});
  RunResult second = init();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("starting credits: 5,"), std::string::npos) << second.out;
  EXPECT_EQ(config()["account"], id_and_key_of(home() / "account.key").first);
}

TEST_F(Account, ADamagedKeyIsNeverReplaced) {
  fs::create_directories(home());
  dir.write("home/.tovrin/account.key", "short");
  RunResult r = init();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "(x_x)  account.key is not 32 bytes\n");
  EXPECT_EQ(read_file(home() / "account.key"), "short");
  EXPECT_TRUE(server.log().empty());
}

TEST_F(Account, PlainHttpGoesOnlyToThisComputer) {
  RunResult r = tovrin({"init", "--country", "de", "--adult", "--gateway", "http://192.0.2.1:9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("doesn't begin with https://"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(home() / "account.key"));
}

TEST_F(Account, WhoamiShowsTheAccountView) {
  RunResult fresh = tovrin({"whoami"});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.err, "(x_x)  this computer has no tovrin account yet: tovrin init sets one up\n");
  ASSERT_EQ(init().status, 0);
  const std::string id = config()["account"];
  RunResult r = tovrin({"whoami"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "account   " + id + "\nserver    " + server.base_url() +
                       "\nspendable 5 credits  (starting 5, earned 0)\n");
  RunResult j = tovrin({"--json", "whoami"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out, R"({"account":")" + id + R"(","earned_micro_seeds":0,"gateway":")" + server.base_url() +
                       R"(","held_micro_seeds":0,"ripening_micro_seeds":0,"spendable_micro_seeds":5000000,)"
                       R"("welcome_micro_seeds":5000000})" "\n");
  EXPECT_EQ(tovrin({"ledger", "balance"}).out, r.out);
  for (const auto& seen : server.log()) {
    if (seen["method"] == "GET" && seen["path"].get<std::string>().starts_with("/v1/accounts/")) {
      EXPECT_EQ(seen["signature"], "good");
    }
  }
  expect_no_secrets(r);
}

TEST_F(Account, ADeviceOfAnAccount) {
  RunResult short_id = tovrin({"init", "--device-of", std::string(31, 'a'), "--gateway", server.base_url()});
  EXPECT_EQ(short_id.status, 1);
  EXPECT_EQ(short_id.err,
            "(x_x)  an account id is 32 hexadecimal characters: tovrin whoami shows it on the computer that holds "
            "the account\n");
  EXPECT_FALSE(fs::exists(home()));
  EXPECT_TRUE(server.log().empty());

  server.script({{"models", Json::array()}});
  RunResult r = tovrin({"--json", "init", "--device-of", "0123456789ABCDEF0123456789ABCDEF", "--gateway",
                        server.base_url()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto [id, key] = id_and_key_of(home() / "account.key");
  EXPECT_EQ(r.out, R"({"account":"0123456789abcdef0123456789abcdef","device":")" + key + R"(","label":")" +
                       this_computer_label() + "\"}\n");
  Json c = config();
  EXPECT_EQ(c["device"], true);
  EXPECT_EQ(c["account"], "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(c["default_model"].is_null());
  EXPECT_EQ(account_mode_of(home() / "account.key"), 0600u);

  // The server knows no such account.
  RunResult unknown = tovrin({"whoami"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "(x_x)  tovrin's server refused: no such account\n");
}

TEST_F(Account, DeviceWhoamiNamesThisComputer) {
  // An account held elsewhere, by a key PyNaCl makes; this computer becomes its device.
  RunOptions o;
  o.args = {"-c",
            "from nacl.signing import SigningKey\n"
            "print(SigningKey(bytes([9]) * 32).verify_key.encode().hex())\n"};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  const std::string owner = run("/usr/bin/python3", o).out.substr(0, 64);
  server.script({{"accounts", {{{"key", owner}, {"promo", 1500000}}}}});
  RunOptions id_of;
  id_of.args = {"-c", "import hashlib\nprint(hashlib.sha256(b'tovrin/acct/v1\\0' + bytes.fromhex('" + owner +
                          "')).digest()[:16].hex())\n"};
  id_of.env = o.env;
  const std::string account = run("/usr/bin/python3", id_of).out.substr(0, 32);
  ASSERT_EQ(tovrin({"init", "--device-of", account, "--gateway", server.base_url()}).status, 0);
  RunResult refused = tovrin({"whoami"});
  EXPECT_EQ(refused.status, 1);
  const std::string key = id_and_key_of(home() / "account.key").second;
  EXPECT_EQ(refused.err, "(x_x)  this computer's key isn't authorized for account " + account.substr(0, 8) +
                             " (or not any more): on the computer that holds the account, run tovrin account "
                             "authorize " + key + "\n");
  server.script({{"devices", {{account, {{{"key", key}, {"label", "desk"}, {"daily_cap", 1000000},
                                           {"spent_today", 250000}, {"expires_at_ms", 4102444800000}}}}}}});
  RunResult r = tovrin({"whoami"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "account   " + account + "\nserver    " + server.base_url() +
                       "\ndevice    desk (this computer): up to 1 credit a day, 0.25 used today, until 1 Jan\n"
                       "spendable 1.5 credits  (starting 1.5, earned 0)\n");
  RunResult j = tovrin({"--json", "whoami"});
  EXPECT_NE(j.out.find(R"("device":{"daily_cap":1000000,"expires_at_ms":4102444800000,"key":")" + key +
                       R"(","label":"desk","spent_today":250000})"),
            std::string::npos)
      << j.out;
}

TEST_F(Account, GroupsOnlyNeedsNoServer) {
  RunResult r = tovrin({"init", "--groups-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "(^_^)  this computer is set up for private groups: its key is in a file only you can read\n"
            "       no account, no credits, and nothing sent to tovrin\n"
            "       next: tovrin group create NAME, or tovrin group join\n");
  const std::string id = id_and_key_of(home() / "account.key").first;
  EXPECT_EQ(config()["account"], id);
  EXPECT_EQ(config()["groves_only"], true);
  RunResult again = tovrin({"--json", "init", "--groups-only"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "(x_x)  already initialized: account " + id + " on \n");
  // The old word sets up the same, after its note.
  TempDir other;
  RunOptions o;
  o.args = {"init", "--groves-only"};
  o.env = hermetic_env(other.path());
  RunResult old_word = run(TOVRIN_BINARY, o);
  EXPECT_EQ(old_word.status, 0);
  EXPECT_EQ(old_word.err, "(-_-)  now --groups-only: --groves-only works until the next version\n");
  EXPECT_EQ(old_word.out, r.out);
  // Opening an account later keeps the key and the settings.
  RunResult opened = init();
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(config()["account"], id);
  EXPECT_FALSE(config().contains("groves_only"));
}

// A config.json that isn't a configuration sets nothing up: every set-up writes
// its own over it.
TEST_F(Account, ASetUpReplacesAConfigThatIsntOne) {
  const std::vector<std::string> damaged = {"not a configuration", "", "{\"gateway\": 5}", "{\"gateway\": \"\"",
                                            std::string("{\"gateway\": \"\xff\"}")};
  enum class Form { groups_only, device, account };
  for (const Form form : {Form::groups_only, Form::device, Form::account}) {
    for (const std::string& text : damaged) {
      SCOPED_TRACE(::testing::Message() << int(form) << ": " << Json(to_valid_utf8(text)));
      fs::remove_all(home());
      fs::create_directories(home());
      write_file(home() / "config.json", text);
      const RunResult r = form == Form::device
                              ? tovrin({"init", "--device-of", std::string(32, 'a'), "--gateway", server.base_url()})
                          : form == Form::account ? init()
                                                  : tovrin({"init", "--groups-only"});
      ASSERT_EQ(r.status, 0) << r.err;
      const Json c = config();
      if (form == Form::device) EXPECT_EQ(c["account"], std::string(32, 'a'));
      else EXPECT_EQ(c["account"], id_and_key_of(home() / "account.key").first);
      EXPECT_EQ(c.value("groves_only", false), form == Form::groups_only);
      EXPECT_EQ(c.value("device", false), form == Form::device);
      EXPECT_EQ(account_mode_of(home() / "config.json"), 0600u);
    }
  }
}

// A config.json that is there but can't be read is replaced too, not reported.
// Root reads every file, so as root the program runs as nobody in a folder of nobody's.
TEST_F(Account, ASetUpReplacesAConfigItCantRead) {
  const bool root = ::geteuid() == 0;
  if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to run as another user";
  const auto set_up = [&] {
    RunOptions o;
    o.env = env;
    o.cwd = dir.path();
    o.args = {"init", "--groups-only"};
    if (!root) return run(TOVRIN_BINARY, o);
    o.args.insert(o.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", TOVRIN_BINARY});
    return run("/usr/bin/setpriv", o);
  };
  fs::create_directories(home());
  if (root) {
    ASSERT_EQ(::lchown(dir.path().c_str(), 65534, 65534), 0);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
  ASSERT_EQ(set_up().status, 0);
  ASSERT_EQ(::chmod((home() / "config.json").c_str(), 0), 0);
  const RunResult r = set_up();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 58), "(^_^)  this computer is set up for private groups: its key");
  EXPECT_EQ(account_mode_of(home() / "config.json"), 0600u);
  EXPECT_EQ(config()["account"], id_and_key_of(home() / "account.key").first);
  EXPECT_EQ(config()["groves_only"], true);
}

TEST_F(Account, ModelsOfThePublicNetwork) {
  ASSERT_EQ(init().status, 0);
  RunResult r = tovrin({"models"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "m-a\nm-b\n");
  EXPECT_EQ(tovrin({"--json", "models"}).out, "{\"models\":[\"m-a\",\"m-b\"]}\n");
  server.script({{"models", Json::array()}});
  RunResult none = tovrin({"models"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "(-_-)  no computer on the public network is serving a model right now: try again in a while (tovrin "
            "public shows the network tonight), or ask a private group of yours with --group\n");
  EXPECT_EQ(tovrin({"--json", "models"}).out, "{\"models\":[]}\n");
}

}  // namespace
}  // namespace tovrin::testing
