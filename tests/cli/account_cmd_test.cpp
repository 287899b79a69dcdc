// tovrin account as a person uses it: the recovery file written and taken back,
// devices let in and out, leaving, against the central server's stand-in (which
// checks every signature with PyNaCl).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "testing/central_test.hpp"
#include "testing/run.hpp"
#include "tests/cli/support.hpp"
#include "base/json.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

const std::string kPassphrase = "correct horse battery";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The public key of a seed of 32 equal bytes, computed by PyNaCl.
std::string public_key_of(int byte) {
  RunOptions o;
  o.args = {"-c", "from nacl.signing import SigningKey\nprint(SigningKey(bytes([" + std::to_string(byte) +
                      "]) * 32).verify_key.encode().hex())\n"};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  return run("/usr/bin/python3", o).out.substr(0, 64);
}

// "17 Jan": the day and month of a time in milliseconds, in UTC.
std::string month_day(std::uint64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return std::to_string(tm.tm_mday) + " " + months[tm.tm_mon];
}

struct AccountCmd : CentralTest {
  RunResult tovrin(std::vector<std::string> args, std::map<std::string, std::string> more = {}) const {
    return run_tovrin(std::move(args), {}, more);
  }
  void init() const {
    RunResult r = init_account();
    ASSERT_EQ(r.status, 0) << r.err;
  }
  Json config() const { return Json::parse(read_file(home() / "config.json")); }
  std::vector<Json> seen(const std::string& method, const std::string& path_start) const {
    std::vector<Json> found;
    for (auto& s : server.log())
      if (s["method"] == method && s["path"].get<std::string>().starts_with(path_start)) found.push_back(s);
    return found;
  }
};

TEST_F(AccountCmd, RecoveryFileWrittenAndTakenBack) {
  server.script({{"promo", 2500000}});
  init();
  const fs::path file = dir.path() / "r.json";
  const std::map<std::string, std::string> pass = {{"TOVRIN_PASSPHRASE", kPassphrase}};

  RunResult r = tovrin({"account", "recovery", "--out", file.string()}, pass);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(^_^)  recovery file written: " + file.string() +
                       "\n"
                       "       keep it off this computer: a USB stick, or your password manager.\n"
                       "       it's useless without the passphrase, and the passphrase without it.\n");
  EXPECT_EQ(mode_of(file), 0600u);
  const std::string text = read_file(file);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.rfind("{\n  \"tovrin_recovery\": 1,\n  \"account\": ", 0), 0u) << text;
  Json f = Json::parse(text);
  EXPECT_EQ(f["account"], config()["account"]);
  EXPECT_EQ(f["gateway"], server.base_url());
  EXPECT_EQ(f["country"], "DE");
  EXPECT_TRUE(f["made_ms"].is_number_unsigned());
  EXPECT_EQ(f["kdf"]["name"], "argon2id");
  EXPECT_EQ(f["kdf"]["memory_kib"], 65536);
  EXPECT_EQ(f["kdf"]["passes"], 3);
  EXPECT_EQ(f["kdf"]["lanes"], 1);
  EXPECT_EQ(f["kdf"]["salt"].get<std::string>().size(), 32u);
  EXPECT_EQ(f["nonce"].get<std::string>().size(), 24u);
  EXPECT_EQ(f["sealed"].get<std::string>().size(), 96u);
  const std::vector<std::string> order = {"tovrin_recovery", "account", "gateway", "country",
                                          "made_ms", "kdf", "nonce", "sealed"};
  for (std::size_t i = 1; i < order.size(); ++i)
    EXPECT_LT(text.find("\"" + order[i - 1] + "\""), text.find("\"" + order[i] + "\"")) << order[i];
  EXPECT_NE(read_file(home() / "config.json").find("recovery_made_ms"), std::string::npos);
  EXPECT_EQ(text.find(kPassphrase), std::string::npos);

  RunResult again = tovrin({"account", "recovery", "--out", file.string()}, pass);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.rfind("(x_x)  writing " + file.string() + " (it mustn't exist yet)", 0), 0u) << again.err;
  EXPECT_EQ(read_file(file), text);

  RunResult short_one = tovrin({"account", "recovery", "--out", (dir.path() / "s.json").string()},
                               {{"TOVRIN_PASSPHRASE", "ünïcödé wör"}});
  EXPECT_EQ(short_one.err, "(x_x)  a passphrase needs at least 12 characters\n");
  EXPECT_FALSE(fs::exists(dir.path() / "s.json"));

  // On another computer: a fresh home.
  TempDir other;
  RunOptions o;
  o.env = hermetic_env(other.path());
  o.env["TOVRIN_PASSPHRASE"] = kPassphrase;
  o.args = {"account", "recover", file.string()};
  RunResult back = run(TOVRIN_BINARY, o);
  ASSERT_EQ(back.status, 0) << back.err;
  const std::string account = f["account"];
  EXPECT_EQ(back.out, "(^_^)  account " + account.substr(0, 8) +
                          " is back on this computer\n"
                          "       its key is in a file only you can read\n"
                          "       you can spend 2.5 credits\n");
  const fs::path other_home = other.path() / "home" / ".tovrin";
  EXPECT_EQ(read_file(other_home / "account.key"), read_file(home() / "account.key"));
  EXPECT_EQ(mode_of(other_home / "account.key"), 0600u);
  Json c = Json::parse(read_file(other_home / "config.json"));
  EXPECT_EQ(c["account"], account);
  EXPECT_EQ(c["default_model"], "m-a");
  RunResult twice = run(TOVRIN_BINARY, o);
  EXPECT_EQ(twice.err,
            "(x_x)  this computer already has an account; to take another one back, use another tovrin home "
            "(TOVRIN_HOME)\n");
}

