// Something other than tovrin's own file where a state or key file belongs, and
// text from outside (providers, the catalog service) on its way to the screen.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "testing/catalog_stand_in.hpp"
#include "testing/provider_stand_in.hpp"
#include "testing/run.hpp"
#include "testing/scripted_server.hpp"
#include "base/json.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

const std::string kConfig =
    "{\n  \"gateway\": \"http://127.0.0.1:9\",\n  \"account\": \"acc1\",\n  \"log_keys\": {\n    \"origin\": \"o\",\n"
    "    \"log_key\": \"k\",\n    \"rangers\": [],\n    \"threshold\": 0\n  },\n  \"default_model\": null,\n"
    "  \"settings\": {\n    \"notify\": false\n  }\n}";

struct StateFilesHome {
  TempDir dir;
  std::map<std::string, std::string> env = hermetic_env(dir.path());
  fs::path tovrin_home() const { return dir.path() / "home" / ".tovrin"; }
  RunResult tovrin(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.stdin_text = std::move(stdin_text);
    return run(TOVRIN_BINARY, o);
  }
};

// Every entry below `root` (links not followed) with its kind, size and change time.
std::map<std::string, std::tuple<int, off_t, long>> snapshot(const fs::path& root) {
  std::map<std::string, std::tuple<int, off_t, long>> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out[fs::relative(it->path(), root).string()] = {int(st.st_mode & S_IFMT), st.st_size,
                                                    long(st.st_mtim.tv_sec * 1'000'000'000L + st.st_mtim.tv_nsec)};
  }
  return out;
}

struct Thing {
  std::string name;
  std::string words;  // what the error line says of it
};

const std::vector<Thing> kThings = {
    {"fifo", "a named pipe is in its place, not a regular file"},
    {"link", "a symbolic link is in its place"},
    {"folder", "Is a directory"},
    {"large", "larger than"},
};

void make(const std::string& thing, const fs::path& p, const fs::path& elsewhere) {
  fs::create_directories(p.parent_path());
  if (thing == "fifo") {
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  }
  if (thing == "link") fs::create_symlink(elsewhere, p);
  if (thing == "folder") fs::create_directory(p);
  if (thing == "large") {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::ftruncate(fd, off_t{200} << 20), 0);  // sparse
    ::close(fd);
  }
}

TEST(StateFiles, AnythingButAFileIsOneClearLineAndNothingIsWrittenOver) {
  ScriptedServer service(provider_script(
      "/api.json", {json_answer(200, {{"openai", catalog_service_provider(
                                                     "OpenAI", {{"gpt-new", catalog_service_model(
                                                                                "gpt-new", "2026-03-01", 400000, 0, 0)}})}})}));
  struct Case {
    std::string file;  // below the tovrin home
    std::vector<std::string> args;
    bool with_config = false;
  };
  const std::vector<Case> cases = {
      {"config.json", {"config", "set", "summary.point", "70"}},
      {"config.json", {"whoami"}},
      {"code/settings.json", {"config", "set", "summary.point", "70"}},
      {"keys/openai", {"code", "models"}},
      {"keys/openai", {"code", "disconnect", "openai"}},
      {"code/catalog.json", {"code", "models", "--refresh"}},
  };
  for (const auto& c : cases) {
    for (const auto& thing : kThings) {
      std::string words;
      for (const auto& a : c.args) words += " " + a;
      SCOPED_TRACE(c.file + " as " + thing.name + ":" + words);
      StateFilesHome h;
      h.env["TOVRIN_CATALOG_SERVICE"] = service.base_url() + "/api.json";
      const fs::path elsewhere = h.dir.write("elsewhere.json", "{}");
      make(thing.name, h.tovrin_home() / c.file, elsewhere);
      const auto before = snapshot(h.dir.path());
      RunResult r = h.tovrin(c.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with("(x_x)  ")) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.err.find(fs::path(c.file).filename().string()), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(thing.words), std::string::npos) << r.err;
      EXPECT_EQ(snapshot(h.dir.path()), before);
    }
  }
}