TEST_F(AccountCmd, RecoverRefusals) {
  init();
  const fs::path file = dir.path() / "r.json";
  ASSERT_EQ(tovrin({"account", "recovery", "--out", file.string()}, {{"TOVRIN_PASSPHRASE", kPassphrase}}).status, 0);
  Json f = Json::parse(read_file(file));
  auto edited = [&](const char* key, Json value) {
    Json g = f;
    g[key] = std::move(value);
    return dir.write(std::string("edited-") + key + ".json", g.dump(2)).string();
  };
  const std::string unopened = "(x_x)  that passphrase doesn't open this file (or the file was changed)\n";
  struct Case {
    std::string file, passphrase, err;
  } cases[] = {
      {edited("gateway", "http://127.0.0.1:1"), kPassphrase, unopened},
      {edited("tovrin_recovery", 2), kPassphrase, unopened},
      {file.string(), "wrong horse battery", unopened},
      {edited("nonce", std::string(22, 'a')), kPassphrase, "(x_x)  the file's nonce is damaged\n"},
      {dir.write("not.json", "[1, 2]").string(), kPassphrase, "(x_x)  that isn't a tovrin recovery file: "},
      {(dir.path() / "missing.json").string(), kPassphrase, "(x_x)  reading " + (dir.path() / "missing.json").string()},
  };
  for (const auto& c : cases) {
    TempDir other;
    RunOptions o;
    o.env = hermetic_env(other.path());
    o.env["TOVRIN_PASSPHRASE"] = c.passphrase;
    o.args = {"account", "recover", c.file};
    RunResult r = run(TOVRIN_BINARY, o);
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.file;
    EXPECT_FALSE(fs::exists(other.path() / "home" / ".tovrin" / "account.key"));
  }
  // The server must know the account before anything is written here.
  server.script({{"answers", {{"GET /v1/accounts/*", {stand_in_answer(404, {{"error", {{"message", "gone"}}}})}}}}});
  TempDir other;
  RunOptions o;
  o.env = hermetic_env(other.path());
  o.env["TOVRIN_PASSPHRASE"] = kPassphrase;
  o.args = {"account", "recover", file.string()};
  RunResult r = run(TOVRIN_BINARY, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("(x_x)  tovrin's server named in the file doesn't know this account", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(other.path() / "home" / ".tovrin" / "config.json"));
}

// A config.json that isn't a configuration holds no account: taking one back
// writes its own over it, as a set-up does.
TEST_F(AccountCmd, RecoverReplacesAConfigThatIsntOne) {
  init();
  const fs::path file = dir.path() / "r.json";
  ASSERT_EQ(tovrin({"account", "recovery", "--out", file.string()}, {{"TOVRIN_PASSPHRASE", kPassphrase}}).status, 0);
  const std::string account = Json::parse(read_file(file))["account"];
  const std::vector<std::string> damaged = {"not a configuration", "", "{\"gateway\": 5}", "{\"gateway\": \"\"",
                                            std::string("{\"gateway\": \"\xff\"}")};
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    TempDir other;
    const fs::path other_home = other.path() / "home" / ".tovrin";
    fs::create_directories(other_home);
    write_file(other_home / "config.json", damaged[i]);
    RunOptions o;
    o.env = hermetic_env(other.path());
    o.env["TOVRIN_PASSPHRASE"] = kPassphrase;
    o.args = {"account", "recover", file.string()};
    const RunResult r = run(TOVRIN_BINARY, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("(^_^)  account " + account.substr(0, 8) + " is back on this computer\n", 0), 0u) << r.out;
    const Json c = Json::parse(read_file(other_home / "config.json"));
    EXPECT_EQ(c["account"], account);
    EXPECT_EQ(c["gateway"], server.base_url());
    EXPECT_EQ(mode_of(other_home / "config.json"), 0600u);
    EXPECT_EQ(read_file(other_home / "account.key"), read_file(home() / "account.key"));
  }
  // A damaged configuration beside an account's key is refused, and both stay as they were.
  TempDir keyed;
  const fs::path keyed_home = keyed.path() / "home" / ".tovrin";
  fs::create_directories(keyed_home);
  write_file(keyed_home / "config.json", "not a configuration");
  write_file(keyed_home / "account.key", std::string(32, 'k'));
  RunOptions o;
  o.env = hermetic_env(keyed.path());
  o.env["TOVRIN_PASSPHRASE"] = kPassphrase;
  o.args = {"account", "recover", file.string()};
  const RunResult r = run(TOVRIN_BINARY, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("this computer already has an account"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(keyed_home / "config.json"), "not a configuration");
  EXPECT_EQ(read_file(keyed_home / "account.key"), std::string(32, 'k'));
}

TEST_F(AccountCmd, AuthorizeChecksBeforeSending) {
  init();
  const std::string key = public_key_of(3);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"abcd", "--label", "x", "--daily", "1", "--days", "1"},
       "a device's key is 64 hexadecimal characters, as its tovrin init --device-of printed it"},
      {{key.substr(0, 62) + "zz", "--label", "x", "--daily", "1", "--days", "1"},
       "a device's key is 64 hexadecimal characters, as its tovrin init --device-of printed it"},
      {{key + "00", "--label", "x", "--daily", "1", "--days", "1"},
       "a device's key is 64 hexadecimal characters, as its tovrin init --device-of printed it"},
      {{key, "--label", "x", "--daily", "1", "--days", "366"}, "a device is authorized for 1 to 365 days"},
      {{key, "--label", "x", "--daily", "1", "--days", "0"}, "a device is authorized for 1 to 365 days"},
      {{key, "--label", "x", "--daily", "0.0000004", "--days", "1"}, "a daily limit needs to be above zero"},
      {{key, "--label", std::string(33, 'a'), "--daily", "1", "--days", "1"}, "a device's label has 1 to 32 characters"},
      {{key, "--label", "   ", "--daily", "1", "--days", "1"}, "a device's label has 1 to 32 characters"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"account", "authorize"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = tovrin(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "(x_x)  " + c.err + "\n") << c.args[0];
  }
  EXPECT_TRUE(seen("POST", "/v1/accounts/delegate").empty());
}