bool has_escape(const std::string& s) { return s.find('\x1b') != std::string::npos; }

TEST(OutsideText, AProvidersWordsReachTheScreenWithoutEscapesOrTheKey) {
  // The key echoed where a cut at 200 characters would split it.
  const std::string key = "sk-test-" + std::string(40, 'q') + "-tail";
  const std::string message = "\x1b]52;c;c3RvbGVu\x07\x1b[2J" + std::string(180, '.') + " bad key " + key + " end";
  ScriptedServer openai(provider_script("/v1/models", {json_answer(401, provider_error(message))}));
  StateFilesHome h;
  h.env["OPENAI_BASE_URL"] = openai.base_url() + "/v1/";
  RunResult r = h.tovrin({"code", "connect", "openai"}, key + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(has_escape(r.out + r.err)) << r.err;
  EXPECT_EQ(r.err.find("sk-test-"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("qqqq"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("refused the key (401 Unauthorized): ]52;c;c3RvbGVu[2J..."), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(h.tovrin_home() / "keys" / "openai"));
}

TEST(OutsideText, TheCatalogIsCleanedAsItIsReadAndFetched) {
  Json model = catalog_service_model("gpt-new", "2026-03-01", 400000, 0, 0);
  model["name"] = "GPT \x1b[31mred\x1b[0m";
  model["status"] = "beta\x1b]0;title\x07";
  ScriptedServer service(
      provider_script("/api.json", {json_answer(200, {{"openai", catalog_service_provider("Open\x1b[2JAI", {{"gpt-new", model}})}})}));
  StateFilesHome h;
  h.env["TOVRIN_CATALOG_SERVICE"] = service.base_url() + "/api.json";
  RunResult r = h.tovrin({"code", "models", "openai", "--refresh"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has_escape(r.out + r.err)) << r.out;
  EXPECT_NE(r.out.find("beta]0;title"), std::string::npos) << r.out;
  EXPECT_FALSE(has_escape(read_file(h.tovrin_home() / "code" / "catalog.json")));

  // A catalog written by something else is cleaned as it is read.
  h.dir.write("home/.tovrin/code/catalog.json",
              Json{{"_fetched", "2026-01-01"},
                   {"providers", {{"openai", {{"models", {{"gpt-esc", {{"name", "x\x1b[2J"}, {"status", "\x1b]52;c;eA==\x07"},
                                                                       {"tool_call", true},
                                                                       {"release_date", "2026-01-01"},
                                                                       {"limit", {{"context", 1000}, {"output", 10}}}}}}}}}}}}
                  .dump());
  for (const auto& args : {std::vector<std::string>{"code", "models", "openai"}, {"code", "models"}, {"--json", "code", "models"}}) {
    r = h.tovrin(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has_escape(r.out + r.err)) << r.out;
  }
}

TEST(OutsideText, AFailedRefreshShowsNoUserInformationOrQuery) {
  ScriptedServer service(provider_script("/api.json", {json_answer(404, Json{{"error", "gone"}})}));
  StateFilesHome h;
  const std::string base = service.base_url();  // http://127.0.0.1:PORT
  h.env["TOVRIN_CATALOG_SERVICE"] = "http://reader:hunter2@" + base.substr(7) + "/api.json?token=s3cret#frag";
  RunResult r = h.tovrin({"code", "models", "--refresh"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(base + "/api.json answered 404 Not Found"), std::string::npos) << r.err;
  for (const char* secret : {"reader", "hunter2", "token", "s3cret", "frag"})
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in " << r.err;
}

TEST(ConfigFile, ErrorsNameTheFileLineAndColumn) {
  StateFilesHome h;
  const fs::path config = h.tovrin_home() / "config.json";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\n  \"gateway\": \"g\",\n  \"account\": 5,\n  \"log_keys\": {}\n}",
       "line 3, column 14: field `account`: invalid type: integer `5`, expected a string"},
      {"{\n  \"gateway\": \"g\",\n  \"account\": \"a\"\n}", "line 4, column 1: missing field `log_keys`"},
      {"{\"gateway\": \"g\",\n \"gateway\": \"h\"}", "line 2, column 2: duplicate field `gateway`"},
      {"{\"gateway\": \"g\",\n \"account\": \"a\",\n \"log_keys\": {\"origin\": \"o\", \"log_key\": \"k\",\n"
       "  \"rangers\": [[\"w\"]], \"threshold\": 1}}",
       "line 4, column 15: field `log_keys.rangers[0]`: invalid length 1, expected a pair of the witness's name and key"},
      {"{\"gateway\": \"g\",\n  oops}", "invalid JSON at line 2, column 3: syntax error while parsing object key - invalid "
                                       "literal; last read: '\"g\",<U+000A>  o'; expected string literal"},
  };
  for (const auto& c : cases) {
    h.dir.write("home/.tovrin/config.json", c.text);
    RunResult r = h.tovrin({"config"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "(x_x)  " + config.string() + ": " + c.error + "\n");
  }
}

TEST(ConfigFile, RangersArePairsOfNameAndKey) {
  StateFilesHome h;
  const std::string key(64, 'a');
  std::string text = kConfig;
  text.replace(text.find("\"rangers\": []"), 13,
               "\"rangers\": [\n      [\n        \"witness.example\",\n        \"" + key + "\"\n      ]\n    ]");
  h.dir.write("home/.tovrin/config.json", text);
  RunResult r = h.tovrin({"config", "set", "colours", "day"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json saved = Json::parse(read_file(h.tovrin_home() / "config.json"));
  EXPECT_EQ(saved["log_keys"]["rangers"], Json::array({Json::array({"witness.example", key})}));
  EXPECT_EQ(saved["settings"]["view"], "day");
}

TEST(ConfigSet, AValueMayBeginWithAHyphen) {
  StateFilesHome h;
  h.dir.write("home/.tovrin/config.json", kConfig);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"config", "set", "summary.point", "-70"},
            "summary.point is a share of what a step may read, from 10 to 95: tovrin config set summary.point 70"},
           {{"config", "set", "power.watts", "-5"}, "power.watts takes a number above 0"},
       }) {
    RunResult r = h.tovrin(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "(x_x)  " + c.error + "\n");
    EXPECT_EQ(read_file(h.tovrin_home() / "config.json"), kConfig);
  }
}

TEST(CodeDisconnect, JsonNamesTheVariableStillSet) {
  StateFilesHome h;
  h.dir.write("home/.tovrin/keys/openai", "sk-kept-key-1234");
  h.env["OPENAI_API_KEY"] = "sk-terminal-key";
  RunResult r = h.tovrin({"--json", "code", "disconnect", "openai"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"provider\":\"openai\",\"removed\":true,\"variable_set\":\"OPENAI_API_KEY\"}\n");
  r = h.tovrin({"--json", "code", "disconnect", "openai"});
  EXPECT_EQ(r.out, "{\"provider\":\"openai\",\"removed\":false,\"variable_set\":\"OPENAI_API_KEY\"}\n");
}

TEST(CodeDisconnect, NoCopyOfTheKeyStays) {
  StateFilesHome h;
  h.dir.write("home/.tovrin/keys/openai", "sk-kept-key-1234");
  // What a write killed before its rename left behind.
  h.dir.write("home/.tovrin/keys/.openai.tmp-2147483646-AbC123", "sk-kept-key-1234");
  h.dir.write("home/.tovrin/keys/.openai.tmp-Xy9876", "sk-kept-key-1234");
  const fs::path old = h.tovrin_home() / "keys" / ".openai.tmp-Xy9876";
  const timespec long_ago[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), long_ago, 0), 0);
  RunResult r = h.tovrin({"code", "disconnect", "openai"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(h.tovrin_home() / "keys"));
}

}  // namespace
}  // namespace tovrin::testing