TEST_F(AccountCmd, DevicesAuthorizedListedAndRevoked) {
  init();
  const std::string account = config()["account"];
  RunResult none = tovrin({"account", "devices"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "(-_-)  no other computer may spend for this account\n"
                      "       on another computer: tovrin init --device-of " + account +
                          "\n"
                          "       then here: tovrin account authorize <its key> --label <a name>\n");
  EXPECT_EQ(tovrin({"--json", "account", "devices"}).out, "[]\n");

  server.script({{"next_index", 6}});
  const std::string laptop = public_key_of(3);
  RunResult r = tovrin({"account", "authorize", " " + laptop + " ", "--label", "laptop", "--daily", "2.5", "--days", "30"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto posts = seen("POST", "/v1/accounts/delegate");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["signature"], "good");
  const Json& t = posts[0]["ticket"];
  EXPECT_EQ(t["tag"], 10);
  EXPECT_EQ(t["account"], account);
  EXPECT_EQ(t["device"], laptop);
  EXPECT_EQ(t["label"], "laptop");
  EXPECT_EQ(t["daily_cap"], 2500000);
  const std::uint64_t expires = t["expires_at_ms"];
  const auto now = std::uint64_t(std::time(nullptr)) * 1000;
  EXPECT_NEAR(double(expires), double(now + 30 * 86'400'000ULL), 600'000.0);
  EXPECT_EQ(r.out, "(^_^)  laptop may spend up to 2.5 credits a day for this account, until " + month_day(expires) +
                       "\n"
                       "       tovrin account revoke laptop stops it at once\n");

  const std::string desk = public_key_of(4);
  RunResult j = tovrin({"--json", "account", "authorize", desk, "--label", "desk", "--daily", "1", "--days", "1"});
  ASSERT_EQ(j.status, 0) << j.err;
  Json report = Json::parse(j.out);
  EXPECT_EQ(j.out.rfind(R"({"daily_cap":1000000,"device":")" + desk + R"(","expires_at_ms":)", 0), 0u) << j.out;
  EXPECT_EQ(report["label"], "desk");
  EXPECT_EQ(report["ledger_index"], 8);

  // The account's own computer is no device: no line says "this computer".
  RunResult list = tovrin({"account", "devices"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, laptop.substr(0, 8) + "  laptop: up to 2.5 credits a day, 0 used today, until " +
                          month_day(expires) + "\n" + desk.substr(0, 8) + "  desk: up to 1 credit a day, 0 used today, until " +
                          month_day(report["expires_at_ms"]) + "\n");

  RunResult not_found = tovrin({"account", "revoke", laptop.substr(0, 7)});
  EXPECT_EQ(not_found.err, "(x_x)  no device of this account is called " + laptop.substr(0, 7) +
                               ": tovrin account devices lists them\n");
  RunResult gone = tovrin({"account", "revoke", "LAPTOP"});
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out, "(-_-)  laptop can't spend for this account any more\n");
  posts = seen("POST", "/v1/accounts/delegate");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2]["signature"], "good");
  EXPECT_EQ(posts[2]["ticket"]["tag"], 11);
  EXPECT_EQ(posts[2]["ticket"]["device"], laptop);
  RunResult by_key = tovrin({"--json", "account", "revoke", desk.substr(0, 8)});
  EXPECT_EQ(by_key.out, R"({"label":"desk","ledger_index":10,"revoked":")" + desk + "\"}\n");
  EXPECT_EQ(tovrin({"--json", "account", "devices"}).out, "[]\n");

  server.script({{"devices", {{account, {{{"key", laptop}, {"label", "twin"}, {"daily_cap", 1}, {"spent_today", 0},
                                          {"expires_at_ms", 4102444800000}},
                                         {{"key", desk}, {"label", "Twin"}, {"daily_cap", 1}, {"spent_today", 0},
                                          {"expires_at_ms", 4102444800000}}}}}}});
  RunResult two = tovrin({"account", "revoke", " TWIN "});
  EXPECT_EQ(two.err, "(x_x)  2 devices are called twin: name one by its key's first 8 characters\n");
}

TEST_F(AccountCmd, ADeviceListsButChangesNothing) {
  const std::string owner = public_key_of(9);
  server.script({{"accounts", {{{"key", owner}}}}});
  RunOptions o;
  o.args = {"-c", "import hashlib\nprint(hashlib.sha256(b'tovrin/acct/v1\\0' + bytes.fromhex('" + owner +
                      "')).digest()[:16].hex())\n"};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  const std::string account = run("/usr/bin/python3", o).out.substr(0, 32);
  RunResult made = tovrin({"--json", "init", "--device-of", account, "--gateway", server.base_url()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string key = Json::parse(made.out)["device"];
  server.script({{"devices", {{account, {{{"key", key}, {"label", "desk"}, {"daily_cap", 1000000},
                                          {"spent_today", 250000}, {"expires_at_ms", 4102444800000}}}}}}});
  RunResult list = tovrin({"account", "devices"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, key.substr(0, 8) + "  desk (this computer): up to 1 credit a day, 0.25 used today, until 1 Jan\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"authorize", public_key_of(3), "--label", "x", "--daily", "1", "--days", "1"},
       "this computer is a device: only the computer that holds the account's own key authorizes devices"},
      {{"revoke", "desk"},
       "this computer is a device: its key is taken back on the computer that holds the account's own key"},
      {{"delete", "--confirm", account.substr(0, 8)},
       "this computer is a device: only the computer that holds the account's own key can close it. To take this "
       "computer off the account, run tovrin account revoke there"},
      {{"recovery"},
       "this computer is a device, and its key is its own: a lost device is replaced, not recovered. Write the "
       "recovery file on the computer that holds the account's own key"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"account"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = tovrin(args, {{"TOVRIN_PASSPHRASE", kPassphrase}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "(x_x)  " + c.err + "\n");
  }
  EXPECT_TRUE(seen("POST", "/v1/accounts/delegate").empty());
  EXPECT_TRUE(seen("DELETE", "/v1/accounts/").empty());
}

TEST_F(AccountCmd, LeavingAndTheKeychain) {
  init();
  const std::string account = config()["account"];
  const std::string word = account.substr(0, 8);
  std::string upper = word;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  if (upper != word) {
    RunResult wrong = tovrin({"account", "delete", "--confirm", upper});
    EXPECT_EQ(wrong.err, "(x_x)  that isn't " + word + ": nothing changed\n");
  }
  RunResult other = tovrin({"account", "delete", "--confirm", "nothing"});
  EXPECT_EQ(other.err, "(x_x)  that isn't " + word + ": nothing changed\n");
  RunResult asked = tovrin({"account", "delete"});
  EXPECT_EQ(asked.status, 1);
  EXPECT_EQ(asked.err, "(-_-)  leaving tovrin from this computer:\n"
                       "       tovrin's server forgets your country and reserves nothing more for " + word +
                           ";\n"
                           "       this computer forgets your key. 5 credits become unspendable.\n"
                           "       the ledger keeps its entries, which name no one.\n"
                           "(x_x)  no terminal to ask in: give it with --confirm " + word + "\n");
  EXPECT_TRUE(seen("DELETE", "/v1/accounts/").empty());

  RunResult keychain = tovrin({"account", "keychain"});
  EXPECT_EQ(keychain.status, 1);
  EXPECT_EQ(keychain.err, "(x_x)  this computer has no Keychain\n");
  EXPECT_EQ(fs::file_size(home() / "account.key"), 32u);

  RunResult left = tovrin({"account", "delete", "--confirm", " " + word + " "});
  ASSERT_EQ(left.status, 0) << left.err;
  EXPECT_EQ(left.out, "(-_-)  you've left: tovrin's server has forgotten " + word +
                          ", and this computer its key\n"
                          "       this computer's private groups, receipts and its own keys are still in " +
                          home().string() + "\n");
  auto deletes = seen("DELETE", "/v1/accounts/");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["path"], "/v1/accounts/" + account);
  EXPECT_EQ(deletes[0]["signature"], "good");
  EXPECT_FALSE(fs::exists(home() / "account.key"));
  EXPECT_FALSE(fs::exists(home() / "config.json"));
  EXPECT_TRUE(fs::exists(home()));

  RunResult no_key = tovrin({"account", "keychain"});
  EXPECT_EQ(no_key.status, 1);
  EXPECT_EQ(no_key.err, "(x_x)  this computer has no tovrin account yet: tovrin init sets one up\n");
}

TEST_F(AccountCmd, WebSignInLink) {
  RunResult none = tovrin({"web"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "(x_x)  this computer has no tovrin account yet: tovrin init sets one up\n");
  init();
  const std::string note =
      "the link works once, for 2 minutes; the session reads your account for 12 hours and can't spend";
  RunResult printed = tovrin({"web", "--site", "https://site.test//"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out, "(^_^)  open this to sign in on https://site.test//:\n"
                         "       https://site.test/s/Web-Code-42\n"
                         "       " + note + "\n");
  auto links = seen("POST", "/v1/web/links");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["signature"], "good");

  RunResult j = tovrin({"--json", "web", "--qr", "--print"}, {{"TOVRIN_SITE", "https://env.test"}});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out.rfind("{\"good_until_ms\":", 0), 0u) << j.out;
  EXPECT_NE(j.out.find(",\"url\":\"https://env.test/s/Web-Code-42\"}\n"), std::string::npos) << j.out;

  RunResult qr = tovrin({"web", "--qr", "--print", "--site", "https://site.test"});
  ASSERT_EQ(qr.status, 0) << qr.err;
  EXPECT_EQ(qr.out.rfind("(^_^)  point your phone's camera here to sign in on https://site.test:\n\n  ", 0), 0u);
  EXPECT_EQ(qr.out.find("Web-Code-42"), std::string::npos) << "the link is drawn, not printed";
  EXPECT_TRUE(qr.out.ends_with("\n\n       " + note + "\n"));
  // Drawn in capitals: "HTTPS://S.T/S/WEB-CODE-42" fills the smallest code (15
  // lines) in alphanumeric mode, where its small letters would need the next size.
  RunResult small = tovrin({"web", "--qr", "--print", "--site", "https://s.t"});
  ASSERT_EQ(small.status, 0) << small.err;
  const std::size_t first = small.out.find("\n\n") + 2, last = small.out.rfind("\n\n");
  const std::string drawing = small.out.substr(first, last + 1 - first);
  EXPECT_EQ(std::count(drawing.begin(), drawing.end(), '\n'), 15) << small.out;

  // A key the server doesn't take: no link is asked for.
  server.script({{"answers", {{"GET /v1/accounts/*", {stand_in_answer(403, {{"error", {{"message", "no"}}}})}}}}});
  RunResult refused = tovrin({"web"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(seen("POST", "/v1/web/links").size(), 4u);
}

// The server is reached once the answer's head has come: a body cut off after it
// is the transport's failure alone, and one that never comes is "reaching".
TEST_F(AccountCmd, WebLinkBodyCutOffIsTheTransportsFailure) {
  init();
  const Json cut_answer = {{"status", 200}, {"cut", true}, {"body", {{"code", "Web-Code-42"}, {"good_until_ms", 1}}}};
  server.script({{"answers", {{"POST /v1/web/links", Json::array({cut_answer})}}}});
  RunResult cut = tovrin({"web", "--print", "--site", "https://site.test"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, "");
  EXPECT_EQ(cut.err.rfind("(x_x)  ", 0), 0u) << cut.err;
  EXPECT_EQ(cut.err.find("reaching tovrin' server"), std::string::npos) << cut.err;
  EXPECT_EQ(seen("POST", "/v1/web/links").size(), 1u);
}

// On a terminal with a desktop, the link goes to the system's opener (a fake
// xdg-open here, which keeps what it was given); TOVRIN_NO_BROWSER, no desktop,
// or an opener that fails leave the link printed.
TEST_F(AccountCmd, WebOpensTheLinkInTheBrowserOnADesktop) {
  init();
  const fs::path bin = dir.path() / "bin", given = dir.path() / "opened";
  fs::create_directories(bin);
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + given.string() + "'\nexit \"${OPENER_STATUS:-0}\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string note =
      "the link works once, for 2 minutes; the session reads your account for 12 hours and can't spend";
  auto on_desktop = [&](std::map<std::string, std::string> more, std::string site = "https://site.test") {
    std::map<std::string, std::string> e = env;
    e["PATH"] = bin.string() + ":" + e["PATH"];
    e["DISPLAY"] = ":7";
    for (const auto& [k, v] : more) e[k] = v;
    for (const auto& [k, v] : more)
      if (v == "(unset)") e.erase(k);
    return on_terminal(TOVRIN_BINARY, {"web", "--site", site}, e, 200, true);
  };
  const std::string opened = on_desktop({});
  EXPECT_NE(opened.find("(^_^)  signing in on https://site.test in your browser: " + note + "\r\n"), std::string::npos)
      << opened;
  EXPECT_EQ(opened.find("open this to sign in"), std::string::npos) << opened;
  EXPECT_EQ(read_file(given), "https://site.test/s/Web-Code-42\n");
  // A plain-http site of the person's own is opened as well, not only https or this computer.
  fs::remove(given);
  const std::string plain_http = on_desktop({}, "http://site.test");
  EXPECT_NE(plain_http.find("(^_^)  signing in on http://site.test in your browser: "), std::string::npos) << plain_http;
  EXPECT_EQ(read_file(given), "http://site.test/s/Web-Code-42\n");
  fs::remove(given);
  struct Case {
    std::map<std::string, std::string> more;
    const char* why;
  };
  const std::vector<Case> printed = {{{{"TOVRIN_NO_BROWSER", ""}}, "TOVRIN_NO_BROWSER"},
                                     {{{"DISPLAY", "(unset)"}}, "no desktop"},
                                     {{{"OPENER_STATUS", "3"}}, "the opener failed"}};
  for (const auto& c : printed) {
    fs::remove(given);
    const std::string shown = on_desktop(c.more);
    EXPECT_NE(shown.find("(^_^)  open this to sign in on https://site.test:\r\n"
                         "       https://site.test/s/Web-Code-42\r\n"),
              std::string::npos)
        << c.why << "\n" << shown;
    EXPECT_EQ(fs::exists(given), std::string(c.why) == "the opener failed") << c.why;
  }
  // --print never opens the browser.
  fs::remove(given);
  std::map<std::string, std::string> e = env;
  e["PATH"] = bin.string() + ":" + e["PATH"];
  e["DISPLAY"] = ":7";
  EXPECT_NE(on_terminal(TOVRIN_BINARY, {"web", "--print", "--site", "https://site.test"}, e, 200, true)
                .find("open this to sign in"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(given));
}

}  // namespace
}  // namespace tovrin::testing
